#!/usr/bin/env python3
"""End-to-end delivery figure: mails handed to the SMTP server (dranmoor) over one SMTP
connection and delivered by the delivery agent (feltrane) into two account mailboxes.
Prints mails per second from the first acceptance to the last mailbox file, and the median
and 99th-percentile delay from a mail's acceptance (the 250 after DATA) to its mailbox file.

    python3 bench/smtp_to_mailbox.py [--bin build/bin] [--mails 1000]"""

import argparse
import os
import smtplib
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "bin"))
    parser.add_argument("--mails", type=int, default=1000)
    args = parser.parse_args()
    os.environ["TOLVANE_BIN"] = os.path.abspath(args.bin)
    os.environ["TOLVANE_SRC"] = os.path.join(HERE, "..")
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
    from suite import BIN, ServerRun

    srv = ServerRun("dranmoor", start=False, files={"domains": "example.test\n", "aliases": ""})
    agent = None
    try:
        for sub in ("error", "outgoing", "intercepted"):
            os.mkdir(srv.path(sub))
        for account in ("alice", "bob"):
            os.mkdir(srv.path("spool/" + account), 0o700)
            srv.write("spool/%s/config" % account, "NextUID: 1\n")
            srv.write("spool/%s/password" % account, "secret\n")
        srv.write("feltrane.cfg", "".join("%s: %s\n" % kv for kv in {
            "QueueDir": srv.path("queue"), "SpoolDir": srv.path("spool"), "ErrorDir": srv.path("error"),
            "OutgoingDir": srv.path("outgoing"), "FilterDir": srv.path("filtered"),
            "InterceptDir": srv.path("intercepted"), "AutoTransport": 0}.items()))
        srv.start()
        env = dict(os.environ, MAILCONFIGDIR=srv.dir, MAILDNSSERVER=srv.dns.address)
        agent = subprocess.Popen([os.path.join(BIN, "feltrane"), "-debug"], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        time.sleep(1)

        body = "\r\n".join("line %d of a mail of ordinary size, about sixty bytes" % i for i in range(60))
        accepted = {}
        smtp = smtplib.SMTP("127.0.0.1", srv.port, local_hostname="bench.example")
        start = time.time()
        for i in range(args.mails):
            account = ("alice", "bob")[i % 2]
            msgid = "bench%d@remote.test" % i
            message = ("From: sender@remote.test\r\nMessage-ID: <%s>\r\nSubject: bench\r\n\r\n%s\r\n"
                       % (msgid, body)).encode()
            smtp.sendmail("sender@remote.test", [account + "@example.test"], message)
            accepted[msgid] = time.time()
        smtp.quit()

        def delivered():
            return sum(len(os.listdir(srv.path("spool/" + a))) - 2 for a in ("alice", "bob"))
        deadline = time.time() + 600
        while delivered() < args.mails and time.time() < deadline:
            time.sleep(0.05)
        delays, last = [], start
        for account in ("alice", "bob"):
            folder = srv.path("spool/" + account)
            for name in os.listdir(folder):
                if not name.endswith(".eml"):
                    continue
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    msgid = f.read(4096).split(b"Message-ID: <", 1)[1].split(b">", 1)[0].decode()
                done = os.stat(path).st_mtime
                last = max(last, done)
                delays.append(max(0.0, done - accepted[msgid]))
        delays.sort()
        print("SMTP acceptance to mailbox, %d mails of %d bytes over one connection into 2 accounts"
              % (len(delays), len(body)))
        print("  throughput: %.0f mails/s" % (len(delays) / max(last - start, 1e-9)))
        print("  delay accepted -> mailbox: median %.1f ms, p99 %.1f ms"
              % (statistics.median(delays) * 1000, delays[max(0, int(len(delays) * 0.99) - 1)] * 1000))
    finally:
        if agent is not None:
            agent.terminate()
            agent.wait(timeout=30)
        srv.close()


if __name__ == "__main__":
    main()
