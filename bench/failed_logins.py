#!/usr/bin/env python3
"""Reply times of failed logins by name: a known account with a wrong password, a name that
is no account, the known name in other letters and a folder in the spool that is no account
(no password file), over one connection each to the IMAP4 server (LOGIN), the POP3 server
(USER/PASS) and the SMTP server (AUTH PLAIN), the names interleaved. Prints min/median/max
in microseconds above the failed-login delay and each name's median less the known name's:
what a client could learn of which names are accounts from the time alone.

    python3 bench/failed_logins.py [--build build] [--rounds 200] [--delay 300]
"""

import argparse
import base64
import os
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402

NAMES = ("alice", "nosuch", "Alice", "notanaccount")


def spool_names(server):
    server.add_account("alice", "secret word")
    os.makedirs(os.path.join(server.spool, "notanaccount"))


class LineClient:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.file = self.sock.makefile("rb")
        self.file.readline()

    def ask(self, text, until):
        """Sends text; the time until the reply line starting with until arrives."""
        start = time.perf_counter()
        self.sock.sendall(text.encode())
        while True:
            line = self.file.readline()
            if not line:
                raise RuntimeError("connection closed")
            if line.startswith(until):
                return time.perf_counter() - start


def run(label, port, login, rounds, delay):
    """login(client, name): the time of one failed login on a fresh connection (a session
    ends after a few failed logins)."""
    times = {name: [] for name in NAMES}
    for _ in range(rounds):
        for name in NAMES:
            client = LineClient(port)
            try:
                times[name].append((login(client, name) - delay / 1000.0) * 1e6)
            finally:
                client.sock.close()
    rows = [(name, {label: values}) for name, values in times.items()]
    benchlib.print_table("%s failed login, us above the delay" % label, "us", rows, higher_better=False)
    known = statistics.median(times["alice"])
    print("median less the known name's: " +
          ", ".join("%s %+.1f us" % (name, statistics.median(times[name]) - known) for name in NAMES[1:]))


def pop3_login(client, name):
    client.ask("USER %s\r\n" % name, b"+OK")
    return client.ask("PASS wrong\r\n", b"-ERR")


def smtp_login(client, name):
    client.ask("EHLO bench.example\r\n", b"250 ")
    plain = base64.b64encode(b"\0%s\0wrong" % name.encode()).decode()
    return client.ask("AUTH PLAIN %s\r\n" % plain, b"535 ")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    benchlib.add_build_args(parser, rounds=200)
    parser.add_argument("--delay", type=int, default=300, help="Auth.Error.Delay of the servers, ms (default 300)")
    args = parser.parse_args()
    benchlib.use_build(args)
    from imap4spool import Imap4Server
    from pop3spool import Pop3Server
    from suite import ServerRun

    print("Failed logins, %s" % benchlib.machine())
    settings = {"Auth.Error.Delay": args.delay, "AcceptThreads": 1}
    imap, pop3 = Imap4Server(settings), Pop3Server(settings)
    smtp = ServerRun("dranmoor", config=dict(settings, **{"Auth.Methods": "PLAIN"}), files={"domains": "example.org\n"},
                     start=False)
    smtp.spool = smtp.path("spool")
    smtp.add_account = imap.add_account.__func__.__get__(smtp)
    try:
        for server in (imap, pop3, smtp):
            spool_names(server)
            server.start()
        run("IMAP4", imap.port, lambda c, name: c.ask('l LOGIN %s "wrong"\r\n' % name, b"l "), args.rounds,
            args.delay)
        run("POP3", pop3.port, pop3_login, args.rounds, args.delay)
        run("SMTP", smtp.port, smtp_login, args.rounds, args.delay)
    finally:
        for server in (imap, pop3, smtp):
            server.close()


if __name__ == "__main__":
    main()
