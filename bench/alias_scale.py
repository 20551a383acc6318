#!/usr/bin/env python3
"""Alias table scale: the SMTP server (dranmoor) started over 1,000, 10,000 and 100,000
aliases (by default) of three kinds, and what that costs. Per size and kind it prints the
time from start to "fully operational" (the alias file is loaded and pre-resolved before
the server listens), the time a changed alias file takes until its new alias is accepted
(a reload), and RCPT replies per second over one connection to an account that has no alias
(a missed lookup) and to an alias. Then the growth per 10x of each figure: near 10 for the
times when loading is linear, near 1 for the RCPT rates.

Kinds: forwarding ("aN@example.test: userN@remote.example"), account ("aN: acctK", a hundred
accounts) and local address ("aN@example.test: acctK@example.test", which pre-resolution
rewrites to the account).

    python3 bench/alias_scale.py [--build build] [--counts 1000,10000,100000]
                                 [--kinds forwarding,account,local] [--rcpts 2000]"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402

ACCOUNTS = 100


def alias_text(kind, count):
    if kind == "forwarding":
        return "".join("a%d@example.test: user%d@remote.example\n" % (i, i) for i in range(count))
    if kind == "account":
        return "".join("a%d: acct%d\n" % (i, i % ACCOUNTS) for i in range(count))
    return "".join("a%d@example.test: acct%d@example.test\n" % (i, i % ACCOUNTS) for i in range(count))


def started(server, timeout):
    """Starts the server as ServerRun does, waiting as long as the load takes."""
    from suite import BIN, READY
    env = dict(os.environ, MAILCONFIGDIR=server.dir, MAILDNSSERVER=server.dns.address)
    server.log_file = open(server.log_path, "wb")
    begin = time.perf_counter()
    server.proc = subprocess.Popen([os.path.join(BIN, "dranmoor"), "-debug"], env=env, stdout=server.log_file,
                                   stderr=subprocess.STDOUT, cwd=server.dir)
    server.wait_log(READY["dranmoor"], timeout=timeout)
    return time.perf_counter() - begin


def rcpt_rate(server, address, count):
    """RCPT replies per second over one connection (a new MAIL every 50 recipients)."""
    client = server.connect(timeout=120)
    try:
        client.reply()
        client.command("EHLO bench.remote.example")
        begin = time.perf_counter()
        for i in range(count):
            if i % 50 == 0:
                if i:
                    client.command("RSET")
                client.command("MAIL FROM:<bench@remote.example>")
            reply = client.command("RCPT TO:<%s>" % address, timeout=120)[-1]
            if not reply.startswith("250"):
                raise SystemExit("RCPT TO:<%s> got %r" % (address, reply))
        return count / (time.perf_counter() - begin)
    finally:
        client.close()


def reload_seconds(server, kind, timeout):
    """Appends an alias and waits until RCPT to it is taken."""
    with open(server.path("aliases"), "a") as f:
        f.write("fresh@example.test: %s\n" % ("fresh@remote.example" if kind == "forwarding" else "acct1"))
    begin = time.perf_counter()
    deadline = begin + timeout
    while time.perf_counter() < deadline:
        client = server.connect(timeout=timeout)
        try:
            client.reply()
            client.command("HELO bench.remote.example")
            client.command("MAIL FROM:<bench@remote.example>")
            if client.command("RCPT TO:<fresh@example.test>", timeout=timeout)[-1].startswith("250"):
                return time.perf_counter() - begin
        finally:
            client.close()
        time.sleep(0.05)
    return float("nan")


def growth(figures, kind, what, counts):
    parts = []
    for low, high in zip(counts, counts[1:]):
        a, b = figures.get((kind, low, what)), figures.get((kind, high, what))
        if a and b:
            parts.append("%dk->%dk %.1fx" % (low // 1000, high // 1000, b / a))
    return ", ".join(parts) or "-"


def main():
    parser = argparse.ArgumentParser()
    benchlib.add_build_args(parser, rounds=None)
    parser.add_argument("--counts", default="1000,10000,100000", help="numbers of aliases, comma separated")
    parser.add_argument("--kinds", default="forwarding,account,local", help="alias kinds, comma separated")
    parser.add_argument("--rcpts", type=int, default=2000, help="RCPT commands per rate")
    parser.add_argument("--timeout", type=float, default=1200, help="longest wait for a start or reload")
    args = parser.parse_args()
    benchlib.use_build(args)
    from suite import ServerRun

    counts = [int(c) for c in args.counts.split(",")]
    kinds = args.kinds.split(",")
    print(benchlib.machine())
    print("dranmoor over an alias file: start (load + pre-resolution), reload until a new alias is taken,")
    print("RCPT/s over one connection to an account without alias and to an alias")
    figures = {}
    base = None
    for kind in kinds:
        for count in [0] + counts:
            if count == 0 and base is not None:
                continue
            server = ServerRun("dranmoor", start=False, files={
                "domains": "example.test\n", "aliases": alias_text(kind, count)})
            try:
                server.dns.add("remote.example", "MX", "10 mx.remote.example")
                server.dns.add("mx.remote.example", "A", "192.0.2.25")
                for i in range(ACCOUNTS):
                    folder = server.path("spool/acct%d" % i)
                    os.mkdir(folder, 0o700)
                    with open(os.path.join(folder, "password"), "w") as f:
                        f.write("secret\n")
                start = started(server, args.timeout)
                if count == 0:
                    base = start
                    print("no aliases: start %.2f s" % start)
                    continue
                miss = rcpt_rate(server, "acct7@example.test", args.rcpts)
                hit = rcpt_rate(server, "a%d@example.test" % (count // 2), args.rcpts)
                reload = reload_seconds(server, kind, args.timeout)
                figures.update({(kind, count, "start"): start, (kind, count, "reload"): reload,
                                (kind, count, "miss"): miss, (kind, count, "hit"): hit})
                print("%-10s %7d aliases: start %7.2f s, reload %7.2f s, RCPT to an account %8.0f/s, "
                      "to an alias %8.0f/s" % (kind, count, start, reload, miss, hit))
            finally:
                server.close()
    print("growth per 10x (times: near 10 at most when linear, less while the fixed costs weigh; rates: near 1)")
    for kind in kinds:
        for what in ("start", "reload", "miss", "hit"):
            print("%-10s %-6s %s" % (kind, what, growth(figures, kind, what, counts)))


if __name__ == "__main__":
    main()
