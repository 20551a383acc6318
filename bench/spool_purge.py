#!/usr/bin/env python3
"""Spool purger figure: the time sevrock takes to check one mailbox of 10,000, 50,000 and
100,000 mail files (by default), none old enough to go. The time per file should stay flat
as the mailbox grows.

    python3 bench/spool_purge.py [--build build] [--counts 10000,50000,100000]"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    benchlib.add_build_args(parser)
    parser.add_argument("--counts", default="10000,50000,100000", help="mail files, comma separated")
    args = parser.parse_args()
    benchlib.use_build(args)
    from suite import BIN

    with tempfile.TemporaryDirectory(prefix="tolvane-bench-") as root:
        spool = os.path.join(root, "spool")
        mailbox = os.path.join(spool, "alice")
        os.makedirs(mailbox, 0o700)
        with open(os.path.join(mailbox, "config"), "w") as f:
            f.write("NextUID: 1\n")
        with open(os.path.join(root, "feltrane.cfg"), "w") as f:
            f.write("SpoolDir: %s\n" % spool)
        env = dict(os.environ, MAILCONFIGDIR=root)
        made = 0
        print("sevrock -d 36500 on one mailbox: seconds (min/median/max of %d rounds), microseconds per file"
              % args.rounds)
        for count in (int(c) for c in args.counts.split(",")):
            for uid in range(made + 1, count + 1):
                with open(os.path.join(mailbox, "%d.eml" % uid), "wb") as f:
                    f.write(b"Subject: x\r\n\r\nx\r\n")
            made = max(made, count)
            times = []
            for _ in range(args.rounds):
                start = time.perf_counter()
                subprocess.run([os.path.join(BIN, "sevrock"), "-d", "36500", "-s"], env=env, check=True,
                               stdout=subprocess.DEVNULL)
                times.append(time.perf_counter() - start)
            times.sort()
            print("%7d files: %.3f / %.3f / %.3f s, %.1f us per file" % (
                count, times[0], times[len(times) // 2], times[-1], times[len(times) // 2] / count * 1e6))


if __name__ == "__main__":
    main()
