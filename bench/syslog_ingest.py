#!/usr/bin/env python3
"""Syslog ingestion: the same UDP datagrams (the suite's own line layout, about 100 bytes)
offered at fixed rates on loopback to quarnel and to a private rsyslog instance (imudp input,
one omfile action); counts the lines each wrote to disk and prints, per receiver and rate,
how many were written and lost and the rate written.

    python3 bench/syslog_ingest.py [--build build] [--seconds 10] [--count N] [--rates 1000,20000]
                                   [--idle-pauses 1000] [--no-rsyslog]

Each rate is offered for --seconds (or --count datagrams, when given). quarnel runs with
each IdlePause given (1000, its default, is the longest its loop waits for a datagram).
rsyslog runs from its own configuration, pid file and work folder on its own loopback
port; the system's rsyslog is never touched.
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

MARK = b"bench-"
SETTLE = 3.0  # seconds without a new line that end a count


def datagrams(count):
    return [b"<30> [1A2B] Dranmoor: bench-%07d connection from [127.0.0.1]:40524 accepted (1 of 32)" % i
            for i in range(count)]


def count_lines(paths):
    total = 0
    for path in paths:
        try:
            with open(path, "rb") as f:
                total += f.read().count(MARK)
        except FileNotFoundError:
            pass
    return total


def offer(port, data, rate):
    """Sends the datagrams paced to rate per second; returns the seconds the sending took."""
    batch = 64
    interval = batch / rate
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect(("127.0.0.1", port))
        send = s.send
        started = time.perf_counter()
        due = started
        for i in range(0, len(data), batch):
            for d in data[i:i + batch]:
                try:
                    send(d)
                except ConnectionRefusedError:
                    pass  # an ICMP answer to an earlier datagram; the receiver is still there
            due += interval
            delay = due - time.perf_counter()
            if delay > 0:
                time.sleep(delay)
        return time.perf_counter() - started


def measure(port, paths, data, rate):
    """Offers the datagrams and waits until the written count stops growing."""
    before = count_lines(paths)
    started = time.perf_counter()
    sending = offer(port, data, rate)
    last, last_change = before, time.perf_counter()
    while True:
        n = count_lines(paths)
        now = time.perf_counter()
        if n != last:
            last, last_change = n, now
        if n - before >= len(data) or now - last_change > SETTLE:
            break
        time.sleep(0.1)
    written = last - before
    elapsed = max(last_change, started + sending) - started
    return {"sent": len(data), "offered": len(data) / sending, "written": written, "seconds": elapsed}


def wait_for_probe(port, paths, timeout=30):
    """Sends probes until the receiver writes one (it is then bound and running)."""
    deadline = time.time() + timeout
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        while time.time() < deadline:
            s.sendto(b"<30> probe", ("127.0.0.1", port))
            for path in paths:
                if os.path.exists(path) and b"probe" in open(path, "rb").read():
                    return
            time.sleep(0.2)
    raise RuntimeError("the receiver on port %d wrote no probe" % port)


def run_quarnel(idle_pause, data_for, rates):
    from syslogrun import QuarnelRun
    results = []
    with QuarnelRun({"*.*": "bench.log"}, {"IdlePause": idle_pause}) as srv:
        path = srv.path("bench.log")
        wait_for_probe(srv.port, [path])
        for rate in rates:
            results.append(("quarnel IdlePause=%d" % idle_pause, rate, measure(srv.port, [path], data_for(rate), rate)))
    return results


RSYSLOG_CONF = """global(workDirectory="{work}")
module(load="imudp")
input(type="imudp" address="127.0.0.1" port="{port}")
*.* action(type="omfile" file="{out}")
"""


def run_rsyslog(data_for, rates):
    from suite import free_port
    rsyslogd = shutil.which("rsyslogd") or "/usr/sbin/rsyslogd"
    if not os.path.exists(rsyslogd):
        print("rsyslogd not found (Debian package rsyslog): no comparison")
        return []
    folder = tempfile.mkdtemp(prefix="bench-rsyslog-")
    port = free_port()
    os.mkdir(os.path.join(folder, "work"))
    out = os.path.join(folder, "out.log")
    conf = os.path.join(folder, "rsyslog.conf")
    with open(conf, "w") as f:
        f.write(RSYSLOG_CONF.format(work=os.path.join(folder, "work"), port=port, out=out))
    # -n: foreground; -f and -i: our own configuration and pid file, so the system's
    # instance (if any) is left alone.
    proc = subprocess.Popen([rsyslogd, "-n", "-f", conf, "-i", os.path.join(folder, "rsyslogd.pid")],
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "stderr"), "wb"))
    results = []
    try:
        wait_for_probe(port, [out])
        for rate in rates:
            results.append(("rsyslog imudp/omfile", rate, measure(port, [out], data_for(rate), rate)))
    finally:
        proc.terminate()
        proc.wait(30)
        shutil.rmtree(folder, ignore_errors=True)
    return results


def main():
    parser = argparse.ArgumentParser()
    benchlib.add_build_args(parser, rounds=None)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--count", type=int, default=0)
    parser.add_argument("--rates", default="1000,20000")
    parser.add_argument("--idle-pauses", default="1000")
    parser.add_argument("--no-rsyslog", action="store_true")
    args = parser.parse_args()
    benchlib.use_build(args)
    rates = [int(r) for r in args.rates.split(",")]
    cache = {}

    def data_for(rate):
        count = args.count or max(1, int(rate * args.seconds))
        if count not in cache:
            cache[count] = datagrams(count)
        return cache[count]

    results = []
    for pause in [int(p) for p in args.idle_pauses.split(",")]:
        results += run_quarnel(pause, data_for, rates)
    if not args.no_rsyslog:
        results += run_rsyslog(data_for, rates)
    print("datagrams of %d bytes, %s per rate; load average %.1f on %d processors"
          % (len(datagrams(1)[0]), "%d" % args.count if args.count else "%g s" % args.seconds,
             os.getloadavg()[0], os.cpu_count()))
    print("| receiver | offered/s (target) | offered/s (sent) | written | lost | written/s |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, rate, r in results:
        lost = r["sent"] - r["written"]
        print("| %s | %d | %.0f | %d | %d (%.1f%%) | %.0f |" % (name, rate, r["offered"], r["written"], lost,
                                                              100.0 * lost / r["sent"], r["written"] / r["seconds"]))


if __name__ == "__main__":
    main()
