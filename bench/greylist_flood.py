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

    python3 bench/greylist_flood.py [--build build] [--rcpts 200000] [--sender-length 4000]
                                    [--clients 8] [--seconds 60] [--sessions 100]
                                    [--recipient-length 4000] [--pushout 110000] [--passes 20000]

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

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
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


def passed_server():
    """A server with greylisting without delay and the account alice."""
    import suite
    server = suite.ServerRun("dranmoor", config=dict(CONFIG, **{"Greylisting.Delay": 0}), start=False)
    os.mkdir(server.path("spool/alice"))
    server.start()
    return server


def triple(server, sender):
    """The reply code to RCPT TO:<alice@example.test> from sender in a session of its own."""
    client = Client(server.port)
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


def pushout(server, triples, clients):
    if triple(server, "p@remote.example") != 450:
        raise SystemExit("P was not greylisted")
    wait_recorded(server, 1)
    p_first = triple(server, "p@remote.example")
    t_first = triple(server, "t@remote.example")
    wait_recorded(server, 2)
    counter = [0]
    lock = threading.Lock()

    def run():
        while True:
            with lock:
                first = counter[0]
                count = min(1000, triples - first)
                counter[0] += count
            if count <= 0:
                return
            client = Client(server.port)
            client.command("EHLO bench.remote.example")
            client.command("MAIL FROM:<flood@remote.example>")
            client.sock.sendall(b"".join(b"RCPT TO:<f%d@example.test>\r\n" % (first + i) for i in range(count)))
            for _ in range(count):
                client.reply()
            client.close()

    begin = time.perf_counter()
    threads = [threading.Thread(target=run) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.perf_counter() - begin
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


if __name__ == "__main__":
    main()
