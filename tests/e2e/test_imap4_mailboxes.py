"""The IMAP4 server's mailbox commands end to end with imaplib and raw transcripts:
CREATE/DELETE/RENAME, LIST/LSUB with references and wildcards, SUBSCRIBE, STATUS, APPEND
with flags and dates, COPY and UID COPY, SEARCH keys, the quota commands and XLOGSTATUS."""

import imaplib
import os
import re
import socket
import subprocess
import time
import unittest

from imap4spool import Imap4Server, mail
from suite import BIN
from test_imap4 import Transcript

M1 = mail(["From: Alice Liddell <alice@example.test>", "To: bob@example.org", "Cc: carol@example.test",
           "Subject: Hello World", "Date: Thu, 1 Feb 2024 10:00:00 +0100", "X-Tag: blue sky"],
          "first body line\r\nthe Quick brown fox\r\n")
M2 = mail(["From: bob@example.org", "To: alice@example.test", "Subject: =?utf-8?q?Caf=C3=A9_menu?=",
           "Date: Sat, 10 Feb 2024 08:00:00 +0000"], "nothing here\r\n" + "x" * 3000 + "\r\n")
M3 = mail(["From: dave@example.org", "To: alice@example.test", "Subject: report",
           "Date: Mon, 1 Apr 2024 12:00:00 +0000"], "quarterly numbers\r\n")


def stamp(path, text):
    t = time.mktime(time.strptime(text, "%d-%b-%Y %H:%M:%S"))
    os.utime(path, (t, t))


class MailboxesTest(unittest.TestCase):
    def setUp(self):
        self.server = Imap4Server()
        self.addCleanup(self.server.close)
        folder = self.server.add_account("alice", "secret word", {1: M1, 2: M2, 4: M3})
        self.server.add_account("bob", "bob pw")
        with open(os.path.join(folder, "config"), "a") as f:
            f.write("Quota: 10\n")
        stamp(self.server.mail_path("alice", 1), "01-Feb-2024 12:00:00")
        stamp(self.server.mail_path("alice", 2), "10-Feb-2024 12:00:00")
        stamp(self.server.mail_path("alice", 4), "01-Apr-2024 12:00:00")
        self.server.start()

    def client(self, user="alice", password="secret word"):
        imap = imaplib.IMAP4("127.0.0.1", self.server.port, timeout=20)
        self.addCleanup(imap.shutdown)
        imap.login(user, password)
        return imap

    def raw(self):
        t = Transcript(self.server.port)
        self.addCleanup(t.close)
        self.assertIn(b"OK", t.command('LOGIN alice "secret word"'))
        return t

    def names(self, lines):
        return sorted(re.search(rb'"/" "?(.*?)"?$', line).group(1).decode() for line in lines if line)

    def test_create_list_rename_delete_subscribe(self):
        imap = self.client()
        for name in ("Archive", "Archive/2024", "Work/Projects/Tolvane", '"Sent Items"'):
            self.assertEqual(imap.create(name)[0], "OK", name)
        typ, data = imap.create("Archive")
        self.assertEqual(typ, "NO")
        self.assertIn(b"ALREADYEXISTS", data[0])
        for bad in ("../bob", "a//b", "/abs", "INBOX/x/../..", "x/config", "Inbox"):
            self.assertEqual(imap.create(bad)[0], "NO", bad)
        self.assertFalse(os.path.exists(os.path.join(self.server.spool, "bob", "x")))
        self.assertEqual(self.names(imap.list()[1]),
                         ["Archive", "Archive/2024", "INBOX", "Sent Items", "Work", "Work/Projects", "Work/Projects/Tolvane"])
        self.assertEqual(self.names(imap.list('""', "%")[1]), ["Archive", "INBOX", "Sent Items", "Work"])
        # The reference is joined with the pattern.
        self.assertEqual(self.names(imap.list("Work/", "%")[1]), ["Work/Projects"])
        self.assertEqual(self.names(imap.list("Work", "*")[1]), ["Work/Projects", "Work/Projects/Tolvane"])
        self.assertEqual(self.names(imap.list('""', "arch*")[1]), ["Archive", "Archive/2024"])
        self.assertIn(b'(\\Noselect) "/" ""', imap.list('""', '""')[1][0])
        # Archive has children: not deleted; its child can go.
        self.assertEqual(imap.delete("Archive")[0], "NO")
        self.assertEqual(imap.delete("Archive/2024")[0], "OK")
        self.assertEqual(imap.delete("inbox")[0], "NO")
        self.assertEqual(imap.delete("Nowhere")[0], "NO")
        # RENAME: never INBOX, never over an existing mailbox; children move along.
        typ, data = imap.rename("INBOX", "Old")
        self.assertEqual(typ, "NO")
        self.assertIn(b"INBOX cannot be renamed", data[0])
        self.assertEqual(imap.rename("Work", "Archive")[0], "NO")
        self.assertEqual(imap.rename("Work", "Jobs")[0], "OK")
        self.assertEqual(self.names(imap.list('""', "Jobs*")[1]), ["Jobs", "Jobs/Projects", "Jobs/Projects/Tolvane"])
        self.assertEqual(imap.rename("Nowhere", "Else")[0], "NO")
        # Subscriptions.
        self.assertEqual(imap.subscribe("Jobs")[0], "OK")
        self.assertEqual(imap.subscribe('"Sent Items"')[0], "OK")
        self.assertEqual(imap.subscribe("../bob")[0], "NO")
        self.assertEqual(self.names(imap.lsub()[1]), ["Jobs", "Sent Items"])
        self.assertEqual(self.names(imap.lsub('""', "J%")[1]), ["Jobs"])
        self.assertEqual(imap.unsubscribe("Jobs")[0], "OK")
        self.assertEqual(imap.unsubscribe("Jobs")[0], "NO")
        self.assertEqual(self.names(imap.lsub()[1]), ["Sent Items"])
        # "%" stops above a subscribed child: its parent is listed, \Noselect, once.
        for name in ("Jobs/Projects/Tolvane", "Jobs/Projects", "Jobs/Other"):
            self.assertEqual(imap.subscribe(name)[0], "OK")
        for reference, pattern, expect in (('""', "%", [b'(\\Noselect) "/" "Jobs"', b'() "/" "Sent Items"']),
                                           ("Jobs/", "%", [b'() "/" "Jobs/Projects"', b'(\\Noselect) "/" "Jobs/Other"']),
                                           ('""', "J*", [b'() "/" "Jobs/Projects/Tolvane"', b'() "/" "Jobs/Projects"',
                                                         b'(\\Noselect) "/" "Jobs/Other"'])):
            self.assertEqual(sorted(imap.lsub(reference, pattern)[1]), sorted(expect), pattern)
        self.assertEqual(imap.unsubscribe("Jobs/Projects")[0], "OK")
        self.assertEqual(imap.unsubscribe("Jobs/Other")[0], "OK")
        self.assertEqual(imap.list('""', "a[*")[0], "OK")
        # A selected mailbox is not deleted under the session.
        other = self.client()
        other.select("Jobs/Projects/Tolvane")
        typ, data = imap.delete("Jobs/Projects/Tolvane")
        self.assertEqual(typ, "NO")
        other.close()
        self.assertEqual(imap.delete("Jobs/Projects/Tolvane")[0], "OK")

    def test_status(self):
        imap = self.client()
        imap.create("Sent-Items")
        typ, data = imap.status("INBOX", "(UNSEEN MESSAGES UIDNEXT)")
        self.assertEqual(typ, "OK")
        self.assertEqual(data[0], b'"INBOX" (MESSAGES 3 UIDNEXT 5 UNSEEN 3)')
        typ, data = imap.status("Sent-Items", "(MESSAGES RECENT UIDVALIDITY)")
        self.assertRegex(data[0], rb'^"Sent-Items" \(MESSAGES 0 RECENT 0 UIDVALIDITY \d+\)$')
        self.assertEqual(imap.status("Missing", "(MESSAGES)")[0], "NO")
        t = self.raw()
        self.assertIn(b"BAD", t.command("STATUS INBOX (MESSAGES BOGUS)"))
        self.assertIn(b'* STATUS "a \\"q\\"" (MESSAGES 0)', t.command('CREATE "a \\"q\\""') + t.command('STATUS "a \\"q\\"" (MESSAGES)'))

    def test_append(self):
        imap = self.client()
        msg = mail(["From: x@example.org", "Subject: appended"], "body\r\n")
        typ, data = imap.append("INBOX", r"(\seen \FLAGGED)", '"05-Mar-2024 10:30:00 +0100"', msg)
        self.assertEqual(typ, "OK")
        validity, uid = re.search(rb"\[APPENDUID (\d+) (\d+)\]", data[0]).groups()
        self.assertEqual(uid, b"5")
        path = self.server.mail_path("alice", 5)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), msg)
        self.assertEqual(os.stat(path).st_mtime, time.mktime((2024, 3, 5, 9, 30, 0, 0, 0, 0)) - time.timezone)
        imap.select("INBOX")
        typ, data = imap.uid("FETCH", "5", "(FLAGS INTERNALDATE)")
        self.assertIn(b"\\Flagged", data[0])
        self.assertIn(b"\\Seen", data[0])
        self.assertEqual(imaplib.Internaldate2tuple(data[0])[:6], time.localtime(os.stat(path).st_mtime)[:6])
        # A missing mailbox asks the client to create it.
        typ, data = imap.append("Nowhere", None, None, msg)
        self.assertEqual(typ, "NO")
        self.assertIn(b"[TRYCREATE]", data[0])
        self.assertFalse(os.path.exists(os.path.join(self.server.spool, "alice", "Nowhere")))
        t = self.raw()
        # Refused before the literal: no continuation request.
        for command, reply in (("APPEND INBOX {-5}", b"BAD"), ("APPEND INBOX {0}", b"NO invalid message size"),
                               ("APPEND INBOX", b"BAD invalid arguments, no literal size specified"),
                               ('APPEND INBOX "not a date" {5}', b"BAD"), ("APPEND ../bob {5}", b"NO"),
                               ("APPEND INBOX {999999999999}", b"NO [TOOBIG]")):
            self.assertIn(reply, t.command(command), command)
        # A non-synchronizing literal that is refused is skipped; the session stays in step.
        t.send("n1 APPEND Nowhere {5+}\r\nhello\r\n")
        self.assertIn(b"n1 NO [TRYCREATE]", t.until("n1"))
        t.send("n2 APPEND INBOX (\\Draft) {6+}\r\nhi\r\n\r\n\r\n")
        self.assertIn(b"n2 OK [APPENDUID", t.until("n2"))
        self.assertIn(b"OK", t.command("NOOP"))
        # The mail appears to a session idling on INBOX.
        idler = self.raw()
        idler.command("SELECT INBOX")
        idler.send("i1 IDLE\r\n")
        self.assertEqual(idler.file.readline()[:1], b"+")
        self.assertEqual(self.client().append("INBOX", None, None, msg)[0], "OK")
        self.assertEqual(idler.file.readline(), b"* 6 EXISTS\r\n")
        idler.send("DONE\r\n")
        self.assertIn(b"i1 OK", idler.until("i1"))

    def test_copy(self):
        imap = self.client()
        imap.create("Saved")
        imap.select("INBOX")
        imap.store("2", "+FLAGS", r"(\Answered)")
        typ, data = imap.copy("1:3", "Saved")
        self.assertEqual(typ, "OK")
        self.assertRegex(data[0], rb"^\[COPYUID \d+ 1:2,4 1:3\] COPY completed$")
        with open(os.path.join(self.server.spool, "alice", "Saved", "3.eml"), "rb") as f:
            self.assertEqual(f.read(), M3)
        typ, data = imap.status("Saved", "(MESSAGES)")
        self.assertEqual(data[0], b'"Saved" (MESSAGES 3)')
        # UID COPY over gaps copies what exists; nothing found means no COPYUID.
        t = self.raw()
        t.command("SELECT INBOX")
        self.assertRegex(t.command("UID COPY 2:4 Saved"), rb"(^|\n)t\d OK \[COPYUID \d+ 2,4 4:5\] UID COPY completed\r\n$")
        self.assertRegex(t.command("UID COPY 3 Saved"), rb"(^|\n)t\d OK UID COPY completed\r\n$")
        t.close()
        typ, data = imap.copy("1", "Missing")
        self.assertEqual(typ, "NO")
        self.assertIn(b"[TRYCREATE]", data[0])
        with self.assertRaises(imaplib.IMAP4.error):
            imap.copy("9", "Saved")
        imap.select("Saved")
        typ, data = imap.fetch("2", "(FLAGS)")
        self.assertIn(b"\\Answered", data[0])
        # All or nothing: a mail whose file vanished leaves no copies behind.
        imap.select("INBOX")
        os.remove(self.server.mail_path("alice", 4))
        typ, data = imap.copy("1:3", "Saved")
        self.assertEqual(typ, "NO")
        self.assertEqual(imap.status("Saved", "(MESSAGES)")[1][0], b'"Saved" (MESSAGES 5)')
        self.assertEqual(sorted(os.listdir(os.path.join(self.server.spool, "alice", "Saved"))),
                         ["1.eml", "2.eml", "3.eml", "4.eml", "5.eml", "config", "flags"])

    def test_copy_of_many_mails(self):
        # The copies take consecutive UIDs in the order of their sources, after what the
        # target already holds, and COPYUID names them; flags and dates come along.
        for uid in range(5, 205):
            path = self.server.add_mail("alice", uid, mail(["Subject: many %d" % uid], "body %d\r\n" % uid))
            stamp(path, "0%d-Mar-2024 10:00:00" % (uid % 9 + 1))
        imap = self.client()
        imap.create("Many")
        imap.append("Many", None, None, M1)
        imap.select("INBOX")
        imap.uid("STORE", "10:20", "+FLAGS", r"(\Flagged)")
        typ, data = imap.copy("1:*", "Many")
        self.assertEqual(typ, "OK")
        self.assertEqual(data[0], b"[COPYUID %s 1:2,4:204 2:204] COPY completed"
                         % imap.status("Many", "(UIDVALIDITY)")[1][0].split()[-1].rstrip(b")"))
        self.assertEqual(imap.status("Many", "(MESSAGES UIDNEXT)")[1][0], b'"Many" (MESSAGES 204 UIDNEXT 205)')
        imap.select("Many", readonly=True)
        typ, data = imap.uid("FETCH", "2:*", "(FLAGS INTERNALDATE BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        fetched = [item for item in data if isinstance(item, tuple)]
        self.assertEqual(len(fetched), 203)
        inbox = [1, 2] + list(range(4, 205))
        for n, (head, body) in enumerate(fetched):
            source = inbox[n]
            self.assertIn(b"UID %d " % (n + 2), head)
            self.assertEqual(b"\\Flagged" in head, source in range(10, 21), head)
            if source >= 5:
                self.assertEqual(body, b"Subject: many %d\r\n\r\n" % source)
                self.assertIn(b'INTERNALDATE "0%d-Mar-2024' % (source % 9 + 1), head)

    def test_search(self):
        imap = self.client()
        imap.select("INBOX")
        imap.store("1", "+FLAGS", r"(\Seen)")
        cases = [
            ("ALL", "1 2 3"), ("UNSEEN", "2 3"), ("SEEN", "1"), ("NOT SEEN", "2 3"),
            ("SUBJECT hello", "1"), ("SUBJECT WORLD", "1"), ('SUBJECT "hello world"', "1"),
            ("SUBJECT café", None), ("SUBJECT menu", "2"), ("SUBJECT nothing", ""),
            ("FROM alice", "1"), ("FROM Liddell", "1"), ("TO alice", "2 3"), ("CC carol", "1"), ("BCC x", ""),
            ("OR FROM dave TO bob", "1 3"), ("HEADER X-Tag sky", "1"), ('HEADER x-tag ""', "1"),
            ("HEADER Subject report", "3"), ("BODY quick", "1"), ('BODY "brown fox"', "1"), ("TEXT Hello", "1"),
            ("TEXT quarterly", "3"), ("TEXT example.org", "1 2 3"), ("LARGER 1000", "2"), ("SMALLER 1000", "1 3"),
            ("SINCE 10-Feb-2024", "2 3"), ("BEFORE 10-Feb-2024", "1"), ("ON 1-Apr-2024", "3"),
            ("SENTSINCE 2-Feb-2024", "2 3"), ("SENTON 1-Feb-2024", "1"), ("SENTBEFORE 1-Feb-2024", ""),
            ("2:3", "2 3"), ("1,3", "1 3"), ("*", "3"), ("UID 4:*", "3"), ("UID 1,4", "1 3"),
            ("(FROM bob SUBJECT menu)", "2"), ("NOT (FROM bob)", "1 3"), ("KEYWORD $x", ""), ("UNKEYWORD $x", "1 2 3"),
            ("CHARSET UTF-8 TEXT quick", "1"),
        ]
        for criteria, expect in cases:
            if expect is None:
                continue
            typ, data = imap.search(None, criteria)
            self.assertEqual((typ, data[0].decode()), ("OK", expect), criteria)
        typ, data = imap.uid("SEARCH", "SINCE", "1-Mar-2024")
        self.assertEqual(data[0], b"4")
        imap.literal = "café".encode()
        typ, data = imap.search("UTF-8", "SUBJECT")
        self.assertEqual(data[0], b"2")
        t = self.raw()
        t.command("SELECT INBOX")
        # No match still sends the untagged line.
        self.assertEqual(t.command("SEARCH SUBJECT nomatch"), b"* SEARCH\r\nt3 OK SEARCH completed\r\n")
        for bad in ("SEARCH SINCE 1-Foo-2024", "SEARCH OR FROM alice", "SEARCH LARGER x", "SEARCH FROM", "SEARCH",
                    "SEARCH BOGUS"):
            self.assertIn(b" BAD ", t.command(bad), bad)
        self.assertIn(b"NO [BADCHARSET", t.command("SEARCH CHARSET KOI8-R ALL"))
        # A literal in the middle: the arguments after it are read too.
        t.send("l1 SEARCH BODY {5}\r\n")
        self.assertEqual(t.file.readline(), b"+ go ahead\r\n")
        t.send("QUICK FROM alice\r\n")
        self.assertEqual(t.until("l1"), b"* SEARCH 1\r\nl1 OK SEARCH completed\r\n")
        t.send("l2 SEARCH BODY {70000}\r\n")
        self.assertIn(b"l2 BAD", t.until("l2"))

    def test_sent_dates_and_addresses_as_written(self):
        imap = self.client()
        # Whatever the server's zone, the two dates fall on different days than the
        # instants they mean; comments are not part of an address.
        # (Date, From, the From member of ENVELOPE); UIDs 5 on.
        senders = [
            ("Sun, 25 Mar 2007 00:00:00 +0200", "<user-from (comment)@ (comment) domain.org>",
             b'((NIL NIL "user-from" "domain.org"))'),
            ("Sat, 24 Mar 2007 23:30:00 -0500", "Eve <eve@example.org>", b'(("Eve" NIL "eve" "example.org"))'),
            ("Mon, 1 Jan 2007 10:00:00 +0000", '"john smith"@dom.org', b'((NIL NIL "john smith" "dom.org"))'),
            ("Mon, 1 Jan 2007 10:00:00 +0000", 'Joe <"a b"@dom.org>', b'(("Joe" NIL "a b" "dom.org"))'),
            ("Mon, 1 Jan 2007 10:00:00 +0000", 'Q <"x\\"y"@dom.org>', b'(("Q" NIL "x\\"y" "dom.org"))'),
        ]
        for date, sender, _ in senders:
            self.assertEqual(imap.append("INBOX", None, None, mail(["From: " + sender, "Date: " + date], "x\r\n"))[0], "OK")
        imap.select("INBOX")
        for criteria, expect in (("SENTON 25-Mar-2007", "5"), ("SENTON 24-Mar-2007", "6"),
                                 ("SENTBEFORE 25-Mar-2007", "6 7 8 9"), ("SENTSINCE 25-Mar-2007", "1 2 4 5"),
                                 ("SENTSINCE 26-Mar-2007 SENTBEFORE 1-Jan-2024", ""),
                                 ("FROM user-from@domain.org", "5"), ("FROM eve@example", "6"),
                                 ('FROM "john smith@dom.org"', "7"), ("FROM johnsmith@dom.org", ""),
                                 ('FROM "a b@dom.org"', "8"), ("FROM ab@dom.org", "")):
            typ, data = imap.uid("SEARCH", criteria)
            self.assertEqual((typ, data[0].decode()), ("OK", expect), criteria)
        for uid, (_, sender, member) in enumerate(senders, 5):
            typ, data = imap.uid("FETCH", str(uid), "ENVELOPE")
            self.assertIn(b" " + member + b" ", data[0], sender)

    def test_quota_and_xlogstatus(self):
        imap = self.client()
        used = sum(os.path.getsize(self.server.mail_path("alice", u)) for u in (1, 2, 4)) // 1024
        typ, data = imap.getquotaroot("Whatever")
        self.assertEqual(typ, "OK")
        self.assertEqual(data, [[b'"Whatever" ""'], [b'"" (STORAGE %d 10240)' % used]])
        # A name no quoted string can hold comes back as a literal, never as lines of its own.
        t = self.raw()
        t.send(b"q1 GETQUOTAROOT {13+}\r\nx\r\nq1 OK fake\r\n")
        self.assertEqual(t.until("q1"), b'* QUOTAROOT {13}\r\nx\r\nq1 OK fake ""\r\n'
                         b'* QUOTA "" (STORAGE %d 10240)\r\nq1 OK GETQUOTAROOT completed\r\n' % used)
        self.assertEqual(imap.getquota('""'), ("OK", [b'"" (STORAGE %d 10240)' % used]))
        self.assertEqual(imap.getquota("other")[0], "NO")
        self.assertEqual(imap.setquota('""', "(STORAGE 1)")[0], "NO")
        bob = self.client("bob", "bob pw")
        self.assertEqual(bob.getquota('""'), ("OK", [None]))
        t = Transcript(self.server.port)
        self.addCleanup(t.close)
        for command in ("GETQUOTA \"\"", "SETQUOTA \"\" ()", "XLOGSTATUS"):
            self.assertIn(b"BAD only in authenticated state", t.command(command))
        self.assertIn(b"OK XLOGSTATUS completed", self.raw().command("XLOGSTATUS"))
        self.assertIn(b"* CAPABILITY", t.command("CAPABILITY"))
        self.assertIn(b" QUOTA ", t.command("CAPABILITY"))

    def test_a_changed_quota_applies_at_the_next_login(self):
        used = sum(os.path.getsize(self.server.mail_path("alice", u)) for u in (1, 2, 4)) // 1024
        self.assertEqual(self.client().getquota('""'), ("OK", [b'"" (STORAGE %d 10240)' % used]))
        # The account tool changes the config file; no password file is touched.
        with open(self.server.path("feltrane.cfg"), "w") as f:
            f.write("SpoolDir: %s\n" % self.server.spool)
        changed = subprocess.run([os.path.join(BIN, "rostavin"), "-m", "alice", "-q", "3", "-s"],
                                 env=dict(os.environ, MAILCONFIGDIR=self.server.dir), capture_output=True, timeout=60)
        self.assertEqual(changed.returncode, 0, changed.stderr)
        self.assertEqual(self.client().getquota('""'), ("OK", [b'"" (STORAGE %d 3072)' % used]))


def sized_mail(size, seed):
    """A mail of exactly size bytes whose every line is different, so a repeated piece shows."""
    head = b"From: x@example.org\r\nSubject: size %d\r\n\r\n" % size
    lines = b"".join(b"%s line %08d\r\n" % (seed, n) for n in range(size // 14 + 1))
    return (head + lines)[:size]


class AppendSizesTest(unittest.TestCase):
    def setUp(self):
        self.server = Imap4Server()
        self.addCleanup(self.server.close)
        self.server.add_account("alice", "secret word")
        self.server.start()

    def test_append_keeps_every_byte(self):
        # Around the receive buffer (8192), the reader's buffer (65536) and well past both.
        sizes = (1, 8191, 8192, 8193, 16384, 65535, 65536, 65537, 100000, 1024 * 1024 + 1, 5 * 1024 * 1024)
        t = Transcript(self.server.port)
        self.addCleanup(t.close)
        self.assertIn(b"OK", t.command('LOGIN alice "secret word"'))
        self.assertIn(b"OK", t.command("SELECT INBOX"))
        for size in sizes:
            for plus in (b"", b"+"):
                with self.subTest(size=size, literal=plus):
                    msg = sized_mail(size, b"%d%s" % (size, plus))
                    t.n += 1
                    tag = b"a%d" % t.n
                    if plus:
                        t.send(b"%s APPEND INBOX {%d+}\r\n%s\r\n" % (tag, size, msg))
                    else:
                        t.send(b"%s APPEND INBOX {%d}\r\n" % (tag, size))
                        self.assertEqual(t.file.readline(), b"+ Ready for literal data\r\n")
                        t.send(msg + b"\r\n")
                    reply = t.until(tag.decode())
                    uid = int(re.search(rb"\[APPENDUID \d+ (\d+)\]", reply).group(1))
                    with open(self.server.mail_path("alice", uid), "rb") as f:
                        self.assertTrue(f.read() == msg, "stored file differs")
                    fetched = t.command("UID FETCH %d BODY.PEEK[]" % uid)
                    self.assertTrue(fetched.startswith(b"* ") and b"BODY[] {%d}\r\n%s)\r\n" % (size, msg) in fetched,
                                    "fetched mail differs")


if __name__ == "__main__":
    unittest.main()
