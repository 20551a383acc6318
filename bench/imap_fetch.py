#!/usr/bin/env python3
"""IMAP4 FETCH, SEARCH and COPY against Dovecot: one mailbox of N mails of about 2 KiB,
served by corvelle and by a private Dovecot instance (Debian dovecot-imapd, a throw-away configuration on a high
loopback port, never the system daemon) over the same mails. Times login+SELECT, three
FETCHes, two SEARCHes and a COPY over the whole mailbox in repeated rounds and prints the medians side by side with
their ratio; then the server's RSS with many sessions in IDLE.

    python3 bench/imap_fetch.py [--bin build/bin] [--mails 2000] [--rounds 5] [--idle 1000]
"""

import argparse
import imaplib
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

USER, PASSWORD = "bench", "bench password"
STEPS = [
    ("login+SELECT", None),
    ("FETCH 1:* (UID FLAGS RFC822.SIZE INTERNALDATE)", "(UID FLAGS RFC822.SIZE INTERNALDATE)"),
    ("FETCH 1:* BODY.PEEK[HEADER.FIELDS (FROM TO SUBJECT DATE)]", "BODY.PEEK[HEADER.FIELDS (FROM TO SUBJECT DATE)]"),
    ("FETCH 1:* BODY.PEEK[]", "BODY.PEEK[]"),
    ('SEARCH TEXT "mail 1999"', lambda imap: imap.search(None, "TEXT", '"mail 1999"')),
    ("UID SEARCH SINCE 1-Feb-2024", lambda imap: imap.uid("SEARCH", "SINCE", "1-Feb-2024")),
    ("COPY 1:* (into an empty mailbox)", lambda imap: imap.copy("1:*", "Copies")),
]


def make_mails(count):
    line = "a line of an ordinary mail body, sixty-odd bytes long........"
    mails = []
    for n in range(1, count + 1):
        head = ["From: Sender %d <sender%d@example.org>" % (n, n), "To: bench@example.test",
                "Subject: benchmark mail %d" % n, "Date: Thu, 1 Feb 2024 10:%02d:00 +0100" % (n % 60),
                "Message-ID: <bench%d@example.org>" % n]
        text = "\r\n".join(head) + "\r\n\r\n"
        while len(text) < 2048 - len(line) - 2:
            text += line + "\r\n"
        mails.append(text.encode())
    return mails


def time_round(port):
    times = []
    started = time.perf_counter()
    imap = imaplib.IMAP4("127.0.0.1", port, timeout=300)
    imap.login(USER, PASSWORD)
    typ, data = imap.select("INBOX")
    assert typ == "OK", data
    times.append(time.perf_counter() - started)
    imap.create("Copies")
    for _, items in STEPS[1:]:
        started = time.perf_counter()
        typ, data = items(imap) if callable(items) else imap.fetch("1:*", items)
        assert typ == "OK", data
        times.append(time.perf_counter() - started)
    # The copies go again, so every round copies into an empty mailbox.
    imap.delete("Copies")
    imap.logout()
    return times


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Dovecot:
    """A private Dovecot: its own base folder, passwd file, Maildir and port."""

    def __init__(self, mails):
        self.tmp = tempfile.mkdtemp(prefix="bench-dovecot-")
        os.chmod(self.tmp, 0o755)  # the auth process runs as the dovecot user
        self.port = free_port()
        home = os.path.join(self.tmp, "home", USER)
        cur = os.path.join(home, "Maildir", "cur")
        os.makedirs(cur)
        for sub in ("new", "tmp"):
            os.makedirs(os.path.join(home, "Maildir", sub))
        for n, data in enumerate(mails, 1):
            with open(os.path.join(cur, "%d.bench:2," % n), "wb") as f:
                f.write(data)
        uid, gid = os.getuid(), os.getgid()
        if uid == 0:
            # Dovecot serves no mail as root: the mailbox belongs to its own user then.
            import pwd
            entry = pwd.getpwnam("dovecot")
            uid, gid = entry.pw_uid, entry.pw_gid
            for root, dirs, files in os.walk(os.path.join(self.tmp, "home")):
                for name in dirs + files:
                    os.chown(os.path.join(root, name), uid, gid)
            os.chown(os.path.join(self.tmp, "home"), uid, gid)
        with open(os.path.join(self.tmp, "passwd"), "w") as f:
            f.write("%s:{PLAIN}%s:%d:%d::%s\n" % (USER, PASSWORD, uid, gid, home))
        os.chmod(os.path.join(self.tmp, "passwd"), 0o644)
        self.conf = os.path.join(self.tmp, "dovecot.conf")
        with open(self.conf, "w") as f:
            f.write("""protocols = imap
listen = 127.0.0.1
base_dir = {tmp}/run
state_dir = {tmp}/state
log_path = {tmp}/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
mail_location = maildir:~/Maildir
first_valid_uid = 1
passdb {{
  driver = passwd-file
  args = {tmp}/passwd
}}
userdb {{
  driver = passwd-file
  args = {tmp}/passwd
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener imaps {{
    port = 0
  }}
  process_min_avail = 1
}}
service pop3-login {{
  inet_listener pop3 {{
    port = 0
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
""".format(tmp=self.tmp, port=self.port))
        self.proc = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("dovecot did not start; see %s/dovecot.log" % self.tmp)

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        if not os.environ.get("KEEP"): shutil.rmtree(self.tmp, ignore_errors=True)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def idle_memory(server, sessions):
    """RSS of the server with that many sessions logged in, INBOX selected, in IDLE."""
    socks = []
    base = rss_kib(server.proc.pid)
    for n in range(sessions):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=60)
        f = s.makefile("rb")
        f.readline()
        s.sendall(b'a LOGIN bench "bench password"\r\nb SELECT INBOX\r\nc IDLE\r\n')
        while not f.readline().startswith(b"+ idling"):
            pass
        socks.append((s, f))
    time.sleep(1)
    rss = rss_kib(server.proc.pid)
    for s, f in socks:
        try:
            s.sendall(b"DONE\r\nd LOGOUT\r\n")
        except OSError:
            pass
        s.close()
    return base, rss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "bin"))
    parser.add_argument("--mails", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--idle", type=int, default=1000, help="IDLE sessions for the memory figure (0: none)")
    args = parser.parse_args()
    os.environ["TOLVANE_BIN"] = os.path.abspath(args.bin)
    from imap4spool import Imap4Server

    mails = make_mails(args.mails)
    # Enough sessions and descriptors for the IDLE figure.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, 4 * args.idle + 256))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    server = Imap4Server({"MaxThreads": max(40, args.idle), "MailCache.Count": 20})
    dovecot = None
    try:
        server.add_account(USER, PASSWORD, {uid: data for uid, data in enumerate(mails, 1)})
        server.start()
        dovecot = Dovecot(mails)
        # One warm-up round each (Dovecot builds its index, corvelle's store writes its flags),
        # then a pause: a folder changed within the last two seconds is rescanned at every
        # command, as its time stamp cannot yet be trusted.
        for port in (server.port, dovecot.port):
            time_round(port)
        time.sleep(2.5)
        ours = [time_round(server.port) for _ in range(args.rounds)]
        theirs = [time_round(dovecot.port) for _ in range(args.rounds)]
        print("%d mails of %d bytes, median of %d rounds after a warm-up round"
              % (args.mails, len(mails[0]), args.rounds))
        print("%-58s %10s %10s %7s" % ("step", "corvelle", "dovecot", "ratio"))
        for i, (name, _) in enumerate(STEPS):
            a = statistics.median(r[i] for r in ours)
            b = statistics.median(r[i] for r in theirs)
            print("%-58s %8.1fms %8.1fms %7.2f" % (name, a * 1000, b * 1000, a / b if b else 0))
        if args.idle:
            base, rss = idle_memory(server, args.idle)
            print("corvelle RSS: %.1f MiB before, %.1f MiB with %d sessions in IDLE"
                  % (base / 1024, rss / 1024, args.idle))
    finally:
        if dovecot:
            dovecot.close()
        server.close()


if __name__ == "__main__":
    main()
