"""The POP3 server over mail files it did not write: sizes that match what RETR sends for
files with bare line ends or NUL bytes, unique and stable UIDLs for odd names, and links,
FIFOs and other non-files at mail names skipped without holding up the login; the size
cache that spares later logins the count, and never gives a wrong size or hides a mail."""

import os
import poplib
import tempfile
import time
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



def sent_octets(data):
    """What RETR sends of a file before stuffing: NULs dropped, lone CR or LF made CR LF."""
    size = 0
    for i, c in enumerate(data):
        if c == 0:
            continue
        if (c == 13 and data[i + 1:i + 2] != b"\n") or (c == 10 and (i == 0 or data[i - 1] != 13)):
            size += 1
        size += 1
    return size


class SizeCache(unittest.TestCase):
    # Same length, other line ends: a rewrite in place that keeps the file size.
    OLD = b"Subject: cached\r\n\r\nab\nab\nab\n"
    NEW = b"Subject: cached\r\n\r\na\r\nb\r\nabc"

    def setUp(self):
        self.server = Pop3Server()
        self.addCleanup(self.server.close)
        self.folder = self.server.add_account("carol", "pw")
        self.cache = os.path.join(self.folder, "pop3.sizes")
        self.files = {"1.eml": NORMAL, "2.eml": self.OLD, "3.eml": WITH_NUL, "odd name.eml": BARE_LF}
        for name, data in self.files.items():
            self.write(name, data)
        self.server.start()

    def write(self, name, data):
        with open(os.path.join(self.folder, name), "wb") as f:
            f.write(data)

    def listing(self):
        """The listed sizes of one session in message order, each checked against RETR."""
        pop = poplib.POP3("127.0.0.1", self.server.port, timeout=20)
        try:
            pop.user("carol")
            pop.pass_("pw")
            sizes = []
            for entry in pop.list()[1]:
                number, size = entry.split()
                resp, lines, _ = pop.retr(int(number))
                self.assertEqual(resp, b"+OK %s octets" % size)
                sizes.append(int(size))
            pop.quit()
            return sizes
        finally:
            pop.close()

    def expected(self):
        # Message order: "<uid>.eml" by UID, then the other names.
        return [sent_octets(data) for data in self.files.values()]

    def wait_cached(self):
        """Logs in until every mail's count is in the cache: only counts of files that
        changed more than a moment before the login are kept."""
        deadline = time.time() + 30
        while True:
            self.assertEqual(self.listing(), self.expected())
            try:
                with open(self.cache, "rb") as f:
                    text = f.read()
            except FileNotFoundError:
                text = b""
            if all((" %s\n" % name).encode() in text for name in self.files):
                return text
            self.assertLess(time.time(), deadline, text)
            time.sleep(0.2)

    def test_a_mail_rewritten_in_place_gets_its_new_size(self):
        self.wait_cached()
        path = os.path.join(self.folder, "2.eml")
        before = os.stat(path)
        with open(path, "r+b") as f:
            f.write(self.NEW)
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        after = os.stat(path)
        self.assertEqual((after.st_ino, after.st_size, after.st_mtime_ns),
                         (before.st_ino, before.st_size, before.st_mtime_ns))
        self.files["2.eml"] = self.NEW
        self.assertEqual(self.listing(), self.expected())

    def test_a_damaged_or_foreign_cache_is_ignored(self):
        sound = self.wait_cached()
        line = next(l for l in sound.split(b"\n") if l.endswith(b" 3.eml"))
        fields = line.split(b" ")
        wrong = b" ".join(fields[:4] + [str(int(fields[4]) + 1).encode()] + fields[5:])
        cases = {
            "a count changed": sound.replace(line, wrong),
            "cut short": sound[:len(sound) // 2],
            "no end line": sound[:sound.rindex(b"end ")],
            "binary junk": bytes(range(256)) * 8,
            "empty": b"",
        }
        for what, text in cases.items():
            with self.subTest(what):
                with open(self.cache, "wb") as f:
                    f.write(text)
                self.assertEqual(self.listing(), self.expected())
        # A link at the cache's name is not read, and replaced, not written through.
        other = os.path.join(self.folder, "elsewhere")
        with open(other, "wb") as f:
            f.write(sound.replace(line, wrong))
        os.unlink(self.cache)
        os.symlink(other, self.cache)
        self.assertEqual(self.listing(), self.expected())
        self.assertEqual(open(other, "rb").read(), sound.replace(line, wrong))

    def test_mails_that_cannot_be_read_are_still_left_out(self):
        self.wait_cached()
        # Cut below the smallest mail, turned into a folder, made unreadable (not for root).
        with open(os.path.join(self.folder, "1.eml"), "r+b") as f:
            f.truncate(2)
        os.unlink(os.path.join(self.folder, "3.eml"))
        os.mkdir(os.path.join(self.folder, "3.eml"))
        del self.files["1.eml"], self.files["3.eml"]
        if os.geteuid() != 0:
            os.chmod(os.path.join(self.folder, "2.eml"), 0)
            del self.files["2.eml"]
        self.assertEqual(self.listing(), self.expected())


if __name__ == "__main__":
    unittest.main()
