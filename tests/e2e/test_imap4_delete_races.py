"""DELETE of a mailbox that another session is copying or appending into at the same
moment: the mailbox is either gone or whole afterwards (every mail it held, each with its
line in "flags"), whatever the order the two commands meet in."""

import imaplib
import os
import threading
import unittest

from imap4spool import Imap4Server, mail

KEPT = mail(["Subject: kept", "Date: Thu, 1 Feb 2024 10:00:00 +0100"], "the mail that was there before\r\n")
INBOX_MAILS = 300
ROUNDS = 12


class DeleteRacesTest(unittest.TestCase):
    def setUp(self):
        self.server = Imap4Server()
        self.addCleanup(self.server.close)
        self.server.add_account("alice", "pw", {uid: mail(["Subject: mail %d" % uid], "body %d\r\n" % uid)
                                                for uid in range(1, INBOX_MAILS + 1)})
        self.server.start()
        self.folder = os.path.join(self.server.spool, "alice", "T")

    def client(self):
        imap = imaplib.IMAP4("127.0.0.1", self.server.port, timeout=60)
        imap.login("alice", "pw")
        return imap

    def on_disk(self):
        """The UIDs of the mail files of T and the flags lines, {uid: bits}."""
        uids = sorted(int(name[:-4]) for name in os.listdir(self.folder) if name.endswith(".eml"))
        flags = {}
        path = os.path.join(self.folder, "flags")
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    uid, _, bits = line.partition(":")
                    if uid.strip().isdigit():
                        flags[int(uid)] = int(bits)
        return uids, flags

    def race(self, other, added):
        """Runs other(session) and DELETE T from a second session at once, ROUNDS times;
        added: the mails other puts into T when it succeeds."""
        outcomes = set()
        for n in range(ROUNDS):
            first, second = self.client(), self.client()
            self.assertEqual(first.create("T")[0], "OK")
            self.assertEqual(first.append("T", r"(\Flagged)", None, KEPT)[0], "OK")
            first.select("INBOX")
            start = threading.Barrier(2)
            answers = {}

            def run(name, command):
                start.wait()
                try:
                    answers[name] = command()
                except (imaplib.IMAP4.error, OSError) as e:
                    answers[name] = "failed: %r" % e

            threads = [threading.Thread(target=run, args=("other", lambda: other(first))),
                       threading.Thread(target=run, args=("delete", lambda: second.delete("T")[0]))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            outcomes.add((answers.get("other"), answers.get("delete")))
            with self.subTest(round=n, answers=answers):
                self.assertIn(answers.get("other"), ("OK", "NO"))
                if answers["delete"] == "OK":
                    self.assertFalse(os.path.exists(self.folder))
                else:
                    # Refused: T as it was, with what the other command put in.
                    expected = 1 + (added if answers["other"] == "OK" else 0)
                    uids, flags = self.on_disk()
                    self.assertEqual(len(uids), expected)
                    self.assertEqual(sorted(flags), uids)
                    self.assertEqual(flags[1] & 8, 8)  # the mail there before keeps \Flagged
                    check = self.client()
                    self.assertEqual(check.status("T", "(MESSAGES)")[1][0], b'"T" (MESSAGES %d)' % expected)
                    check.select("T", readonly=True)
                    self.assertIn(b"\\Flagged", check.uid("FETCH", "1", "(FLAGS)")[1][0])
                    check.logout()
            for imap in (first, second):
                try:
                    imap.logout()
                except (imaplib.IMAP4.error, OSError):
                    pass  # a session the server ended: reported above
            if os.path.exists(self.folder):
                cleaner = self.client()
                self.assertEqual(cleaner.delete("T")[0], "OK")
                cleaner.logout()
        return outcomes

    def test_delete_racing_a_copy_into_the_mailbox(self):
        outcomes = self.race(lambda imap: imap.uid("COPY", "1:*", "T")[0], INBOX_MAILS)
        # Each side may win; neither leaves half a mailbox (checked above).
        self.assertTrue(outcomes <= {("OK", "OK"), ("OK", "NO"), ("NO", "OK")}, outcomes)

    def test_delete_racing_an_append_into_the_mailbox(self):
        big = mail(["Subject: appended"], ("line of an appended mail\r\n" * 8000))
        outcomes = self.race(lambda imap: imap.append("T", r"(\Seen)", None, big)[0], 1)
        self.assertTrue(outcomes <= {("OK", "OK"), ("OK", "NO"), ("NO", "OK")}, outcomes)


if __name__ == "__main__":
    unittest.main()
