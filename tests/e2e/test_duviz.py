"""The reply program duviz: automatic replies written into a file (quoted, marked
Auto-Submitted, never to automatic, bulk or list mail), delivery status reports handed to an
SMTP server through hobrisk with an empty sender, and the whole road of a remote mail that the
delivery agent gives up: its report comes back from <> into the sender's mailbox through
dranmoor."""
import base64
import email
import email.policy
import os
import quopri
import re
import subprocess
import tempfile
import time
import unittest

from aiosink import AioSink
from mailroot import BIN, mail_bytes
from remotehelpers import has_usable_ipv4, outgoing_mail
from mailroot import MailRoot
from smtpsink import SmtpSink
from suite import free_port

DUVIZ = os.path.join(BIN, "duviz")

ANSWERED = (b"X-Envelope-From: <bob@remote.test>\r\nX-Envelope-To: <alice@example.test>\r\n"
            b"From: Bob <bob@remote.test>\r\nTo: alice@example.test\r\nSubject: hello\r\n"
            b"Date: Mon, 1 Jan 2026 00:00:00 +0000\r\nMessage-ID: <m1@remote.test>\r\n%s\r\n"
            b"line one\r\nline two\r\n")
TEMPLATE = b"From: alice@example.test\r\nSubject: I am away\r\n\r\nBack next week.\r\n"


class DuvizCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.cfg = os.path.join(self.dir, "cfg")
        os.mkdir(self.cfg)

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def duviz(self, *args):
        # Each run here answers for itself; the record of replies is test_auto_answers' subject.
        if os.path.exists(os.path.join(self.dir, "autoreplied")):
            os.remove(os.path.join(self.dir, "autoreplied"))
        env = dict(os.environ, MAILCONFIGDIR=self.cfg)
        return subprocess.run([DUVIZ] + [str(a) for a in args], capture_output=True, env=env, cwd=self.dir,
                              timeout=120)


class TestReply(DuvizCase):
    def test_reply_quotes_the_mail_and_marks_itself_automatic(self):
        mail = self.write("m.eml", ANSWERED % b"")
        template = self.write("t.eml", TEMPLATE)
        out = os.path.join(self.dir, "out.eml")
        r = self.duviz(mail, "-t", template, "-o", out, "-q", "5", "-s")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        with open(out, "rb") as f:
            reply = f.read()
        head, body = reply.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"X-Envelope-From: "))
        self.assertIn(b"X-Envelope-To: bob@remote.test\r\n", head)
        self.assertIn(b"\r\nTo: <bob@remote.test>\r\n", head)
        self.assertIn(b"\r\nSubject: I am away\r\n", head)
        self.assertIn(b"\r\nAuto-Submitted: auto-replied", head)
        self.assertEqual(body, b"Back next week.\r\n\r\n\r\n----- Original Message -----\r\nFrom:    bob@remote.test\r\n"
                               b"To:      alice@example.test\r\nDate:    Mon, 1 Jan 2026 00:00:00 +0000\r\n"
                               b"Subject: hello\r\n\r\nline ")
        # Without -k the answered mail and the template are gone; no temporary file is left,
        # only the record of whom the mail's folder answered.
        self.assertEqual(sorted(os.listdir(self.dir)), ["autoreplied", "cfg", "out.eml"])

    def test_each_mail_of_a_run_gets_its_own_reply(self):
        os.mkdir(os.path.join(self.dir, "in"))
        self.write("in/1.eml", ANSWERED % b"")
        self.write("in/2.eml", (ANSWERED % b"").replace(b"bob@remote.test", b"carl@remote.test")
                   .replace(b"Subject: hello", b"Subject: other"))
        template = self.write("t.eml", b"From: alice@example.test\r\n\r\nBack next week.\r\n")
        r = self.duviz(os.path.join(self.dir, "in", "*.eml"), "-t", template, "-k", "-s")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        replies = r.stdout.split(b"X-Envelope-From: ")[1:]
        self.assertEqual(len(replies), 2)
        # The template is fresh for each: To and Subject follow the mail answered.
        by_to = {re.search(rb"\r\nTo: <([^>]+)>", x).group(1): x for x in replies}
        self.assertIn(b"Subject: Re: hello\r\n", by_to[b"bob@remote.test"])
        self.assertIn(b"Subject: Re: other\r\n", by_to[b"carl@remote.test"])

    def test_automatic_mail_gets_no_reply(self):
        cases = [
            # name, extra headers or sender change, exit code, text on standard output
            ("auto reply", b"Auto-Submitted: auto-replied\r\n", 0, b"Auto-Submitted: auto-replied"),
            ("auto generated", b"Auto-Submitted: auto-generated; x\r\n", 0, b"Auto-Submitted"),
            ("bulk", b"Precedence: bulk\r\n", 0, b"note: precedence is just bulk, reply not necessary"),
            ("junk", b"Precedence: junk\r\n", 0, b"Precedence: junk"),
            ("list precedence", b"Precedence: list\r\n", 0, b"Precedence: list"),
            ("list id", b"List-Id: <news.example.test>\r\n", 0, b"list mail"),
            ("mailer daemon", b"sender:MAILER-DAEMON@remote.test", 0, b"mailer daemon"),
            ("null sender", b"sender:", 1, b"warning: no sender found, cannot duviz"),
        ]
        for name, change, code, text in cases:
            with self.subTest(name):
                data = ANSWERED % b""
                if change.startswith(b"sender:"):
                    data = data.replace(b"<bob@remote.test>\r\nX-Env", b"<%s>\r\nX-Env" % change[7:])
                else:
                    data = ANSWERED % change
                mail = self.write("m.eml", data)
                template = self.write("t.eml", TEMPLATE)
                out = os.path.join(self.dir, "out.eml")
                r = self.duviz(mail, "-t", template, "-o", out, "-k", "-s")
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn(text, r.stdout)
                self.assertFalse(os.path.exists(out))
        # "Auto-Submitted: no" is a person's mail.
        mail = self.write("m.eml", ANSWERED % b"Auto-Submitted: no\r\n")
        r = self.duviz(mail, "-t", template, "-o", out, "-k", "-s")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(os.path.exists(out))

    def test_command_line_checks(self):
        mail = self.write("m.eml", ANSWERED % b"")
        cases = [
            (["m.eml"], 1, b"error: not enough parameters, use -? for help\n"),
            (["none*.eml", "-t", "t.eml"], 1, b"error: no files found\n"),
            ([mail, "-s", "-o", "x", "-t"], 1, b"error: -t needs a value after it, use -? for help\n"),
            ([mail, "-s", "-o", "x"], 1, b"error: no template secified\n"),
            ([mail, "-t", "missing.eml"], 1, b"error: template not found\n"),
            ([mail, "-t", mail, "-o", os.path.join(self.dir, "no", "such")], 1, b"error: file or path not found\n"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                r = self.duviz(*args)
                self.assertEqual((r.returncode, r.stderr), (code, text))
        r = self.duviz("-?")
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"Tolvane Mail-Duviz-Tool 5.00.6003.1\n---------------------------------\n\nUsage: DUVIZ", r.stdout)


HEAD = (b"X-Envelope-From: <bob@remote.test>\r\nX-Envelope-To: <alice@example.test>\r\nFrom: bob@remote.test\r\n"
        b"To: alice@example.test\r\nSubject: hello\r\nDate: Mon, 1 Jan 2026 00:00:00 +0000\r\nMIME-Version: 1.0\r\n")
TEXT = "Grüße aus Köln – 日本語のテキスト\r\nzweite Zeile 😀 €\r\n"
LATIN = "Grüße aus Köln, ça va?\r\n"


def base64_lines(data):
    return b"\r\n".join(base64.b64encode(data)[i:i + 76] for i in range(0, len(base64.b64encode(data)), 76))


class TestReplyIsMime(DuvizCase):
    """Replies to mail that is not plain ASCII: the quoted text is the decoded text of the
    first text part, cut at a character, and the reply declares a charset and transfer
    encoding that cover its whole body."""

    def reply(self, answered, template=TEMPLATE, quote=500):
        mail = self.write("m.eml", answered)
        template = self.write("t.eml", template)
        out = os.path.join(self.dir, "out.eml")
        r = self.duviz(mail, "-t", template, "-o", out, "-q", quote, "-s")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(out, "rb") as f:
            data = f.read()
        os.remove(out)
        # 7-bit clean unless it says 8bit, and parsed and decoded strictly by a MIME reader.
        message = email.message_from_bytes(data, policy=email.policy.default)
        if message["Content-Transfer-Encoding"] != "8bit":
            self.assertTrue(all(b < 128 for b in data), data)
        self.assertFalse(message.defects)
        self.assertEqual(message.get_content_type(), "text/plain")
        text = message.get_payload(decode=True).decode(message.get_content_charset() or "us-ascii")
        return message, text.replace("\r\n", "\n")

    def quote_of(self, text):
        head = "Subject: hello\n\n"
        self.assertIn(head, text)
        return text.split(head, 1)[1]

    def test_originals_in_each_encoding_quote_their_decoded_text(self):
        multipart = (HEAD + b"Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\npreamble\r\n--b1\r\n"
                     b"Content-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n--b2\r\n"
                     b"Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                     base64_lines(TEXT.encode()) + b"\r\n--b2\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
                     b"<p>html</p>\r\n--b2--\r\n--b1\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--b1--\r\n")
        cases = [
            # name, answered mail, text quoted
            ("utf-8 8bit", HEAD + b"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n"
                           b"\r\n" + TEXT.encode(), TEXT),
            ("utf-8 without MIME fields", HEAD + b"\r\n" + TEXT.encode(), TEXT),
            ("base64", HEAD + b"Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n"
                       b"\r\n" + base64_lines(TEXT.encode()) + b"\r\n", TEXT),
            ("latin-1 quoted-printable", HEAD + b"Content-Type: text/plain; charset=ISO-8859-1\r\n"
                                         b"Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                                         quopri.encodestring(LATIN.encode("latin-1")), LATIN),
            ("latin-1 unlabelled", HEAD + b"\r\n" + LATIN.encode("latin-1"), LATIN),
            ("multipart", multipart, TEXT),
            ("no text part", HEAD + b"Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\nAAEC\r\n",
             ""),
        ]
        for name, answered, quoted in cases:
            with self.subTest(name):
                message, text = self.reply(answered)
                self.assertTrue(text.startswith("Back next week.\n"), text)
                self.assertEqual(self.quote_of(text), quoted.replace("\r\n", "\n"))
                self.assertNotIn("--b1", text)
                if quoted and not quoted.isascii():
                    self.assertEqual(message.get_content_charset(), "utf-8")
                    self.assertEqual(message["Content-Transfer-Encoding"], "quoted-printable")
                    self.assertEqual(message["MIME-Version"], "1.0")

    def test_the_quote_is_cut_at_a_character_within_the_byte_count(self):
        encoded = TEXT.encode()
        answered = (HEAD + b"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                    base64_lines(encoded) + b"\r\n")
        # Every count from none to all: cuts at one- to four-byte characters and in a CR LF.
        for count in range(0, len(encoded) + 2):
            with self.subTest(count=count):
                _, text = self.reply(answered, quote=count)
                cut = min(count, len(encoded))
                while 0 < cut < len(encoded) and encoded[cut] & 0xC0 == 0x80:
                    cut -= 1
                expected = encoded[:cut].decode()
                if expected.endswith("\r"):
                    expected = expected[:-1]
                self.assertEqual(self.quote_of(text), expected.replace("\r\n", "\n"))
                self.assertLessEqual(len(self.quote_of(text).replace("\n", "\r\n").encode()), count)

    def test_a_template_in_another_charset_is_joined_in_utf_8(self):
        template = ("From: alice@example.test\r\nSubject: Abwesend\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                    "Zurück am Montag.\r\n").encode("latin-1")
        # An ASCII quote leaves the template's charset; a quote beyond it makes it all UTF-8.
        for answered, quoted, charset in ((ANSWERED % b"", "line one\nline two\n", "iso-8859-1"),
                                          (HEAD + b"\r\n" + TEXT.encode(), TEXT.replace("\r\n", "\n"), "utf-8")):
            message, text = self.reply(answered, template=template)
            self.assertEqual(message.get_content_charset(), charset)
            self.assertTrue(text.startswith("Zurück am Montag.\n"), text)
            self.assertEqual(self.quote_of(text), quoted)
        # An 8-bit subject goes back as encoded words.
        message, _ = self.reply(HEAD.replace(b"Subject: hello", "Subject: Grüße".encode()) + b"\r\nx\r\n",
                                template=b"From: alice@example.test\r\n\r\naway\r\n")
        self.assertEqual(str(message["Subject"]), "Re: Grüße")


class TestReport(DuvizCase):
    def test_report_goes_through_hobrisk_from_the_null_sender(self):
        with AioSink() as sink:
            # The SMTP server's first interface entry names where reports go.
            with open(os.path.join(self.cfg, "dranmoor.cfg"), "w") as f:
                f.write("Port: 1\nInterface: 127.0.0.1:%d,127.0.0.2:25\n" % sink.port)
            mail = self.write("m.eml", ANSWERED % b"Precedence: bulk\r\n")
            template = self.write("m.eml.err", b"X-Envelope-From: <>\r\nFrom: postmaster@example.test\r\n"
                                               b"Subject: Returned mail\r\nContent-Type: text/plain\r\n\r\n"
                                               b"550 no such user\r\n")
            r = self.duviz(mail, "-t", template, "-b", "FULL", "-ib", "-s", "-o")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn(b"hobrisk 127.0.0.1 -c -p %d -b -s -nolock\n" % sink.port, r.stdout)
            [m] = sink.mails()
            self.assertEqual((m.mail_from, m.rcpt_tos), ("<>", ["bob@remote.test"]))
            self.assertRegex(m.data, rb'Content-Type: multipart/report; report-type=delivery-status;\r\n'
                                     rb'\tboundary="(\d+)"')
            boundary = m.data.split(b'boundary="')[1].split(b'"')[0]
            self.assertIn(b"--%s\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Disposition: inline\r\n"
                          % boundary, m.data)
            # The machine-readable part (RFC 3464) between the text and the original.
            self.assertIn(b"550 no such user\r\n\r\n--%s\r\nContent-Type: message/delivery-status\r\n" % boundary,
                          m.data)
            self.assertIn(b"\r\nFinal-Recipient: rfc822; alice@example.test\r\nAction: failed\r\nStatus: 5.0.0\r\n"
                          b"\r\n--%s\r\nContent-Type: message/rfc822\r\n" % boundary, m.data)
            self.assertIn(b"Return-Path: <bob@remote.test>\r\n", m.data)
            self.assertIn(b"line one\r\nline two\r\n", m.data)
            self.assertTrue(m.data.endswith(b"--%s--\r\n" % boundary), m.data[-80:])
            self.assertIn(b"\r\nAuto-Submitted: auto-generated\r\n", m.data)
            self.assertEqual(sorted(os.listdir(self.dir)), ["cfg"])

    def test_report_not_taken_keeps_the_files_and_fails(self):
        with AioSink(refused={"bob@remote.test"}) as sink:
            with open(os.path.join(self.cfg, "dranmoor.cfg"), "w") as f:
                f.write("Port: %d\nInterface: *\n" % sink.port)
            mail = self.write("m.eml", ANSWERED % b"")
            template = self.write("m.eml.err", b"X-Envelope-From: <>\r\nSubject: Returned mail\r\n\r\nfailed\r\n")
            r = self.duviz(mail, "-t", template, "-b", "header", "-s", "-o")
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn(b"sending client ended with exit code 19", r.stderr)
            self.assertTrue(os.path.exists(mail) and os.path.exists(template))


class TestReportNotTaken(DuvizCase):
    """What the SMTP server's answer makes of duviz's exit code: 75 when the report may be
    taken later (the caller runs it again), 1 when it is refused for good; the mail and the
    transcript stay either way, and nothing of the sending client's is left anywhere."""

    def report(self, port):
        with open(os.path.join(self.cfg, "dranmoor.cfg"), "w") as f:
            f.write("Interface: 127.0.0.1:%d\n" % port)
        mail = self.write("m.eml", ANSWERED % b"")
        template = self.write("m.eml.err", b"X-Envelope-From: <>\r\nSubject: Returned mail\r\n\r\nfailed\r\n")
        tmp = os.environ["TMPDIR"]
        before = set(os.listdir(tmp))
        r = self.duviz(mail, "-t", template, "-b", "header", "-s", "-o")
        self.assertTrue(os.path.exists(mail) and os.path.exists(template), r.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), ["cfg", "m.eml", "m.eml.err"])
        self.assertEqual(set(os.listdir(tmp)), before)
        return r

    def test_a_server_down_or_short_of_room_means_later(self):
        for name, reply in [("down", None), ("452", {"MAIL": "452 4.3.1 insufficient system storage"}),
                            ("421", {"RCPT": "421 4.3.2 shutting down"})]:
            with self.subTest(name):
                if reply is None:
                    r = self.report(free_port())
                else:
                    sink = SmtpSink(replies=reply)
                    self.addCleanup(sink.close)
                    r = self.report(sink.port)
                self.assertEqual(r.returncode, 75, r.stdout + r.stderr)

    def test_a_refusal_for_good_means_never_and_relaying_is_named(self):
        # (the refusal, what the error line says)
        cases = [("550 5.7.1 relaying not allowed",
                  b"does not let this host relay the answer to <bob@remote.test> (smtp; 550 5.7.1 relaying not "
                  b"allowed): a configuration fault, the server must let its own host relay (dranmoor: list "
                  b"127.0.0.1 in access.relay, the file AccessRelayFile names)"),
                 ("554 5.7.1 <bob@remote.test>: Relay access denied", b"does not let this host relay"),
                 ("550 5.1.1 no such user", b"refused the answer to <bob@remote.test> for good (smtp; 550 5.1.1 no "
                                            b"such user)")]
        for refusal, said in cases:
            with self.subTest(refusal):
                sink = SmtpSink(replies={"RCPT": refusal})
                self.addCleanup(sink.close)
                r = self.report(sink.port)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(said, r.stderr)


def dranmoor_config(root, port):
    """dranmoor's settings over the delivery agent's data root: its queue is the agent's
    queue, and the agent's own host (loopback) may relay, as reports to remote senders need."""
    settings = {"Interface": "127.0.0.1:%d" % port, "QueueDir": root.path("queue"), "SpoolDir": root.path("spool"),
                "FilterDir": root.path("filtered"), "Error.Delay": 0}
    root.write("cfg/dranmoor.cfg", "".join("%s: %s\n" % kv for kv in settings.items()))
    root.write("cfg/access.allow", "127.0.0.0/8\n")
    if not os.path.exists(root.path("cfg", "access.relay")):
        root.write("cfg/access.relay", "127.0.0.0/8\n::1\n")


def start_dranmoor(root, port):
    """dranmoor over the delivery agent's data root (dranmoor_config); returns its stop."""
    dranmoor_config(root, port)
    log = open(root.path("dranmoor.log"), "ab")
    proc = subprocess.Popen([os.path.join(BIN, "dranmoor"), "-debug"], env=root.env(), stdout=log,
                            stderr=subprocess.STDOUT, cwd=root.path("cfg"))

    def stop():
        proc.terminate()
        proc.wait(timeout=40)
        log.close()
    root.wait_for(lambda: b"fully operational" in root.read("dranmoor.log") or proc.poll() is not None,
                  "dranmoor's start")
    return stop


def with_programs(root):
    """The reply program and the sending client beside the delivery agent, which runs them."""
    root.add_programs("duviz", "hobrisk")


class TestWithDeliveryAgent(unittest.TestCase):
    @unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
    def test_given_up_remote_mail_comes_back_to_its_sender(self):
        sink = SmtpSink(replies={"RCPT": "550 5.1.1 no such user"})
        self.addCleanup(sink.close)
        root = MailRoot(config={"AutoTransRetry": "0", "Bounce.Attachment": "1"})
        self.addCleanup(root.cleanup)
        with_programs(root)
        root.write("cfg/smarthosts", ">: 127.0.0.1:%d\n" % sink.port)
        self.addCleanup(start_dranmoor(root, free_port()))
        root.start()
        root.queue_mail("q.eml", mail_bytes("alice@example.test", ["nobody@remote.test"], "gone@example.test",
                                            subject="will fail"))
        root.wait_for(lambda: root.files("spool", "alice"), "the report in alice's mailbox", timeout=60)
        report = root.read("spool", "alice", root.files("spool", "alice")[0])
        self.assertIn(b"Return-Path: <>", report)
        self.assertIn(b"Subject: Returned mail: see transcript for details", report)
        self.assertIn(b"multipart/report; report-type=delivery-status;", report)
        self.assertIn(b"<<< 550 5.1.1 no such user", report)
        self.assertIn(b"Content-Type: message/rfc822", report)
        self.assertIn(b"Subject: will fail", report)
        # Bounced, not parked: nothing is left in the error or outgoing folder.
        root.wait_for(lambda: not root.files("error") and not root.files("outgoing"), "the folders emptied")
        self.assertEqual(root.files("error", suffix=".err"), [])

    def test_automatic_replies_answer_each_other_once_and_never_a_list_mail(self):
        root = MailRoot(accounts=())
        self.addCleanup(root.cleanup)
        with_programs(root)
        for name in ("alice", "bob"):
            root.add_account(name, "NextUID: 1\nRunDuviz: 1\nRunDuvizTemplate: away.txt\n")
            # Replies from the account itself, so the other responder sees a sender to answer.
            root.write("spool/%s/away.txt" % name, "X-Envelope-From: <%s@example.test>\r\nFrom: %s@example.test\r\n"
                       "Subject: %s is away\r\n\r\naway\r\n" % (name, name, name))
        root.start()
        root.queue_mail("a.eml", mail_bytes("alice@example.test", ["bob@example.test"], "hi@example.test"))
        root.queue_mail("l.eml", mail_bytes("owner@example.test", ["bob@example.test"], "list@example.test",
                                            headers=("Precedence: bulk",)))
        # bob gets both mails, alice bob's one reply; her responder does not answer it.
        root.wait_for(lambda: len(root.files("spool", "alice")) == 1 and len(root.files("spool", "bob")) == 2,
                      "the mails and the one reply")
        reply = root.read("spool", "alice", "1.eml")
        self.assertIn(b"Subject: bob is away", reply)
        self.assertIn(b"Auto-Submitted: auto-replied", reply)
        # From the null sender: nothing of it goes back to bob.
        self.assertRegex(reply, rb"^(Return-Path: <>|X-Envelope-From: <?>?)\r\n")
        root.wait_log("warning: no sender found, cannot duviz")
        deadline = time.time() + 3
        while time.time() < deadline:  # a second round would show up here
            self.assertEqual(len(root.files("spool", "alice")), 1)
            self.assertEqual(len(root.files("spool", "bob")), 2)
            self.assertEqual(root.files("queue"), [])
            time.sleep(0.2)


if __name__ == "__main__":
    unittest.main()
