"""The IMAP4 server with real mail clients: mbsync (isync) copies the account into a local
Maildir byte for byte and finds nothing to do the second time; mutt, driven in a terminal
of its own, reads a mail."""

import os
import pty
import re
import select
import subprocess
import time
import unittest

from imap4spool import Imap4Server, mail

MAILS = {
    1: mail(["From: Bob <bob@example.org>", "To: alice@example.test", "Subject: first",
             "Date: Thu, 1 Feb 2024 10:00:00 +0100", "Message-ID: <c1@example.org>"], "hello\r\nworld\r\n"),
    2: mail(["From: carol@example.test", "To: alice@example.test", "Subject: second", "MIME-Version: 1.0",
             "Content-Type: multipart/alternative; boundary=\"b\""],
            "--b\r\nContent-Type: text/plain\r\n\r\nplain\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--b--\r\n"),
    4: mail(["From: dave@example.org", "Subject: third"], ".\r\n..dots\r\nlast line without end"),
}


def maildir_mails(folder):
    found = {}
    for sub in ("new", "cur"):
        path = os.path.join(folder, sub)
        for name in sorted(os.listdir(path)) if os.path.isdir(path) else []:
            with open(os.path.join(path, name), "rb") as f:
                found[name] = f.read()
    return found


class ClientsTest(unittest.TestCase):
    def setUp(self):
        self.server = Imap4Server()
        self.addCleanup(self.server.close)
        self.server.add_account("alice", "secret word", MAILS)
        self.server.start()

    def test_mbsync_full_sync_then_nothing_to_do(self):
        local = self.server.path("maildir")
        os.mkdir(local)
        config = self.server.path("mbsyncrc")
        with open(config, "w") as f:
            f.write("IMAPAccount test\nHost 127.0.0.1\nPort %d\nUser alice\nPass \"secret word\"\n"
                    "SSLType None\nAuthMechs LOGIN\n\n"
                    "IMAPStore remote\nAccount test\n\n"
                    "MaildirStore local\nPath %s/\nInbox %s/INBOX\n\n"
                    "Channel sync\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\nSync Pull\n"
                    "SyncState *\n" % (self.server.port, local, local))
        run = subprocess.run(["mbsync", "-c", config, "sync"], capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        synced = maildir_mails(os.path.join(local, "INBOX"))
        # mbsync keeps the mails with LF line ends and its own X-TUID header line.
        stored = [re.sub(rb"(?m)^X-TUID: .*\n", b"", m) for m in synced.values()]
        self.assertEqual(sorted(stored), sorted(m.replace(b"\r\n", b"\n") for m in MAILS.values()))
        run = subprocess.run(["mbsync", "-V", "-c", config, "sync"], capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(maildir_mails(os.path.join(local, "INBOX")), synced)
        self.assertIn("far side: 3 messages", run.stdout)

    def test_mutt_reads_a_mail(self):
        out = self.server.path("read.txt")
        rc = self.server.path("muttrc")
        with open(rc, "w") as f:
            # Its own folder: mutt asks before it goes on when the folder is missing.
            f.write('set folder="%s"\n' % self.server.path(""))
            f.write('set imap_pass="secret word"\nset ssl_starttls=no\nset ssl_force_tls=no\n'
                    'set header_cache=""\nset message_cachedir=""\nset wait_key=no\nset sort=date\n'
                    'set pipe_decode=no\n'
                    # Keys pushed once the mailbox is open: read the first mail into a file.
                    "folder-hook . \"push '<pipe-message>cat > %s<enter><quit>'\"\n" % out)
        pid, fd = pty.fork()
        if pid == 0:
            os.environ["TERM"] = "vt100"
            os.environ["HOME"] = self.server.path("")
            os.execvp("mutt", ["mutt", "-n", "-F", rc, "-f",
                               "imap://alice@127.0.0.1:%d/INBOX" % self.server.port])
        screen = b""
        deadline = time.time() + 60
        ended = False
        while time.time() < deadline and not ended:
            ready, _, _ = select.select([fd], [], [], 0.5)
            if ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    data = b""
                screen += data
            ended = os.waitpid(pid, os.WNOHANG)[0] != 0
        if not ended:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        os.close(fd)
        self.assertTrue(os.path.exists(out), screen[-2000:])
        with open(out, "rb") as f:
            text = f.read()
        # The oldest mail (sort=date) as mutt shows it: its header lines and body.
        self.assertIn(b"Subject: first", text)
        self.assertIn(b"hello\nworld", text.replace(b"\r\n", b"\n"))
        self.server.wait_log("connection from .* terminated")


if __name__ == "__main__":
    unittest.main()
