"""The delivery agent outlives a lock folder it cannot use ($MAILCONFIGDIR/locks a regular
file or a symbolic link to itself, which stop root as well as anyone), whether it broke
while the agent ran or before its start: outgoing, relayed and local mail stays where it
is, the agent stays up and tells the failure once, not at every try, and delivers every
mail once the folder works again. Delivery reports wait alike for a lock folder that takes
no new lock file, and go once it does."""

import fcntl
import os
import shutil
import signal
import threading
import time
import unittest

from mailroot import mail_bytes
from remotehelpers import RemoteRoot, has_usable_ipv4, outgoing_mail
from smtpsink import SmtpSink
from suite import fill_with_files, mount_tmpfs
from test_report_retries import ReportWorld, run_files


def a_file(path):
    with open(path, "w") as f:
        f.write("not a folder\n")


def a_link_to_itself(path):
    os.symlink(os.path.basename(path), path)


def mail_lock(root, path):
    """The lock file of a mail file: one of 4096 by the FNV-1a hash of its real path."""
    h = 14695981039346656037
    for c in os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path)).encode():
        h = ((h ^ c) * 1099511628211) % 2 ** 64
    return root.path("cfg", "locks", "mailfile-%03x.lock" % (h % 4096))


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class LockFolderTest(unittest.TestCase):
    def test_mail_waits_for_the_lock_folder_and_goes_once_it_works(self):
        # (what stands at the folder's name, whether it stood there before the start)
        for unusable, at_start in ((a_file, False), (a_link_to_itself, True)):
            with self.subTest(unusable=unusable.__name__, at_start=at_start):
                sink = SmtpSink()
                self.addCleanup(sink.close)
                # The end of an episode is told after a second of deliveries that went well.
                root = RemoteRoot(config={"Delivery.Local.Retry": "1", "Log.Failure.Hold": "1"})
                self.addCleanup(root.cleanup)
                root.smarthosts(">: 127.0.0.1:%d\n" % sink.port)
                locks = root.path("cfg", "locks")
                if at_start:
                    unusable(locks)
                root.start()
                if not at_start:
                    shutil.rmtree(locks, ignore_errors=True)
                    unusable(locks)

                root.place_outgoing("out.eml", outgoing_mail("alice@example.test", "bob@remote.test", "o@example.test"))
                root.queue_mail("local.eml", mail_bytes("joe@remote.test", ["alice@example.test"], "l@remote.test"))
                root.queue_mail("relay.eml", mail_bytes("alice@example.test", ["carol@remote.test"], "r@example.test"))
                root.wait_log("remote delivery of '")
                root.wait_log("local delivery of '")
                # More tries come meanwhile (every local retry doubles from one second; each
                # scan is a remote round), and a mail placed later is tried as well.
                root.place_outgoing("later.eml", outgoing_mail("alice@example.test", "dave@remote.test",
                                                               "later@example.test"))
                time.sleep(4)
                log = "\n".join(root.output)
                self.assertIsNone(root.proc.poll(), log)
                self.assertEqual(root.files("outgoing"), ["later.eml", "out.eml"], log)
                self.assertEqual(root.files("queue"), ["local.eml", "relay.eml"], log)
                self.assertEqual(root.files("error") + root.files("spool", "alice"), [], log)
                self.assertEqual(sink.mails(), [], log)
                for what in ("remote delivery of '", "local delivery of '"):
                    told = [line for line in root.output if what in line]
                    self.assertEqual(len(told), 1, log)
                    self.assertIn("lock folder", told[0])
                self.assertEqual(root.duviz_runs(), [], log)

                os.remove(locks)
                root.wait_for(lambda: len(sink.mails()) == 3 and root.files("spool", "alice") == ["1.eml"],
                              "every mail delivered once the folder works", 120)
                root.wait_for(lambda: not root.files("outgoing") and not root.files("queue"), "the queue emptied")
                root.wait_log("remote delivery works again")
                root.wait_log("local delivery works again")
                recipients = sorted(c for c in sink.all_commands() if c.startswith("RCPT"))
                self.assertEqual(recipients, ["RCPT To:<bob@remote.test>", "RCPT To:<carol@remote.test>",
                                              "RCPT To:<dave@remote.test>"])
                self.assertEqual(root.files("error"), [])
                self.assertIsNone(root.proc.poll())
                root.stop()

    def test_a_split_that_fails_part_way_sends_no_recipient_twice(self):
        # A mail for three recipients is split into one file each; the lock of the last copy
        # cannot be used (a link at its name: the lock files a full folder lacks fail alike),
        # so the split fails after two copies were written. They go with it: nothing is sent
        # until the lock works, then each recipient gets the mail once.
        sink = SmtpSink()
        self.addCleanup(sink.close)
        root = RemoteRoot()
        self.addCleanup(root.cleanup)
        root.smarthosts(">: 127.0.0.1:%d\n" % sink.port)
        os.mkdir(root.path("cfg", "locks"), 0o700)
        last = mail_lock(root, root.path("outgoing", "multi-3.eml"))
        others = {mail_lock(root, root.path("outgoing", n)) for n in ("multi.eml", "multi-1.eml", "multi-2.eml")}
        self.assertNotIn(last, others)
        os.symlink("elsewhere", last)
        lines = ["X-Envelope-From: alice@example.test"] + ["X-Envelope-To: r%d@remote.test" % i for i in range(3)]
        lines += ["Message-ID: <split@example.test>", "From: alice@example.test", "Subject: split"]
        root.place_outgoing("multi.eml", ("\r\n".join(lines) + "\r\n\r\nhello\r\n").encode())
        root.start()
        root.wait_log("remote delivery of 'multi.eml' failed")
        # Retry rounds (AutoTransRetry 0: one at every scan) split it again meanwhile.
        time.sleep(4)
        log = "\n".join(root.output)
        self.assertEqual(root.files("outgoing"), ["multi.eml"], log)
        self.assertEqual(sink.mails(), [], log)

        os.remove(last)
        root.wait_for(lambda: len(sink.mails()) == 3 and not root.files("outgoing"), "the three copies sent", 60)
        time.sleep(2)
        self.assertEqual(sorted(c for c in sink.all_commands() if c.startswith("RCPT")),
                         ["RCPT To:<r%d@remote.test>" % i for i in range(3)])
        self.assertIsNone(root.proc.poll())
        root.stop()

    def test_recipients_served_before_a_lock_failed_are_not_served_again(self):
        # A queue file for a local account and an alias that forwards to a remote address:
        # the account is served, the forward's outgoing copy cannot take its lock (every
        # lock file but the queue file's a link: a folder that lacks them fails alike). The
        # mail waits for the forward alone; the account does not get it again at each try.
        sink = SmtpSink()
        self.addCleanup(sink.close)
        root = RemoteRoot(config={"Delivery.Local.Retry": "1"}, aliases={"fwd@example.test": "carol@remote.test"})
        self.addCleanup(root.cleanup)
        root.smarthosts(">: 127.0.0.1:%d\n" % sink.port)
        os.mkdir(root.path("cfg", "locks"), 0o700)
        queued = mail_lock(root, root.path("queue", "mixed.eml"))
        links = [root.path("cfg", "locks", "mailfile-%03x.lock" % i) for i in range(4096)]
        links = [path for path in links if path != queued]
        for path in links:
            os.symlink("elsewhere", path)
        root.start()
        root.queue_mail("mixed.eml", mail_bytes("joe@remote.test", ["alice@example.test", "fwd@example.test"],
                                                "mixed@remote.test"))
        root.wait_for(lambda: root.log_has("local delivery of '") or not root.files("queue"), "the first try")
        if not root.files("queue"):
            self.skipTest("the forward's lock file is the queue file's")
        # Tries come meanwhile (every second, doubling).
        time.sleep(4)
        log = "\n".join(root.output)
        self.assertEqual(root.files("spool", "alice"), ["1.eml"], log)
        self.assertEqual(root.files("queue"), ["mixed.eml"], log)
        self.assertIn(b"\r\nX-Envelope-To: fwd@example.test\r\n", root.read("queue", "mixed.eml"))

        for path in links:
            os.remove(path)
        root.wait_for(lambda: len(sink.mails()) == 1 and not root.files("queue") and not root.files("outgoing"),
                      "the forward sent", 120)
        self.assertEqual(root.files("spool", "alice"), ["1.eml"])
        self.assertEqual([c for c in sink.all_commands() if c.startswith("RCPT")], ["RCPT To:<carol@remote.test>"])
        root.stop()


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class ReportLockFolderTest(unittest.TestCase):
    def test_reports_wait_while_the_lock_folder_takes_no_new_lock_file(self):
        # The lock folder is a file system of its own; once it is out of inodes, the lock
        # files made before still work and no new one can be made. Three reports then need
        # one: a report that waited for the SMTP server since before (tried at its rounds),
        # a report of an outgoing mail given up now (its mail already gone into its run),
        # and the report of a mail parked now (no mailbox of that name).
        world = ReportWorld(self)
        root = world.root
        locks = root.path("cfg", "locks")
        mount_tmpfs(self, locks, "size=4m,nr_inodes=2048,mode=0700")
        root.start()
        root.queue_mail("a.eml", mail_bytes("alice@example.test", ["nobody@remote.test"], "waited@example.test"))
        root.wait_log("delivery report for mail <waited@example.test> from <alice@example.test> to "
                      "<nobody@remote.test> not handed over for now", timeout=60)
        [waiting] = [n for n in run_files(root, "outgoing") if n.endswith("-report")]
        os.remove(mail_lock(root, root.path("outgoing", waiting)))
        # The mails' own locks are there; their reports' are not.
        for path in (root.path("outgoing", "b.eml"), root.path("queue", "p.eml")):
            open(mail_lock(root, path), "w").close()
        fillers = fill_with_files(locks)
        new = [root.path("outgoing", "b.eml.sender-report"), root.path("error", "p.eml"),
               root.path("outgoing", waiting)]
        if any(os.path.exists(mail_lock(root, path)) for path in new):
            self.skipTest("a report's lock file is one made before")
        rounds = sum("delivery reports wait, tried again" in line for line in root.output)
        RemoteRoot.place_outgoing(root, "b.eml", outgoing_mail("alice@example.test", "nobody@remote.test",
                                                               "given-up@example.test"))
        root.queue_mail("p.eml", mail_bytes("alice@example.test", ["nobody@example.test"], "parked@example.test"))
        root.wait_for(lambda: root.proc.poll() is not None or (
            root.files("error") == ["p.eml"] and not root.files("outgoing") and
            sum("delivery reports wait, tried again" in line for line in root.output) > rounds + 1),
            "a round of the reports with the mails given up and parked", timeout=60)
        log = "\n".join(root.output)
        self.assertIsNone(root.proc.poll(), log)
        self.assertEqual(world.reports(), [], log)

        world.server_back()
        for path in fillers:
            os.remove(path)
        root.wait_for(lambda: len(world.reports()) == 3 and not run_files(root, "outgoing") and
                      not run_files(root, "error") and not root.files("queue"), "the three reports", timeout=120)
        reports = world.reports()
        for message_id in (b"<waited@example.test>", b"<given-up@example.test>", b"<parked@example.test>"):
            self.assertEqual(len([r for r in reports if message_id in r]), 1, message_id)
        self.assertEqual(sorted(os.listdir(root.path("error"))), ["p.eml", "p.eml.err"])
        self.assertEqual(os.listdir(root.path("outgoing")), [])
        self.assertIsNone(root.proc.poll())
        root.stop()


class BusyMailLock:
    """The lock of a mail file held as another process holds it, until released."""

    def __init__(self, test, root, path):
        lock = mail_lock(root, path)
        os.makedirs(os.path.dirname(lock), 0o700, exist_ok=True)
        self.file = os.fdopen(os.open(lock, os.O_RDWR | os.O_CREAT, 0o600), "r+b")
        test.addCleanup(self.file.close)
        deadline = time.monotonic() + 30
        while True:
            try:
                fcntl.flock(self.file, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def release(self):
        fcntl.flock(self.file, fcntl.LOCK_UN)


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class MailBusyLockTest(unittest.TestCase):
    def test_a_mail_whose_lock_is_busy_at_its_turn_waits_and_goes_once_to_each_recipient(self):
        sink = SmtpSink()
        self.addCleanup(sink.close)
        root = RemoteRoot(config={"Delivery.Local.Retry": "1"})
        self.addCleanup(root.cleanup)
        root.smarthosts(">: 127.0.0.1:%d\n" % sink.port)
        root.start()
        lock = BusyMailLock(self, root, root.path("outgoing", "m.eml"))
        root.place_outgoing("m.eml", outgoing_mail("alice@example.test", "bob@remote.test", "busy@example.test",
                                                   headers=("X-Envelope-To: carol@remote.test",)))
        root.wait_for(lambda: root.files("error") or root.log_has("could not be read for now"), "the mail put off",
                      timeout=60)
        self.assertEqual(root.files("error"), [], "\n".join(root.output))
        self.assertEqual(sink.mails(), [])
        lock.release()
        root.wait_for(lambda: len(sink.mails()) >= 2 and not root.files("outgoing"), "both sends", timeout=60)
        envelopes = sorted(c.upper() for c in sink.all_commands() if c.upper().startswith("RCPT"))
        self.assertEqual(envelopes, ["RCPT TO:<BOB@REMOTE.TEST>", "RCPT TO:<CAROL@REMOTE.TEST>"])
        self.assertEqual(root.files("error"), [])
        self.assertIsNone(root.proc.poll())
        root.stop()


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class ReportBusyLockTest(unittest.TestCase):
    """A mail whose lock another holds past the wait when its report is due: the report waits
    for it, over a stop or a crash too, and goes once."""

    def test_a_mail_given_up_while_its_lock_is_busy_is_reported_once_it_is_free(self):
        world = ReportWorld(self)
        root = world.root
        answer = threading.Event()
        refusing = SmtpSink(replies={"EOM": "550 5.7.1 not taken"}, hold_eom=answer)
        self.addCleanup(refusing.close)
        root.write("cfg/smarthosts", ">remote.test: 127.0.0.1:%d\n" % refusing.port)
        world.server_back()
        root.start()
        RemoteRoot.place_outgoing(root, "b.eml", outgoing_mail("alice@example.test", "nobody@remote.test",
                                                               "busy@example.test"))
        root.wait_for(refusing.mails, "the mail at the sink")
        # Taken between its send and its refusal: the report reads its header under it.
        lock = BusyMailLock(self, root, root.path("outgoing", "b.eml"))
        answer.set()
        root.wait_for(lambda: root.files("error") or any("b.eml\" not made for now" in l for l in root.output),
                      "the report put off", timeout=60)
        self.assertEqual(root.files("error"), [], "\n".join(root.output))
        lock.release()
        root.wait_for(lambda: world.reports() and not run_files(root, "outgoing") and not root.files("outgoing"),
                      "the report", timeout=60)
        [report] = world.reports()
        self.assertIn(b"<busy@example.test>", report)
        self.assertEqual(os.listdir(root.path("error")), [])
        root.stop()

    def test_a_parked_mails_report_not_begun_goes_after_a_stop_or_a_crash(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig):
                world = ReportWorld(self)
                root = world.root
                root.start()
                parked = root.path("error", "p.eml")
                lock = BusyMailLock(self, root, parked)
                root.queue_mail("p.eml", mail_bytes("alice@example.test", ["nobody@example.test"], "held@example.test"))
                root.wait_log('delivery report for "%s" not begun for now' % parked, timeout=60)
                root.stop(sig)
                lock.release()
                world.server_back()
                root.start()
                root.wait_for(lambda: world.reports() and not run_files(root, "error"), "the report", timeout=60)
                [report] = world.reports()
                self.assertIn(b"<held@example.test>", report)
                self.assertEqual(sorted(os.listdir(root.path("error"))), ["p.eml", "p.eml.err"])
                root.stop()


if __name__ == "__main__":
    unittest.main()
