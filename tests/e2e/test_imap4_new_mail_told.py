"""CHECK, NOOP and IDLE tell every mail that reached the mailbox before them. One session
APPENDs and the delivery agent (with a configuration folder of its own) delivers into the
same INBOX while another session checks right after each new mail, round after round, with
a third session busy beside them; the folder's time is set back after each delivery, as on
a file system whose clock does not move between two changes. After every CHECK and NOOP the
checking session's EXISTS equals the number of mails in the folder. APPENDs and deliveries
at once never take one UID twice. A scan that meets a delivery keeps every mail it found,
also below a NextUID that lags behind the mails."""

import fcntl
import imaplib
import os
import re
import socket
import subprocess
import threading
import time
import unittest

from imap4spool import Imap4Server, mail
from suite import BIN

ROUNDS = 240
# A folder time far from now: no change can be told by it.
STILL = 978307200  # 2001-01-01


class NewMailTold(unittest.TestCase):
    def setUp(self):
        self.srv = Imap4Server({"MaxThreads": 40})
        self.addCleanup(self.srv.close)
        self.folder = self.srv.add_account("alice", "secret")
        self.srv.start()
        self.start_agent()

    def start_agent(self):
        # The delivery agent has a configuration folder of its own, as an administrator may
        # give it: the account lock holds between the two all the same.
        for name in ("error", "outgoing", "intercepted", "agent"):
            os.mkdir(self.srv.path(name))
        settings = {"QueueDir": self.srv.path("queue"), "SpoolDir": self.srv.spool, "ErrorDir": self.srv.path("error"),
                    "OutgoingDir": self.srv.path("outgoing"), "FilterDir": self.srv.path("filtered"),
                    "InterceptDir": self.srv.path("intercepted"), "LogHost": "127.0.0.1"}
        self.srv.write("agent/feltrane.cfg", "".join("%s: %s\n" % kv for kv in settings.items()))
        self.srv.write("agent/domains", "example.test\n")
        self.srv.write("agent/aliases", "")
        self.agent_log = open(self.srv.path("feltrane.log"), "wb")
        self.addCleanup(self.agent_log.close)
        env = dict(os.environ, MAILCONFIGDIR=self.srv.path("agent"), MAILDNSSERVER=self.srv.dns.address)
        agent = subprocess.Popen([os.path.join(BIN, "feltrane"), "-debug"], env=env, stdout=self.agent_log,
                                 stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_agent, agent)
        self.wait_for(lambda: b"fully operational" in open(self.srv.path("feltrane.log"), "rb").read(), "feltrane")

    def stop_agent(self, agent):
        agent.terminate()
        try:
            agent.wait(30)
        except subprocess.TimeoutExpired:
            agent.kill()
            agent.wait()

    def wait_for(self, condition, what):
        deadline = time.time() + 30
        while not condition():
            self.assertLess(time.time(), deadline, "timed out waiting for %s" % what)
            time.sleep(0.005)

    def mails(self):
        return sum(1 for name in os.listdir(self.folder) if name.endswith(".eml") and name[0].isdigit())

    def deliver(self, n):
        queue = self.srv.path("queue")
        data = (b"X-Envelope-From: <joe@remote.test>\r\nX-Envelope-To: <alice@example.test>\r\n"
                b"Message-ID: <%d@remote.test>\r\nFrom: joe@remote.test\r\nSubject: delivered %d\r\n\r\nhello\r\n" % (n, n))
        name = os.path.join(queue, "mail%06d.eml" % n)
        with open(name + ".tmp", "wb") as f:
            f.write(data)
        os.rename(name + ".tmp", name)

    def session(self):
        imap = imaplib.IMAP4("127.0.0.1", self.srv.port, timeout=60)
        self.addCleanup(imap.shutdown)
        imap.login("alice", "secret")
        imap.select("INBOX")
        return imap

    def test_appends_and_deliveries_at_once_take_each_uid_once(self):
        count = 150
        imap = self.session()
        delivering = threading.Thread(target=lambda: [self.deliver(n) for n in range(count)])
        delivering.start()
        self.addCleanup(delivering.join)
        for n in range(count):
            typ, data = imap.append("INBOX", None, None, b"Message-ID: <a%d@t>\r\nSubject: a\r\n\r\nx\r\n" % n)
            self.assertEqual(typ, "OK", data)
        self.wait_for(lambda: self.mails() == 2 * count, "every mail in the mailbox")
        ids = []
        for name in os.listdir(self.folder):
            if name.endswith(".eml"):
                with open(os.path.join(self.folder, name), "rb") as f:
                    ids.append(re.search(rb"^Message-ID: <([^>]*)>", f.read(), re.M | re.I).group(1))
        self.assertEqual(sorted(ids), sorted([b"a%d@t" % n for n in range(count)] +
                                             [b"%d@remote.test" % n for n in range(count)]))
        with open(os.path.join(self.folder, "config")) as f:
            self.assertIn("NextUID: %d\n" % (2 * count + 1), f.read())

    def test_check_noop_and_idle_tell_every_mail(self):
        appender, checker = self.session(), self.session()
        busy = self.session()
        stop = threading.Event()

        def keep_busy():
            while not stop.is_set():
                busy.noop()
                busy.uid("FETCH", "1:*", "(FLAGS)")

        worker = threading.Thread(target=keep_busy)
        worker.start()
        self.addCleanup(worker.join)
        self.addCleanup(stop.set)
        exists = 0
        for n in range(1, ROUNDS + 1):
            if n % 2:
                typ, data = appender.append("INBOX", None, None, b"Subject: appended %d\r\n\r\nx\r\n" % n)
                self.assertEqual(typ, "OK", data)
            else:
                before = self.mails()
                self.deliver(n)
                self.wait_for(lambda: self.mails() > before, "delivery %d" % n)
            os.utime(self.folder, (STILL, STILL))
            count = self.mails()
            typ, _ = checker.check() if n % 4 < 2 else checker.noop()
            self.assertEqual(typ, "OK")
            told = checker.untagged_responses.pop("EXISTS", None)
            if told:
                exists = int(told[-1])
            self.assertEqual(exists, count, "round %d: EXISTS after %s" % (n, "CHECK" if n % 4 < 2 else "NOOP"))
        stop.set()
        # IDLE: a delivery whose folder time is set back is still told within the poll.
        sock = socket.create_connection(("127.0.0.1", self.srv.port), timeout=30)
        self.addCleanup(sock.close)
        reader = sock.makefile("rb")
        reader.readline()
        sock.sendall(b"a LOGIN alice secret\r\nb SELECT INBOX\r\n")
        while not reader.readline().startswith(b"b OK"):
            pass
        sock.sendall(b"c IDLE\r\n")
        self.assertTrue(reader.readline().startswith(b"+ "))
        self.deliver(ROUNDS + 1)
        self.wait_for(lambda: self.mails() == count + 1, "the last delivery")
        os.utime(self.folder, (STILL, STILL))
        self.assertEqual(reader.readline(), b"* %d EXISTS\r\n" % (count + 1))
        sock.sendall(b"DONE\r\n")


def lock_waited_on(path):
    """Whether someone waits for the flock of the file or folder at path (a line "-> FLOCK" in /proc/locks)."""
    inode = ":%d" % os.stat(path).st_ino
    with open("/proc/locks") as f:
        return any(words[1] == "->" and words[6].endswith(inode) for words in map(str.split, f) if len(words) > 6)


class ScanMeetsDelivery(unittest.TestCase):
    """Deliveries made the way the delivery agent makes them, by the test under the account
    lock (NextUID moved past the new mail, then its name), while a session scans."""

    def setUp(self):
        self.srv = Imap4Server()
        self.addCleanup(self.srv.close)

    def start(self, count):
        self.folder = self.srv.add_account("alice", "secret",
                                           {n: mail(["Subject: m%d" % n], "x") for n in range(1, count + 1)})
        self.config = os.path.join(self.folder, "config")
        self.srv.start()
        # Flags for every mail.
        imap = self.session(owned=False)
        imap.store("1:*", "+FLAGS.SILENT", "(\\Seen \\Flagged)")
        imap.logout()
        self.lock = self.folder  # the account lock is the folder's own

    def session(self, select=True, owned=True):
        """A logged-in session; owned: closed when the test ends (else the caller logs out)."""
        imap = imaplib.IMAP4("127.0.0.1", self.srv.port, timeout=30)
        if owned:
            self.addCleanup(imap.shutdown)
        imap.login("alice", "secret")
        if select:
            imap.select("INBOX")
        return imap

    def locked(self):
        held = os.open(self.lock, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(held, fcntl.LOCK_EX)
        return held

    def unlock(self, held):
        fcntl.flock(held, fcntl.LOCK_UN)
        os.close(held)

    def set_next_uid(self, next_uid):
        # The other keys kept, the file replaced whole, as every writer saves it.
        with open(self.config) as f:
            lines = [line for line in f if not line.startswith("NextUID:")]
        with open(self.config + ".tmp", "w") as f:
            f.write("".join(lines) + "NextUID: %d\n" % next_uid)
        os.rename(self.config + ".tmp", self.config)

    def in_background(self, call):
        done = []
        thread = threading.Thread(target=lambda: done.append(call()))
        thread.start()
        self.addCleanup(thread.join, 30)
        return thread, done

    def wait_for_lock_waiter(self):
        deadline = time.time() + 30
        while not lock_waited_on(self.lock):
            self.assertLess(time.time(), deadline, "the scan never waited for the account lock")
            time.sleep(0.002)

    def assert_flags_kept(self, imap, count):
        typ, data = imap.fetch("1:%d" % count, "(FLAGS)")
        self.assertEqual(typ, "OK")
        self.assertEqual(sum(b"(\\Flagged \\Seen)" in line for line in data), count, data[:3])

    def test_mails_below_a_lagging_next_uid_keep_their_place_and_flags(self):
        self.start(3)
        # The config comes back from an older copy: its NextUID lags behind the mails.
        self.set_next_uid(1)
        held = self.locked()
        imap = self.session(select=False)
        selecting, selected = self.in_background(lambda: imap.select("INBOX"))
        self.wait_for_lock_waiter()
        self.set_next_uid(5)
        self.srv.add_mail("alice", 4, mail(["Subject: m4"], "x"))
        self.unlock(held)
        selecting.join(30)
        # The first EXISTS the session is told holds the mails that were there all along.
        typ, told = selected[0]
        self.assertEqual(typ, "OK")
        self.assertGreaterEqual(int(told[0]), 3, told)
        self.assertEqual(imap.noop()[0], "OK")
        self.assertEqual(imap.fetch("1:*", "(UID FLAGS)")[1],
                         [b"1 (UID 1 FLAGS (\\Flagged \\Seen))", b"2 (UID 2 FLAGS (\\Flagged \\Seen))",
                          b"3 (UID 3 FLAGS (\\Flagged \\Seen))", b"4 (UID 4 FLAGS ())"])

    def test_deliveries_during_a_select_keep_the_flags_below_a_lagging_next_uid(self):
        # Deliveries one after another while a session selects, round after round, the
        # config put back to a lagging NextUID after each: some land while the scan reads
        # the folder.
        count = 3000
        self.start(count)
        next_uid = count + 1
        for round_ in range(60):
            self.set_next_uid(1)
            stop = threading.Event()

            def deliver():
                nonlocal next_uid
                while not stop.is_set():
                    held = self.locked()
                    self.set_next_uid(next_uid + 1)
                    self.srv.add_mail("alice", next_uid, mail(["Subject: new"], "x"))
                    next_uid += 1
                    self.unlock(held)
                    held = self.locked()
                    self.set_next_uid(1)
                    self.unlock(held)
                    time.sleep(0.001)

            delivering = threading.Thread(target=deliver)
            delivering.start()
            imap = self.session(select=False, owned=False)
            try:
                typ, told = imap.select("INBOX")
            finally:
                stop.set()
                delivering.join()
            try:
                self.assertEqual(typ, "OK")
                self.assertGreaterEqual(int(told[0]), count, "round %d" % round_)
                self.assert_flags_kept(imap, count)
            finally:
                imap.logout()

    def test_a_delivery_the_scan_waited_for_is_told_whatever_the_folder_time(self):
        # The folder's time never moves (set back after every change): the scan of a busy
        # session meets a delivery between its NextUID and its name, and another session's
        # CHECK right after still tells the mail.
        self.start(3)
        busy, checker = self.session(), self.session()
        exists = 3
        for uid in range(4, 10):
            os.utime(self.folder, (STILL, STILL))
            busy.noop()
            checker.noop()
            exists = int(checker.untagged_responses.pop("EXISTS", [exists])[-1])
            held = self.locked()
            self.set_next_uid(uid + 1)
            os.utime(self.folder, (STILL, STILL))
            looking, _ = self.in_background(busy.noop)
            self.wait_for_lock_waiter()
            self.srv.add_mail("alice", uid, mail(["Subject: m%d" % uid], "x"))
            os.utime(self.folder, (STILL, STILL))
            self.unlock(held)
            looking.join(30)
            self.assertEqual(checker.check()[0], "OK")
            exists = int(checker.untagged_responses.pop("EXISTS", [exists])[-1])
            self.assertEqual(exists, uid, "EXISTS after CHECK")


if __name__ == "__main__":
    unittest.main()
