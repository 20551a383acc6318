"""The POP3 server over mail files it did not write: sizes that match what RETR sends for
files with bare line ends or NUL bytes, unique and stable UIDLs for odd names, and links,
FIFOs and other non-files at mail names skipped without holding up the login."""

import os
import poplib
import tempfile
import unittest

from pop3spool import Pop3Server, mail

NORMAL = mail(["From: <bob@example.org>", "Subject: normal"], "one\r\ntwo\r\n")
BARE_LF = b"From: <bob@example.org>\nSubject: bare\n\nline one\nline two\n"
WITH_NUL = b"Subject: nul\r\n\r\nbefore\x00after\r\nlone CR\rend\r"
# Name on disk -> content; "%u.eml" names keep their UID as UIDL.
FILES = {"1.eml": NORMAL, "5.eml": NORMAL, "5.old.eml": WITH_NUL, ".eml": BARE_LF,
         "Weird name!.eml": BARE_LF, "x" * 90 + ".eml": NORMAL}


class ForeignFiles(unittest.TestCase):
    def setUp(self):
        self.server = Pop3Server()
        self.addCleanup(self.server.close)
        folder = self.server.add_account("alice", "secret word")
        for name, data in FILES.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        outside = tempfile.NamedTemporaryFile(suffix=".eml", delete=False)
        outside.write(b"Subject: secret outside the spool\r\n\r\nnot for alice\r\n")
        outside.close()
        self.addCleanup(os.unlink, outside.name)
        os.symlink(outside.name, os.path.join(folder, "7.eml"))
        os.mkfifo(os.path.join(folder, "8.eml"))
        self.server.start()

    def session(self):
        pop = poplib.POP3("127.0.0.1", self.server.port, timeout=20)
        self.addCleanup(pop.close)
        pop.user("alice")
        pop.pass_("secret word")
        return pop

    def test_sizes_uidls_and_skipped_entries(self):
        pop = self.session()  # a FIFO in the folder used to hang here, maildrop locked
        count, total = pop.stat()
        self.assertEqual(count, len(FILES))
        _, listing, _ = pop.list()
        uidls = dict(line.split() for line in pop.uidl()[1])
        retrieved = {}
        summed = 0
        for entry in listing:
            number, size = entry.split()
            resp, lines, octets = pop.retr(int(number))
            text = b"\r\n".join(lines) + b"\r\n"
            # What is listed is what RETR sends (a last line without its end gets one).
            self.assertEqual(resp, b"+OK %s octets" % size)
            self.assertIn(int(size), (len(text), len(text) - 2), (uidls[number], text))
            self.assertNotIn(b"\x00", text)
            self.assertNotIn(b"not for alice", text)
            retrieved[uidls[number]] = int(size)
            summed += int(size)
        self.assertEqual(total, summed)
        self.assertEqual(retrieved[b"1"], len(NORMAL))
        self.assertEqual(retrieved[b"5"], len(NORMAL))
        self.assertEqual(retrieved[b"5.old"], len(WITH_NUL) - 1 + 2)  # NUL gone, lone CR and final CR doubled
        ids = list(uidls.values())
        self.assertEqual(len(set(ids)), len(ids), ids)
        for uid in ids:
            self.assertTrue(0 < len(uid) <= 70 and all(0x21 <= c <= 0x7E for c in uid), uid)
        pop.quit()
        # The same ids in the next session.
        again = self.session()
        self.assertEqual(dict(line.split() for line in again.uidl()[1]), uidls)
        again.quit()
        log = self.server.log()
        self.assertRegex(log, r'"[^"]*/7\.eml" is no regular file, skipped')
        self.assertRegex(log, r'"[^"]*/8\.eml" is no regular file, skipped')


if __name__ == "__main__":
    unittest.main()
