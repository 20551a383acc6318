#!/usr/bin/env python3
"""List distribution figure: the time morvassy takes to put one mail's copies for 100, 1,000 and
10,000 members into the queue (each copy written and synced, then the whole distribution moved
into the queue), and the time per copy. The time per copy should stay flat as the list grows.

    python3 bench/list_distribution.py [--build build] [--counts 100,1000,10000]"""

import argparse
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    benchlib.add_build_args(parser, rounds=3)
    parser.add_argument("--counts", default="100,1000,10000", help="list sizes, comma separated")
    args = parser.parse_args()
    folder = benchlib.use_build(args)

    print(benchlib.machine())
    print(benchlib.fsync_note())
    print("morvassy, one 2 KB mail: seconds (min/median/max of %d rounds), milliseconds per copy" % args.rounds)
    for count in (int(c) for c in args.counts.split(",")):
        members = ["member%d@example.test" % i for i in range(count)]
        work, queue, env = benchlib.list_tools_folder("tolvane-bench-dist-", members)
        try:
            mail = os.path.join(work, "m.eml")
            times = []
            for n in range(args.rounds):
                with open(mail, "wb") as f:
                    f.write(b"X-Envelope-From: <ann@example.test>\r\nMessage-ID: <b%d@bench.test>\r\n" % n +
                            benchlib.mail_text(2048))
                start = time.perf_counter()
                subprocess.run([os.path.join(folder, "morvassy"), "news", mail, "-s"], env=env, check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                times.append(time.perf_counter() - start)
                if benchlib.count_files(queue, ".eml") != count:
                    sys.exit("%d members, but %d copies queued" % (count, benchlib.count_files(queue, ".eml")))
                shutil.rmtree(queue)
                os.mkdir(queue)
            times.sort()
            median = times[len(times) // 2]
            print("%7d members: %.3f / %.3f / %.3f s, %.3f ms per copy" % (
                count, times[0], median, times[-1], median / count * 1000))
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
