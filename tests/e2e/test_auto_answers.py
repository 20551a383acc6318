"""Automatic answers never loop with an outside responder (RFC 3834): nettlor's answers and
duviz's replies go from the null sender, each program keeps a record of whom it answered
(beside the list, beside the account), and neither answers the list's own address; morvassy
does not hand automatic mail to the members. Every mail the three programs write parses as
MIME without defects and its text decodes in the charset it declares."""
import base64
import email
import email.policy
import os
import smtplib
import threading
import time
import unittest
import uuid

from mailroot import BIN, MailRoot, mail_bytes
from smtpsink import SmtpSink
from suite import free_port
from test_duviz import start_dranmoor, with_programs
from test_lists import ListRoot, list_mail


class OutsideAutomaton:
    """An outside mail host reached through `smarthosts`: it takes every mail for its domain
    and sends what answer() makes of it (envelope sender, recipient, mail text) back through
    the suite's SMTP server, as an automaton that knows nothing of RFC 3834 would."""

    def __init__(self, smtp_port):
        self.sink = SmtpSink()
        self.port = self.sink.port
        self.smtp_port = smtp_port
        self.received = []   # parsed mails, in order
        self.sent = 0
        self.errors = []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        self.stopped.set()
        self.thread.join(timeout=30)
        self.sink.close()

    def from_(self, address):
        return [m for m in self.received if address in str(m.get("From", ""))]

    def answer(self, mail):
        raise NotImplementedError

    def _serve(self):
        while not self.stopped.is_set():
            for data in self.sink.mails()[len(self.received):]:
                mail = email.message_from_bytes(data[:-3].replace(b"\r\n..", b"\r\n."), policy=email.policy.default)
                self.received.append(mail)
                for sender, to, text in self.answer(mail):
                    try:
                        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30) as client:
                            client.sendmail(sender, [to], text.encode())
                        self.sent += 1
                    except (OSError, smtplib.SMTPException) as e:
                        self.errors.append(repr(e))
            time.sleep(0.05)


class PlainResponder(OutsideAutomaton):
    """An auto-responder as many mail servers run one: it answers each mail with "Re:
    <subject>" to the mail's From address (to its Reply-To with to_reply_to), from its own
    address or, with rotate, from a new address each time; unmarked (no Auto-Submitted, no
    Precedence), as help desks that acknowledge every mail do."""

    def __init__(self, smtp_port, address="bot@remote.test", to_reply_to=False, rotate=False):
        super().__init__(smtp_port)
        self.address = address
        self.to_reply_to = to_reply_to
        self.rotate = rotate

    def answer(self, mail):
        field = mail["Reply-To"] if self.to_reply_to and mail["Reply-To"] else mail["From"]
        to = field.addresses[0].addr_spec
        sender = self.address.replace("@", "-%d@" % self.sent) if self.rotate else self.address
        return [(sender, to, "From: %s\r\nTo: %s\r\nSubject: Re: %s\r\nMessage-ID: <%s@remote.test>\r\n\r\n"
                 "Thanks for your mail.\r\n" % (sender, to, mail["Subject"], uuid.uuid4()))]


class RepostingList(OutsideAutomaton):
    """An outside list one of our list's members is: it sends every copy it gets to our list
    again as a new mail from its own bounce address, keeping only From, Subject, Message-ID
    and the body."""

    def answer(self, mail):
        text = "".join("%s: %s\r\n" % (name, mail[name]) for name in ("From", "Subject", "Message-ID"))
        return [("relay-bounces@remote.test", "news@example.test", text + "\r\n" + mail.get_content())]


def start_world(test, automaton, **list_args):
    """The SMTP server and the delivery agent over a list root (ListRoot's list_args) with
    the list account news, the command account news-request and alice, who answers with
    automatic replies; the outside automaton (built on the SMTP port) takes remote.test."""
    root = ListRoot(config={"AutoTransRetry": "0"}, **list_args)
    test.addCleanup(root.cleanup)
    with_programs(root)
    for account in ("news", "news-request"):
        root.add_account(account, "NextUID: 1\nSaveEnvelope: 1\n")
    root.add_account("alice", "NextUID: 1\nRunDuviz: 1\nRunDuvizTemplate: away.txt\n")
    root.write("spool/alice/away.txt", "From: alice@example.test\r\nSubject: I am away\r\n\r\nBack soon.\r\n")
    smtp_port = free_port()
    test.addCleanup(start_dranmoor(root, smtp_port))
    bot = automaton(smtp_port)
    test.addCleanup(bot.close)
    root.write("cfg/smarthosts", ">remote.test: 127.0.0.1:%d\n" % bot.port)
    root.start()
    return root, smtp_port, bot


class TestOutsideResponder(unittest.TestCase):
    """The suite's command account and an account with a reply template, each reached by an
    outside plain responder that answers every mail: a few answers, then silence."""

    def setUp(self):
        self.root, self.smtp_port, self.bot = start_world(self, PlainResponder)

    def send(self, to, subject, body):
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30) as client:
            client.sendmail(self.bot.address, [to], ("From: %s\r\nTo: %s\r\nSubject: %s\r\n\r\n%s\r\n"
                                                     % (self.bot.address, to, subject, body)).encode())

    def serve_commands(self, limit=8):
        """nettlor on each new mail of the command account, as a scheduled job runs it, until
        one run stays silent; the answers written."""
        root, seen, answers = self.root, set(), 0
        for _ in range(limit):
            root.wait_for(lambda: set(root.files("spool", "news-request")) - seen, "a mail for the command account")
            name = sorted(set(root.files("spool", "news-request")) - seen)[0]
            seen.add(name)
            r = root.run("nettlor", root.path("spool", "news-request", name), "-l", "news", "-s", "-k")
            if b"had its answers for now" in r.stdout:
                return answers
            answers += r.stdout.count(b"saving file as")
        self.fail("nettlor still answers after %d mails" % limit)

    def test_each_answers_the_responder_once_or_twice_and_the_record_outlives_a_restart(self):
        root, bot = self.root, self.bot
        self.send("news-request@example.test", "list", "who news")
        self.send("alice@example.test", "hello", "are you there?")
        # nettlor: the who answer, one "unknown command" for the responder's thanks, silence.
        self.assertEqual(self.serve_commands(), 2)
        root.wait_log("was answered within the last days, reply not necessary")
        self.assertEqual(len(bot.from_("news-request@example.test")), 2)
        self.assertEqual(len(bot.from_("alice@example.test")), 1)
        self.assertEqual(bot.errors, [])
        # All from the null sender.
        senders = [c.upper().split()[1] for c in bot.sink.all_commands() if c.upper().startswith("MAIL ")]
        self.assertEqual(senders, ["FROM:<>"] * 3)
        # The records: beside the list and in the account, one line per address.
        self.assertIn("bot@remote.test", root.read("lists", "news.answered").decode())
        self.assertIn("bot@remote.test", root.read("spool", "alice", "autoreplied").decode())
        # After a restart the account still remembers: a new mail gets no second reply.
        root.stop()
        root.output.clear()
        root.start()
        self.send("alice@example.test", "again", "still away?")
        root.wait_log("was answered within the last days, reply not necessary")
        self.assertEqual(len(bot.from_("alice@example.test")), 1)
        self.assertEqual(sorted(line.split(b":")[0] for line in root.read("spool", "alice", "autoreplied").splitlines()),
                         [b"all askers", b"bot@remote.test", b"record clock"])


class TestCommandsInTheListsName(unittest.TestCase):
    def root(self, **kwargs):
        root = ListRoot(**kwargs)
        self.addCleanup(root.cleanup)
        root.write("cfg/domains", "example.test\nother.test\n")
        return root

    def test_the_list_itself_as_asker_gets_nothing(self):
        root = self.root()
        before = root.members()
        for sender in ("news@example.test", "NEWS@Example.Test", "news+x@example.test", "news@other.test",
                       "news@example.test.", "owner-news@example.test", "news-request@example.test."):
            with self.subTest(sender):
                mail = root.place(("X-Envelope-From: <%s>\r\nX-Envelope-To: <news-request@example.test>\r\n"
                                   "From: %s\r\nSubject: x\r\n\r\nwho news\r\n" % (sender, sender)).encode())
                r = root.run("nettlor", mail, "-s")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn(b"not carried out and not answered", r.stdout)
                self.assertEqual(root.queued(), [])
                self.assertEqual(root.members(), before)
        # A member with the list's name at another domain is somebody else.
        mail = root.place(b"X-Envelope-From: <news@remote.test>\r\nX-Envelope-To: <news-request@example.test>\r\n"
                          b"From: news@remote.test\r\nSubject: x\r\n\r\nwho news\r\n")
        self.assertEqual(root.run("nettlor", mail, "-s").returncode, 0)
        self.assertEqual(len(root.queued()), 1)

    def test_the_command_is_read_from_the_decoded_first_text_part(self):
        root = self.root()
        alternative = ("MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
                       "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nsubscribe news alt@example.test\r\n"
                       "--b\r\nContent-Type: text/html\r\n\r\n<p>subscribe news html@example.test</p>\r\n--b--\r\n")
        cases = [
            # name, header and body after the envelope, the address it adds
            ("base64", "MIME-Version: 1.0\r\nContent-Transfer-Encoding: base64\r\n\r\n%s\r\n"
             % base64.b64encode(b"subscribe news b64@example.test\r\n").decode(), "b64@example.test"),
            ("quoted-printable", "MIME-Version: 1.0\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
             "subscribe news q=\r\np=3Dx@example.test\r\n", "qp=x@example.test"),
            ("alternative", alternative, "alt@example.test"),
        ]
        for name, rest, address in cases:
            with self.subTest(name):
                mail = root.place(("X-Envelope-From: <zoe@example.test>\r\nX-Envelope-To: <news-request@example.test>"
                                   "\r\nFrom: zoe@example.test\r\nSubject: x\r\n" + rest).encode())
                r = root.run("nettlor", mail, "-s")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn(address, root.members().splitlines())
        self.assertNotIn("html@", root.members())

    def test_automatic_mail_goes_to_no_member(self):
        root = self.root(settings="Owner: owner@example.test\n")
        for value in ("auto-replied", "auto-generated", "Auto-Replied; x=1", "auto-notified", "\r\n auto-replied",
                      "(no) auto-replied", "no\r\nAuto-Submitted: auto-replied"):
            with self.subTest(value):
                mail = root.place(list_mail(sender="news@example.test").replace(
                    b"Subject:", b"Auto-Submitted: %s\r\nSubject:" % value.encode()))
                r = root.run("morvassy", "news", mail, "-s")
                self.assertEqual(r.returncode, 1)
                self.assertIn(b"not distributed", r.stderr)
                self.assertTrue(os.path.exists(mail))
                self.assertEqual(root.queued(), [])
        # "no" (also with a comment) is a person's mail; a marked bounce still reaches the
        # owner alone.
        r = root.run("morvassy", "news", root.place(list_mail().replace(
            b"Subject:", b"Auto-Submitted: No (typed)\r\nSubject:")), "-s")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(root.queued()), 3)
        for name, _ in root.queued():
            os.remove(root.path("queue", name))
        bounce = list_mail(sender="").replace(b"Subject:", b"Auto-Submitted: auto-replied\r\nSubject:")
        r = root.run("morvassy", "news", root.place(bounce), "-s")
        self.assertEqual(r.returncode, 0, r.stderr)
        [(_, data)] = root.queued()
        self.assertIn(b"X-Envelope-To: owner@example.test\r\n", data)

    def test_a_list_id_with_blanks_is_the_lists_mark(self):
        root = self.root()
        mail = root.place(list_mail().replace(b"Subject:", b"List-Id: News < news.example.test >\r\nSubject:"))
        r = root.run("morvassy", "news", mail, "-s")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(root.queued(), [])


def text_defects(mail):
    """Defects of every part, and the text parts that do not decode in their charset."""
    found = []
    for part in mail.walk():
        found += ["%s: %r" % (part.get_content_type(), d) for d in part.defects]
        if part.get_content_maintype() == "text":
            try:
                part.get_content()
            except (LookupError, UnicodeDecodeError, ValueError) as e:
                found.append("%s does not decode: %r" % (part.get_content_type(), e))
            raw = part.get_payload(decode=True) or b""
            if any(b > 0x7f for b in raw) and part.get_content_charset() in (None, "us-ascii"):
                found.append("8-bit text without a charset")
    return found


class TestGeneratedMailIsMime(unittest.TestCase):
    def test_every_kind_parses_without_defects(self):
        root = ListRoot(settings="PublicControl: 0\nOwner: boss@example.test\n")
        self.addCleanup(root.cleanup)
        kinds = {}

        def take(kind):
            for i, (name, data) in enumerate(root.queued()):
                kinds["%s %d" % (kind, i)] = data
                os.remove(root.path("queue", name))

        def command(sender, line):
            if os.path.exists(root.path("lists", "news.answered")):
                os.remove(root.path("lists", "news.answered"))
            return root.run("nettlor", root.place(
                ("X-Envelope-From: <%s>\r\nX-Envelope-To: <news-request@example.test>\r\nFrom: %s\r\n"
                 "Subject: x\r\n\r\n%s\r\n" % (sender, sender, line)).encode("utf-8")), "-s")

        command("eve@remote.test", "who news")          # refused: to the asker and to the owner
        take("nettlor refused")
        root.write("lists/news.cfg", "Owner: boss@example.test\n")
        command("zoe@example.test", "who news")
        take("nettlor who")
        command("zoe@example.test", "subscribe news zoe@example.test")
        take("nettlor subscribed")
        command("zoe@example.test", "größer news")     # 8-bit text echoed in the answer
        take("nettlor unknown")
        command("zoe@example.test", "unsubscribe news ünï@example.test")
        take("nettlor not a member")
        root.run("morvassy", "news", root.place(list_mail(subject="=?utf-8?q?gr=C3=BC=C3=9Fe?=")), "-s")
        take("morvassy copy")
        # The same mail again, with a raw 8-bit subject: the owner's notice repeats it.
        root.run("morvassy", "news", root.place(list_mail(subject="Gr\xfc\xdfe").replace(b"\xc3\xbc\xc3\x9f",
                                                                                          b"\xfc\xdf")), "-s")
        take("morvassy notice")

        answered = (b"X-Envelope-From: <bob@remote.test>\r\nX-Envelope-To: <alice@example.test>\r\n"
                    b"From: Bob <bob@remote.test>\r\nTo: alice@example.test\r\nSubject: Gr\xfc\xdfe\r\n"
                    b"Message-ID: <m1@remote.test>\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\n"
                    b"Gr\xfc\xdfe aus K\xf6ln\r\n")
        # The reports' own layout is the delivery agent's bounce; here they attach a mail
        # whose header is ASCII.
        ascii_answered = answered.replace(b"Gr\xfc\xdfe\r\n", b"Greetings\r\n", 1)
        report = b"From: MAILER-DAEMON@example.test\r\nSubject: failed\r\nContent-Type: text/plain\r\n\r\nnot delivered\r\n"
        templates = {
            "duviz reply": (b"From: alice@example.test\r\nSubject: Abwesend bis M\xe4rz\r\n"
                            b"Content-Type: text/plain; charset=iso-8859-1\r\n\r\nIch bin bis M\xe4rz weg.\r\n",
                            answered, []),
            "duviz reply utf-8 subject": ("From: alice@example.test\r\nSubject: Tschüs\r\n\r\nweg\r\n".encode(),
                                          answered, []),
            "duviz report header": (report, ascii_answered, ["-b", "header"]),
            "duviz report full": (report, answered, ["-b", "full"]),
        }
        for kind, (template, original, options) in templates.items():
            folder = root.path("in", kind.replace(" ", "_"))
            os.mkdir(folder)
            with open(os.path.join(folder, "m.eml"), "wb") as f:
                f.write(original)
            with open(os.path.join(folder, "t.eml"), "wb") as f:
                f.write(template)
            out = os.path.join(folder, "out.eml")
            r = root.run("duviz", os.path.join(folder, "m.eml"), "-t", os.path.join(folder, "t.eml"), "-o", out,
                         "-k", "-s", *options)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            kinds[kind] = root.read(out)

        self.assertEqual(len([k for k in kinds if k.startswith("nettlor")]), 6)
        for kind, data in kinds.items():
            with self.subTest(kind):
                mail = email.message_from_bytes(data, policy=email.policy.default)
                self.assertEqual(text_defects(mail), [])
                self.assertTrue(data.split(b"\r\n\r\n", 1)[0].isascii(), data)
                if kind.startswith("nettlor") or kind.startswith("duviz"):
                    self.assertTrue(mail["Message-ID"], data)
                if kind.startswith("nettlor"):
                    self.assertEqual(mail["MIME-Version"], "1.0")
                    self.assertEqual(mail.get_content_charset(), "utf-8")
                    self.assertIn(mail["Content-Transfer-Encoding"], ("7bit", "quoted-printable"))
                    self.assertEqual(mail["X-Envelope-From"], "")
        self.assertIn("Subject: Grüße", email.message_from_bytes(kinds["morvassy notice 0"],
                                                                policy=email.policy.default).get_content())
        self.assertIn("größer", email.message_from_bytes(kinds["nettlor unknown 0"],
                                                         policy=email.policy.default).get_content())
        reply = email.message_from_bytes(kinds["duviz reply"], policy=email.policy.default)
        self.assertEqual(reply["Subject"], "Abwesend bis März")
        self.assertEqual(email.message_from_bytes(kinds["duviz reply utf-8 subject"],
                                                  policy=email.policy.default)["Subject"], "Tschüs")


if __name__ == "__main__":
    unittest.main()
