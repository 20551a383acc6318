#!/usr/bin/env python3
"""RCPT answers per second of the SMTP server for recipients that are accounts and for ones
that are no account (as a peer that tries many names sends them), over a few connections
at once, each MAIL followed by many RCPTs (no refusal delay, no recipient limit). Prints
min/median/max per kind of recipient.

    python3 bench/rcpt_lookup.py [--build build] [--bin other/bin] [--rounds 5]
                                 [--rcpts 4000] [--sessions 4] [--accounts 1000]

With --bin twice (a build before and after a change) the builds run interleaved. Wall
times on a busy machine say little; --callgrind counts the server's user-space
instructions per RCPT instead (one session, one round, the server under valgrind).
"""

import argparse
import glob
import os
import re
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402

KINDS = (("account", "user%d"), ("no account", "nosuch%d"))


def rcpt_rate(srv, pattern, accounts, rcpts, sessions):
    """RCPTs per second of sessions connections, each sending rcpts / sessions of them, and
    the server's processor time per RCPT in microseconds (less sensitive to a busy machine)."""
    port = srv.port
    per = rcpts // sessions
    answers = []

    def session(n):
        sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        f = sock.makefile("rb")

        def ask(line):
            sock.sendall(line.encode() + b"\r\n")
            reply = f.readline()
            while reply[3:4] == b"-":
                reply = f.readline()
            return reply

        f.readline()
        ask("EHLO bench.example")
        ask("MAIL FROM:<bench@remote.example>")
        codes = set()
        for i in range(per):
            codes.add(ask("RCPT TO:<%s@example.test>" % (pattern % ((n * per + i) % accounts)))[:3])
        ask("QUIT")
        sock.close()
        answers.append(codes)

    threads = [threading.Thread(target=session, args=(n,)) for n in range(sessions)]
    cpu = benchlib.cpu_seconds(srv.proc.pid)
    elapsed = benchlib.run_threads(threads)
    cpu = benchlib.cpu_seconds(srv.proc.pid) - cpu
    codes = set().union(*answers)
    expected = {b"250"} if pattern.startswith("user") else {b"550"}
    if codes != expected:
        sys.exit("unexpected answers %r for %s" % (codes, pattern))
    return per * sessions / elapsed, cpu * 1e6 / (per * sessions)


def instructions(srv, out, run):
    """The server's user-space instructions while run() runs (it runs under callgrind with
    instrumentation off), per RCPT run() reports."""
    def control(*args):
        subprocess.run(["callgrind_control"] + list(args) + [str(srv.proc.pid)], check=True, capture_output=True)
    before = set(glob.glob(out + ".*"))
    control("-i", "on")
    count = run()
    control("-i", "off")
    control("-d")
    deadline = time.time() + 60
    while not set(glob.glob(out + ".*")) - before and time.time() < deadline:
        time.sleep(0.1)
    [dump] = set(glob.glob(out + ".*")) - before
    with open(dump) as f:
        total = int(re.search(r"^totals: (\d+)", f.read(), re.M).group(1))
    return total / count


def start(srv, timeout):
    """ServerRun.start with a longer wait for the ready line (a server under valgrind)."""
    srv.log_file = open(srv.log_path, "wb")
    srv.proc = subprocess.Popen(srv.wrapper + [os.path.join(srv.bin, srv.program), "-debug"], cwd=srv.dir,
                                env=dict(os.environ, MAILCONFIGDIR=srv.dir, MAILDNSSERVER=srv.dns.address),
                                stdout=srv.log_file, stderr=subprocess.STDOUT)
    srv.wait_log("fully operational", timeout=timeout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(benchlib.SRC, "build"))
    parser.add_argument("--bin", action="append", default=None, help="folder of the programs (twice: compare)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--rcpts", type=int, default=4000, help="RCPTs per kind and round")
    parser.add_argument("--sessions", type=int, default=4)
    parser.add_argument("--accounts", type=int, default=1000)
    parser.add_argument("--callgrind", action="store_true", help="count instructions instead of timing")
    args = parser.parse_args()
    if args.callgrind:
        args.sessions, args.rounds = 1, 1
    bins = [os.path.abspath(b) for b in (args.bin or [os.path.join(args.build, "bin")])]
    args.bin = bins[0]
    benchlib.use_build(args)
    from suite import ServerRun

    print("RCPT lookups, %s" % benchlib.machine())
    print("%d accounts, %d RCPTs per kind and round over %d sessions" % (args.accounts, args.rcpts, args.sessions))
    servers = []
    try:
        for n, folder in enumerate(bins):
            srv = ServerRun("dranmoor", start=False, bin_dir=folder, config={
                "Error.Delay": 0, "Rcpt.To.Max": 0, "MaxThreads": 64})
            srv.cg_out = srv.path("cg.out")
            if args.callgrind:
                srv.wrapper = ["valgrind", "--tool=callgrind", "--instr-atstart=no",
                               "--callgrind-out-file=" + srv.cg_out]
            servers.append(("build%d" % (n + 1) if len(bins) > 1 else "dranmoor", srv))
            spool = srv.path("spool")
            for i in range(args.accounts):
                folder_path = os.path.join(spool, "user%d" % i)
                os.mkdir(folder_path, 0o700)
                for name, text in (("config", "Quota: 0\n"), ("password", "pw\n")):
                    with open(os.path.join(folder_path, name), "w") as f:
                        f.write(text)
            start(srv, 300 if args.callgrind else 30)
        for name, folder in zip((s[0] for s in servers), bins):
            print("%s: %s" % (name, folder))
        rows = []
        if args.callgrind:
            for kind, pattern in KINDS:
                per = {}
                for name, srv in servers:
                    rcpt_rate(srv, pattern, args.accounts, 100, 1)  # warm-up
                    run = lambda: rcpt_rate(srv, pattern, args.accounts, args.rcpts, 1) and args.rcpts
                    per[name] = [instructions(srv, srv.cg_out, run)]
                    print("  %-10s %-12s %.0f instructions per RCPT" % (name, kind, per[name][0]), flush=True)
                rows.append((kind, per))
            benchlib.print_table("server user-space instructions per RCPT", "Ir", rows, higher_better=False)
            return
        for kind, pattern in KINDS:
            contestants = [(name, lambda srv=srv, pattern=pattern: rcpt_rate(srv, pattern, args.accounts,
                                                                              args.rcpts, args.sessions))
                           for name, srv in servers]
            print("%s (RCPT/s, server CPU us per RCPT):" % kind)
            benchlib.interleave(contestants, 1)  # warm-up
            rows.append((kind, benchlib.interleave(contestants, args.rounds)))
        pick = lambda i: [(kind, {name: [v[i] for v in values] for name, values in per.items()}) for kind, per in rows]
        benchlib.print_table("RCPT answers per second", "RCPT/s", pick(0))
        benchlib.print_table("server processor time per RCPT", "us", pick(1), higher_better=False)
    finally:
        for _, srv in servers:
            srv.close()


if __name__ == "__main__":
    main()
