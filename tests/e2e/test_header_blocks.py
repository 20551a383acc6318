"""Header blocks in bounded memory on every road a mail takes. A header block over 4 MiB (one
16 MB field, or 16 MB of 1 KB fields) is refused as it arrives at SMTP DATA (552, and the
session goes on) and at IMAP APPEND (NO, and the session goes on), parked by the delivery
agent with its reason in the log, and refused by the list sender and the reply program
(exit 1, the reason on standard error): none of them holds it. A block just under the
limit, of one field or of a million tiny ones, goes through byte for byte, and costs a
small multiple of its size, whichever field it is: one the readers take apart (Message-ID,
From, Subject, Content-Type, To) costs no more than one they only carry."""

import imaplib
import os
import smtplib
import subprocess
import tempfile
import unittest

import headershapes
from imap4spool import Imap4Server
from mailroot import BIN
from remotehelpers import RemoteRoot
from smtpsink import SmtpSink
from suite import ServerRun
from test_large_mail import PeakMemory
from test_lists import ListRoot

MB = 1024 * 1024
LIMIT = 4 * MB  # the servers' limit; programs reading mail files take 256 KiB more
READ = LIMIT + 256 * 1024
UNDER = LIMIT - 64 * 1024


def one_field(size):
    """A header field of exactly size bytes."""
    return b"X-Big: " + b"a" * (size - 9) + b"\r\n"


def fields_of(size, field):
    """Fields of field bytes each (the last one longer), size bytes in all."""
    count = size // field
    line = b"X-F: " + b"b" * (field - 7) + b"\r\n"
    return line * (count - 1) + b"X-F: " + b"b" * (size - (count - 1) * field - 7) + b"\r\n"


# The roads' refusals must not hold the block: the bound leaves room for the SMTP server's
# 1 MiB receive buffer and a busy machine's noise.
OVER = (("one 16 MB field", one_field(16 * MB)), ("16 MB of 1 KB fields", fields_of(16 * MB, 1024)))
OVER_BOUND_KIB = 8 * 1024
UNDER_BLOCKS = (("one field", one_field(UNDER)), ("4-byte fields", b"X:\r\n" * (UNDER // 4)))
# One large field of each kind the readers take apart, in place of its small namesake.
UNDER_FIELDS = tuple((name, make(UNDER)) for name, make in headershapes.KINDS)
# Large fields holding a NUL byte, which no header line written may hold (dropped queue
# files, list and reply input carry them; the SMTP server refuses them).
NUL_FIELDS = (("From with a NUL", headershapes.line_of(b'From: "', b"n", b'\0" <sender@remote.test>', UNDER)),
              ("Message-ID with a NUL", headershapes.line_of(b"Message-ID: <", b"m", b"\0@remote.test>", UNDER)),
              ("a carried field with a NUL", headershapes.line_of(b"X-Big: ", b"a", b"\0a", UNDER)))
# A small multiple of the block: reading it, one copy, and writing it out.
UNDER_BOUND_KIB = (6 * UNDER + 4 * MB) // 1024

ENVELOPE = b"X-Envelope-From: <sender@remote.test>\r\nX-Envelope-To: <%s>\r\n"
HEAD = b"From: <sender@remote.test>\r\nSubject: large header\r\nMessage-ID: <big@remote.test>\r\n"


def head_and(fields):
    """The small header with fields after it: a large field takes its namesake's place."""
    return headershapes.head_beside(fields) + fields


def mail_file(recipients, fields):
    return ENVELOPE % b">, <".join(recipients) + head_and(fields) + b"\r\nbody\r\n"


def mail_file_of(recipients, block):
    """A mail file whose header block is block bytes, most of them one field."""
    head = ENVELOPE % b">, <".join(recipients) + HEAD
    return head + one_field(block - len(head) - 2) + b"\r\nbody\r\n"


def carries(data, fields):
    """Whether data holds the fields whole in its header, with the body after it. Fields the
    readers only carry keep their place, last; those they take apart are written in the
    header's own order."""
    if fields.startswith(b"X"):
        return data.endswith(b"\r\n" + fields + b"\r\nbody\r\n")
    return b"\r\n" + fields in data and data.endswith(b"\r\n\r\nbody\r\n")


def header_block(data):
    return data.index(b"\r\n\r\n") + 4


def run_measured(argv, env, cwd):
    """Runs a program to its end: (exit code, standard error, peak memory in KiB). GNU time
    starts it: a child forked from this process would count this process's memory as its
    own peak."""
    with tempfile.NamedTemporaryFile() as peak:
        r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name] + argv, env=env, cwd=cwd,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        return r.returncode, r.stderr.decode("latin-1"), int(peak.read().split()[-1])


class SmtpData(unittest.TestCase):
    def server(self, **config):
        srv = ServerRun("dranmoor", config=dict({"Mail.Size.Max": 0}, **config), start=False,
                        files={"domains": "example.test\n", "aliases": ""})
        self.addCleanup(srv.close)
        for account in ("alice", "bob"):
            os.mkdir(srv.path("spool/" + account))
        srv.start()
        return srv

    def queued(self, srv):
        folder = srv.path("queue")
        out = []
        for name in sorted(n for n in os.listdir(folder) if n.endswith(".eml")):
            with open(os.path.join(folder, name), "rb") as f:
                out.append(f.read())
        return out

    def test_a_block_over_the_limit_is_refused_unheld_and_the_session_goes_on(self):
        srv = self.server()
        smtp = smtplib.SMTP("127.0.0.1", srv.port, timeout=120)
        self.addCleanup(smtp.close)
        for name, fields in OVER:
            memory = PeakMemory(srv.proc.pid)
            with self.assertRaises(smtplib.SMTPDataError) as refused:
                smtp.sendmail("sender@remote.test", ["alice@example.test"], HEAD + fields + b"\r\nbody\r\n")
            self.assertEqual(refused.exception.smtp_code, 552, name)
            self.assertIn(b"5.3.4", refused.exception.smtp_error)
            self.assertIn(b"header block larger than 4194304 bytes", refused.exception.smtp_error)
            self.assertLess(memory.grown(), OVER_BOUND_KIB, name)
            # The rest of the data was read: the next mail on the same connection is taken.
            smtp.sendmail("sender@remote.test", ["alice@example.test"], HEAD + b"\r\nsmall\r\n")
        queued = self.queued(srv)
        self.assertEqual(len(queued), 2)
        self.assertTrue(all(q.endswith(b"\r\n\r\nsmall\r\n") for q in queued))
        srv.wait_log("not accepted: header block larger than 4194304 bytes")

    def test_a_block_that_would_be_stored_larger_than_the_readers_take_is_refused(self):
        # Received lines are written with a blank after the colon: a million of them without
        # one grow by a twelfth, past the room kept for the lines the suite adds. Stored,
        # the delivery agent would park the accepted mail without a word to its sender.
        srv = self.server(MaxHops=0)
        smtp = smtplib.SMTP("127.0.0.1", srv.port, timeout=120)
        self.addCleanup(smtp.close)
        fields = b"Received:x\r\n" * ((UNDER - len(HEAD)) // 12)
        with self.assertRaises(smtplib.SMTPDataError) as refused:
            smtp.sendmail("sender@remote.test", ["alice@example.test"], HEAD + fields + b"\r\nbody\r\n")
        self.assertEqual(refused.exception.smtp_code, 552)
        self.assertIn(b"5.3.4", refused.exception.smtp_error)
        self.assertIn(b"header block larger than", refused.exception.smtp_error)
        self.assertEqual(self.queued(srv), [])
        self.assertEqual([n for n in os.listdir(srv.path("queue")) if not n.startswith(".")], [])
        # The same lines with their blank are stored as they came.
        fields = b"Received: x\r\n" * ((UNDER - len(HEAD)) // 13)
        smtp.sendmail("sender@remote.test", ["alice@example.test"], HEAD + fields + b"\r\nbody\r\n")
        queued = self.queued(srv)
        self.assertEqual(len(queued), 1)
        self.assertIn(b"\r\n" + fields, queued[0])
        self.assertTrue(queued[0].endswith(b"\r\n\r\nbody\r\n"))
        self.assertLess(header_block(queued[0]), READ)

    def test_a_block_under_the_limit_is_stored_byte_for_byte(self):
        # An envelope field from the client names a million recipients: it is read into the
        # envelope, which the session's recipients then replace.
        envelope = b"X-Envelope-To: " + b"a@b," * ((UNDER - 17) // 4) + b"\r\n"
        for name, fields in UNDER_BLOCKS + UNDER_FIELDS + (("a client's X-Envelope-To", envelope),):
            with self.subTest(name):
                srv = self.server()
                smtp = smtplib.SMTP("127.0.0.1", srv.port, timeout=120)
                self.addCleanup(smtp.close)
                memory = PeakMemory(srv.proc.pid)
                smtp.sendmail("sender@remote.test", ["alice@example.test", "bob@example.test"],
                              head_and(fields) + b"\r\nbody\r\n")
                self.assertLess(memory.grown(), UNDER_BOUND_KIB)
                queued = self.queued(srv)
                self.assertEqual(len(queued), 2)
                for data in queued:
                    if fields is envelope:
                        self.assertTrue(data.endswith(b"\r\n\r\nbody\r\n"))
                        self.assertLess(len(data), 4096)
                    else:
                        self.assertTrue(carries(data, fields))


class Delivery(unittest.TestCase):
    """A queue file dropped into the queue, for one local and one remote recipient (or for
    several mailboxes)."""

    def deliver(self, fields, data=None, boxes=("alice",)):
        sink = SmtpSink()
        self.addCleanup(sink.close)
        root = RemoteRoot(config={"Header.Forward.DMARCWorkaround": "0"}, domains=("example.test",),
                          accounts=boxes, aliases={"carol": "carol@remote.test"})
        self.addCleanup(root.cleanup)
        root.smarthosts(">remote.test: 127.0.0.1:%d\n" % sink.port)
        root.start()
        memory = PeakMemory(root.proc.pid)
        recipients = [b"%s@example.test" % box.encode() for box in boxes] if len(boxes) > 1 else \
            [b"alice@example.test", b"carol@example.test"]
        root.queue_mail("big.eml", data or mail_file(recipients, fields))
        return root, sink, memory

    def test_a_block_over_the_limit_is_parked_unread_with_its_reason(self):
        for name, fields in OVER:
            with self.subTest(name):
                root, sink, memory = self.deliver(fields)
                root.wait_for(lambda: root.files("error") == ["big.eml"], "the parked mail")
                root.wait_log("failed, placing in error: its header block is larger than 4456448 bytes")
                self.assertLess(memory.grown(), OVER_BOUND_KIB)
                self.assertEqual(root.read("error", "big.eml")[-len(fields) - 8:], fields + b"\r\nbody\r\n")
                self.assertEqual(root.files("spool", "alice"), [])
                self.assertEqual(root.files("outgoing"), [])
                # Nothing can be told to a sender that cannot be read.
                self.assertEqual(root.duviz_runs(), [])
                self.assertEqual(sink.sessions, [])

    def test_copies_that_would_be_larger_than_the_readers_take_are_refused_and_reported(self):
        # A dropped file just under the readers' limit: each copy gets its Received line on
        # top, which takes it past. Written, the mailbox would hold a mail its own tools
        # refuse, and the outgoing copy would be parked unread, with no word to the sender.
        root, sink, memory = self.deliver(None, mail_file_of([b"alice@example.test", b"carol@example.test"], READ - 40))
        root.wait_for(lambda: root.files("error") == ["big.eml"] and root.duviz_runs(), "the parked mail and its report")
        root.wait_log("its header block would be larger than 4456448 bytes")
        self.assertEqual(root.files("spool", "alice"), [])
        self.assertEqual(root.files("outgoing"), [])
        self.assertEqual([n for n in os.listdir(root.path("spool", "alice")) if n.endswith(".tmp")], [])
        self.assertEqual(len(root.duviz_runs()), 1)
        self.assertEqual(sink.sessions, [])

    def test_a_file_naming_a_hundred_thousand_recipients_serves_each_and_parks_the_rest_whole(self):
        # None of them has a mailbox here but the first: each is tried on its own copy of the
        # mail (made without the others: bench/header_blocks.py gives the time), and those
        # refused go into the parked copy and its report.
        count = UNDER // 24
        addresses = [b"alice@example.test"] + [b"n%06d@example.test" % i for i in range(count)]
        root, sink, memory = self.deliver(None, mail_file(addresses, b""))
        # The queue file goes after its parked copy and report are written: wait for all three.
        root.wait_for(lambda: root.files("error") and root.duviz_runs() and not root.files("queue"),
                      "the parked copy, its report and the queue file gone", timeout=120)
        self.assertEqual(len(root.files("spool", "alice")), 1)
        parked = root.read("error", root.files("error")[0])
        self.assertIn(b"X-Envelope-To: n000000@example.test, n000001@example.test, ", parked)
        self.assertEqual(parked.count(b"@example.test, "), count - 1)
        self.assertNotIn(b"alice@example.test, ", parked)

    def test_a_block_under_the_limit_reaches_the_mailbox_whole(self):
        # Each of these blocks holds a line over 998 bytes: the remote copy goes folded or
        # fails for good, as the re-encoding tests check; here the mailbox copy counts.
        for name, fields in UNDER_BLOCKS + UNDER_FIELDS + NUL_FIELDS:
            with self.subTest(name):
                root, sink, memory = self.deliver(fields)
                root.wait_for(lambda: len(root.files("spool", "alice")) == 1, "the local delivery", timeout=120)
                self.assertLess(memory.grown(), UNDER_BOUND_KIB)
                stored = root.read("spool", "alice", root.files("spool", "alice")[0])
                if b"\0" in fields:
                    # No NUL reaches a header line: the field is mended on its way in.
                    self.assertNotIn(b"\0", stored[:header_block(stored)])
                    self.assertIn(b"\r\n\r\nbody\r\n", stored)
                else:
                    self.assertTrue(carries(stored, fields))

    def test_a_large_field_reaches_several_mailboxes_whole(self):
        # Each mailbox's copy of the mail shares the header texts of the one read.
        boxes = ("alice", "bob", "dave", "erin")
        for name, fields in UNDER_FIELDS:
            with self.subTest(name):
                root, sink, memory = self.deliver(fields, boxes=boxes)
                root.wait_for(lambda: all(root.files("spool", box) for box in boxes) and root.files("queue") == [],
                              "every delivery", timeout=120)
                self.assertLess(memory.grown(), UNDER_BOUND_KIB)
                for box in boxes:
                    stored = root.read("spool", box, root.files("spool", box)[0])
                    self.assertTrue(carries(stored, fields), box)
                self.assertEqual(root.files("error"), [])


class ListsAndReplies(unittest.TestCase):
    """The list sender and the reply program on a mail file, each run's peak memory beside
    the same run on a small mail."""

    def setUp(self):
        self.root = ListRoot(members=("ann@example.test", "bob@example.test"))
        self.addCleanup(self.root.cleanup)
        self.template = self.root.place(b"From: news@example.test\r\nSubject: about your mail\r\n\r\nSee below.\r\n",
                                        "t.eml")

    def runs(self):
        out = self.root.path("out.eml")
        duviz = [os.path.join(BIN, "duviz"), self.root.path("in", "m.eml"), "-t", self.template, "-o", out, "-k", "-s"]
        return (("morvassy", [os.path.join(BIN, "morvassy"), "news", self.root.path("in", "m.eml"), "-k", "-s"]),
                ("duviz -b header", duviz + ["-b", "header"]),
                ("duviz -b full", duviz + ["-b", "full"]),
                ("duviz reply", duviz))

    def run_on(self, argv, fields, data=None):
        """Runs on a mail file of the fields (or of data as it stands)."""
        for name in self.root.files("queue"):
            os.unlink(self.root.path("queue", name))
        # Each run is a first post: the list would refuse the same Message-ID again.
        for name in ("out.eml", "in/autoreplied", "lists/news.posted"):
            if os.path.exists(self.root.path(name)):
                os.unlink(self.root.path(name))
        self.root.place(data or mail_file([b"news@example.test"], fields))
        return run_measured(argv, self.root.env(), self.root.root)

    def test_a_block_over_the_limit_is_refused_unread(self):
        for run, argv in self.runs():
            _, _, base = self.run_on(argv, b"")
            for name, fields in OVER:
                with self.subTest(run=run, block=name):
                    code, err, peak = self.run_on(argv, fields)
                    self.assertEqual(code, 1, err)
                    self.assertIn("header block", err)
                    self.assertIn("is larger than 4456448 bytes", err)
                    self.assertLess(peak - base, OVER_BOUND_KIB)
                    self.assertEqual(self.root.files("queue"), [])
                    self.assertFalse(os.path.exists(self.root.path("out.eml")))
                    self.assertTrue(os.path.exists(self.root.path("in", "m.eml")))

    def test_what_would_be_written_larger_than_the_readers_take_is_refused(self):
        # The list's copies of a mail just under the readers' limit carry the list's fields
        # on top; a reply carries the subject again, as encoded words where it is 8-bit.
        # Written, each would be parked unread by the delivery agent.
        runs = dict(self.runs())
        # A template without a subject: the answer takes the mail's, after "Re: ".
        self.root.place(b"From: news@example.test\r\n\r\nSee below.\r\n", "t.eml")
        subject = b"X-Envelope-From: <sender@remote.test>\r\nX-Envelope-To: <news@example.test>\r\n" \
                  b"From: <sender@remote.test>\r\nSubject: " + b"\xe9" * UNDER + b"\r\n\r\nbody\r\n"
        cases = (("morvassy", mail_file_of([b"news@example.test"], READ - 40)),
                 ("duviz reply", subject), ("duviz -b header", subject))
        for run, data in cases:
            with self.subTest(run):
                code, err, _ = self.run_on(runs[run], None, data)
                self.assertEqual(code, 1, err)
                self.assertIn("header block", err)
                self.assertEqual(self.root.files("queue"), [])
                self.assertFalse(os.path.exists(self.root.path("out.eml")))
                self.assertEqual([n for n in os.listdir(self.root.root) if n.endswith(".tmp")], [])
                self.assertTrue(os.path.exists(self.root.path("in", "m.eml")))

    def test_a_block_under_the_limit_is_sent_on_whole(self):
        for run, argv in self.runs():
            _, _, base = self.run_on(argv, b"")
            for name, fields in UNDER_BLOCKS + UNDER_FIELDS + NUL_FIELDS:
                with self.subTest(run=run, block=name):
                    code, err, peak = self.run_on(argv, fields)
                    self.assertEqual(code, 0, err)
                    self.assertLess(peak - base, UNDER_BOUND_KIB)
                    if run == "morvassy":
                        written = [self.root.read("queue", n) for n in self.root.files("queue")]
                        self.assertEqual(len(written), 2)
                    else:
                        written = [self.root.read("out.eml")]
                    # A reply quotes the text only; the others carry the header block.
                    for data in written:
                        if b"\0" in fields:
                            # No NUL reaches a header line: the field is mended on its way out.
                            self.assertNotIn(b"\0", data[:header_block(data)])
                        elif run == "duviz reply":
                            self.assertNotIn(b"X-", data.split(b"\r\n\r\n", 1)[1])
                        elif run == "duviz -b header" and not fields.isascii():
                            # A header that is not ASCII is attached as UTF-8 quoted-printable.
                            self.assertIn(b"\r\nSubject: =C3=A9=C3=A9", data)
                        else:
                            self.assertIn(b"\r\n" + fields, data)


class ImapAppend(unittest.TestCase):
    def setUp(self):
        self.server = Imap4Server()
        self.addCleanup(self.server.close)
        self.folder = self.server.add_account("alice", "secret word")
        self.server.start()
        self.imap = imaplib.IMAP4("127.0.0.1", self.server.port, timeout=120)
        self.addCleanup(self.imap.shutdown)
        self.imap.login("alice", "secret word")

    def mails(self):
        return sorted(n for n in os.listdir(self.folder) if n.endswith(".eml"))

    def test_a_block_over_the_limit_is_refused_and_the_session_goes_on(self):
        for name, fields in OVER:
            with self.subTest(name):
                memory = PeakMemory(self.server.proc.pid)
                status, data = self.imap.append("INBOX", None, None, HEAD + fields + b"\r\nbody\r\n")
                self.assertEqual(status, "NO", data)
                self.assertIn(b"[LIMIT]", data[0])
                self.assertIn(b"header block larger than 4194304 bytes", data[0])
                self.assertLess(memory.grown(), OVER_BOUND_KIB)
                self.assertEqual(self.imap.noop()[0], "OK")
                self.assertEqual(self.mails(), [])
                self.assertEqual([n for n in os.listdir(self.folder) if n.startswith(".append")], [])

    def test_a_block_under_the_limit_is_stored_byte_for_byte(self):
        mail = HEAD + one_field(UNDER) + b"\r\nbody\r\n"
        self.assertEqual(self.imap.append("INBOX", None, None, mail)[0], "OK")
        self.imap.select("INBOX")
        status, data = self.imap.fetch("1", "(BODY.PEEK[])")
        self.assertEqual(status, "OK")
        self.assertTrue(data[0][1] == mail)


if __name__ == "__main__":
    unittest.main()
