#!/usr/bin/env python3
"""Collector retrieval: jastmere (POP3) and lintrove (IMAP4) collect N mails of a given size
with lines of an ordinary body from a scripted server on loopback (answers built before the
run), into a folder in memory (/dev/shm where there is one; --into DIR another, where a
disk shows what the syncs cost), with -k so that every round takes the same mails (with --delete
without -k, the server holding them all again each round). Prints the processor time of a
run (user and system, which a loaded machine changes less than the time that passes) and its
wall-clock time. With --against DIR the
programs of another build run in turn with these (before and after a change).

    python3 bench/collector_retrieve.py [--build build] [--against DIR] [--mails 20] [--size 5000000]
        [--delete] [--into DIR]
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    benchlib.add_build_args(parser, rounds=5)
    parser.add_argument("--against", default=None, help="folder of another build's programs, run in turn")
    parser.add_argument("--mails", type=int, default=20)
    parser.add_argument("--size", type=int, default=5000000, help="bytes per mail (about)")
    parser.add_argument("--delete", action="store_true", help="delete mode: the mails deleted on the server")
    parser.add_argument("--into", default=None, help="folder to collect into (default /dev/shm)")
    args = parser.parse_args()
    ours = benchlib.use_build(args)
    from collectorworld import TO, make_world
    from scriptedpeers import Imap4Peer, Pop3Peer, stuffed

    line = b"a line of an ordinary mail body, sixty-odd bytes long........"
    body = b"\r\n".join([line] * max(1, args.size // (len(line) + 2))) + b"\r\n"
    mails = [b"From: a%d@example.test\r\nMessage-ID: <m%d@example.test>\r\n\r\n" % (n, n) + body
             for n in range(1, args.mails + 1)]
    total = sum(len(m) for m in mails)
    place = args.into or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    pop3 = Pop3Peer(mails, replies={"RETR %d" % n: b"+OK\r\n" + stuffed(m) + b".\r\n"
                                    for n, m in enumerate(mails, 1)})
    imap4 = Imap4Peer(dict(enumerate(mails, 1)))
    mode = [] if args.delete else ["-k"]
    # Every mail goes to a local account (-to), as the collectors take no mail for nobody.
    world = tempfile.mkdtemp(prefix="bench-collect-world-")
    env = dict(os.environ, MAILCONFIGDIR=make_world(world))
    for peer in (pop3, imap4):
        peer.all = mails
    contestants = []
    for name, folder in (("this", ours), ("against", args.against)):
        if not folder:
            continue
        for program, peer in (("jastmere", pop3), ("lintrove", imap4)):
            contestants.append(("%s %s" % (program, name),
                                lambda f=folder, p=program, s=peer: collect(f, p, s, place, env, TO, mode)))
    try:
        print(benchlib.machine())
        print("%d mails, %d bytes in all, into %s" % (args.mails, total, place or tempfile.gettempdir()))
        results = benchlib.interleave(contestants, args.rounds)
        for name, figures in results.items():
            cpu = [f[0] for f in figures]
            wall = statistics.median(f[1] for f in figures)
            print("%-18s processor %.3f s (min %.3f, max %.3f), wall %.3f s, %.1f MB/s" % (
                name, statistics.median(cpu), min(cpu), max(cpu), wall, total / wall / 1e6))
    finally:
        for peer in (pop3, imap4):
            peer.__exit__(None, None, None)
        shutil.rmtree(world)


def collect(folder, program, peer, place, env, to, mode):
    work = tempfile.mkdtemp(prefix="bench-collect-", dir=place)
    # A round in delete mode finds every mail there again.
    peer.mails = dict(enumerate(peer.all, 1))
    peer.flagged = set()
    try:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        started = time.perf_counter()
        run = subprocess.run([os.path.join(folder, program), "127.0.0.1", "bob", "secret", "-p", str(peer.port),
                              "-s"] + mode + to, cwd=work, env=env, capture_output=True, timeout=600)
        elapsed = time.perf_counter() - started
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if run.returncode != 0:
            sys.exit("%s failed: %s" % (program, run.stderr[-500:]))
        return (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime, elapsed)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
