#!/usr/bin/env python3
"""The cost of the record of mail files served but not removed (servedfiles): the queue
folder is read-only (as a file system remounted read-only after an error), so every
delivered queue file stays and is recorded. Prints, per count of files, the time to
deliver them all, the delivery agent's CPU seconds and the bytes it wrote; a record whose
cost per entry is flat gives figures about 4 times apart for 4 times the files.

    python3 bench/served_files.py [--build build] [--counts 1000,4000]"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402


def written_bytes(pid):
    """Bytes the process has handed to write calls so far (/proc/<pid>/io wchar)."""
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def run(count, preload):
    from mailroot import MailRoot, mail_bytes

    root = MailRoot(accounts=("alice",), config={"AutoTransport": "0"})
    try:
        switch = root.path("readonly")
        open(switch, "w").close()
        plain_env = root.env

        def env():
            e = plain_env()
            e.update(LD_PRELOAD=preload, TOLVANE_READONLY_FOLDER=root.path("queue"),
                     TOLVANE_READONLY_SWITCH=switch)
            return e

        root.env = env
        os.remove(switch)  # the queue files are placed while it can be written
        for i in range(count):
            root.queue_mail("%06d.eml" % i, mail_bytes("joe@remote.test", ["alice@example.test"], "s%d@x" % i))
        open(switch, "w").close()
        root.start()
        start = time.time()
        root.wait_for(lambda: len(root.files("spool", "alice")) >= count, "all deliveries", timeout=1800)
        elapsed = time.time() - start
        pid = root.proc.pid
        cpu = benchlib.cpu_seconds(pid)
        written = written_bytes(pid)
        record = os.path.getsize(root.path("cfg", "servedfiles"))
        root.stop()
        return elapsed, cpu, written, record
    finally:
        root.cleanup()


def main():
    parser = argparse.ArgumentParser()
    benchlib.add_build_args(parser, rounds=None)
    parser.add_argument("--counts", default="1000,4000", help="counts of files, comma-separated")
    args = parser.parse_args()
    folder = benchlib.use_build(args)
    preload = os.path.join(folder, "test_readonly_folder.so")
    if not os.path.exists(preload):
        sys.exit("no %s: build the test libraries" % preload)
    print(benchlib.machine())
    print(benchlib.fsync_note())
    print("delivered queue files that cannot be removed, each recorded in servedfiles")
    print("%8s %12s %12s %16s %14s" % ("files", "seconds", "cpu seconds", "bytes written", "record bytes"))
    for count in [int(c) for c in args.counts.split(",")]:
        elapsed, cpu, written, record = run(count, preload)
        print("%8d %12.1f %12.2f %16d %14d" % (count, elapsed, cpu, written, record), flush=True)


if __name__ == "__main__":
    main()
