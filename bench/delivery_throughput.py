#!/usr/bin/env python3
"""Delivery throughput of the delivery agent: queue files arrive at a steady pace (or all
at once with --burst) and are delivered into two accounts; prints mails per second and the
median and 99th-percentile delay from a file's arrival in the queue to its mailbox file.

    python3 bench/delivery_throughput.py [--build build] [--mails 2000] [--burst]

The SMTP leg (acceptance by the SMTP server up to the queue file) is not measured here."""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def main():
    parser = argparse.ArgumentParser()
    benchlib.add_build_args(parser, rounds=None)
    parser.add_argument("--mails", type=int, default=2000)
    parser.add_argument("--rate", type=float, default=0, help="mails per second offered (0: as fast as possible)")
    parser.add_argument("--burst", action="store_true", help="place every mail before the agent starts")
    args = parser.parse_args()
    benchlib.use_build(args)
    from mailroot import MailRoot, mail_bytes

    root = MailRoot(accounts=("alice", "bob"), config={"AutoTransport": "0"}, own_dns=True)
    try:
        body = "\r\n".join("line %d of a mail of ordinary size, about sixty bytes" % i for i in range(60))
        placed = {}

        def place(i):
            account = ("alice", "bob")[i % 2]
            data = mail_bytes("sender@remote.test", [account + "@example.test"], "bench%d@x" % i, body=body)
            root.queue_mail("%06d.eml" % i, data)
            placed["bench%d@x" % i] = time.time()

        if args.burst:
            for i in range(args.mails):
                place(i)
            root.start()
            start = time.time()
            placed = dict.fromkeys(placed, start)
        else:
            root.start()
            start = time.time()
            for i in range(args.mails):
                place(i)
                if args.rate:
                    time.sleep(max(0.0, start + (i + 1) / args.rate - time.time()))
        root.wait_for(lambda: len(root.files("spool", "alice")) + len(root.files("spool", "bob")) >= args.mails,
                      "all deliveries", timeout=600)
        delays = []
        last = start
        for account in ("alice", "bob"):
            for name in root.files("spool", account):
                path = root.path("spool", account, name)
                with open(path, "rb") as f:
                    head = f.read(2048)
                msgid = head.split(b"Message-ID: <", 1)[1].split(b">", 1)[0].decode()
                done = os.stat(path).st_mtime
                last = max(last, done)
                delays.append(max(0.0, done - placed[msgid]))
        delays.sort()
        elapsed = max(last - start, 1e-9)
        print("delivery agent, %d mails of %d bytes into 2 accounts%s" %
              (args.mails, len(body), " (burst)" if args.burst else ""))
        print("  throughput: %.0f mails/s" % (args.mails / elapsed))
        print("  delay queue -> mailbox: median %.1f ms, p99 %.1f ms" %
              (statistics.median(delays) * 1000, delays[int(len(delays) * 0.99) - 1] * 1000))
    finally:
        root.cleanup()


if __name__ == "__main__":
    main()
