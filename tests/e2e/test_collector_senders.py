"""A collected mail's own sender fields never choose whom an answer goes to: whatever they
name, the collector writes one sender or the null sender, so the automatic reply of the
account it goes to, and a list command's answer, reach one address at most, and the account
gets the mail once, with or without -to, from either collector. With -k several mailboxes of
one account collected by turns into one folder store each mail once."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import suite
from collectorworld import TO, make_world, state_name
from remotehelpers import has_usable_ipv4
from scriptedpeers import Imap4Peer, Pop3Peer, message_ids
from smtpsink import SmtpSink
from test_auto_answers import start_world


def listed(prefix, count=4, separator=b", ", angle=False):
    """count remote addresses of prefix, as a list (remote.test goes to the sink)."""
    form = b"<%s%d@remote.test>" if angle else b"%s%d@remote.test"
    return separator.join(form % (prefix, n) for n in range(count))


# The mail's own sender fields (for a prefix p that keeps each run's addresses apart), and
# the one sender the collector writes: b"" the null sender, else b"ok-<p>@remote.test".
ROWS = [
    (lambda p: [b"X-Envelope-From: " + listed(p + b"a")], b""),
    (lambda p: [b"X-Envelope-From: " + listed(p + b"b", angle=True), b"Return-Path: <ok-%s1@remote.test>" % p],
     b"ok-%s1@remote.test"),
    (lambda p: [b"Envelope-From: " + listed(p + b"c"), b"X-Sender: ok-%s2@remote.test" % p], b"ok-%s2@remote.test"),
    (lambda p: [b"X-Sender: " + listed(p + b"d", separator=b"; ")], b""),
    (lambda p: [b"X-Sender: " + listed(p + b"e", separator=b"; "), b"Return-Path: <ok-%s3@remote.test>" % p],
     b"ok-%s3@remote.test"),
    (lambda p: [b"Return-Path: " + listed(p + b"f", angle=True)], b""),
    (lambda p: [b"Return-Path: " + listed(p + b"g", angle=True), b"X-Sender: ok-%s4@remote.test" % p],
     b"ok-%s4@remote.test"),
    (lambda p: [b"x-envelope-from: " + listed(p + b"h", count=2, separator=b",\r\n\t"),
                b"ENVELOPE-FROM: " + listed(p + b"i"), b"X-Sender: " + listed(p + b"j", separator=b"; "),
                b"Return-Path: " + listed(p + b"k", angle=True)], b""),
    # A bounce stays one.
    (lambda p: [b"X-Envelope-From: <>", b"Return-Path: <ok-%s5@remote.test>" % p], b""),
    # The field on top, the last hop's, decides: the mail's own fields below it, whatever
    # their kind, choose nobody, nor make a bounce one to answer.
    (lambda p: [b"Return-Path: <ok-%s6@remote.test>" % p, b"X-Envelope-From: victim-%sa@remote.test" % p],
     b"ok-%s6@remote.test"),
    (lambda p: [b"Return-Path: <>", b"Envelope-From: <victim-%sb@remote.test>" % p], b""),
]


def mail(number, lines, to, subject, body=b"Are you there?"):
    head = b"".join(line + b"\r\n" for line in lines)
    envelope = b"X-Envelope-To: %s\r\n" % to if to else b"Delivered-To: provider@remote.test\r\n"
    return head + envelope + (b"From: f%d@remote.test\r\nSubject: %s %d\r\nMessage-ID: <s%d@remote.test>\r\n\r\n"
                              b"%s\r\n" % (number, subject, number, number, body))


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class OneSenderAnswered(unittest.TestCase):
    """The SMTP server and the delivery agent with remote delivery to a sink that counts every
    RCPT; bob answers with automatic replies, news-request is the list's command account."""

    def setUp(self):
        self.root, _, self.sink = start_world(self, lambda smtp_port: SmtpSink())
        self.root.write("spool/bob/config", "NextUID: 1\nSaveEnvelope: 1\nRunDuviz: 1\nRunDuvizTemplate: away.txt\n")
        self.root.write("spool/bob/away.txt", "From: bob@example.test\r\nSubject: I am away\r\n\r\nBack soon.\r\n")

    def collect(self, program, port, *options):
        run = subprocess.run([os.path.join(suite.BIN, program), "127.0.0.1", "bob", "secret", "-p", str(port), "-s"] +
                             list(options), cwd=self.root.path("queue"), env=dict(self.root.env(), HOME=self.root.root),
                             capture_output=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr)

    def spool(self, account):
        return {i: self.root.read("spool", account, name) for name in self.root.files("spool", account)
                for i in message_ids(self.root.read("spool", account, name))}

    def rcpts(self):
        return [re.search(r"<([^>]*)>", c).group(1).lower() for c in self.sink.all_commands()
                if c.upper().startswith("RCPT")]

    def test_the_reply_reaches_one_address_at_most(self):
        expected = {}   # message id: the sender written
        number = 0
        for program, peer in (("jastmere", lambda mails: Pop3Peer(mails)),
                              ("lintrove", lambda mails: Imap4Peer(dict(enumerate(mails, 1))))):
            for to in (False, True):
                prefix = b"%s%d" % (program[0].encode(), to)
                mails = []
                for lines, sender in ROWS:
                    number += 1
                    mails.append(mail(number, lines(prefix), None if to else b"bob@example.test", b"hello"))
                    expected[b"s%d@remote.test" % number] = sender.replace(b"%s", prefix)
                with self.subTest(program=program, to=to), peer(mails) as server:
                    self.collect(program, server.port, *(TO if to else []))
                    self.assertEqual(server.mails, {})
        root = self.root
        replies = sorted(s.decode() for s in expected.values() if s)
        root.wait_for(lambda: len(self.spool("bob")) == len(expected) and sorted(self.rcpts()) == replies and
                      not root.files("queue") and not root.files("outgoing"), "the mails and the replies", 120)
        # Each mail stored once, with the one sender written on top and its own set aside.
        stored = self.spool("bob")
        self.assertEqual(sorted(stored), sorted(expected))
        for message_id, sender in expected.items():
            data = stored[message_id]
            self.assertEqual(len(message_ids(data)), 1)
            self.assertEqual(re.findall(rb"^X-Envelope-From:[ \t]*([^\r\n]*)", data, re.M), [sender], data)
            self.assertEqual(re.findall(rb"^(?:X-Envelope-From|Envelope-From|X-Sender|Return-Path):", data,
                                        re.M | re.I), [b"X-Envelope-From:"], data)
        # One reply for each mail with a sender, each to that one address; none to a list.
        self.assertEqual(sorted(self.rcpts()), replies)
        self.assertEqual(len(self.sink.mails()), len(replies))
        self.assertEqual(root.files("error"), [])

    def test_a_list_command_is_answered_to_one_address_at_most(self):
        rows = [ROWS[0], ROWS[1], ROWS[5], ROWS[6]]
        root = self.root
        expected = {}
        number = 100
        for program, peer in (("jastmere", lambda mails: Pop3Peer(mails)),
                              ("lintrove", lambda mails: Imap4Peer(dict(enumerate(mails, 1))))):
            prefix = b"l" + program[0].encode()
            mails = []
            for lines, sender in rows:
                number += 1
                mails.append(mail(number, lines(prefix), b"news-request@example.test", b"list", b"who news"))
                expected[b"s%d@remote.test" % number] = sender.replace(b"%s", prefix)
            with self.subTest(program=program), peer(mails) as server:
                self.collect(program, server.port)
        root.wait_for(lambda: len(self.spool("news-request")) == len(expected), "the commands stored")
        stored = self.spool("news-request")
        answered = []
        for message_id, sender in sorted(expected.items()):
            name = [n for n in root.files("spool", "news-request")
                    if message_id in message_ids(root.read("spool", "news-request", n))][0]
            r = root.run("nettlor", root.path("spool", "news-request", name), "-l", "news", "-s", "-k")
            self.assertEqual(r.stdout.count(b"saving file as"), 1 if sender else 0, r.stdout + r.stderr)
            if sender:
                answered.append(sender.decode())
            self.assertIn(b"X-Envelope-From: %s\r\n" % sender, stored[message_id])
        root.wait_for(lambda: sorted(self.rcpts()) == sorted(answered) and not root.files("queue") and
                      not root.files("outgoing"), "the answers", 120)
        self.assertEqual(len(self.sink.mails()), len(answered))
        self.assertTrue(all(b"ann@example.test" in m for m in self.sink.mails()))


class FoldersOfOneAccount(Imap4Peer):
    """An IMAP4 server with several mailboxes of one account: {name: (UIDVALIDITY, {uid: mail})};
    SELECT (and STATUS) work on the mailbox named."""

    def __init__(self, folders):
        self.folders = folders
        name = sorted(folders)[0]
        super().__init__(folders[name][1], validity=folders[name][0])

    def readline(self, conn):
        line = super().readline(conn)
        words = (line or "").split(" ")
        if len(words) >= 3 and words[1].upper() in ("SELECT", "STATUS"):
            self.validity, self.mails = self.folders[words[2].strip('"')]
        return line


class OneStatePerMailbox(unittest.TestCase):
    def setUp(self):
        root = tempfile.mkdtemp(prefix="tolvane-e2e-")
        self.addCleanup(shutil.rmtree, root, True)
        self.env = dict(os.environ, MAILCONFIGDIR=make_world(root), HOME=root)
        self.folder = os.path.join(root, "in")
        os.mkdir(self.folder)
        self.inbox = {1: mail(1, [], None, b"inbox"), 2: mail(2, [], None, b"inbox")}
        self.work = {3: mail(3, [], None, b"work"), 5: mail(5, [], None, b"work"), 6: mail(6, [], None, b"work")}
        self.server = FoldersOfOneAccount({"INBOX": (7, self.inbox), "Work": (9, self.work)})
        self.addCleanup(self.server.__exit__, None, None, None)

    def collect(self, mailbox):
        """A -k run for bob of the mailbox; its output."""
        run = subprocess.run([os.path.join(suite.BIN, "lintrove"), "127.0.0.1", "bob", "secret", "-p",
                              str(self.server.port), "-s", "-k"] + TO +
                             (["-mailbox", mailbox] if mailbox != "INBOX" else []),
                             cwd=self.folder, env=self.env, capture_output=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout + run.stderr

    def stored(self):
        ids = []
        for name in sorted(os.listdir(self.folder)):
            if name.endswith(".eml"):
                with open(os.path.join(self.folder, name), "rb") as f:
                    ids += message_ids(f.read())
        return sorted(ids)

    def test_two_mailboxes_by_turns_store_each_mail_once(self):
        for round_ in range(3):
            for mailbox in ("INBOX", "Work"):
                self.assertNotIn(b"again", self.collect(mailbox))
            # A new mail in each between the rounds.
            self.inbox[10 + round_] = mail(10 + round_, [], None, b"inbox")
            self.work[20 + round_] = mail(20 + round_, [], None, b"work")
        self.assertEqual(self.stored(), sorted(b"s%d@remote.test" % n for n in (1, 2, 3, 5, 6, 10, 11, 20, 21)))
        self.assertEqual(sorted(n for n in os.listdir(self.folder) if ".uid" in n),
                         sorted(state_name(self.server.port, suffix)
                                for suffix in ("%+Work.uid", "%+Work.uid.bak", ".uid", ".uid.bak")))

    def test_a_mailboxs_state_of_earlier_versions_is_still_read(self):
        """Earlier versions kept one state per account: a mailbox takes it where it names that
        mailbox, and from then on keeps its own."""
        with open(os.path.join(self.folder, "bob@127.0.0.1.uid"), "w") as f:
            f.write("NextUID: 6\nUIDValidity: 9\nMailbox: Work\n")
        self.assertNotIn(b"again", self.collect("Work"))
        self.assertEqual(self.stored(), [b"s6@remote.test"])
        with open(os.path.join(self.folder, state_name(self.server.port, "%+Work.uid")), "rb") as f:
            self.assertIn(b"Mailbox: Work", f.read())
        self.work[7] = mail(7, [], None, b"work")
        self.assertNotIn(b"again", self.collect("Work"))
        self.assertEqual(self.stored(), [b"s6@remote.test", b"s7@remote.test"])

    def test_inbox_first_leaves_another_mailboxs_state_of_earlier_versions_to_it(self):
        """The account's file of earlier versions naming Work, met first by INBOX's run: it
        goes to Work, whose run then stores only its new mail; INBOX starts afresh."""
        with open(os.path.join(self.folder, "bob@127.0.0.1.uid"), "w") as f:
            f.write("NextUID: 6\nUIDValidity: 9\nMailbox: Work\n")
        for mailbox in ("INBOX", "Work", "INBOX", "Work"):
            self.assertNotIn(b"again", self.collect(mailbox))
        self.assertEqual(self.stored(), [b"s1@remote.test", b"s2@remote.test", b"s6@remote.test"])
        with open(os.path.join(self.folder, state_name(self.server.port, "%+Work.uid")), "rb") as f:
            self.assertIn(b"Mailbox: Work", f.read())


if __name__ == "__main__":
    unittest.main()
