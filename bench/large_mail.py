#!/usr/bin/env python3
"""Large-mail figures: for mails of 8 and 64 MB (by default), how far each program's peak
memory (VmHWM) rises above what it held before the mail, and how long it took:
- dranmoor taking a plain mail for 1 and for 4 recipients, and a quoted-printable text
  (converted to 8bit, ConvertFromQP) for 1 and 4 recipients: from the final dot to 250;
- feltrane delivering one mail into an account's mailbox (local), sending it to a remote
  server (remote), sending four such mails at once (remote x4), and sending 8-bit text to
  a server without 8BITMIME, which gets it quoted-printable (remote 7bit);
- dranmoor's final dot -> 250 for a plain mail beside a plain copy of the same bytes into
  the queue folder, without and with fsync, in the same run;
- gusterly sending a mail (RETR) and its header with ten lines (TOP 1 10); corvelle sending
  it (FETCH BODY[]), a part (BODY[2]), its text (BODY[TEXT]), a window (BODY[]<0.1000>),
  its BODYSTRUCTURE, to four sessions at once, and to four sessions that ask and never read.
A mail past the 1 MB memory spool is never held in memory: the growth should stay at a few
MB whatever the size.
Also the list and reply tools on such a mail file (list_and_reply_memory): morvassy
distributing it to five members, duviz answering it with a reply (quoting 500 bytes) and
with a report that attaches its header; each one's peak memory above the same run on a
1 KB mail.

    python3 bench/large_mail.py [--build build] [--sizes 8,64] [--retrieval-only]"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402

LINE = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\r\n"
EIGHT_BIT_LINE = "Grüße aus Köln, café = 3 Euro, eine Zeile mit 8-bit-Text\r\n".encode()
QP_LINE = b"Gr=C3=BC=C3=9Fe aus K=C3=B6ln, caf=C3=A9 =3D 3 Euro, eine lange Zeile mit soft=\r\nbreak\r\n"


def body(mb, line):
    return line * (mb * 1024 * 1024 // len(line))


def mails(folder):
    """The mails of an account folder, not the hidden ones still being written."""
    return [n for n in os.listdir(folder) if n.endswith(".eml") and not n.startswith(".")]


class PeakWatch:
    """The peak memory of a process from now on, above what it holds now."""

    def __init__(self, pid):
        self.pid = pid
        try:
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")  # resets VmHWM to the current size
            self.start = benchlib.rss_kib(pid, "VmRSS")
        except OSError:
            self.start = benchlib.rss_kib(pid, "VmHWM")

    def grown(self):
        return benchlib.rss_kib(self.pid, "VmHWM") - self.start


class DiscardSink:
    """An SMTP server that takes every mail and keeps none of it: it counts the mails.
    Without eight_bit it does not offer 8BITMIME, so 8-bit text comes quoted-printable."""

    def __init__(self, eight_bit=True):
        self.eight_bit = eight_bit
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.count = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        f = conn.makefile("rb")
        conn.sendall(b"220 sink ESMTP\r\n")
        try:
            for line in f:
                verb = line[:4].upper()
                if verb == b"EHLO":
                    conn.sendall(b"250-sink\r\n" + (b"250-8BITMIME\r\n" if self.eight_bit else b"") + b"250 SIZE\r\n")
                elif verb == b"DATA":
                    conn.sendall(b"354 go\r\n")
                    for data in f:
                        if data == b".\r\n":
                            break
                    with self.lock:
                        self.count += 1
                    conn.sendall(b"250 ok\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.listener.close()


def peak_of_run(argv, env):
    """The peak resident size (KiB) of one program run. Measured by GNU time: a child forked
    from this process would count this process's own size as its peak."""
    peak, code = benchlib.run_peak(argv, env)
    if code != 0:
        sys.exit("%s ended with %d" % (" ".join(argv), code))
    return peak


def list_and_reply_memory(bin_dir, sizes):
    """morvassy and duviz on one mail file of each size: peak memory above a 1 KB mail's run."""
    if not os.path.exists("/usr/bin/time"):
        print("morvassy and duviz: no /usr/bin/time (make bench-deps installs it), skipped")
        return
    work, queue, env = benchlib.list_tools_folder("bench-lists-", ["m%d@example.test" % i for i in range(5)])
    template = os.path.join(work, "t.eml")
    with open(template, "wb") as f:
        f.write(b"From: alice@example.test\r\nSubject: away\r\n\r\nBack next week.\r\n")
    runs = (
        ("morvassy to 5 members", lambda mail: [os.path.join(bin_dir, "morvassy"), "news", mail, "-k", "-s"]),
        ("duviz reply", lambda mail: [os.path.join(bin_dir, "duviz"), mail, "-t", template, "-o",
                                      os.path.join(work, "out.eml"), "-k", "-s"]),
        ("duviz report (header)", lambda mail: [os.path.join(bin_dir, "duviz"), mail, "-t", template, "-o",
                                                os.path.join(work, "out.eml"), "-b", "header", "-k", "-s"]),
    )

    piece = body(1, LINE)

    def mail_file(size):
        path = os.path.join(work, "m.eml")
        with open(path, "wb") as f:
            f.write(b"X-Envelope-From: <sender@remote.test>\r\nX-Envelope-To: <news@example.test>\r\n"
                    b"From: sender@remote.test\r\nSubject: large\r\n\r\n")
            # In pieces: a forked child's peak counts the memory of the process it was forked from.
            for _ in range(size):
                f.write(piece)
            if not size:
                f.write(LINE * 14)
        return path

    def clear():
        for name in os.listdir(queue):
            os.unlink(os.path.join(queue, name))
        for name in os.listdir(work):
            if name.startswith("autoreplied"):
                os.unlink(os.path.join(work, name))

    try:
        print("morvassy and duviz on a mail file: peak memory above the same run on a 1 KB mail, and time")
        base = {}
        for name, argv in runs:
            clear()
            base[name] = peak_of_run(argv(mail_file(0)), env)
        for mb in sizes:
            path = mail_file(mb)
            for name, argv in runs:
                clear()
                start = time.time()
                peak = peak_of_run(argv(path), env)
                print("  %3d MB %-22s: %+7d KiB  %6.2f s" % (mb, name, peak - base[name], time.time() - start))
    finally:
        clear()
        shutil.rmtree(work, ignore_errors=True)
def filesystem(path):
    """The type of the file system that holds path, as /proc/mounts names it."""
    path, best = os.path.realpath(path), ("", "?")
    with open("/proc/mounts") as f:
        for line in f:
            fields = line.split()
            mount = fields[1]
            if (path == mount or path.startswith(mount.rstrip("/") + "/")) and len(mount) >= len(best[0]):
                best = (mount, fields[2])
    return best[1]


def dot_to_250_beside_copy(srv, sizes, rounds=3):
    """The SMTP server's final dot -> 250 for one plain mail and one recipient, beside what
    the same bytes cost to copy into a file in the queue folder, and to copy and fsync
    there, in the same run (medians of rounds)."""
    queue = srv.path("queue")
    print("dranmoor: final dot -> 250 beside a plain copy of the same bytes into %s (medians of %d)"
          % (filesystem(queue), rounds))
    for mb in sizes:
        mail = b"From: sender@remote.test\r\nSubject: large\r\n\r\n" + body(mb, LINE)
        smtp, copy, synced = [], [], []
        for _ in range(rounds):
            client = srv.connect(timeout=600)
            client.reply()
            client.command("HELO bench.example")
            client.command("MAIL FROM:<sender@remote.test>")
            client.command("RCPT TO:<alice@example.test>")
            assert client.command("DATA")[0].startswith("354")
            client.send(mail)
            start = time.perf_counter()
            reply = client.command(".", timeout=600)
            smtp.append(time.perf_counter() - start)
            assert reply[0].startswith("250"), reply
            client.command("QUIT")
            client.close()
            for name in os.listdir(queue):
                os.unlink(os.path.join(queue, name))
            # The first write after the server's files were removed pays for taking their
            # memory back: an untimed one goes first.
            for sync, times in ((False, []), (False, copy), (True, synced)):
                path = os.path.join(queue, "bench-copy.tmp")
                os.sync()  # what the server left to write back is not charged to the copy
                start = time.perf_counter()
                with open(path, "wb") as f:
                    f.write(mail)
                    f.flush()
                    if sync:
                        os.fsync(f.fileno())
                times.append(time.perf_counter() - start)
                os.unlink(path)
        median = lambda values: sorted(values)[len(values) // 2]  # noqa: E731
        print("  %3d MB: dot -> 250 %6.3f s   copy %6.3f s   copy + fsync %6.3f s   (250 / copy+fsync %.1f x)"
              % (mb, median(smtp), median(copy), median(synced), median(smtp) / max(median(synced), 1e-6)))
def retrieval_peaks(sizes):
    """Peak memory growth of the POP3 and IMAP4 servers handing one large mail out."""
    import imaplib
    import poplib
    from imap4spool import Imap4Server
    from pop3spool import Pop3Server

    def stored(mb):
        # A multipart mail: a short text part and a large attachment, so that sections differ.
        return (b"From: sender@remote.test\r\nTo: alice@example.test\r\nSubject: large\r\n"
                b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                b"--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
                b"--b\r\nContent-Type: application/octet-stream\r\n\r\n" + body(mb, LINE) + b"--b--\r\n")

    print("gusterly (POP3) and corvelle (IMAP4): peak memory growth handing one mail out")
    for mb in sizes:
        data = stored(mb)
        pop = Pop3Server()
        try:
            pop.add_account("alice", "secret", {1: data})
            pop.start()
            for label, run in (("RETR 1", lambda c: c.retr(1)), ("TOP 1 10", lambda c: c.top(1, 10))):
                client = poplib.POP3("127.0.0.1", pop.port, timeout=600)
                client.user("alice")
                client.pass_("secret")
                watch = PeakWatch(pop.proc.pid)
                start = time.time()
                run(client)
                took = time.time() - start
                grown = watch.grown()
                client.quit()
                print("  %3d MB gusterly %-22s: %+7d KiB  %6.2f s" % (mb, label, grown, took))
        finally:
            pop.close()
        imap = Imap4Server({"MaxThreads": 40})
        try:
            imap.add_account("alice", "secret", {1: data})
            imap.start()

            def session():
                client = imaplib.IMAP4("127.0.0.1", imap.port, timeout=600)
                client.login("alice", "secret")
                client.select("INBOX")
                return client

            for label, items in (("FETCH BODY[]", "BODY[]"), ("FETCH BODY[2]", "BODY.PEEK[2]"),
                                 ("FETCH BODY[TEXT]", "BODY.PEEK[TEXT]"), ("FETCH BODY[]<0.1000>", "BODY.PEEK[]<0.1000>"),
                                 ("FETCH BODYSTRUCTURE", "BODYSTRUCTURE")):
                client = session()
                watch = PeakWatch(imap.proc.pid)
                start = time.time()
                client.fetch("1", "(%s)" % items)
                took = time.time() - start
                grown = watch.grown()
                client.logout()
                print("  %3d MB corvelle %-22s: %+7d KiB  %6.2f s" % (mb, label, grown, took))
            clients = [session() for _ in range(4)]
            watch = PeakWatch(imap.proc.pid)
            start = time.time()
            threads = [threading.Thread(target=c.fetch, args=("1", "(BODY.PEEK[])")) for c in clients]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            took = time.time() - start
            print("  %3d MB corvelle %-22s: %+7d KiB  %6.2f s" % (mb, "4 sessions BODY[]", watch.grown(), took))
            for c in clients:
                c.logout()
            # Sessions that ask for the mail and never read the answer: the server holds what
            # it has sent into the socket buffers and waits.
            stalled = [session() for _ in range(4)]
            watch = PeakWatch(imap.proc.pid)
            for c in stalled:
                c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                c.send(b"s1 FETCH 1 (BODY.PEEK[])\r\n")
            time.sleep(3)
            print("  %3d MB corvelle %-22s: %+7d KiB" % (mb, "4 sessions not reading", watch.grown()))
            for c in stalled:
                c.shutdown()
        finally:
            imap.close()


def main():
    parser = argparse.ArgumentParser()
    benchlib.add_build_args(parser, rounds=None)
    parser.add_argument("--sizes", default="8,64", help="mail sizes in MB, comma separated")
    parser.add_argument("--retrieval-only", action="store_true", help="only the POP3 and IMAP4 figures")
    args = parser.parse_args()
    benchlib.use_build(args)
    os.environ["TOLVANE_SRC"] = os.path.join(HERE, "..")
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
    from suite import BIN, ServerRun

    sizes = [int(s) for s in args.sizes.split(",")]
    retrieval_peaks(sizes)
    if args.retrieval_only:
        return
    list_and_reply_memory(BIN, sizes)
    sink = DiscardSink()
    narrow = DiscardSink(eight_bit=False)
    srv = ServerRun("dranmoor", config={"MaxSize": 0}, start=False,
                    files={"domains": "example.test\n", "aliases": ""})
    agent = None
    try:
        for sub in ("error", "outgoing", "intercepted", "staging"):
            os.mkdir(srv.path(sub))
        accounts = ["alice", "bob", "carol", "dave"]
        for name in accounts:
            os.mkdir(srv.path("spool/" + name), 0o700)
            srv.write("spool/%s/config" % name, "NextUID: 1\n")
            srv.write("spool/%s/password" % name, "secret\n")
        srv.write("smarthosts", ">remote.test: 127.0.0.1:%d\n>seven.test: 127.0.0.1:%d\n" % (sink.port, narrow.port))
        srv.write("feltrane.cfg", "".join("%s: %s\n" % kv for kv in {
            "QueueDir": srv.path("queue"), "SpoolDir": srv.path("spool"), "ErrorDir": srv.path("error"),
            "OutgoingDir": srv.path("outgoing"), "FilterDir": srv.path("filtered"),
            "InterceptDir": srv.path("intercepted"), "AutoTransport": 1, "AutoTransRetry": 0}.items()))
        srv.start()

        print("peak memory growth (VmHWM above the size before the mail) and time")
        print("dranmoor: final dot -> 250")
        for mb in sizes:
            for kind, headers, text in (
                    ("plain", b"", body(mb, LINE)),
                    ("quoted-printable", b"Content-Type: text/plain; charset=utf-8\r\n"
                                         b"Content-Transfer-Encoding: quoted-printable\r\n", body(mb, QP_LINE))):
                for count in (1, 4):
                    client = srv.connect(timeout=600)
                    client.reply()
                    client.command("HELO bench.example")
                    client.command("MAIL FROM:<sender@remote.test>")
                    for name in accounts[:count]:
                        client.command("RCPT TO:<%s@example.test>" % name)
                    assert client.command("DATA")[0].startswith("354")
                    watch = PeakWatch(srv.proc.pid)
                    client.send(b"From: sender@remote.test\r\nSubject: large\r\n" + headers + b"\r\n" + text)
                    start = time.time()
                    reply = client.command(".", timeout=600)
                    took = time.time() - start
                    grown = watch.grown()
                    client.command("QUIT")
                    client.close()
                    state = "" if reply[0].startswith("250") else "  refused: " + reply[0]
                    print("  %3d MB %-16s %d recipient%s: %+7d KiB  %6.2f s%s"
                          % (mb, kind, count, "s" if count > 1 else " ", grown, took, state))
                    for name in os.listdir(srv.path("queue")):
                        os.unlink(os.path.join(srv.path("queue"), name))

        dot_to_250_beside_copy(srv, sizes)

        env = dict(os.environ, MAILCONFIGDIR=srv.dir, MAILDNSSERVER=srv.dns.address)
        agent = subprocess.Popen([os.path.join(BIN, "feltrane"), "-debug"], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        time.sleep(1)
        print("feltrane: queue file -> mailbox file (local) or 250 from the remote server (remote); 8-bit text\n"
              "  to a server without 8BITMIME goes quoted-printable (remote 7bit)")
        mailbox = srv.path("spool/alice")
        for mb in sizes:
            plain = b"From: sender@remote.test\r\nSubject: large\r\n\r\n" + body(mb, LINE)
            eight_bit = (b"From: sender@remote.test\r\nSubject: large\r\nMIME-Version: 1.0\r\n"
                         b"Content-Type: text/plain; charset=utf-8\r\n\r\n" + body(mb, EIGHT_BIT_LINE))
            for kind, recipients, text, target in (
                    ("local", ["alice@example.test"], plain, sink),
                    ("remote", ["bob@remote.test"], plain, sink),
                    ("remote x4", ["r%d@remote.test" % i for i in range(4)], plain, sink),
                    ("remote 7bit", ["eve@seven.test"], eight_bit, narrow)):
                before_mailbox = len(mails(mailbox))
                before_sent = target.count
                staged = []
                for i, to in enumerate(recipients):
                    name = "%d%s%d.eml" % (mb, kind.replace(" ", ""), i)
                    path = os.path.join(srv.path("staging"), name)
                    with open(path, "wb") as f:
                        f.write(b"X-Envelope-From: <sender@remote.test>\r\nX-Envelope-To: <%s>\r\n" % to.encode()
                                + text)
                    staged.append(name)
                watch = PeakWatch(agent.pid)
                start = time.time()
                for name in staged:
                    os.rename(os.path.join(srv.path("staging"), name), os.path.join(srv.path("queue"), name))
                if kind == "local":
                    done = lambda: len(mails(mailbox)) > before_mailbox  # noqa: E731
                else:
                    done = lambda: target.count >= before_sent + len(recipients)  # noqa: E731
                finished = benchlib.wait_until(done, 600)
                took = time.time() - start
                print("  %3d MB %-11s: %+7d KiB  %6.2f s%s"
                      % (mb, kind, watch.grown(), took, "" if finished else "  (not finished)"))
                for name in os.listdir(mailbox):
                    if name.endswith(".eml"):
                        os.unlink(os.path.join(mailbox, name))
    finally:
        if agent is not None:
            agent.terminate()
            agent.wait(timeout=30)
        srv.close()
        sink.close()
        narrow.close()


if __name__ == "__main__":
    main()
