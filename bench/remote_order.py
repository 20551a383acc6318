#!/usr/bin/env python3
"""Remote order figure: what a flood of first tries costs mail for a domain that takes mail.
One sender's mail to 10,000 distinct new domains is placed at once, each domain behind an
exchanger of its own that greets and then falls silent; then, every 5 seconds, a mail for a
domain whose exchanger took a mail moments before (a loopback sink). For each thread count
the script prints that mail's wait from placing to the sink's receipt (median / max) and how
many of the silent exchangers had their first try meanwhile, and when a mail for a domain
never tried that takes mail, placed behind them, was sent (AutoTransport.Grace 2 unless --grace says otherwise, TimeOut 60).

    python3 bench/remote_order.py [--build build] [--domains 10000] [--threads 2,8] [--seconds 90] [--grace 2]"""

import argparse
import os
import resource
import selectors
import socket
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402


class SilentExchangers:
    """Many listeners on one selector: each connection gets a greeting and then nothing."""

    def __init__(self, count):
        self.selector = selectors.DefaultSelector()
        self.ports = []
        self.tried = set()
        self.lock = threading.Lock()
        for i in range(count):
            listener = socket.create_server(("127.0.0.1", 0), backlog=64)
            listener.setblocking(False)
            self.ports.append(listener.getsockname()[1])
            self.selector.register(listener, selectors.EVENT_READ, i)
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def tried_count(self):
        with self.lock:
            return len(self.tried)

    def serve(self):
        while not self.stopping:
            for key, _ in self.selector.select(0.5):
                if key.data is not None:
                    self.greet(key)
                else:
                    self.drain(key.fileobj)

    def greet(self, key):
        try:
            conn, _ = key.fileobj.accept()
            conn.sendall(b"220 stall.test ESMTP\r\n")
        except OSError:
            return
        with self.lock:
            self.tried.add(key.data)
        conn.setblocking(False)
        self.selector.register(conn, selectors.EVENT_READ, None)

    def drain(self, conn):
        try:
            data = conn.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.selector.unregister(conn)
            conn.close()

    def close(self):
        self.stopping = True
        self.thread.join(5)
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


def measure(domains, threads, seconds, grace=2):
    from remotehelpers import RemoteRoot, outgoing_mail
    from smtpsink import SmtpSink

    silent = SilentExchangers(domains)
    sink = SmtpSink()
    fresh = SmtpSink()
    root = RemoteRoot(config={"AutoTransport.Threads": str(threads), "AutoTransport.Grace": str(grace),
                              "TimeOut": "60", "AutoTransRetry": "60", "AutoTransTime": "100000"})
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    root.open_files = (hard, hard)
    try:
        root.smarthosts("".join(">d%05d.test: 127.0.0.1:%d\n" % (i, port) for i, port in enumerate(silent.ports)) +
                        ">working.test: 127.0.0.1:%d\n" % sink.port + ">fresh.test: 127.0.0.1:%d\n" % fresh.port)

        def working(n):
            root.place_outgoing("w%d.eml" % n, outgoing_mail("alice@example.test", "carol@working.test",
                                                             "w%d@example.test" % n))
        working(0)
        root.start()
        if not benchlib.wait_until(lambda: len(sink.mails()) == 1, 60, 0.01):
            raise SystemExit("the first working mail was not sent within 60 s")
        for i in range(domains):
            root.place_outgoing("d%05d.eml" % i, outgoing_mail("alice@example.test", "bob@d%05d.test" % i,
                                                               "d%d@example.test" % i))
        if not benchlib.wait_until(lambda: silent.tried_count() >= 1, 120, 0.01):
            raise SystemExit("no first try within 120 s")
        placed, sent = [], []
        # A domain never tried that takes mail, last in turn behind the silent ones not tried yet.
        untried = domains - silent.tried_count()
        root.place_outgoing("fresh.eml", outgoing_mail("alice@example.test", "dave@fresh.test", "fresh@example.test"))
        fresh_sent = None
        start = time.perf_counter()
        while time.perf_counter() - start < seconds:
            now = time.perf_counter()
            if fresh_sent is None and fresh.mails():
                fresh_sent = now - start
            if now - start >= 5 * len(placed):
                working(len(placed) + 1)
                placed.append(now)
            # The sink takes them in the order they were placed: one a send.
            while len(sent) < len(sink.mails()) - 1:
                sent.append(now)
            time.sleep(0.02)
        waits = [s - p for p, s in zip(placed, sent)]
        tried = silent.tried_count()
        root.stop()
    finally:
        root.cleanup()
        sink.close()
        silent.close()
        fresh.close()
    if fresh_sent is None:
        new_domain = "a never-tried working domain behind %d untried: not sent in %d s" % (untried, seconds)
    else:
        new_domain = ("a never-tried working domain behind %d untried: sent after %.1f s (%.2f s per silent "
                      "exchanger ahead)" % (untried, fresh_sent, fresh_sent / max(untried, 1)))
    if not waits:
        return "%d threads: no mail for the working domain sent in %d s (%d placed); %s" % (
            threads, seconds, len(placed), new_domain)
    return ("%d threads: %d of %d mails for the working domain sent, wait %.1f / %.1f s (median / max); first "
            "tries on %d of the %d silent exchangers in %d s; %s" % (threads, len(waits), len(placed),
                                                                    statistics.median(waits), max(waits), tried,
                                                                    domains, seconds, new_domain))


def main():
    parser = argparse.ArgumentParser()
    benchlib.add_build_args(parser, rounds=0)
    parser.add_argument("--domains", type=int, default=10000, help="new domains with a silent exchanger each")
    parser.add_argument("--threads", default="2,8", help="AutoTransport.Threads values, comma separated")
    parser.add_argument("--seconds", type=int, default=90, help="how long mail for the working domain is placed")
    parser.add_argument("--grace", type=int, default=2, help="AutoTransport.Grace")
    args = parser.parse_args()
    benchlib.use_build(args)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < args.domains + 1024:
        raise SystemExit("%d listeners need more open files than the hard limit, %d" % (args.domains, hard))
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print(benchlib.machine())
    print("feltrane, %d new domains whose exchangers greet and fall silent, placed at once; a mail for a domain "
          "that took mail every 5 s" % args.domains)
    for threads in (int(t) for t in args.threads.split(",")):
        print(measure(args.domains, threads, args.seconds, args.grace))


if __name__ == "__main__":
    main()
