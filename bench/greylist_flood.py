#!/usr/bin/env python3
"""Greylisting under refused recipients: what the SMTP server (dranmoor, Greylisting: 1)
spends when clients name recipients it has never seen.

1. One session: one connection, one MAIL, then --rcpts RCPTs to distinct names, each
   answered 450. Prints the median time of one RCPT among the first and among the last
   thousand, the server's CPU seconds for the session and its resident memory before and
   after (growth per RCPT).
2. A flood: --clients connections at a time, each session a MAIL and five RCPTs to new
   names, for --seconds. Prints RCPT latency percentiles per window, with the number of
   combinations recorded so far and how often the knownhosts file was written.
3. The table: --sessions sessions one after the other, each a MAIL from a sender of its own
   (--sender-length bytes) and 1,000 pipelined RCPTs to new recipients (--recipient-length
   bytes), all refused and recorded. Prints the server's resident memory before and after
   (growth per recorded combination), and, after a stop, the size of knownhosts and of its
   longest line.

4. With --pushout N: triple P passes after its delay (0 here), triple T is refused and
   waits, then --clients connections of one client name N new triples in sessions of
   1,000 pipelined RCPTs. Prints the flood's RCPTs per second, then what P's next mail and
   T's retry get (250: kept, 450: pushed out of the table) and the entries left at a stop.
5. With --passes N: a session of N RCPTs (MAIL, RCPT, RSET) of one triple that passed,
   median RCPT time (a pass refreshes its entry).
6. With --bound N: Greylisting.Entries.Max N, a passed triple P and pending ones T (same
   client) and O (another client), then one client names ten times N new triples over
   --clients connections of 1,000 pipelined RCPTs, while another client opens one session
   after the other (greeting, EHLO, MAIL, RCPT, QUIT) and times each answer. Prints the
   flood's RCPTs per second, the server's memory growth at its peak and the largest
   knownhosts seen meanwhile, the other client's answers (count, p99, max), what P, T and O
   get after it, how long the stop took and the entries it wrote, how long a start took to
   read that file, and how long one took to read a file of ten times N lines (an earlier
   version's). --server-cpus runs the server on those processors only (taskset), a machine
   busier than this one.

    python3 bench/greylist_flood.py [--build build] [--rcpts 200000] [--sender-length 4000]
                                    [--clients 8] [--seconds 60] [--sessions 100]
                                    [--recipient-length 4000] [--pushout 110000] [--passes 20000]
                                    [--bound 100000 --server-cpus 0,1]

Two --bin folders (a build before and after a change) run one after the other."""

import argparse
import os
import socket
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402

CONFIG = {"Greylisting": 1, "MaxThreads": 64, "Connect.Limit.PerHost": 0}


class Client:
    """A line-at-a-time SMTP client on a raw socket: the reply of each command is awaited."""

    def __init__(self, port, source=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120,
                                             source_address=(source, 0) if source else None)
        self.buf = b""
        self.reply()

    def reply(self):
        while True:
            while b"\n" not in self.buf:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ConnectionError("the server closed the connection")
                self.buf += chunk
            line, self.buf = self.buf.split(b"\n", 1)
            if line[3:4] != b"-":
                return line

    def command(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.reply()

    def close(self):
        try:
            self.command("QUIT")
        except OSError:
            pass
        self.sock.close()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one_session(server, count, sender):
    pid = server.proc.pid
    client = Client(server.port)
    client.command("EHLO bench.remote.example")
    client.command("MAIL FROM:<%s>" % sender)
    rss_before, cpu_before = benchlib.rss_kib(pid), cpu_seconds(pid)
    times = []
    for i in range(count):
        begin = time.perf_counter()
        reply = client.command("RCPT TO:<u%d@example.test>" % i)
        times.append(time.perf_counter() - begin)
        if not reply.startswith(b"450"):
            raise SystemExit("RCPT %d got %r" % (i, reply))
    rss_after, cpu_after = benchlib.rss_kib(pid), cpu_seconds(pid)
    client.close()
    window = min(1000, count)
    first = statistics.median(times[:window]) * 1000
    last = statistics.median(times[-window:]) * 1000
    print("  %d RCPTs from a sender of %d bytes: median of the first %d %.3f ms, of the last %d %.3f ms (%.1fx); server CPU %.1f s; "
          "memory %d -> %d KiB (%.0f bytes per RCPT)" % (
              count, len(sender), window, first, window, last, last / first, cpu_after - cpu_before, rss_before, rss_after,
              (rss_after - rss_before) * 1024.0 / count), flush=True)


def flood(server, clients, seconds, window):
    stop = time.time() + seconds
    latencies = []  # (time, seconds)
    lock = threading.Lock()
    counter = [0]
    failures = [0]

    def run(n):
        while time.time() < stop:
            try:
                client = Client(server.port)
                client.command("HELO bench%d.remote.example" % n)
                client.command("MAIL FROM:<bench%d@remote.example>" % n)
                for _ in range(5):
                    with lock:
                        counter[0] += 1
                        i = counter[0]
                    begin = time.perf_counter()
                    client.command("RCPT TO:<f%d@example.test>" % i)
                    with lock:
                        latencies.append((time.time(), time.perf_counter() - begin))
                client.close()
            except OSError:
                failures[0] += 1

    writes = [0]
    known = server.path("knownhosts")

    def watch():
        seen = None
        while time.time() < stop:
            try:
                stamp = os.stat(known).st_ino
            except OSError:
                stamp = None
            if stamp != seen and stamp is not None:
                writes[0] += 1
                seen = stamp
            time.sleep(0.05)

    threads = [threading.Thread(target=run, args=(n,)) for n in range(clients)] + [threading.Thread(target=watch)]
    begin = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("  %d clients for %d s: %d RCPTs, %d failed sessions, knownhosts written %d times" % (
        clients, seconds, len(latencies), failures[0], writes[0]))
    for start in range(0, seconds, window):
        part = sorted(s for t, s in latencies if begin + start <= t < begin + start + window)
        if not part:
            continue
        done = sum(1 for t, _ in latencies if t < begin + start + window)
        print("    %3d-%3d s: %6d RCPTs, p50 %6.2f ms, p99 %7.2f ms, max %7.2f ms, %6d recipients refused so far" % (
            start, start + window, len(part), part[len(part) // 2] * 1000, part[int(len(part) * 0.99)] * 1000,
            part[-1] * 1000, done), flush=True)


def address(text, length):
    """text@remote.example, padded with "x" before the "@" to length bytes."""
    domain = "@remote.example"
    return text + "x" * max(0, length - len(text) - len(domain)) + domain


def table(server, sessions, sender_length, recipient_length):
    pid = server.proc.pid
    before = benchlib.rss_kib(pid)
    per_session = 1000
    begin = time.perf_counter()
    for n in range(sessions):
        client = Client(server.port)
        client.command("EHLO bench.remote.example")
        client.command("MAIL FROM:<%s>" % address("s%d-" % n, sender_length))
        client.sock.sendall(b"".join(b"RCPT TO:<%s>\r\n" % address("r%d-%d-" % (n, i), recipient_length).encode()
                                     for i in range(per_session)))
        for i in range(per_session):
            reply = client.reply()
            if not reply.startswith(b"450"):
                raise SystemExit("session %d, RCPT %d got %r" % (n, i, reply))
        client.close()
    seconds = time.perf_counter() - begin
    # The last session records at its end, after its reply to QUIT.
    deadline = time.time() + 120
    while server.log().count("unseen host will be greylisted") < sessions * per_session and time.time() < deadline:
        time.sleep(0.1)
    after = benchlib.rss_kib(pid)
    server.stop()
    known = server.path("knownhosts")
    longest = max((len(line) for line in open(known, "rb")), default=0)
    count = sessions * per_session
    print("  %d sessions of %d refused RCPTs (sender %d bytes, recipients %d bytes) in %.1f s: memory %d -> %d KiB "
          "(%.0f bytes per combination); knownhosts %.1f MB, longest line %d bytes" % (
              sessions, per_session, len(address("s0-", sender_length)), len(address("r0-0-", recipient_length)),
              seconds, before, after, (after - before) * 1024.0 / count, os.path.getsize(known) / 1e6, longest),
          flush=True)


def passed_server(config=None, wrapper=(), files=None):
    """A server with greylisting without delay and the account alice."""
    import suite
    settings = dict(CONFIG, **{"Greylisting.Delay": 0})
    settings.update(config or {})
    server = suite.ServerRun("dranmoor", config=settings, start=False, wrapper=wrapper, files=files)
    os.mkdir(server.path("spool/alice"))
    server.start()
    return server


def triple(server, sender, source=None):
    """The reply code to RCPT TO:<alice@example.test> from sender in a session of its own."""
    client = Client(server.port, source)
    client.command("EHLO bench.remote.example")
    client.command("MAIL FROM:<%s>" % sender)
    code = int(client.command("RCPT TO:<alice@example.test>")[:3])
    client.close()
    return code


def wait_recorded(server, count):
    # A session records at its end, after its reply to QUIT.
    deadline = time.time() + 600
    while server.log().count("unseen host will be greylisted") < count and time.time() < deadline:
        time.sleep(0.5)


class RcptBatches:
    """Hands the flood's new recipients to the sending threads a thousand at a time."""

    def __init__(self, total, size=1000):
        self.total, self.size, self.next = total, size, 0
        self.lock = threading.Lock()

    def take(self):
        with self.lock:
            first = self.next
            count = min(self.size, self.total - first)
            self.next += max(count, 0)
        return (first, count) if count > 0 else None


def send_new_triples(port, first, count):
    # One session of the flooding client: count new recipients pipelined after one MAIL.
    client = Client(port)
    client.command("EHLO bench.remote.example")
    client.command("MAIL FROM:<flood@remote.example>")
    client.sock.sendall(b"".join(b"RCPT TO:<f%d@example.test>\r\n" % (first + i) for i in range(count)))
    for _ in range(count):
        client.reply()
    client.close()


def run_threads(target, count):
    """Seconds that count threads of target take until the last ends."""
    begin = time.perf_counter()
    threads = [threading.Thread(target=target) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - begin


def pushout(server, triples, clients):
    if triple(server, "p@remote.example") != 450:
        raise SystemExit("P was not greylisted")
    wait_recorded(server, 1)
    p_first = triple(server, "p@remote.example")
    t_first = triple(server, "t@remote.example")
    wait_recorded(server, 2)
    batches = RcptBatches(triples)

    def run():
        while (batch := batches.take()) is not None:
            send_new_triples(server.port, *batch)

    seconds = run_threads(run, clients)
    wait_recorded(server, triples + 2)
    # Past the table's default bound, the next idle pass keeps the table within it.
    deadline = time.time() + 120
    while triples + 2 > 100000 and "greylist full" not in server.log() and time.time() < deadline:
        time.sleep(0.5)
    p_after, t_after = triple(server, "p@remote.example"), triple(server, "t@remote.example")
    server.stop()
    with open(server.path("knownhosts")) as f:
        left = sum(1 for line in f if line.strip())
    print("  P %d, T %d; %d new triples from one client over %d connections in %.1f s (%.0f RCPT/s); "
          "then P's next mail %d, T's retry %d; %d entries at the stop" % (
              p_first, t_first, triples, clients, seconds, triples / seconds, p_after, t_after, left), flush=True)


def passes(server, count):
    triple(server, "p@remote.example")
    wait_recorded(server, 1)
    client = Client(server.port)
    client.command("EHLO bench.remote.example")
    times = []
    for _ in range(count):
        client.command("MAIL FROM:<p@remote.example>")
        begin = time.perf_counter()
        reply = client.command("RCPT TO:<alice@example.test>")
        times.append(time.perf_counter() - begin)
        client.command("RSET")
        if not reply.startswith(b"250"):
            raise SystemExit("the triple did not pass: %r" % reply)
    client.close()
    print("  %d RCPTs of a passed triple: median %.3f ms" % (count, statistics.median(times) * 1000), flush=True)


class LogCount:
    """Counts a text in a server's console log, reading only what was added since."""

    def __init__(self, server, text):
        self.path, self.text, self.offset, self.count, self.rest = server.log_path, text.encode(), 0, 0, b""

    def __call__(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = self.rest + f.read()
        self.offset += len(data) - len(self.rest)
        cut = data.rfind(b"\n") + 1
        self.count += data[:cut].count(self.text)
        self.rest = data[cut:]
        return self.count

    def wait(self, count, seconds=600):
        deadline = time.time() + seconds
        while self() < count and time.time() < deadline:
            time.sleep(0.2)


def timed_answers(server, stop, times, refused):
    """Sessions from another client, one after the other, each answer timed, until stop;
    the sessions the server turned away go to refused."""
    n = 0
    while not stop.is_set():
        n += 1
        client = None
        try:
            begin = time.perf_counter()
            client = Client(server.port, "127.0.2.1")
            times.append(time.perf_counter() - begin)
            for command in ("EHLO probe.remote.example", "MAIL FROM:<probe@remote.example>",
                            "RCPT TO:<probe%d@example.test>" % n, "QUIT"):
                begin = time.perf_counter()
                client.command(command)
                times.append(time.perf_counter() - begin)
        except OSError:
            refused.append(n)
        if client is not None:
            client.sock.close()
        time.sleep(0.05)


def overflow(bound, clients, cpus):
    wrapper = ["taskset", "-c", cpus] if cpus else []
    config = {"Greylisting.Entries.Max": bound}
    triples = 10 * bound
    with passed_server(config, wrapper) as server:
        recorded = LogCount(server, "unseen host will be greylisted")
        triple(server, "p@remote.example")
        recorded.wait(1)
        p_first = triple(server, "p@remote.example")
        triple(server, "t@remote.example")
        triple(server, "o@remote.example", "127.0.1.1")
        recorded.wait(3)
        pid = server.proc.pid
        rss_before = benchlib.rss_kib(pid)
        known = server.path("knownhosts")
        largest_file = [0]
        stop = threading.Event()
        times = []
        turned_away = []

        def watch():
            while not stop.is_set():
                try:
                    largest_file[0] = max(largest_file[0], os.path.getsize(known))
                except OSError:
                    pass
                time.sleep(0.1)

        batches = RcptBatches(triples)
        refused = [0]  # sessions the server turned away (its connection limit): tried again
        lock = threading.Lock()

        def run():
            while (batch := batches.take()) is not None:
                while True:
                    try:
                        send_new_triples(server.port, *batch)
                        break
                    except OSError:
                        with lock:
                            refused[0] += 1
                        time.sleep(0.1)

        helpers = [threading.Thread(target=watch), threading.Thread(target=timed_answers, args=(server, stop, times, turned_away))]
        for t in helpers:
            t.start()
        seconds = run_threads(run, clients)
        recorded.wait(triples + 3)
        # A few idle passes after the last session's record.
        time.sleep(3)
        stop.set()
        for t in helpers:
            t.join()
        peak = benchlib.rss_kib(pid, "VmHWM")
        after = [triple(server, "p@remote.example"), triple(server, "t@remote.example"),
                 triple(server, "o@remote.example", "127.0.1.1")]
        begin = time.perf_counter()
        server.stop(timeout=600)
        stopped = time.perf_counter() - begin
        with open(known) as f:
            text = f.read()
        entries = sum(1 for line in text.splitlines() if line.strip())
        times.sort()
        print("  bound %d: P %d; %d new triples from one client over %d connections in %.1f s (%.0f RCPT/s); "
              "server memory %d KiB, at its peak +%.1f MiB; knownhosts at most %.1f MB meanwhile" % (
                  bound, p_first, triples, clients, seconds, triples / seconds, rss_before,
                  (peak - rss_before) / 1024.0, largest_file[0] / 1e6), flush=True)
        print("    another client's %d answers meanwhile: median %.1f ms, p99 %.1f ms, max %.1f ms, %d sessions turned "
              "away (the flood's: %d); then P %d, T %d, O %d; stop in %.2f s, %d entries in knownhosts (%.1f MB)" % (
                  len(times), times[len(times) // 2] * 1000, times[int(len(times) * 0.99)] * 1000, times[-1] * 1000,
                  len(turned_away), refused[0], after[0], after[1], after[2], stopped, entries, len(text) / 1e6),
              flush=True)
    print("    start reading that file: %s" % timed_start(config, wrapper, text), flush=True)
    legacy = "".join("127.0.0.1,flood@remote.example,f%d@example.test: %d\n" % (i, 1800000000 + i)
                     for i in range(triples))
    print("    start reading a file of %d lines: %s" % (triples, timed_start(config, wrapper, legacy)), flush=True)


def timed_start(config, wrapper, knownhosts):
    """Seconds from the start of a server with that knownhosts until it takes mail, and the
    size of its table."""
    import suite
    settings = dict(CONFIG, **config)
    settings["Greylisting.Max"] = 100000000  # none of the file's entries ages
    with suite.ServerRun("dranmoor", config=settings, start=False, wrapper=wrapper,
                         files={"knownhosts": knownhosts}) as server:
        begin = time.perf_counter()
        try:
            server.start()
        except AssertionError:  # not ready within the suite's 30 s
            server.wait_log(suite.READY["dranmoor"], timeout=1200)
        seconds = time.perf_counter() - begin
        size = server.wait_log(r"greylist-size: (\d+)").group(1)
        server.stop(timeout=1200)
    return "%.2f s to take mail, greylist-size %s" % (seconds, size)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", action="append", help="folder of the programs; twice to compare two builds")
    parser.add_argument("--build", default=os.path.join(benchlib.SRC, "build"))
    parser.add_argument("--rcpts", type=int, default=200000, help="RCPTs of the one session")
    parser.add_argument("--sender-length", type=int, default=0,
                        help="bytes of the session's sender address (default: a short one)")
    parser.add_argument("--clients", type=int, default=8, help="parallel connections of the flood")
    parser.add_argument("--seconds", type=int, default=60, help="length of the flood")
    parser.add_argument("--sessions", type=int, default=0,
                        help="sessions of 1,000 refused RCPTs each whose table and file are measured (default: none)")
    parser.add_argument("--recipient-length", type=int, default=0,
                        help="bytes of each recipient address of --sessions (default: a short one)")
    parser.add_argument("--window", type=int, default=10, help="seconds per line of the flood's figures")
    parser.add_argument("--pushout", type=int, default=0,
                        help="new triples one client names after a triple passed and another waits (default: none)")
    parser.add_argument("--passes", type=int, default=0, help="RCPTs of a passed triple (default: none)")
    parser.add_argument("--bound", type=int, default=0,
                        help="Greylisting.Entries.Max of a flood of ten times as many triples (default: none)")
    parser.add_argument("--server-cpus", default=None, help="processors the server of --bound runs on (taskset -c)")
    args = parser.parse_args()
    folders = args.bin or [os.path.join(args.build, "bin")]
    print(benchlib.machine())
    for folder in folders:
        args.bin = folder
        benchlib.use_build(args)
        import suite
        suite.BIN = os.environ["TOLVANE_BIN"]
        print("%s:" % folder)
        if args.rcpts:
            with suite.ServerRun("dranmoor", config=CONFIG) as server:
                sender = "bench@remote.example"
                if args.sender_length > len(sender):
                    sender = "b" * (args.sender_length - len("@remote.example")) + "@remote.example"
                one_session(server, args.rcpts, sender)
        if args.seconds:
            with suite.ServerRun("dranmoor", config=CONFIG) as server:
                flood(server, args.clients, args.seconds, args.window)
        if args.sessions:
            with suite.ServerRun("dranmoor", config=CONFIG) as server:
                table(server, args.sessions, args.sender_length, args.recipient_length)
        if args.pushout:
            with passed_server() as server:
                pushout(server, args.pushout, args.clients)
        if args.passes:
            with passed_server() as server:
                passes(server, args.passes)
        if args.bound:
            overflow(args.bound, args.clients, args.server_cpus)


if __name__ == "__main__":
    main()
