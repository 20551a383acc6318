#!/usr/bin/env python3
"""Acceptance rate of the SMTP server (dranmoor) beside a private Postfix accepting into its
queue, over the same client and the same mails: for each session count, rounds run
interleaved (ours, Postfix, ours, Postfix ...) and the mails per second are printed as
min/median/max with the ratio of the medians. A mail counts when its 250 came and its file
is in the queue. Each 250 of ours comes after the queue file is synced to disk; Postfix's
defaults sync the queue file before its 250 too.

The client is Postfix's smtp-source when installed (for both servers), else a threaded
Python client (ours only). By default every mail has a connection of its own, as mail
from many senders arrives; --reuse sends all of a session's mails over one connection.
Postfix runs only as root and when installed (make bench-deps); otherwise ours runs alone.

    python3 bench/smtp_accept.py [--build build] [--sessions 20,100] [--mails 500]
                                 [--size 2048] [--rounds 5] [--reuse] [--no-postfix]
The issue's sizes: --sessions 16,20,100,128 --mails 2000 --size 2048
"""

import argparse
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    benchlib.add_build_args(parser)
    parser.add_argument("--sessions", default="20,100", help="session counts, comma separated")
    parser.add_argument("--mails", type=int, default=500, help="mails per round")
    parser.add_argument("--size", type=int, default=2048, help="bytes of mail text")
    parser.add_argument("--reuse", action="store_true", help="many mails per connection (default: one per mail)")
    parser.add_argument("--client", choices=("auto", "smtp-source", "python"), default="auto")
    parser.add_argument("--no-postfix", action="store_true", help="ours alone")
    args = parser.parse_args()
    benchlib.use_build(args)
    from suite import ServerRun

    counts = [int(s) for s in args.sessions.split(",")]
    client = args.client
    if client == "auto":
        client = "smtp-source" if benchlib.smtp_source_available() else "python"
    why = "--no-postfix given" if args.no_postfix else benchlib.postfix_missing()
    if client == "python" and not why:
        why = "the Python client runs ours alone (give --client smtp-source for the comparison)"
    print("SMTP acceptance, %s" % benchlib.machine())
    print(benchlib.fsync_note())
    print("client: %s, %s, %d mails of %d bytes per round, %d rounds after a warm-up"
          % (client, "many mails per connection" if args.reuse else "one connection per mail",
             args.mails, args.size, args.rounds))
    print("durability: dranmoor syncs each queue file (and its folder) before the 250")
    if why:
        print("Postfix skipped: %s" % why)
    else:
        print("durability: %s" % benchlib.Postfix.durability())

    processors = os.cpu_count() or 1
    srv = ServerRun("dranmoor", config={
        "Mail.Size.Max": max(1024, args.size // 512), "TrafficLogging": 0,
        "MaxThreads": max(4, (max(counts) + 16) // processors + 1)},
        files={"domains": "example.test\n"}, start=False)
    postfix = None
    try:
        os.mkdir(os.path.join(srv.dir, "spool", "alice"))
        srv.start()
        queue = srv.path("queue")
        if not why:
            postfix = benchlib.Postfix("accept", sessions=max(counts)).start()
        data = benchlib.mail_text(args.size)

        def clear_ours():
            for name in os.listdir(queue):
                path = os.path.join(queue, name)
                if os.path.isdir(path):
                    shutil.rmtree(path)
                else:
                    os.unlink(path)

        def send(port, sessions, mails):
            if client == "smtp-source":
                return benchlib.smtp_source(port, sessions, mails, args.size, per_mail=not args.reuse)
            jobs = [("bench@remote.example", "alice@example.test", data)] * mails
            return benchlib.python_smtp(port, sessions, jobs, per_mail=not args.reuse)

        def ours(sessions, mails):
            clear_ours()
            elapsed = send(srv.port, sessions, mails)
            got = benchlib.count_files(queue, ".eml")
            if got != mails:
                raise RuntimeError("dranmoor: %d of %d mails in the queue" % (got, mails))
            return mails / elapsed

        def theirs(sessions, mails):
            postfix.clear_held()
            elapsed = send(postfix.port, sessions, mails)
            got = postfix.held()
            if got != mails:
                raise RuntimeError("postfix: %d of %d mails in the queue" % (got, mails))
            return mails / elapsed

        rows = []
        for sessions in counts:
            contestants = [("dranmoor", lambda s=sessions: ours(s, args.mails))]
            if postfix:
                contestants.append(("postfix", lambda s=sessions: theirs(s, args.mails)))
            # A warm-up round each: page cache, Postfix's daemons, our threads.
            warm = max(sessions, min(args.mails, 200))
            ours(sessions, warm)
            if postfix:
                theirs(sessions, warm)
            print("%d sessions:" % sessions, flush=True)
            rows.append(("%d sessions" % sessions, benchlib.interleave(contestants, args.rounds)))
        benchlib.print_table("SMTP acceptance, mails per second (%s)" % (
            "many mails per connection" if args.reuse else "one connection per mail"), "mails/s", rows)
    finally:
        if postfix:
            postfix.close()
        srv.close()


if __name__ == "__main__":
    main()
