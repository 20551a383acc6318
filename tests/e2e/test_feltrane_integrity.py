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


if __name__ == "__main__":
    unittest.main()
