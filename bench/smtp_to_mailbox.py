#!/usr/bin/env python3
"""End-to-end delivery: mails sent over many SMTP sessions at once to the SMTP server
(dranmoor) and delivered by the delivery agent (feltrane) into the accounts' mailboxes,
beside a private Postfix that delivers the same mails with local(8) into one Maildir per
account. A round runs from the first connection until every mail is a file in a mailbox
(only delivered mail files are counted: ours' *.eml in the account folders, Postfix's files
in Maildir/new). Rounds run interleaved (ours, Postfix, ours, Postfix ...); prints mails per
second as min/median/max and the ratio of the medians.

Both sides use the same client, the mails shared out evenly among the accounts: Postfix's
smtp-source, one process per account at once, when it is installed and there are at least
as many sessions as accounts; otherwise a threaded Python client (--client python forces it;
it takes processor time the servers would otherwise have). By default every
mail has a connection of its own; --reuse sends all of a session's mails over one
connection. Postfix runs only as root and when installed (make bench-deps).

    python3 bench/smtp_to_mailbox.py [--build build] [--mails 400] [--sessions 20]
                                     [--accounts 20] [--size 2048] [--rounds 5] [--reuse]
                                     [--client smtp-source|python]
The issue's sizes: --mails 2000 --sessions 20
"""

import argparse
import os
import subprocess
import time
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    benchlib.add_build_args(parser)
    parser.add_argument("--mails", type=int, default=400, help="mails per round")
    parser.add_argument("--sessions", type=int, default=20, help="SMTP sessions at once")
    parser.add_argument("--accounts", type=int, default=20, help="accounts the mails go to, round-robin")
    parser.add_argument("--size", type=int, default=2048, help="bytes of mail text")
    parser.add_argument("--reuse", action="store_true", help="many mails per connection (default: one per mail)")
    parser.add_argument("--no-postfix", action="store_true", help="ours alone")
    parser.add_argument("--client", choices=("smtp-source", "python"), default=None,
                        help="the SMTP client (default: smtp-source when installed)")
    parser.add_argument("--timeout", type=float, default=0, help="seconds a round may take (default: from --mails)")
    args = parser.parse_args()
    binary = benchlib.use_build(args)
    from suite import ServerRun

    accounts = ["user%02d" % n for n in range(1, args.accounts + 1)]
    why = "--no-postfix given" if args.no_postfix else benchlib.postfix_missing()
    timeout = args.timeout or max(120.0, args.mails / 5.0)
    print("SMTP to mailbox, %s" % benchlib.machine())
    print(benchlib.fsync_note())
    use_source = args.client != "python" and benchlib.smtp_source_available() and args.sessions >= len(accounts)
    if args.client == "smtp-source" and not use_source:
        parser.error("smtp-source needs the postfix package and at least as many sessions as accounts")
    print("client: %s, %d sessions, %s, %d mails of %d bytes per round to %d accounts, %d rounds after a warm-up"
          % ("smtp-source, one process per account" if use_source else "Python", args.sessions, "many mails per connection" if args.reuse else "one connection per mail",
             args.mails, args.size, len(accounts), args.rounds))
    print("durability: dranmoor syncs each queue file before the 250; feltrane syncs each mailbox file, "
          "the account folder and its config (NextUID) before removing the queue file")
    if why:
        print("Postfix skipped: %s" % why)
    else:
        print("durability: %s" % benchlib.Postfix.durability())

    srv = ServerRun("dranmoor", start=False, config={
        "TrafficLogging": 0, "MaxThreads": max(4, (args.sessions + 16) // (os.cpu_count() or 1) + 1)},
        files={"domains": "example.test\n", "aliases": ""})
    agent = postfix = agent_log = None
    try:
        for sub in ("error", "outgoing", "intercepted"):
            os.mkdir(srv.path(sub))
        for account in accounts:
            os.mkdir(srv.path("spool/" + account), 0o700)
            srv.write("spool/%s/config" % account, "NextUID: 1\n")
            srv.write("spool/%s/password" % account, "secret\n")
        srv.write("feltrane.cfg", "".join("%s: %s\n" % kv for kv in {
            "QueueDir": srv.path("queue"), "SpoolDir": srv.path("spool"), "ErrorDir": srv.path("error"),
            "OutgoingDir": srv.path("outgoing"), "FilterDir": srv.path("filtered"),
            "InterceptDir": srv.path("intercepted"), "AutoTransport": 0}.items()))
        srv.start()
        env = dict(os.environ, MAILCONFIGDIR=srv.dir, MAILDNSSERVER=srv.dns.address)
        agent_log = open(srv.path("feltrane.log"), "wb")
        agent = subprocess.Popen([os.path.join(binary, "feltrane"), "-debug"], env=env, stdout=agent_log,
                                 stderr=subprocess.STDOUT)

        def agent_ready():
            if agent.poll() is not None:
                raise RuntimeError("feltrane ended at start-up")
            with open(srv.path("feltrane.log"), "rb") as f:
                return b"fully operational" in f.read()
        if not benchlib.wait_until(agent_ready, 30, 0.05):
            raise RuntimeError("feltrane did not start")
        if not why:
            postfix = benchlib.Postfix("deliver", accounts=accounts, sessions=args.sessions).start()

        data = benchlib.mail_text(args.size)
        folders = [srv.path("spool/" + a) for a in accounts]

        def jobs(mails):
            return [("sender@remote.test", "%s@example.test" % accounts[i % len(accounts)], data)
                    for i in range(mails)]

        def ours_delivered():
            return sum(benchlib.count_files(f, ".eml") for f in folders)

        def clear_ours():
            for folder in folders:
                for name in os.listdir(folder):
                    if name.endswith(".eml"):
                        os.unlink(os.path.join(folder, name))

        def one_round(name, port, delivered, clear, mails):
            clear()
            start = time.perf_counter()
            if use_source:
                benchlib.smtp_source_spread(port, args.sessions, mails, args.size,
                                            ["%s@example.test" % a for a in accounts], per_mail=not args.reuse,
                                            sender="sender@remote.test", timeout=timeout)
            else:
                benchlib.python_smtp(port, args.sessions, jobs(mails), per_mail=not args.reuse)
            if not benchlib.wait_until(lambda: delivered() >= mails, timeout, 0.01):
                raise RuntimeError("%s: %d of %d mails delivered after %.0f s" % (name, delivered(), mails, timeout))
            return mails / (time.perf_counter() - start)

        contestants = [("dranmoor", lambda: one_round("dranmoor", srv.port, ours_delivered, clear_ours, args.mails))]
        if postfix:
            contestants.append(("postfix", lambda: one_round("postfix", postfix.port, postfix.delivered,
                                                             postfix.clear_delivered, args.mails)))
        warm = min(args.mails, max(args.sessions, 100))
        one_round("dranmoor", srv.port, ours_delivered, clear_ours, warm)
        if postfix:
            one_round("postfix", postfix.port, postfix.delivered, postfix.clear_delivered, warm)
        results = benchlib.interleave(contestants, args.rounds)
        benchlib.print_table("SMTP to mailbox, mails per second until all are in the mailboxes",
                             "mails/s", [("%d mails, %d sessions" % (args.mails, args.sessions), results)])
    finally:
        if agent is not None:
            agent.terminate()
            try:
                agent.wait(timeout=30)
            except subprocess.TimeoutExpired:
                agent.kill()
                agent.wait()
        if agent_log:
            agent_log.close()
        if postfix:
            postfix.close()
        srv.close()


if __name__ == "__main__":
    main()
