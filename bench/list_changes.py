#!/usr/bin/env python3
"""List command figure: the time nettlor takes to subscribe one address to, unsubscribe one
from and list ("who") a list of 10,000 and 80,000 members (by default). Each change loads the
member file, tests membership, changes the list and saves it; the time per member should stay
flat as the list grows (an 80k/10k ratio near 8, not 64).

    python3 bench/list_changes.py [--build build] [--counts 10000,80000]"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402


def command_mail(line):
    return ("X-Envelope-From: <zoe@example.test>\r\nX-Envelope-To: <club-request@example.test>\r\n"
            "From: zoe@example.test\r\nSubject: x\r\n\r\n%s\r\n" % line).encode()


def main():
    parser = argparse.ArgumentParser()
    benchlib.add_build_args(parser, rounds=3)
    parser.add_argument("--counts", default="10000,80000", help="list sizes, comma separated")
    args = parser.parse_args()
    benchlib.use_build(args)
    from suite import BIN

    with tempfile.TemporaryDirectory(prefix="tolvane-bench-") as root:
        for folder in ("lists", "queue", "in"):
            os.mkdir(os.path.join(root, folder))
        with open(os.path.join(root, "lists.cfg"), "w") as f:
            f.write("ListDir: %s\nQueueDir: %s\n" % (os.path.join(root, "lists"), os.path.join(root, "queue")))
        with open(os.path.join(root, "lists", "club.cfg"), "w") as f:
            f.write("PublicControl: 1\n")
        env = dict(os.environ, MAILCONFIGDIR=root)
        mail = os.path.join(root, "in", "m.eml")

        def run(line):
            with open(mail, "wb") as f:
                f.write(command_mail(line))
            start = time.perf_counter()
            subprocess.run([os.path.join(BIN, "nettlor"), mail, "-l", "club", "-s", "-k"], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            elapsed = time.perf_counter() - start
            # The answers; the folder of the list programs' batches stays.
            for name in os.listdir(os.path.join(root, "queue")):
                if name.endswith(".eml"):
                    os.remove(os.path.join(root, "queue", name))
            return elapsed

        print(benchlib.machine())
        print("nettlor on one list: seconds (min/median/max of %d rounds), microseconds per member" % args.rounds)
        figures = {}
        for count in (int(c) for c in args.counts.split(",")):
            with open(os.path.join(root, "lists", "club"), "w") as f:
                f.write("# members\n")
                f.writelines("member%d@example.test\n" % i for i in range(count))
            for verb in ("subscribe", "unsubscribe", "who"):
                times = []
                for _ in range(args.rounds):
                    if verb == "subscribe":
                        times.append(run("subscribe new@example.test"))
                        run("unsubscribe new@example.test")
                    elif verb == "unsubscribe":
                        # A member from the middle of the file.
                        times.append(run("unsubscribe member%d@example.test" % (count // 2)))
                        run("subscribe member%d@example.test" % (count // 2))
                    else:
                        times.append(run("who"))
                times.sort()
                median = times[len(times) // 2]
                figures[(verb, count)] = median
                print("%7d members, %-11s: %.3f / %.3f / %.3f s, %.1f us per member" % (
                    count, verb, times[0], median, times[-1], median / count * 1e6))
        counts = sorted({c for _, c in figures})
        if len(counts) >= 2:
            low, high = counts[0], counts[-1]
            for verb in ("subscribe", "unsubscribe", "who"):
                print("%s: %dk/%dk time ratio %.1f (linear: %.0f)" % (
                    verb, high // 1000, low // 1000, figures[(verb, high)] / figures[(verb, low)], high / low))


if __name__ == "__main__":
    main()
