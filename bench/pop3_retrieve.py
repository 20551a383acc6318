#!/usr/bin/env python3
"""POP3 retrieval: logs in to a maildrop of N mails of a given size (the login lists the
maildrop and reads every mail's header) and retrieves every mail with RETR; prints the
login time and the retrieval time and rate.

    python3 bench/pop3_retrieve.py [--build build] [--mails 1000] [--size 20000] [--rounds 3]
"""

import argparse
import os
import poplib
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
    parser.add_argument("--mails", type=int, default=1000)
    parser.add_argument("--size", type=int, default=20000, help="bytes per mail (about)")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    benchlib.use_build(args)
    from pop3spool import Pop3Server, mail

    line = "a line of an ordinary mail body, sixty-odd bytes long........"
    body = "\r\n".join([line] * max(1, args.size // (len(line) + 2))) + "\r\n"
    server = Pop3Server({"TrafficLogging": 0})
    try:
        server.add_account("bench", "bench password", {
            uid: mail(["From: <a@example.test>", "To: <bench@example.test>", "Subject: mail %d" % uid], body)
            for uid in range(1, args.mails + 1)})
        server.start()
        logins, retrievals, total = [], [], 0
        for _ in range(args.rounds):
            started = time.perf_counter()
            pop = poplib.POP3("127.0.0.1", server.port, timeout=120)
            pop.user("bench")
            pop.pass_("bench password")
            logged_in = time.perf_counter()
            count, total = pop.stat()
            for n in range(1, count + 1):
                pop.retr(n)
            done = time.perf_counter()
            pop.quit()
            logins.append(logged_in - started)
            retrievals.append(done - logged_in)
        login = statistics.median(logins)
        retrieve = statistics.median(retrievals)
        print("maildrop: %d mails, %d bytes in all" % (args.mails, total))
        print("login (connect, greeting, USER/PASS with listing): %.1f ms (median of %d)" % (login * 1000, args.rounds))
        print("retrieve all: %.3f s, %.0f mails/s, %.1f MB/s" % (retrieve, args.mails / retrieve,
                                                                 total / retrieve / 1e6))
        print("login and retrieve: %.3f s" % (login + retrieve))
    finally:
        server.close()


if __name__ == "__main__":
    main()
