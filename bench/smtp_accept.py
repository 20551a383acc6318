#!/usr/bin/env python3
"""Acceptance rate of the SMTP server: N parallel sessions send mails of a given size to
one local account, each mail a full MAIL, RCPT, DATA exchange; prints mails per second and
the median, 90th and 99th percentile time from MAIL FROM to the 250 after DATA. Every 250
comes only after the queue file is synced to disk, so the figures include the fsyncs.

    python3 bench/smtp_accept.py [--bin build/bin] [--sessions 8] [--size 4096] [--mails 2000]
"""

import argparse
import os
import socket
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


class Session(threading.Thread):
    def __init__(self, port, mails, data):
        super().__init__(daemon=True)
        self.port = port
        self.mails = mails
        self.data = data
        self.latencies = []
        self.failures = 0

    def run(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        f = sock.makefile("rb")

        def command(text):
            sock.sendall(text)
            line = f.readline()
            while line[3:4] == b"-":
                line = f.readline()
            return line

        f.readline()
        command(b"EHLO bench.example\r\n")
        for _ in range(self.mails):
            start = time.perf_counter()
            command(b"MAIL FROM:<bench@remote.example>\r\n")
            command(b"RCPT TO:<alice@example.org>\r\n")
            command(b"DATA\r\n")
            reply = command(self.data)
            if reply.startswith(b"250"):
                self.latencies.append(time.perf_counter() - start)
            else:
                self.failures += 1
        command(b"QUIT\r\n")
        sock.close()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "bin"))
    parser.add_argument("--sessions", type=int, default=8)
    parser.add_argument("--size", type=int, default=4096, help="bytes of mail text")
    parser.add_argument("--mails", type=int, default=2000, help="mails over all sessions")
    args = parser.parse_args()
    os.environ["TOLVANE_BIN"] = os.path.abspath(args.bin)
    from suite import ServerRun

    srv = ServerRun("dranmoor", config={"Mail.Size.Max": max(1024, args.size // 512), "TrafficLogging": 0},
                    files={"domains": "example.org\n"}, start=False)
    try:
        os.mkdir(os.path.join(srv.dir, "spool", "alice"))
        srv.start()
        line = b"x" * 76 + b"\r\n"
        body = line * max(1, (args.size - 40) // len(line))
        data = b"Subject: bench\r\n\r\n" + body + b".\r\n"
        per_session = max(1, args.mails // args.sessions)
        sessions = [Session(srv.port, per_session, data) for _ in range(args.sessions)]
        start = time.perf_counter()
        for s in sessions:
            s.start()
        for s in sessions:
            s.join()
        elapsed = time.perf_counter() - start
        latencies = [x for s in sessions for x in s.latencies]
        failures = sum(s.failures for s in sessions)
        print("sessions %d, mail size %d bytes, mails %d accepted, %d refused" %
              (args.sessions, len(data) - 3, len(latencies), failures))
        print("mails per second: %.1f" % (len(latencies) / elapsed))
        if latencies:
            print("latency ms: median %.2f, p90 %.2f, p99 %.2f, max %.2f" % (
                statistics.median(latencies) * 1000, percentile(latencies, 90) * 1000,
                percentile(latencies, 99) * 1000, max(latencies) * 1000))
    finally:
        srv.close()


if __name__ == "__main__":
    main()
