"""Literals the IMAP4 server refuses, or cannot store, are read to their end before anything
else: a mail whose lines are commands never runs them, whatever fails on the server's side
(the APPEND target removed after the go-ahead, no file to be made, a refusal of any kind),
and the session stays in step."""

import os
import re
import shutil
import unittest

from imap4spool import Imap4Server, mail
from suite import BIN
from test_imap4 import Transcript

# A mail anyone could send, whose lines are commands of the session that stores it.
INJECTED = (b"y1 SELECT INBOX\r\ny2 STORE 1:* +FLAGS.SILENT (\\Deleted)\r\ny3 EXPUNGE\r\n"
            b"x1 CREATE Injected\r\nDONE\r\n")
BIG = b"x" * 70000

# Preloaded to make the making of new files fail on demand (tests/preload/file_shortage.c).
FILE_SHORTAGE = os.path.join(BIN, "test_file_shortage.so")


def literal(data):
    """A non-synchronizing literal: sent without waiting for the go-ahead."""
    return b"{%d+}\r\n%s" % (len(data), data)


class LiteralTest(unittest.TestCase):
    def setUp(self):
        self.server = Imap4Server()
        self.addCleanup(self.server.close)
        self.mails = {uid: mail(["From: x@example.org", "Subject: kept %d" % uid], "body\r\n") for uid in (1, 2, 3)}
        self.account = self.server.add_account("alice", "secret word", self.mails)
        # A second account that takes mails of at most 1 KiB.
        small = self.server.add_account("bob", "secret word")
        with open(os.path.join(small, "config"), "a") as f:
            f.write("MaxSize: 1\n")
        self.prepare()
        self.server.start()

    def prepare(self):
        pass

    def raw(self, user="alice"):
        t = Transcript(self.server.port)
        self.addCleanup(t.close)
        if user:
            self.assertIn(b"OK", t.command('LOGIN %s "secret word"' % user))
        return t

    def replies(self, t, last="a2"):
        """The lines up to the tagged reply to last; a command of the literal that ran
        would show as a tagged reply of its own."""
        lines = []
        while True:
            line = t.file.readline()
            self.assertTrue(line, "connection closed after %r" % lines)
            lines.append(line)
            if line.startswith(last.encode() + b" "):
                return lines

    def tagged(self, lines):
        return [line for line in lines if not line.startswith((b"* ", b"+ "))]

    def assert_untouched(self):
        t = self.raw()
        listing = t.command('LIST "" *')
        self.assertNotIn(b"Injected", listing)
        self.assertFalse(os.path.exists(os.path.join(self.account, "Injected")))
        self.assertIn(b"* 3 EXISTS", t.command("SELECT INBOX"))
        flags = t.command("FETCH 1:* FLAGS")
        self.assertEqual(len(re.findall(rb"\* \d FETCH", flags)), 3)
        self.assertNotIn(b"Deleted", flags)
        for uid, data in self.mails.items():
            with open(self.server.mail_path("alice", uid), "rb") as f:
                self.assertEqual(f.read(), data)


class TargetGoneTest(LiteralTest):
    def test_target_removed_or_renamed_after_the_go_ahead(self):
        def rename(folder):
            os.rename(folder, os.path.join(self.account, "Elsewhere"))

        for name, unusable in (("removed", shutil.rmtree), ("renamed", rename)):
            with self.subTest(name):
                t = self.raw()
                self.assertIn(b"OK", t.command("CREATE Target"))
                t.send(b"a1 APPEND Target (\\Seen) {%d}\r\n" % len(INJECTED))
                self.assertEqual(t.file.readline(), b"+ Ready for literal data\r\n")
                unusable(os.path.join(self.account, "Target"))
                t.send(INJECTED + b"\r\na2 NOOP\r\n")
                tagged = self.tagged(self.replies(t))
                self.assertEqual(len(tagged), 2, tagged)
                self.assertEqual(tagged[0], b"a1 NO APPEND failed, could not save mail\r\n")
                self.assertEqual(tagged[1], b"a2 OK NOOP completed\r\n")
                self.assert_untouched()


@unittest.skipUnless(os.path.exists(FILE_SHORTAGE), "no preload library in this build")
class NoFileTest(LiteralTest):
    def prepare(self):
        # While this file exists the server can make no new file.
        self.shortage = self.server.path("short-of-files")
        self.server.wrapper = ["env", "LD_PRELOAD=" + FILE_SHORTAGE, "TOLVANE_FILE_SHORTAGE=" + self.shortage]

    def test_append_whose_file_cannot_be_made(self):
        # Out of descriptors is the server's failure: told so, never a missing mailbox.
        refused = b"a1 NO [UNAVAILABLE] APPEND failed, server short of resources, try again later\r\n"
        for sync in (True, False):
            with self.subTest(sync=sync):
                t = self.raw()
                open(self.shortage, "w").close()
                try:
                    if sync:
                        # Refused before the go-ahead: the client sends nothing.
                        t.send(b"a1 APPEND INBOX {%d}\r\n" % len(INJECTED))
                        self.assertEqual(t.file.readline(), refused)
                        t.send(b"a2 NOOP\r\n")
                    else:
                        t.send(b"a1 APPEND INBOX " + literal(INJECTED) + b"\r\na2 NOOP\r\n")
                    lines = self.replies(t)
                finally:
                    os.unlink(self.shortage)
                tagged = self.tagged(lines)
                if not sync:
                    self.assertEqual(tagged[0], refused)
                    tagged = tagged[1:]
                self.assertEqual(tagged, [b"a2 OK NOOP completed\r\n"])
                self.assertEqual([n for n in os.listdir(self.account) if n.startswith(".append")], [])
        self.assert_untouched()


class RefusedLiteralTest(LiteralTest):
    def test_refused_literals_are_read_to_their_end(self):
        n = len(INJECTED)
        cases = (
            # (user, what comes before, the command a1 sent in one piece, the reply to it)
            ("alice", None, b"APPEND Nowhere " + literal(INJECTED), b"a1 NO [TRYCREATE]"),
            ("alice", None, b'APPEND INBOX "not a date" ' + literal(INJECTED), b"a1 BAD"),
            (None, None, b"APPEND INBOX " + literal(INJECTED), b"a1 BAD please authenticate first"),
            ("bob", None, b"APPEND INBOX " + literal(INJECTED * 30), b"a1 NO [TOOBIG]"),
            ("alice", None, b"APPEND INBOX " + literal(INJECTED) + b" " + literal(INJECTED),
             b"a1 BAD invalid arguments after the message"),
            ("alice", None, b"LOGIN " + literal(BIG) + b" " + literal(INJECTED), b"a1 BAD literal too large"),
            ("alice", None, b"NOOP " + BIG + b" " + literal(INJECTED), b"a1 BAD command line too long"),
            ("alice", None, b"NOOP \0 " + literal(INJECTED), b"a1 BAD NUL or bare CR"),
            (None, None, b"AUTHENTICATE PLAIN\r\n" + literal(INJECTED),
             b"a1 BAD authentication failed, literal in response"),
            ("alice", b"SELECT INBOX", b"IDLE\r\nx " + literal(INJECTED) + b"\r\nDONE",
             b"a1 OK IDLE completed"),
        )
        for user, before, command, reply in cases:
            with self.subTest(command[:40]):
                t = self.raw(user)
                if before:
                    self.assertIn(b" OK ", t.command(before.decode()))
                t.send(b"a1 " + command + b"\r\na2 NOOP\r\n")
                tagged = self.tagged(self.replies(t))
                self.assertEqual(len(tagged), 2, tagged)
                self.assertTrue(tagged[0].startswith(reply), tagged)
                self.assertEqual(tagged[1], b"a2 OK NOOP completed\r\n")
        # A synchronizing literal is refused without the go-ahead: the client sends nothing.
        t = self.raw(None)
        t.send(b"a1 AUTHENTICATE LOGIN\r\n")
        self.assertEqual(t.file.readline()[:2], b"+ ")
        t.send(b"dXNlcg== {%d}\r\n" % n)
        self.assertEqual(t.file.readline(), b"a1 BAD authentication failed, literal in response\r\n")
        self.assertIn(b"OK NOOP", t.command("NOOP"))
        self.assert_untouched()


if __name__ == "__main__":
    unittest.main()
