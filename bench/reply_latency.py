#!/usr/bin/env python3
"""Reply latency of the servers, one command at a time as a mail client sends them: the time
from sending a command to the end of its reply, for the replies of every shape (a reply line
with a mail behind it, a listing, a multi-line reply, replies to pipelined commands), the
median over many commands. A reply whose end waits for the client's delayed acknowledgement
shows up here as some 40 ms instead of a fraction of a millisecond.

Given --bin more than once (a build before and after a change), the builds run in
interleaved rounds over the same mails.

    python3 bench/reply_latency.py [--build build | --bin DIR [--bin DIR]] [--commands 40] [--rounds 3]
"""

import argparse
import imaplib
import os
import poplib
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402

LINE = "a line of an ordinary mail body, sixty-odd bytes long........"
SIZES = (20000, 100000)


def body(size):
    return "\r\n".join([LINE] * max(1, size // (len(LINE) + 2))) + "\r\n"


def median_ms(command, count):
    times = []
    for i in range(count):
        start = time.perf_counter()
        command(i)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


class Servers:
    """The POP3, IMAP4 and SMTP servers of one build, each with mails of SIZES (count each)."""

    def __init__(self, folder, count):
        from imap4spool import Imap4Server
        from pop3spool import Pop3Server, mail
        import suite
        self.count = count
        mails = {}
        for n, size in enumerate(SIZES):
            for i in range(count):
                uid = n * count + i + 1
                mails[uid] = mail(["From: <a@example.org>", "Subject: mail %d" % uid], body(size))
        self.pop3 = Pop3Server({"TrafficLogging": 0})
        self.imap = Imap4Server({"TrafficLogging": 0})
        self.smtp = suite.ServerRun("dranmoor", config={"TrafficLogging": 0}, files={"domains": "example.org\n"},
                                    start=False)
        os.mkdir(os.path.join(self.smtp.dir, "spool", "alice"))
        self.pop3.add_account("bench", "bench password", mails)
        self.imap.add_account("bench", "bench password", mails)
        for server in (self.pop3, self.imap, self.smtp):
            server.bin = folder
            server.start()

    def close(self):
        for server in (self.pop3, self.imap, self.smtp):
            server.close()

    def measure(self, count):
        figures = {}
        pop = poplib.POP3("127.0.0.1", self.pop3.port, timeout=60)
        pop.user("bench")
        pop.pass_("bench password")
        for n, size in enumerate(SIZES):
            figures["POP3 RETR, %d KB" % (size // 1000)] = median_ms(lambda i: pop.retr(n * self.count + i + 1), count)
        figures["POP3 TOP n 10"] = median_ms(lambda i: pop.top(i + 1, 10), count)
        figures["POP3 LIST"] = median_ms(lambda i: pop.list(), count)
        figures["POP3 UIDL"] = median_ms(lambda i: pop.uidl(), count)
        pop.quit()
        imap = imaplib.IMAP4("127.0.0.1", self.imap.port, timeout=60)
        imap.login("bench", "bench password")
        imap.select("INBOX")
        for n, size in enumerate(SIZES):
            figures["IMAP4 UID FETCH n BODY.PEEK[], %d KB" % (size // 1000)] = median_ms(
                lambda i: imap.uid("FETCH", str(n * self.count + i + 1), "(BODY.PEEK[])"), count)
        figures["IMAP4 FETCH 1:* (FLAGS)"] = median_ms(lambda i: imap.fetch("1:*", "(FLAGS)"), count)
        figures["IMAP4 NOOP"] = median_ms(lambda i: imap.noop(), count)
        imap.logout()
        figures.update(self.measure_smtp(count))
        return figures

    def measure_smtp(self, count):
        figures = {}
        conn = socket.create_connection(("127.0.0.1", self.smtp.port), timeout=60)
        reader = conn.makefile("rb")

        def reply():
            while True:
                line = reader.readline()
                if not line:
                    raise RuntimeError("the SMTP server closed the connection")
                if line[3:4] != b"-":
                    return line

        reply()
        data = ("From: <b@example.org>\r\nSubject: bench\r\n\r\n" + body(2000)).encode() + b".\r\n"

        def ehlo(_):
            conn.sendall(b"EHLO client.example.org\r\n")
            reply()

        def pipelined(_):
            conn.sendall(b"MAIL FROM:<b@example.org>\r\nRCPT TO:<alice@example.org>\r\n"
                         b"RCPT TO:<alice@example.org>\r\nDATA\r\n")
            for _ in range(4):
                reply()
            conn.sendall(data)
            reply()

        def lockstep(_):
            for command in (b"MAIL FROM:<b@example.org>\r\n", b"RCPT TO:<alice@example.org>\r\n", b"DATA\r\n"):
                conn.sendall(command)
                reply()
            conn.sendall(data)
            reply()

        figures["SMTP EHLO"] = median_ms(ehlo, count)
        figures["SMTP MAIL, 2 RCPT, DATA pipelined, 2 KB"] = median_ms(pipelined, count)
        figures["SMTP MAIL, RCPT, DATA one by one, 2 KB"] = median_ms(lockstep, count)
        conn.sendall(b"QUIT\r\n")
        reply()
        conn.close()
        return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(benchlib.SRC, "build"),
                        help="build folder whose bin/ holds the programs (default: build/ of this tree)")
    parser.add_argument("--bin", action="append",
                        help="folder of the programs (overrides --build); given more than once, the builds run "
                             "interleaved")
    parser.add_argument("--commands", type=int, default=40, help="commands per figure (their median)")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    folders = [os.path.abspath(f) for f in (args.bin or [os.path.join(args.build, "bin")])]
    benchlib.use_build(argparse.Namespace(bin=folders[0], build=None))
    print("reply latency, %s" % benchlib.machine())
    print("%d commands per figure (median), %d rounds; ms from the command to the end of its reply"
          % (args.commands, args.rounds))
    servers = []
    try:
        for folder in folders:
            servers.append(Servers(folder, args.commands))
        results = {}  # measure -> folder -> [medians]
        for n in range(args.rounds):
            for folder, run in zip(folders, servers):
                for measure, value in run.measure(args.commands).items():
                    results.setdefault(measure, {}).setdefault(folder, []).append(value)
                print("  round %d %s done" % (n + 1, folder), flush=True)
    finally:
        for run in servers:
            run.close()
    width = max(len(m) for m in results) + 2
    print()
    for i, folder in enumerate(folders):
        print("build %d: %s" % (i + 1, folder))
    print("%-*s" % (width, "measure") + "".join("%26s" % ("build %d min/med/max" % (i + 1))
                                                for i in range(len(folders))))
    for measure, per in results.items():
        print("%-*s" % (width, measure) + "".join(
            "%26s" % ("%.2f / %.2f / %.2f" % benchlib.spread(per[f])) for f in folders))


if __name__ == "__main__":
    main()
