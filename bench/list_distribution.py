#!/usr/bin/env python3
"""List distribution figure: the time morvassy takes to put one mail's copies for 100, 1,000 and
10,000 members into the queue, the time per copy (it should stay flat as the list grows), and
for each size one run watched from outside: when the first copy and the last one appear in the
queue, where the delivery agent takes them, and the syncs and renames the run made (counted by
strace, in a run of its own).

    python3 bench/list_distribution.py [--build build | --bin DIR] [--counts 100,1000,10000]"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402

SYNC_CALLS = ("fsync", "fdatasync", "syncfs", "sync_file_range")
RENAME_CALLS = ("rename", "renameat", "renameat2")


def write_mail(path, n):
    with open(path, "wb") as f:
        f.write(b"X-Envelope-From: <ann@example.test>\r\nMessage-ID: <b%d@bench.test>\r\n" % n +
                benchlib.mail_text(2048))


def watched_run(argv, env, queue, count):
    """One run: (seconds to the first copy in the queue, to the last, to the program's end)."""
    seen = {}

    def watch():
        while "last" not in seen:
            with os.scandir(queue) as entries:
                queued = sum(1 for e in entries if e.name.endswith(".eml"))
            now = time.perf_counter()
            if queued and "first" not in seen:
                seen["first"] = now
            if queued >= count:
                seen["last"] = now
            time.sleep(0.002)

    watcher = threading.Thread(target=watch, daemon=True)
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    watcher.start()
    proc.wait()
    end = time.perf_counter()
    watcher.join(60)
    return seen.get("first", end) - start, seen.get("last", end) - start, end - start


def counted_calls(argv, env):
    """The sync and rename calls of one run, by strace."""
    names = ",".join(SYNC_CALLS + RENAME_CALLS)
    r = subprocess.run(["strace", "-f", "-c", "-e", "trace=" + names, "-o", "/dev/stderr"] + argv, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    calls = {}
    for line in r.stderr.splitlines():
        fields = line.split()
        if fields and fields[-1] in SYNC_CALLS + RENAME_CALLS and re.match(r"^[\d.]+$", fields[0]):
            calls[fields[-1]] = int(fields[3])
    return sum(calls.get(c, 0) for c in SYNC_CALLS), sum(calls.get(c, 0) for c in RENAME_CALLS)


def main():
    parser = argparse.ArgumentParser()
    benchlib.add_build_args(parser, rounds=3)
    parser.add_argument("--counts", default="100,1000,10000", help="list sizes, comma separated")
    args = parser.parse_args()
    folder = os.path.abspath(args.bin or os.path.join(args.build, "bin"))
    if not os.path.exists(os.path.join(folder, "morvassy")):
        sys.exit("no morvassy in %s: build first, or give --build DIR" % folder)

    print(benchlib.machine())
    print(benchlib.fsync_note())
    print("morvassy (%s), one 2 KB mail: seconds (min/median/max of %d rounds), milliseconds per copy; "
          "one watched run: first and last copy in the queue, end of the run; syncs and renames of a run"
          % (folder, args.rounds))
    for count in (int(c) for c in args.counts.split(",")):
        members = ["member%d@example.test" % i for i in range(count)]
        work, queue, env = benchlib.list_tools_folder("tolvane-bench-dist-", members)
        try:
            mail = os.path.join(work, "m.eml")
            argv = [os.path.join(folder, "morvassy"), "news", mail, "-s"]

            def emptied():
                if benchlib.count_files(queue, ".eml") != count:
                    sys.exit("%d members, but %d copies queued" % (count, benchlib.count_files(queue, ".eml")))
                shutil.rmtree(queue)
                os.mkdir(queue)

            times = []
            for n in range(args.rounds):
                write_mail(mail, n)
                start = time.perf_counter()
                subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                times.append(time.perf_counter() - start)
                emptied()
            times.sort()
            median = times[len(times) // 2]
            write_mail(mail, args.rounds)
            first, last, end = watched_run(argv, env, queue, count)
            emptied()
            syncs = renames = "-"
            if shutil.which("strace"):
                write_mail(mail, args.rounds + 1)
                syncs, renames = counted_calls(argv, env)
                emptied()
            print("%7d members: %.3f / %.3f / %.3f s, %.3f ms per copy; first copy %.3f s, last %.3f s, end %.3f s; "
                  "%s syncs, %s renames" % (count, times[0], median, times[-1], median / count * 1000, first, last,
                                            end, syncs, renames))
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
