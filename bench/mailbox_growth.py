#!/usr/bin/env python3
"""How large mailboxes scale: IMAP4 and POP3 steps over one INBOX at two sizes, for our
servers (corvelle, gusterly) beside a private Dovecot (Debian dovecot-imapd and
dovecot-pop3d, a throw-away configuration on high loopback ports) over the same mails, and
the growth of each figure per 10x more mails (10 when linear, 100 when quadratic).

The mailboxes are made fast by writing the mail files straight into the spool (and into
Dovecot's Maildir cur/). A raw socket client reads the replies, so the client's own parsing
does not count. Rounds run interleaved (corvelle, Dovecot, corvelle, ...); each round:

    IMAP4: login+SELECT INBOX; FETCH 1:* (FLAGS); STORE 1:* +FLAGS (\\Flagged) (then taken
    off again, untimed); CREATE of an unrelated empty folder (deleted again); EXPUNGE of
    10,000 mails (a third of a smaller mailbox) marked \\Deleted beforehand (10,000 new mail files are written back
    afterwards, untimed, so every round sees the same size); one mail file delivered while
    a second session is in IDLE: time until its EXISTS and the server's CPU for it.
    POP3: login (PASS) and STAT; UIDL; LIST.

    python3 bench/mailbox_growth.py [--build build] [--imap-mails 30000,300000]
                                    [--pop3-mails 10000,100000] [--rounds 1] [--no-dovecot]
"""

import argparse
import math
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402

USER, PASSWORD = "bench", "bench password"
EXPUNGED = 10000
IMAP_STEPS = ["login+SELECT INBOX", "FETCH 1:* (FLAGS)", "STORE 1:* +FLAGS (\\Flagged)", "CREATE (empty folder)",
              "EXPUNGE of %d" % EXPUNGED, "IDLE: new mail to EXISTS", "IDLE: server CPU per new mail"]
POP3_STEPS = ["PASS+STAT", "UIDL", "LIST"]


def mail_bytes(n):
    return ("From: Sender %d <sender%d@example.org>\r\nTo: bench@example.test\r\nSubject: mail %d\r\n"
            "Date: Thu, 1 Feb 2024 10:%02d:00 +0100\r\nMessage-ID: <bench%d@example.org>\r\n\r\n"
            "a short body line\r\n" % (n, n, n, n % 60, n)).encode()


def write_files(folder, names, first, count, owner=None):
    for n in range(first, first + count):
        path = os.path.join(folder, names(n))
        with open(path, "wb") as f:
            f.write(mail_bytes(n))
        if owner:
            os.chown(path, *owner)


def cpu_seconds(pids):
    """User and system CPU of the processes, in seconds."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


class Raw:
    """A line client that reads a whole reply without parsing it."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=600)
        self.buf = b""
        self.tag = 0

    def line(self):
        while b"\r\n" not in self.buf:
            data = self.sock.recv(1 << 20)
            if not data:
                raise RuntimeError("connection closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def until(self, end):
        """Reads up to and including the line that starts with end; returns that line. The
        bytes before it are skipped in large pieces."""
        marker = b"\r\n" + end
        data = self.buf
        self.buf = b""
        while True:
            at = data.find(marker) if not data.startswith(end) else -2
            if at != -1:
                start = 0 if at == -2 else at + 2
                eol = data.find(b"\r\n", start)
                if eol >= 0:
                    self.buf = data[eol + 2:]
                    return data[start:eol]
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise RuntimeError("connection closed")
            # Keep only what a tagged line split across the pieces needs.
            data = data[-1024:] + chunk if len(data) > (1 << 16) else data + chunk

    def imap(self, command):
        self.tag += 1
        tag = b"t%d" % self.tag
        self.sock.sendall(tag + b" " + command.encode() + b"\r\n")
        reply = self.until(tag + b" ")
        if not reply.startswith(tag + b" OK"):
            raise RuntimeError("%s: %r" % (command, reply))

    def pop3(self, command, multi):
        self.sock.sendall(command.encode() + b"\r\n")
        first = self.line()
        if not first.startswith(b"+OK"):
            raise RuntimeError("%s: %r" % (command, first))
        if multi:
            self._dot()

    def _dot(self):
        while True:
            if self.buf.startswith(b".\r\n"):
                self.buf = self.buf[3:]
                return
            at = self.buf.find(b"\r\n.\r\n")
            if at >= 0:
                self.buf = self.buf[at + 5:]
                return
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise RuntimeError("connection closed")
            self.buf = self.buf[-4:] + chunk if len(self.buf) > (1 << 16) else self.buf + chunk

    def close(self):
        self.sock.close()


def timed(step):
    start = time.perf_counter()
    step()
    return (time.perf_counter() - start) * 1000


class Side:
    """One IMAP4/POP3 server with its INBOX: how to add mails and which processes to watch."""

    def __init__(self, name, imap_port, pop3_port, add, pids):
        self.name, self.imap_port, self.pop3_port, self.add, self.pids = name, imap_port, pop3_port, add, pids


def imap_round(side, state):
    times = []
    c = Raw(side.imap_port)
    c.line()
    times.append(timed(lambda: (c.imap('LOGIN %s "%s"' % (USER, PASSWORD)), c.imap("SELECT INBOX"))))
    times.append(timed(lambda: c.imap("FETCH 1:* (FLAGS)")))
    times.append(timed(lambda: c.imap("STORE 1:* +FLAGS (\\Flagged)")))
    c.imap("STORE 1:* -FLAGS.SILENT (\\Flagged)")
    times.append(timed(lambda: c.imap("CREATE Empty%d" % state["round"])))
    c.imap("DELETE Empty%d" % state["round"])
    gone = min(EXPUNGED, state["count"] // 3)
    c.imap("STORE 1:%d +FLAGS.SILENT (\\Deleted)" % gone)
    times.append(timed(lambda: c.imap("EXPUNGE")))
    # Back to the same size for the next round, untimed, and seen once by the session.
    side.add(gone)
    c.imap("NOOP")
    # One new mail while another session idles: until its EXISTS, and the server's CPU.
    idle = Raw(side.imap_port)
    idle.line()
    idle.imap('LOGIN %s "%s"' % (USER, PASSWORD))
    idle.imap("SELECT INBOX")
    idle.sock.sendall(b"i IDLE\r\n")
    while not idle.line().startswith(b"+"):
        pass
    time.sleep(1.5)
    waits, cpus = [], []
    for _ in range(3):
        cpu = cpu_seconds(side.pids())
        start = time.perf_counter()
        side.add(1)
        while True:
            if idle.line().endswith(b" EXISTS"):
                break
        waits.append((time.perf_counter() - start) * 1000)
        time.sleep(1.5)  # what the server does after telling it counts too
        cpus.append((cpu_seconds(side.pids()) - cpu) * 1000)
    idle.sock.sendall(b"DONE\r\n")
    idle.until(b"i ")
    idle.close()
    times.append(sorted(waits)[1])
    times.append(sorted(cpus)[1])
    c.imap("LOGOUT")
    c.close()
    return times


def pop3_round(side):
    times = []
    c = Raw(side.pop3_port)
    c.line()
    c.pop3("USER %s" % USER, False)
    times.append(timed(lambda: (c.pop3("PASS %s" % PASSWORD, False), c.pop3("STAT", False))))
    times.append(timed(lambda: c.pop3("UIDL", True)))
    times.append(timed(lambda: c.pop3("LIST", True)))
    c.pop3("QUIT", False)
    c.close()
    return times


def run_size(args, count, imap, why):
    """Both sides with an INBOX of count mails; {step: {side: [ms]}}."""
    from imap4spool import Imap4Server
    from pop3spool import Pop3Server
    import dovecotpeer

    server = (Imap4Server if imap else Pop3Server)({"TrafficLogging": 0, "MaxThreads": 40})
    dovecot = None
    try:
        folder = server.add_account(USER, PASSWORD)
        next_uid = [1]

        def ours_add(n):
            write_files(folder, lambda k: "%d.eml" % k, next_uid[0], n)
            next_uid[0] += n

        started = time.perf_counter()
        ours_add(count)
        server.start()
        sides = [Side("ours", server.port, server.port, ours_add, lambda: [server.proc.pid])]
        if not why:
            dovecot = dovecotpeer.Dovecot({USER: PASSWORD}, fsync=False)
            with open(dovecot.conf) as f:
                conf = f.read()
            with open(dovecot.conf, "w") as f:
                f.write(conf.replace("mail_fsync = never", "mail_fsync = optimized"))
            maildir = os.path.join(dovecot.root, "home", USER, "Maildir")
            owner = (dovecot.uid, dovecot.gid)
            their_next = [1]

            def theirs_add(n):
                # New mail arrives in new/ as a delivery agent leaves it.
                where = "cur" if their_next[0] == 1 else "new"
                write_files(os.path.join(maildir, where), lambda k: "%d.bench:2," % k if where == "cur"
                            else "%d.bench" % k, their_next[0], n, owner)
                their_next[0] += n

            theirs_add(count)
            dovecot.start()
            sides.append(Side("dovecot", dovecot.imap_port, dovecot.pop3_port, theirs_add,
                              lambda: [dovecot.proc.pid] + benchlib.children(dovecot.proc.pid)))
        print("%d mails written in %.1f s" % (count, time.perf_counter() - started), flush=True)
        state = {"round": 0, "count": count}

        def contestant(side):
            def run():
                state["round"] += 1
                return imap_round(side, state) if imap else pop3_round(side)
            return (("corvelle" if imap else "gusterly") if side.name == "ours" else "dovecot", run)

        contestants = [contestant(s) for s in sides]
        # A warm-up round each: the first SELECT writes our flags file, Dovecot builds its index.
        for _, run in contestants:
            run()
        results = benchlib.interleave(contestants, args.rounds)
        steps = IMAP_STEPS if imap else POP3_STEPS
        return {step: {who: [r[i] for r in results[who]] for who in results} for i, step in enumerate(steps)}
    finally:
        if dovecot:
            dovecot.close()
        server.close()


def report(title, sizes, figures):
    """Per step: the median of each side at each size and the growth per 10x."""
    small, large = sizes
    factor = large / small
    steps = list(figures[small])
    rows = []
    for step in steps:
        per = {}
        for who in figures[small][step]:
            lo = benchlib.spread(figures[small][step][who])[1]
            hi = benchlib.spread(figures[large][step].get(who, [0]))[1]
            per[who] = (lo, hi, (hi / lo) ** (1 / math.log10(factor)) if lo > 0 else 0)
        rows.append((step, per))
    print()
    print("%s: medians in ms at %d and %d mails, growth per 10x mails (10: linear, 100: quadratic)"
          % (title, small, large))
    names = list(rows[0][1])
    print("%-34s" % "step" + "".join("%36s" % ("%s %d / %d / growth" % (n, small, large)) for n in names))
    for step, per in rows:
        print("%-34s" % step + "".join("%36s" % ("%.1f / %.1f / %.1f" % per[n]) if n in per else "%36s" % "-"
                                       for n in names))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    benchlib.add_build_args(parser, rounds=1)
    parser.add_argument("--imap-mails", default="30000,300000", help="two INBOX sizes for IMAP4 (0: skip)")
    parser.add_argument("--pop3-mails", default="10000,100000", help="two INBOX sizes for POP3 (0: skip)")
    benchlib.add_dovecot_args(parser)
    args = parser.parse_args()
    benchlib.use_build(args)

    print("Mailbox growth, %s" % benchlib.machine())
    for imap, sizes_text, package in ((True, args.imap_mails, "dovecot-imapd"), (False, args.pop3_mails,
                                                                                   "dovecot-pop3d")):
        if sizes_text in ("", "0"):
            continue
        sizes = [int(s) for s in sizes_text.split(",")]
        why = benchlib.dovecot_missing(args, package)
        if why:
            print("Dovecot skipped: %s" % why)
        figures = {}
        for count in sizes:
            print("%s, %d mails, %d round(s) after a warm-up round:" % ("IMAP4" if imap else "POP3", count,
                                                                        args.rounds), flush=True)
            figures[count] = run_size(args, count, imap, why)
        report("IMAP4" if imap else "POP3", sizes[:2], figures)


if __name__ == "__main__":
    main()
