#!/usr/bin/env python3
"""Automatic replies of an account (RunDuviz) under a burst: queue files from as many
different senders arrive at once for one account that answers each; prints the time until
every mail is in the mailbox and until every reply has been written and handed on (into
the outgoing folder, remote delivery being off), in replies per second.

    python3 bench/auto_replies.py [--build build | --bin DIR] [--mails 300] [--rounds 3]"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402


def one_round(mails):
    from mailroot import MailRoot, mail_bytes

    root = MailRoot(accounts=(), config={"AutoTransport": "0"}, own_dns=True)
    try:
        root.add_programs("duviz", "hobrisk")
        root.add_account("bob", "NextUID: 1\nRunDuviz: 1\nRunDuvizTemplate: away.txt\nMaxRepliesPerHour: 0\n")
        root.write("spool/bob/away.txt", "From: bob@example.test\r\nSubject: away\r\n\r\nBack next week.\r\n")
        for i in range(mails):
            root.queue_mail("%06d.eml" % i, mail_bytes("sender%d@remote.test" % i, ["bob@example.test"],
                                                       "burst%d@remote.test" % i))
        start = time.time()
        root.start()
        root.wait_for(lambda: len(root.files("spool", "bob")) >= mails, "the mails", timeout=600)
        stored = time.time() - start
        root.wait_for(lambda: len(root.files("outgoing")) >= mails, "the replies", timeout=600)
        replied = time.time() - start
        return stored, replied
    finally:
        root.cleanup()


def main():
    parser = argparse.ArgumentParser()
    benchlib.add_build_args(parser, rounds=3)
    parser.add_argument("--mails", type=int, default=300)
    args = parser.parse_args()
    folder = benchlib.use_build(args)
    print("%s; %s" % (benchlib.machine(), folder))
    stored, replied = [], []
    for n in range(args.rounds):
        s, r = one_round(args.mails)
        stored.append(s)
        replied.append(r)
        print("  round %d: mails stored in %.2f s, replies handed on in %.2f s" % (n + 1, s, r), flush=True)
    print("%d mails to one account that answers each: stored %.0f mails/s, replied %.0f replies/s (medians)" %
          (args.mails, args.mails / statistics.median(stored), args.mails / statistics.median(replied)))


if __name__ == "__main__":
    main()
