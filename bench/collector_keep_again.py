#!/usr/bin/env python3
"""Keep mode's cost when nothing is new: a `jastmere -k` run against a POP3 mailbox of N
mails whose IDs its state holds already (the run every timer makes most of the time).
Prints, per N, the instructions the run executes (callgrind, the collector alone) and its
peak resident size (GNU time), whole and per kept ID. The peer is a scripted POP3 server on
loopback (tests/e2e/scriptedpeers.py) whose unique IDs are 16 hex digits, as Dovecot's
default; the state is made by a first -k run and tidied by a second one before anything
is measured, and the working folder is in /dev/shm where there is one. With --against DIR
the programs of another build are measured in turn (before and after a change).

    python3 bench/collector_keep_again.py [--build build] [--against DIR] [--ids 2000,100000] [--rounds 3]
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402

USER, PASSWORD = "bob", "secret"


def command(folder, port, to):
    return [os.path.join(folder, "jastmere"), "127.0.0.1", USER, PASSWORD, "-p", str(port), "-k", "-s"] + to


def run(argv, env, cwd):
    done = subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.exit("%s failed (%d): %s" % (argv[0], done.returncode, done.stderr[-500:]))
    return done


def instructions(argv, env, cwd):
    """The instructions one run executes (callgrind's count of the collector alone)."""
    done = run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv, env, cwd)
    found = re.findall(rb"Collected : (\d+)", done.stderr)
    if not found:
        sys.exit("no instruction count from callgrind: %s" % done.stderr[-500:])
    return int(found[-1])


def prepared(folder, port, env, to, place, count):
    """A working folder whose state holds every ID of the peer, written whole."""
    work = tempfile.mkdtemp(prefix="bench-again-", dir=place)
    run(command(folder, port, to), env, work)
    for name in os.listdir(work):
        if name.endswith(".eml"):
            os.unlink(os.path.join(work, name))
    again = run(command(folder, port, to), env, work)
    if b"fetched 0 of %d mails" % count not in again.stderr:
        sys.exit("the second run collected mails again: %s" % again.stderr[-300:])
    return work


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    benchlib.add_build_args(parser, rounds=3)
    parser.add_argument("--against", default=None, help="folder of another build's programs, measured in turn")
    parser.add_argument("--ids", default="2000,100000", help="kept IDs (mails on the server), comma-separated")
    args = parser.parse_args()
    ours = benchlib.use_build(args)
    from collectorworld import TO, make_world
    from scriptedpeers import Pop3Peer
    place = "/dev/shm" if os.path.isdir("/dev/shm") else None
    world = tempfile.mkdtemp(prefix="bench-again-world-")
    env = dict(os.environ, MAILCONFIGDIR=make_world(world))
    print(benchlib.machine())
    print("jastmere -k runs with nothing new, from a scripted POP3 peer, into %s" % (place or tempfile.gettempdir()))
    rows = []
    try:
        for count in [int(n) for n in args.ids.split(",")]:
            mail = b"From: a@remote.test\r\nSubject: s\r\n\r\nbody\r\n"
            with Pop3Peer([mail] * count, ["%08X%08X" % (n, 0x5F0A1B2C) for n in range(1, count + 1)]) as peer:
                peer.session_timeout = 3600  # a run under callgrind may take minutes between two commands
                contestants = []
                works = []
                for name, folder in (("this", ours), ("against", args.against)):
                    if not folder:
                        continue
                    work = prepared(folder, peer.port, env, TO, place, count)
                    works.append(work)
                    argv = command(folder, peer.port, TO)
                    contestants.append((name, lambda a=argv, w=work: (instructions(a, env, w) / 1e6,
                                                                      benchlib.run_peak(a, env, w)[0] / 1024)))
                try:
                    results = benchlib.interleave(contestants, args.rounds)
                finally:
                    for work in works:
                        shutil.rmtree(work)
            for name, figures in results.items():
                rows.append((name, count, statistics.median(f[0] for f in figures),
                             statistics.median(f[1] for f in figures)))
        print()
        print("%-10s %8s %16s %14s %12s %14s" % ("build", "IDs", "instructions M", "per ID", "peak MB",
                                                "peak KB / ID"))
        for name, count, mega, peak in sorted(rows):
            print("%-10s %8d %16.1f %14.0f %12.1f %14.3f" % (name, count, mega, mega * 1e6 / count, peak,
                                                             peak * 1024 / count))
    finally:
        shutil.rmtree(world)


if __name__ == "__main__":
    main()
