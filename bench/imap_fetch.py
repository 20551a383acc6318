#!/usr/bin/env python3
"""IMAP4 FETCH, SEARCH and COPY against Dovecot: one mailbox of N mails of about 2 KiB,
served by corvelle and by a private Dovecot instance (Debian dovecot-imapd, a throw-away
configuration on a high loopback port, never the system daemon) over the same mails. Times
login+SELECT, three FETCHes (among them BODY.PEEK[HEADER.FIELDS]), three SEARCHes and a
COPY of every mail over the whole mailbox, then 1,000 single-mail UID FETCH FLAGS (what a
command costs beside its work) and 200 single-mail UID STORE (each written at once), in rounds run interleaved (corvelle, Dovecot, corvelle,
Dovecot ...) and prints min/median/max side by side with the ratio of the medians; then
the server's RSS with many sessions in IDLE.

With --other-bin, a second corvelle (another build's bin folder, such as an older release)
serves a copy of the same mails in the same interleaved rounds, and the server CPU of each
step (all threads of the process, from /proc) is printed for both builds beside the times.

    python3 bench/imap_fetch.py [--build build] [--mails 2000] [--rounds 5] [--idle 1000]
                                [--other-bin DIR] [--other-name NAME]
                                [--dovecot-fsync optimized] [--no-dovecot]
"""

import argparse
import imaplib
import os
import resource
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402

USER, PASSWORD = "bench", "bench password"
STEPS = [
    ("login+SELECT", None),
    ("FETCH 1:* (UID FLAGS RFC822.SIZE INTERNALDATE)", "(UID FLAGS RFC822.SIZE INTERNALDATE)"),
    ("FETCH 1:* BODY.PEEK[HEADER.FIELDS (FROM TO SUBJECT DATE)]", "BODY.PEEK[HEADER.FIELDS (FROM TO SUBJECT DATE)]"),
    ("FETCH 1:* BODY.PEEK[]", "BODY.PEEK[]"),
    ('SEARCH TEXT "mail 1999"', lambda imap: imap.search(None, "TEXT", '"mail 1999"')),
    ('SEARCH SUBJECT "mail 1999"', lambda imap: imap.search(None, "SUBJECT", '"mail 1999"')),
    ("UID SEARCH SINCE 1-Feb-2024", lambda imap: imap.uid("SEARCH", "SINCE", "1-Feb-2024")),
    ("COPY 1:* (into an empty mailbox)", lambda imap: imap.copy("1:*", "Copies")),
    # What a command costs beside its work (its dispatch and its answer): many small ones.
    ("UID FETCH <n> (FLAGS), 1,000 one after the other", lambda imap: small_fetches(imap, 1000)),
    # A flag change is written at once: what one costs, one mail at a time.
    ("UID STORE <n> +FLAGS/-FLAGS (\\Flagged), 200 one after the other", lambda imap: small_stores(imap, 200)),
]


def small_stores(imap, count):
    for n in range(count):
        typ, data = imap.uid("STORE", str(n % 100 + 1), "-FLAGS" if n // 100 % 2 else "+FLAGS", "(\\Flagged)")
        if typ != "OK":
            return typ, data
    return "OK", None


def small_fetches(imap, count):
    for n in range(count):
        typ, data = imap.uid("FETCH", str(n % 100 + 1), "(FLAGS)")
        if typ != "OK":
            return typ, data
    return "OK", None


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


def cpu_seconds(pid):
    """CPU time of every thread of a process so far (0 without a process)."""
    if pid is None:
        return 0.0
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e9


def time_round(port, pid=None):
    """Wall times of the steps, then the server's CPU times of the steps (with pid)."""
    times, cpu = [], []
    started, cpu_started = time.perf_counter(), cpu_seconds(pid)
    imap = imaplib.IMAP4("127.0.0.1", port, timeout=300)
    imap.login(USER, PASSWORD)
    typ, data = imap.select("INBOX")
    assert typ == "OK", data
    times.append(time.perf_counter() - started)
    cpu.append(cpu_seconds(pid) - cpu_started)
    imap.create("Copies")
    for _, items in STEPS[1:]:
        started, cpu_started = time.perf_counter(), cpu_seconds(pid)
        typ, data = items(imap) if callable(items) else imap.fetch("1:*", items)
        assert typ == "OK", data
        times.append(time.perf_counter() - started)
        cpu.append(cpu_seconds(pid) - cpu_started)
    # The copies go again, so every round copies into an empty mailbox.
    imap.delete("Copies")
    imap.logout()
    return times + cpu if pid is not None else times


def start_dovecot(mails, fsync):
    """A private Dovecot (tests/helpers/dovecotpeer.py) with the mails in its INBOX."""
    import dovecotpeer
    dovecot = dovecotpeer.Dovecot({USER: PASSWORD})
    with open(dovecot.conf) as f:
        conf = f.read()
    with open(dovecot.conf, "w") as f:
        f.write(conf.replace("mail_fsync = always", "mail_fsync = %s" % fsync))
    cur = os.path.join(dovecot.root, "home", USER, "Maildir", "cur")
    for n, data in enumerate(mails, 1):
        path = os.path.join(cur, "%d.bench:2," % n)
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, dovecot.uid, dovecot.gid)
    try:
        return dovecot.start()
    except Exception:
        dovecot.close()
        raise


def idle_memory(server, sessions):
    """RSS of the server with that many sessions logged in, INBOX selected, in IDLE."""
    socks = []
    base = benchlib.rss_kib(server.proc.pid)
    for n in range(sessions):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=60)
        f = s.makefile("rb")
        f.readline()
        s.sendall(b'a LOGIN bench "bench password"\r\nb SELECT INBOX\r\nc IDLE\r\n')
        while not f.readline().startswith(b"+ idling"):
            pass
        socks.append((s, f))
    time.sleep(1)
    rss = benchlib.rss_kib(server.proc.pid)
    for s, f in socks:
        try:
            s.sendall(b"DONE\r\nd LOGOUT\r\n")
        except OSError:
            pass
        s.close()
    return base, rss


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    benchlib.add_build_args(parser)
    parser.add_argument("--mails", type=int, default=2000)
    parser.add_argument("--idle", type=int, default=1000, help="IDLE sessions for the memory figure (0: none)")
    parser.add_argument("--other-bin", default=None,
                        help="bin folder of another build whose corvelle runs beside this one")
    parser.add_argument("--other-name", default="other", help="the other build's name in the tables")
    benchlib.add_dovecot_args(parser)
    args = parser.parse_args()
    benchlib.use_build(args)
    from imap4spool import Imap4Server
    import dovecotpeer

    why = benchlib.dovecot_missing(args, "dovecot-imapd")
    print("IMAP4, %s" % benchlib.machine())
    print(benchlib.fsync_note())
    if why:
        print("Dovecot skipped: %s" % why)
    else:
        print("durability: Dovecot: mail_fsync = %s%s" % (args.dovecot_fsync,
              " (its default)" if args.dovecot_fsync == "optimized" else ""))
    mails = make_mails(args.mails)
    # Enough sessions and descriptors for the IDLE figure.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, 4 * args.idle + 256))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    settings = {"MaxThreads": max(40, args.idle), "MailCache.Count": 20}
    server = Imap4Server(settings)
    other = Imap4Server(settings, bin_dir=os.path.abspath(args.other_bin)) if args.other_bin else None
    dovecot = None
    try:
        servers = [("corvelle", server)] + ([(args.other_name, other)] if other else [])
        contestants = []
        for name, run in servers:
            run.add_account(USER, PASSWORD, {uid: data for uid, data in enumerate(mails, 1)})
            run.start()
            contestants.append((name, lambda run=run: [t * 1000 for t in time_round(run.port, run.proc.pid)]))
        if not why:
            dovecot = start_dovecot(mails, args.dovecot_fsync)
            contestants.append(("dovecot", lambda: [t * 1000 for t in time_round(dovecot.imap_port)]))
        # One warm-up round each (Dovecot builds its index, corvelle's store writes its flags),
        # then a pause: a folder changed within the last two seconds is rescanned at every
        # command, as its time stamp cannot yet be trusted.
        for _, run in contestants:
            run()
        time.sleep(2.5)
        print("%d mails of %d bytes, %d interleaved rounds after a warm-up round"
              % (args.mails, len(mails[0]), args.rounds), flush=True)
        results = benchlib.interleave(contestants, args.rounds)
        rows = [(name, {who: [r[i] for r in results[who]] for who in results}) for i, (name, _) in enumerate(STEPS)]
        benchlib.print_table("IMAP4 steps over the whole mailbox, ms", "ms", rows, higher_better=False)
        if other:
            cpu_rows = [(name, {who: [r[len(STEPS) + i] for r in results[who]] for who, _ in servers})
                        for i, (name, _) in enumerate(STEPS)]
            benchlib.print_table("Server CPU of the steps (all threads), ms", "ms", cpu_rows, higher_better=False)
        if args.idle:
            base, rss = idle_memory(server, args.idle)
            print("corvelle RSS: %.1f MiB before, %.1f MiB with %d sessions in IDLE"
                  % (base / 1024, rss / 1024, args.idle))
    finally:
        if dovecot:
            dovecot.close()
        if other:
            other.close()
        server.close()


if __name__ == "__main__":
    main()
