#!/usr/bin/env python3
"""Large-mail figure: for mails of 1, 8 and 32 MB (by default), the time the SMTP server
(dranmoor) takes from the final dot to its 250 reply, and the time the delivery agent
(feltrane) takes from that reply to the mail in the account's mailbox. Both should grow in
proportion to the size. Beside them, how much dranmoor's peak memory (VmHWM) grew while it
took the mail: a mail past the 1 MB memory spool should not be held in memory at all.

    python3 bench/large_mail.py [--build build] [--sizes 1,8,32]"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    benchlib.add_build_args(parser, rounds=None)
    parser.add_argument("--sizes", default="1,8,32", help="mail sizes in MB, comma separated")
    args = parser.parse_args()
    benchlib.use_build(args)
    os.environ["TOLVANE_SRC"] = os.path.join(HERE, "..")
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
    from suite import BIN, ServerRun

    srv = ServerRun("dranmoor", config={"MaxSize": 0}, start=False,
                    files={"domains": "example.test\n", "aliases": ""})
    agent = None
    try:
        for sub in ("error", "outgoing", "intercepted"):
            os.mkdir(srv.path(sub))
        os.mkdir(srv.path("spool/alice"), 0o700)
        srv.write("spool/alice/config", "NextUID: 1\n")
        srv.write("spool/alice/password", "secret\n")
        srv.write("feltrane.cfg", "".join("%s: %s\n" % kv for kv in {
            "QueueDir": srv.path("queue"), "SpoolDir": srv.path("spool"), "ErrorDir": srv.path("error"),
            "OutgoingDir": srv.path("outgoing"), "FilterDir": srv.path("filtered"),
            "InterceptDir": srv.path("intercepted"), "AutoTransport": 0}.items()))
        srv.start()
        env = dict(os.environ, MAILCONFIGDIR=srv.dir, MAILDNSSERVER=srv.dns.address)
        agent = subprocess.Popen([os.path.join(BIN, "feltrane"), "-debug"], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\r\n"
        mailbox = srv.path("spool/alice")
        print("large mails, one recipient: final dot -> 250 (dranmoor), 250 -> mailbox file (feltrane)")
        for mb in (int(s) for s in args.sizes.split(",")):
            body = line * (mb * 1024 * 1024 // len(line))
            before = set(os.listdir(mailbox))
            client = srv.connect(timeout=600)
            client.reply()
            client.command("HELO bench.example")
            client.command("MAIL FROM:<sender@remote.test>")
            client.command("RCPT TO:<alice@example.test>")
            assert client.command("DATA")[0].startswith("354")
            peak = benchlib.rss_kib(srv.proc.pid, "VmHWM")
            client.send(b"From: sender@remote.test\r\nSubject: large\r\n\r\n" + body)
            start = time.time()
            reply = client.command(".", timeout=600)
            accepted = time.time()
            client.command("QUIT")
            client.close()
            if not reply[0].startswith("250"):
                print("  %2d MB: refused: %s" % (mb, reply[0]))
                continue
            deadline = time.time() + 600
            while time.time() < deadline:
                new = [n for n in set(os.listdir(mailbox)) - before if n.endswith(".eml")]
                if new:
                    break
                time.sleep(0.02)
            delivered = time.time()
            print("  %2d MB: dranmoor %.2f s, feltrane %.2f s, dranmoor peak memory +%d KiB"
                  % (mb, accepted - start, delivered - accepted, benchlib.rss_kib(srv.proc.pid, "VmHWM") - peak))
            for name in new:
                os.unlink(os.path.join(mailbox, name))
    finally:
        if agent is not None:
            agent.terminate()
            agent.wait(timeout=30)
        srv.close()


if __name__ == "__main__":
    main()
