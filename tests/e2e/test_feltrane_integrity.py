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
