"""The delivery agent keeps every mail it was given: links and FIFOs at queue names are
skipped, every envelope recipient of a queue file is served, temporary failures leave the
mail queued for a later try with only the recipients not yet served, and only permanent
ones send it to the error folder."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from mailroot import MailRoot, mail_bytes
from remotehelpers import RemoteRoot


class IntegrityTest(unittest.TestCase):
    def make_root(self, **kwargs):
        config = {"AutoTransport": "0"}
        config.update(kwargs.pop("config", {}))
        root = MailRoot(config=config, own_dns=True, **kwargs)
        self.addCleanup(root.cleanup)
        return root


class QueueEntries(IntegrityTest):
    def test_links_and_fifos_at_queue_names_are_skipped(self):
        root = self.make_root()
        outside = tempfile.NamedTemporaryFile(suffix=".eml", delete=False)
        outside.write(mail_bytes("joe@remote.test", ["alice@example.test"], "secret@remote.test",
                                 body="private file outside the data root"))
        outside.close()
        self.addCleanup(os.unlink, outside.name)
        os.symlink(outside.name, root.path("queue", "link.eml"))
        os.mkfifo(root.path("queue", "fifo.eml"))
        root.start()
        root.queue_mail("real.eml", mail_bytes("joe@remote.test", ["alice@example.test"], "real@remote.test"))
        root.wait_for(lambda: root.files("spool", "alice") == ["1.eml"], "the real mail")
        root.wait_log('queue entry "%s" is no regular file, skipped' % root.path("queue", "link.eml"))
        root.wait_log('queue entry "%s" is no regular file, skipped' % root.path("queue", "fifo.eml"))
        self.assertNotIn(b"private file", root.read("spool", "alice", "1.eml"))
        # Left where they are, the link still pointing at the untouched file.
        self.assertTrue(os.path.islink(root.path("queue", "link.eml")))
        with open(outside.name, "rb") as f:
            self.assertIn(b"private file", f.read())
        self.assertEqual(root.files("error"), [])

    def test_every_envelope_recipient_is_served(self):
        root = self.make_root(accounts=("alice", "bob", "carol"))
        root.start()
        body = b"Message-ID: <%s>\r\nSubject: s\r\n\r\nhello\r\n"
        # A list with blanks after the commas, and a second X-Envelope-To line.
        root.queue_mail("list.eml", b"X-Envelope-From: <joe@remote.test>\r\n"
                        b"X-Envelope-To: <alice@example.test>, <bob@example.test>\r\n" + body % b"l@x")
        root.queue_mail("two.eml", b"X-Envelope-From: <joe@remote.test>\r\nX-Envelope-To: <alice@example.test>\r\n"
                        b"X-Envelope-To: carol@example.test\r\n" + body % b"t@x")
        root.wait_for(lambda: not root.files("queue"), "an empty queue")
        root.wait_for(lambda: (len(root.files("spool", "alice")), len(root.files("spool", "bob")),
                               len(root.files("spool", "carol"))) == (2, 1, 1), "four deliveries")
        self.assertEqual(root.files("error"), [])


class TemporaryFailures(IntegrityTest):
    def mount_small_tmpfs(self, folder):
        """The account folder on a file system of its own, filled up; None where none can be mounted."""
        if os.geteuid() != 0:
            return None
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", folder],
                                capture_output=True, text=True)
        if result.returncode != 0:
            return None
        self.addCleanup(lambda: subprocess.run(["umount", "-l", folder], capture_output=True))
        return folder

    def fill(self, folder):
        filler = os.path.join(folder, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"x" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        return filler

    def test_full_disk_and_missing_config_keep_the_mail_queued_for_the_rest(self):
        root = self.make_root(accounts=("alice", "bob", "carol"), config={"Delivery.Local.Retry": 1})
        bob = root.path("spool", "bob")
        if self.mount_small_tmpfs(bob) is None:
            self.skipTest("no small tmpfs can be mounted here (needs root and mount rights)")
        root.write("spool/bob/config", "NextUID: 1\n")
        filler = self.fill(bob)
        os.unlink(root.path("spool", "carol", "config"))  # a missing config: NextUID must not start again
        root.start()
        root.queue_mail("q.eml", mail_bytes("joe@remote.test", ["alice@example.test", "bob@example.test",
                                                                "carol@example.test"], "q@remote.test",
                                            body="x" * 8000))
        root.wait_for(lambda: root.files("spool", "alice") == ["1.eml"], "alice's copy")
        root.wait_log("delivering mail '%s' deferred, next try in 1 seconds" % root.path("queue", "q.eml"))
        # The queue file now names only the recipients not served, and is tried again.
        root.wait_for(lambda: b"X-Envelope-To: bob@example.test, carol@example.test\r\n" in root.read("queue", "q.eml"),
                      "the recipients left")
        root.wait_log("next try in 2 seconds")
        self.assertEqual(root.files("error"), [])
        self.assertFalse(os.path.exists(root.path("spool", "carol", "config")))

        os.unlink(filler)
        root.write("spool/carol/config", "NextUID: 40\n")
        root.wait_for(lambda: not root.files("queue"), "the queue to empty", timeout=60)
        self.assertEqual(root.files("spool", "bob"), ["1.eml"])
        self.assertEqual(root.files("spool", "carol"), ["40.eml"])
        self.assertEqual(root.files("spool", "alice"), ["1.eml"])  # served once, not again
        self.assertEqual(root.files("error"), [])

    def test_a_mail_too_old_to_retry_goes_to_the_error_folder(self):
        root = self.make_root(accounts=("alice",), config={"Delivery.Local.MaxAge": 3600})
        os.unlink(root.path("spool", "alice", "config"))
        root.start()
        temp = root.path("old.eml.tmp")
        with open(temp, "wb") as f:
            f.write(mail_bytes("joe@remote.test", ["alice@example.test"], "old@remote.test"))
        os.utime(temp, (time.time() - 7200, time.time() - 7200))
        os.rename(temp, root.path("queue", "old.eml"))
        root.wait_for(lambda: root.files("error") == ["old.eml"], "the mail in the error folder")
        root.wait_log("delivering mail '%s' failed for " % root.path("queue", "old.eml"))

    def test_a_mail_given_up_is_reported_to_its_sender(self):
        root = RemoteRoot(config={"AutoTransport": "0", "Delivery.Local.MaxAge": 3600}, own_dns=True,
                          accounts=("alice", "bob"))
        self.addCleanup(root.cleanup)
        for account in ("alice", "bob"):
            os.unlink(root.path("spool", account, "config"))
        root.start()
        # (queue name, envelope sender, whether the sender hears of it)
        cases = [("old.eml", "joe@remote.test", True), ("null.eml", "", False)]
        for name, sender, _ in cases:
            temp = root.path(name + ".tmp")
            with open(temp, "wb") as f:
                f.write(mail_bytes(sender, ["alice@example.test", "bob@example.test"], name + "@remote.test"))
            os.utime(temp, (time.time() - 7200, time.time() - 7200))
            os.rename(temp, root.path("queue", name))
        root.wait_for(lambda: root.files("error") == ["null.eml", "old.eml"], "both mails in the error folder")
        root.wait_log("delivery report for mail <old.eml@remote.test> from <joe@remote.test> to "
                      "<alice@example.test, bob@example.test> sent")
        root.wait_log('Delivering "%s" failed; a mail from the null sender is not bounced' % root.path("error", "null.eml"))
        [run] = root.duviz_runs()
        mail = root.path("error", "old.eml")
        # The mail and the transcript stay in the error folder for the administrator; the
        # report goes from a run of its own beside them, which the reply program removes.
        run_mail = mail + ".sender-report"
        self.assertEqual(run["args"], [run_mail, "-t", run_mail + ".err", "-b", "header", "-ib", "-s", "-o"])
        self.assertEqual(os.path.realpath(run["cwd"]), os.path.realpath(root.path("error")))
        self.assertIn("continuous fatal errors -----\r\nalice@example.test\r\nbob@example.test\r\n", run["template"])
        # The age, and what kept the mail back at its last try.
        self.assertRegex(run["template"], r"\(reason: not delivered within \d+ seconds, the longest a mail is kept for "
                                          r"another try; the last error: the mailbox of <bob@example\.test> could not "
                                          r"be opened: No such file or directory\)")
        self.assertTrue(run["template"].startswith("X-Envelope-From: <>\r\n"), run["template"])
        self.assertEqual(root.files("error", suffix=".err"), ["null.eml.err", "old.eml.err"])

    def test_files_left_by_a_killed_delivery_are_removed(self):
        root = self.make_root(accounts=("alice",))
        root.write("spool/alice/config", "NextUID: 10\n")
        # (name, age in seconds, removed): only our own hidden mail names below NextUID
        # that are a few minutes old are left over.
        cases = [("3.eml.tmp", 3600, True), ("9.eml.tmp", 3600, True), ("4.eml.tmp", 0, False),
                 ("12.eml.tmp", 3600, False), ("notes.tmp", 3600, False), ("x3.eml.tmp", 3600, False),
                 ("3.eml.tmp.tmp", 3600, False)]
        for name, age, _ in cases:
            root.write("spool/alice/" + name, "left over\r\n")
            os.utime(root.path("spool", "alice", name), (time.time() - age, time.time() - age))
        root.start()
        root.queue_mail("q.eml", mail_bytes("joe@remote.test", ["alice@example.test"], "q@remote.test"))
        root.wait_for(lambda: root.files("spool", "alice") == ["10.eml"], "the new mail")
        for name, _, removed in cases:
            with self.subTest(name=name):
                self.assertEqual(os.path.exists(root.path("spool", "alice", name)), not removed)
                if removed:
                    root.wait_log('removed "%s", left behind by an interrupted delivery'
                                  % root.path("spool", "alice", name))

    def test_a_refused_recipient_goes_to_the_error_folder_alone(self):
        root = self.make_root(accounts=("alice", "carol"))
        os.unlink(root.path("spool", "carol", "config"))
        root.start()
        root.queue_mail("p.eml", mail_bytes("joe@remote.test", ["alice@example.test", "nobody@example.test",
                                                                "carol@example.test"], "p@remote.test"))
        root.wait_for(lambda: root.files("error") == ["p.eml"], "the refused part")
        root.wait_log("delivering mail '%s' failed for <nobody@example.test>, placing in error"
                      % root.path("queue", "p.eml"))
        self.assertEqual(root.files("spool", "alice"), ["1.eml"])
        self.assertIn(b"X-Envelope-To: nobody@example.test\r\n", root.read("error", "p.eml"))
        # The passing failure stays queued, for carol alone.
        root.wait_for(lambda: b"X-Envelope-To: carol@example.test\r\n" in root.read("queue", "p.eml"),
                      "carol left in the queue")

if __name__ == "__main__":
    unittest.main()
