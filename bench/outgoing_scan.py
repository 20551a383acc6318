#!/usr/bin/env python3
"""Outgoing folder figure: what a backlog of deferred mail costs the delivery agent. For each
size (5,000 and 50,000 deferred files by default) the agent starts on an outgoing folder full
of mail for an exchanger that refuses connections, and the script prints: the CPU seconds and
wall time of the first pass over the backlog, the time one new mail for a healthy exchanger
(a loopback sink) takes to be sent and the CPU it costs, and the CPU the agent burns while
idle. Every figure should grow about 10 times per 10 times the files (the listing), or
not at all (new mail, idle), never 100 times.

    python3 bench/outgoing_scan.py [--build build] [--counts 5000,50000]"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402

cpu_seconds = benchlib.cpu_seconds


def wait_still(pid, quiet=1.0, timeout=600):
    """Waits until the process used no CPU for `quiet` seconds; its CPU seconds then."""
    deadline = time.time() + timeout
    last, since = cpu_seconds(pid), time.time()
    while time.time() < deadline:
        time.sleep(0.2)
        now = cpu_seconds(pid)
        if now != last:
            last, since = now, time.time()
        elif time.time() - since >= quiet:
            return now
    raise SystemExit("the agent did not come to rest within %d s" % timeout)


def measure(count, rounds):
    from remotehelpers import RemoteRoot, outgoing_mail
    from smtpsink import SmtpSink
    from suite import free_port

    refused = free_port()  # reserved, never listening: connections are refused
    sink = SmtpSink()
    root = RemoteRoot(config={"AutoTransRetry": "60", "AutoTransport.Threads": "2"})
    try:
        root.smarthosts(">dead.example: 127.0.0.1:%d\n>healthy.example: 127.0.0.1:%d\n" % (refused, sink.port))
        outgoing = root.path("outgoing")
        for i in range(count):
            with open(os.path.join(outgoing, "d%06d.eml" % i), "wb") as f:
                f.write(outgoing_mail("alice@example.test", "bob@dead.example", "d%d@example.test" % i))
        start = time.perf_counter()
        root.start()
        pid = root.proc.pid
        first_cpu = wait_still(pid)
        first_wall = time.perf_counter() - start - 1.0  # less the quiet second
        sends, costs = [], []
        for r in range(rounds):
            before = cpu_seconds(pid)
            t0 = time.perf_counter()
            root.place_outgoing("h%d.eml" % r, outgoing_mail("alice@example.test", "carol@healthy.example",
                                                             "h%d@example.test" % r))
            if not benchlib.wait_until(lambda: len(sink.mails()) == r + 1, 300):
                raise SystemExit("the new mail was not sent within 300 s")
            sends.append(time.perf_counter() - t0)
            costs.append(wait_still(pid) - before)
        idle_start = cpu_seconds(pid)
        time.sleep(5)
        idle = (cpu_seconds(pid) - idle_start) / 5
        left = benchlib.count_files(outgoing, ".eml")
        return first_cpu, first_wall, sorted(sends), sorted(costs), idle, left
    finally:
        root.cleanup()
        sink.close()


def main():
    parser = argparse.ArgumentParser()
    benchlib.add_build_args(parser, rounds=3)
    parser.add_argument("--counts", default="5000,50000", help="deferred files, comma separated")
    args = parser.parse_args()
    benchlib.use_build(args)

    print(benchlib.machine())
    print("feltrane, outgoing folder of N deferred files (exchanger refusing connections); new mail: "
          "min / median / max of %d" % args.rounds)
    figures = {}
    for count in (int(c) for c in args.counts.split(",")):
        first_cpu, first_wall, sends, costs, idle, left = measure(count, args.rounds)
        median = lambda values: values[len(values) // 2]  # noqa: E731
        figures[count] = (first_cpu, median(sends), median(costs))
        print("%6d files: first pass %.2f CPU s in %.1f s; one new mail sent in %.3f / %.3f / %.3f s costing "
              "%.3f CPU s; idle %.1f%% of a core; %d still deferred" % (
                  count, first_cpu, first_wall, sends[0], median(sends), sends[-1], median(costs), idle * 100,
                  left))
    counts = sorted(figures)
    if len(counts) >= 2:
        low, high = counts[0], counts[-1]
        names = ("first pass CPU", "new mail latency", "new mail CPU")
        for i, name in enumerate(names):
            a, b = figures[low][i], figures[high][i]
            print("%s: %dk/%dk ratio %s (files %.0fx)" % (
                name, high // 1000, low // 1000, "%.1f" % (b / a) if a > 0 else "n/a", high / low))


if __name__ == "__main__":
    main()
