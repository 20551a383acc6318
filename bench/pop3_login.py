#!/usr/bin/env python3
"""POP3 login cost by maildrop size: the time from sending PASS to the reply of STAT (the
server lists the maildrop in between) and the POP3 server's memory with the maildrop open,
for the POP3 server (gusterly) beside a private Dovecot (Debian dovecot-pop3d, a
throw-away configuration on a high loopback port) over the same mails.

Each round logs in four times, interleaved: gusterly cold (a freshly started server
without its size cache file),
Dovecot cold (its index files removed, so it reads every mail as on a first login),
gusterly warm (a second login on the running server), Dovecot warm (index in place).
Prints min/median/max of each and the ratio of the medians. The memory figure is the
resident set of the whole gusterly process and of Dovecot's pop3 process serving the
session, taken after STAT in the cold login.

    python3 bench/pop3_login.py [--build build] [--mails 2000] [--size 2048] [--rounds 5]
                                [--dovecot-fsync optimized] [--no-dovecot]
The issue's sizes: --mails 2000,20000
"""

import argparse
import glob
import os
import poplib
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402

USER, PASSWORD = "bench", "bench password"


def make_mails(count, size):
    return [benchlib.mail_text(size, "mail %d" % n, ("From: Sender <sender%d@example.org>" % n,
                                                     "To: bench@example.test",
                                                     "Message-ID: <bench%d@example.org>" % n))
            for n in range(1, count + 1)]


def login(port):
    """Seconds from PASS to the STAT reply; the session is left open and returned."""
    pop = poplib.POP3("127.0.0.1", port, timeout=600)
    pop.user(USER)
    start = time.perf_counter()
    pop.pass_(PASSWORD)
    count, _ = pop.stat()
    return time.perf_counter() - start, count, pop


def dovecot_version():
    try:
        return subprocess.run(["dovecot", "--version"], capture_output=True, text=True, timeout=30).stdout.split()[0]
    except (OSError, IndexError, subprocess.SubprocessError):
        return "?"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    benchlib.add_build_args(parser)
    parser.add_argument("--mails", default="2000", help="maildrop sizes, comma separated")
    parser.add_argument("--size", type=int, default=2048, help="bytes per mail (about)")
    benchlib.add_dovecot_args(parser)
    args = parser.parse_args()
    benchlib.use_build(args)
    from pop3spool import Pop3Server
    import dovecotpeer

    why = benchlib.dovecot_missing(args, "dovecot-pop3d")
    print("POP3 login, %s" % benchlib.machine())
    print("%d rounds, mails of about %d bytes; the page cache is warm for both servers" % (args.rounds, args.size))
    print("durability: the login writes no mail; gusterly takes its lock file and writes its size cache, "
          "Dovecot writes its index on the cold login")
    if why:
        print("Dovecot skipped: %s" % why)
    else:
        print("durability: Dovecot %s: mail_fsync = %s%s" % (dovecot_version(), args.dovecot_fsync,
              " (its default)" if args.dovecot_fsync == "optimized" else ""))

    rows = []
    for count in (int(s) for s in args.mails.split(",")):
        mails = make_mails(count, args.size)
        server = Pop3Server({"TrafficLogging": 0})
        dovecot = None
        try:
            server.add_account(USER, PASSWORD, {uid: data for uid, data in enumerate(mails, 1)})
            server.start()
            if not why:
                dovecot = dovecotpeer.Dovecot({USER: PASSWORD})
                with open(dovecot.conf) as f:
                    conf = f.read()
                conf = conf.replace("mail_fsync = always", "mail_fsync = %s" % args.dovecot_fsync)
                with open(dovecot.conf, "w") as f:
                    f.write(conf)
                maildir = os.path.join(dovecot.root, "home", USER, "Maildir")
                for n, data in enumerate(mails, 1):
                    path = os.path.join(maildir, "cur", "%d.bench:2," % n)
                    with open(path, "wb") as f:
                        f.write(data)
                    os.chown(path, dovecot.uid, dovecot.gid)
                dovecot.start()

            def ours(cold):
                if cold:
                    server.stop()
                    server.log_file.close()
                    # Like Dovecot's removed index: the size cache goes too.
                    try:
                        os.unlink(os.path.join(server.spool, USER, "pop3.sizes"))
                    except FileNotFoundError:
                        pass
                    server.start()
                seconds, got, pop = login(server.port)
                rss = benchlib.rss_kib(server.proc.pid)
                pop.quit()
                if got != count:
                    raise RuntimeError("gusterly listed %d of %d mails" % (got, count))
                return seconds * 1000, rss / 1024

            def theirs(cold):
                if cold:
                    for pattern in ("dovecot.index*", "dovecot-uidlist", "dovecot-uidvalidity*", "dovecot-keywords",
                                    "dovecot.list.index*"):
                        for path in glob.glob(os.path.join(maildir, pattern)):
                            os.unlink(path)
                seconds, got, pop = login(dovecot.pop3_port)
                rss = max([benchlib.rss_kib(p) for p in benchlib.children(dovecot.proc.pid)
                           if benchlib.process_name(p) == "pop3"] or [0])
                pop.quit()
                if got != count:
                    raise RuntimeError("dovecot listed %d of %d mails" % (got, count))
                return seconds * 1000, rss / 1024

            contestants = [("gusterly cold", lambda: ours(True))]
            if dovecot:
                contestants.append(("dovecot cold", lambda: theirs(True)))
            contestants.append(("gusterly warm", lambda: ours(False)))
            if dovecot:
                contestants.append(("dovecot warm", lambda: theirs(False)))
            print("%d mails:" % count, flush=True)
            results = benchlib.interleave(contestants, args.rounds)

            def column(name, i):
                return [r[i] for r in results.get(name, [])]
            for state in ("cold", "warm"):
                per = {"gusterly": column("gusterly " + state, 0)}
                if dovecot:
                    per["dovecot"] = column("dovecot " + state, 0)
                rows.append(("%d mails, PASS to STAT, %s" % (count, state), per))
            per = {"gusterly": column("gusterly cold", 1)}
            if dovecot:
                per["dovecot"] = column("dovecot cold", 1)
            rows.append(("%d mails, RSS MiB (open)" % count, per))
        finally:
            if dovecot:
                dovecot.close()
            server.close()
    benchlib.print_table("POP3 login: PASS to STAT reply in ms, and the server's resident memory in MiB",
                         "", rows, higher_better=False)
    print("RSS: the whole gusterly process; Dovecot's pop3 process of the session (its master, "
          "login and auth processes not counted)")


if __name__ == "__main__":
    main()
