"""mbsync (isync) against the IMAP4 server in both directions: folders made and removed on
the server (Create Both, Remove Both), a mail moved between folders on the near side
arrives in the other server folder by APPEND and leaves the first by EXPUNGE; large new
mails pushed by APPEND arrive byte for byte. The sample account's ~/.mbsyncrc of
docs/imap4.md, taken from the page, works as written on an empty HOME."""

import os
import re
import shutil
import unittest

import clients
from imap4spool import Imap4Server, mail
from suite import SRC

MAILS = {
    1: mail(["From: Bob <bob@example.org>", "To: alice@example.test", "Subject: first",
             "Message-ID: <s1@example.org>"], "hello\r\n"),
    2: mail(["From: carol@example.test", "To: alice@example.test", "Subject: second",
             "Message-ID: <s2@example.org>"], "to be moved\r\n"),
}


def maildir_files(folder):
    return [os.path.join(folder, sub, name) for sub in ("cur", "new")
            for name in (sorted(os.listdir(os.path.join(folder, sub))) if os.path.isdir(os.path.join(folder, sub)) else [])]


def read(path):
    with open(path, "rb") as f:
        return f.read()


class MbsyncTest(unittest.TestCase):
    def setUp(self):
        self.server = Imap4Server()
        self.addCleanup(self.server.close)
        self.account = self.server.add_account("alice", "secret word", MAILS)
        self.server.start()
        self.local = self.server.path("maildir")
        os.mkdir(self.local)
        # The sync state lives outside the folders, so removing a folder keeps its record.
        state = self.server.path("state")
        os.mkdir(state)
        self.config = self.server.path("mbsyncrc")
        with open(self.config, "w") as f:
            f.write("IMAPAccount test\nHost 127.0.0.1\nPort %d\nUser alice\nPass \"secret word\"\n"
                    "SSLType None\nAuthMechs LOGIN\n\n"
                    "IMAPStore remote\nAccount test\n\n"
                    "MaildirStore local\nPath %s/\nInbox %s/INBOX\nSubFolders Verbatim\n\n"
                    "Channel sync\nFar :remote:\nNear :local:\nPatterns *\nCreate Both\nRemove Both\n"
                    "Expunge Both\nSync All\nSyncState %s/\n" % (self.server.port, self.local, self.local, state))

    def sync(self):
        run = clients.run(["mbsync", "-c", self.config, "sync"], self.server.dir, capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        return run.stdout + run.stderr

    def server_mails(self, folder=None):
        path = os.path.join(self.account, folder) if folder else self.account
        return sorted(n for n in os.listdir(path) if re.fullmatch(r"\d+\.eml", n))

    def test_folders_and_a_moved_mail(self):
        self.sync()
        self.assertEqual(len(maildir_files(os.path.join(self.local, "INBOX"))), 2)
        # Folders made on the near side are created on the server.
        for name in ("Archive", "Lists"):
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(self.local, name, sub))
        self.sync()
        self.assertTrue(os.path.isdir(os.path.join(self.account, "Archive")))
        self.assertTrue(os.path.isdir(os.path.join(self.account, "Lists")))
        # Move the second mail from INBOX to Archive on the near side.
        moved = [p for p in maildir_files(os.path.join(self.local, "INBOX")) if b"to be moved" in read(p)]
        self.assertEqual(len(moved), 1)
        target = os.path.join(self.local, "Archive", "cur", re.sub(r",U=\d+", "", os.path.basename(moved[0])))
        shutil.move(moved[0], target)
        self.sync()
        self.assertEqual(self.server_mails(), ["1.eml"])
        archived = self.server_mails("Archive")
        self.assertEqual(len(archived), 1)
        with open(os.path.join(self.account, "Archive", archived[0]), "rb") as f:
            data = f.read()
        self.assertIn(b"Message-ID: <s2@example.org>", data)
        self.assertTrue(data.endswith(b"to be moved\r\n"))
        # A folder removed on the near side goes from the server too.
        shutil.rmtree(os.path.join(self.local, "Lists"))
        self.sync()
        self.assertFalse(os.path.exists(os.path.join(self.account, "Lists")))
        self.assertTrue(os.path.isdir(os.path.join(self.account, "Archive")))
        # Nothing left to do: a further run changes nothing.
        self.sync()
        self.assertEqual(self.server_mails(), ["1.eml"])
        self.assertEqual(len(self.server_mails("Archive")), 1)

    def test_large_new_mails_arrive_byte_for_byte(self):
        self.sync()
        sizes = (8193, 65537, 300001)
        sent = {}
        for i, size in enumerate(sizes):
            head = b"From: bob@example.org\r\nSubject: big %d\r\nMessage-ID: <big%d@example.org>\r\n\r\n" % (i, i)
            body = b"".join(b"mail %d line %07d\r\n" % (i, n) for n in range(size // 20 + 1))
            data = (head + body)[:size]
            sent[b"<big%d@example.org>" % i] = data
            with open(os.path.join(self.local, "INBOX", "new", "1700000000.big%d.host" % i), "wb") as f:
                f.write(data)
        self.sync()
        stored = {}
        for name in self.server_mails():
            data = read(os.path.join(self.account, name))
            m = re.search(rb"Message-ID: (<big\d@example.org>)", data)
            if m:
                # mbsync marks the mails it uploads with a header line of its own.
                stored[m.group(1)] = re.sub(rb"X-TUID: [^\r]*\r\n", b"", data, count=1)
        self.assertEqual(sorted(stored), sorted(sent))
        for key, data in sent.items():
            self.assertTrue(stored[key] == data, key)


def documented_mbsyncrc():
    """The ~/.mbsyncrc block of docs/imap4.md, as the page gives it."""
    with open(os.path.join(SRC, "docs", "imap4.md")) as f:
        found = re.search(r"`~/\.mbsyncrc`.*?^```\n(.*?)^```$", f.read(), re.S | re.M)
    assert found, "docs/imap4.md holds no ~/.mbsyncrc block"
    return found.group(1)


class DocumentedExampleTest(unittest.TestCase):
    def test_copies_the_sample_inbox_on_an_empty_home(self):
        server = Imap4Server()
        self.addCleanup(server.close)
        server.add_account("sample", "sample", {1: MAILS[1]})
        server.start()
        # Only the port differs from the sample root's.
        config, ports = re.subn(r"(?m)^Port 11143$", "Port %d" % server.port, documented_mbsyncrc())
        self.assertEqual(ports, 1)
        home = clients.home(server.dir)
        os.makedirs(home)
        with open(os.path.join(home, ".mbsyncrc"), "w") as f:
            f.write(config)
        run = clients.run(["mbsync", "-a"], server.dir, capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        copied = maildir_files(os.path.join(home, "Mail", "INBOX"))
        self.assertEqual(len(copied), 1)
        # mbsync stores the mail with local line ends and a header line of its own.
        data = re.sub(rb"X-TUID: [^\n]*\n", b"", read(copied[0]), count=1)
        self.assertEqual(data, MAILS[1].replace(b"\r\n", b"\n"))


if __name__ == "__main__":
    unittest.main()
