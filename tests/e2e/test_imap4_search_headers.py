"""SEARCH on header keys over mails whose header holds one 16 MB field (on one line, and
folded every few bytes) or 16 MB of 1 KB fields: every byte of the field is searched (a
text at its very end is found), and the server's peak memory does not grow with the field,
however many sessions search at once."""

import imaplib
import threading
import unittest

from imap4spool import Imap4Server
from test_large_mail import PeakMemory

MB = 1024 * 1024
FIELD = 16 * MB
SESSIONS = 6
HEAD = b"From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: small talk\r\n"


def one_line_field():
    return HEAD + b"X-Big: " + b"b" * FIELD + b" Needle-One\r\n\r\nbody\r\n"


def folded_field():
    # A fold every 4 bytes: a line break and a blank after each short piece.
    pieces = b"\r\n fold" * (FIELD // 7)
    return HEAD + b"X-Big: start" + pieces + b"\r\n Needle-Two\r\n\r\nbody\r\n"


def many_fields():
    line = b"X-Many: " + b"m" * 1014 + b"\r\n"
    return HEAD + line * (FIELD // len(line)) + b"X-Many: Needle-Three\r\n\r\nbody\r\n"


def address_field():
    # A To of 16 MB of addresses, the last written with a comment inside it.
    addresses = b", ".join(b"user%d@example.org" % n for n in range(FIELD // 24))
    return (b"From: x@example.org\r\nTo: " + addresses + b",\r\n <last (comment) @needle.example>\r\n"
            b"Subject: s\r\n\r\nbody\r\n")


class LargeHeaderSearch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Imap4Server({"MaxThreads": 40})
        cls.srv.add_account("alice", "secret", {1: one_line_field(), 2: folded_field(), 3: many_fields(),
                                                4: address_field()})
        cls.srv.start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def session(self):
        imap = imaplib.IMAP4("127.0.0.1", self.srv.port, timeout=300)
        self.addCleanup(imap.shutdown)
        imap.login("alice", "secret")
        imap.select("INBOX", readonly=True)
        return imap

    def test_the_whole_field_is_searched(self):
        imap = self.session()
        for criteria, want in ((("HEADER", "X-Big", "needle-one"), b"1"), (("HEADER", "X-Big", '"fold needle-two"'), b"2"),
                               (("HEADER", "X-Many", "NEEDLE-THREE"), b"3"), (("TO", "last@needle.example"), b"4"),
                               (("TO", "user3@example.org"), b"4"), (("SUBJECT", "talk"), b"1 2 3"),
                               (("TEXT", "needle-t"), b"2 3"), (("FROM", "alice@example.org"), b"1 2 3"),
                               (("HEADER", "X-Big", "nothing"), b"")):
            typ, data = imap.search(None, *criteria)
            self.assertEqual((typ, data[0]), ("OK", want), criteria)

    def test_sessions_searching_at_once_stay_flat(self):
        sessions = [self.session() for _ in range(SESSIONS)]
        start = threading.Barrier(SESSIONS)
        results = [None] * SESSIONS

        def search(n):
            start.wait()
            criteria = [("SUBJECT", "nothing"), ("HEADER", "X-Big", "nothing"), ("TO", "nobody@nowhere"),
                        ("TEXT", "nothing")][n % 4]
            results[n] = sessions[n].search(None, *criteria)

        memory = PeakMemory(self.srv.proc.pid)
        threads = [threading.Thread(target=search, args=(n,)) for n in range(SESSIONS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        grown = memory.grown()
        for result in results:
            self.assertEqual(result, ("OK", [b""]))
        # Each session holds the start of a header and a few pieces, never a field.
        self.assertLess(grown, SESSIONS * 1024, "KiB grown while %d sessions searched 16 MB fields" % SESSIONS)


if __name__ == "__main__":
    unittest.main()
