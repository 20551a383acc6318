"""Mailing lists end to end: morvassy turns a list mail into one queue file per member, which
the delivery agent delivers, after the list's checks (size, members only, allowed senders,
approval password); a bounce goes to the owner only; remote members get an SRS sender.
nettlor carries out subscribe, unsubscribe and who mails and answers them through the queue."""
import os
import re
import shutil
import smtplib
import subprocess
import unittest

from mailroot import BIN, MailRoot
from suite import free_port
from test_duviz import start_dranmoor

LIST_MAIL = ("X-Envelope-From: <%(sender)s>\r\nX-Envelope-To: <news@example.test>\r\n"
             "Message-ID: <%(id)s>\r\nFrom: %(sender)s\r\nTo: news@example.test\r\nSubject: %(subject)s\r\n\r\n"
             "%(body)s")


def list_mail(sender="ann@example.test", body="hello list\r\n", subject="news of the day", message_id="l1@t"):
    return (LIST_MAIL % {"sender": sender, "id": message_id, "subject": subject, "body": body}).encode()


class ListRoot(MailRoot):
    def __init__(self, members=("ann@example.test", "bob@example.test", "carl@example.test"), settings="",
                 lists_cfg="", config=None):
        super().__init__(accounts=("ann", "bob", "carl", "owner"), config=config)
        os.mkdir(self.path("lists"))
        os.mkdir(self.path("in"))
        self.write("cfg/lists.cfg", "QueueDir: %s\nListDir: %s\nSpoolDir: %s\n%s" % (
            self.path("queue"), self.path("lists"), self.path("spool"), lists_cfg))
        self.write("lists/news", "# the members\n" + "".join(m + "\n" for m in members))
        if settings:
            self.write("lists/news.cfg", settings)

    def run(self, program, *args):
        return subprocess.run([os.path.join(BIN, program)] + [str(a) for a in args], capture_output=True,
                              env=self.env(), cwd=self.root, timeout=120)

    def place(self, data, name="m.eml"):
        path = self.path("in", name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def queued(self):
        return [(name, self.read("queue", name)) for name in self.files("queue")]

    def members(self):
        with open(self.path("lists", "news")) as f:
            return f.read()


class TestListSender(unittest.TestCase):
    def root(self, **kwargs):
        root = ListRoot(**kwargs)
        self.addCleanup(root.cleanup)
        return root

    def test_three_members_give_three_queue_files_and_three_deliveries(self):
        root = self.root(settings="Owner: owner@example.test\nSubjectPrefix: [news]\nReplyTo: news@example.test\n")
        mail = root.place(list_mail())
        r = root.run("morvassy", "news", mail, "-s")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(os.path.exists(mail))
        queued = root.queued()
        self.assertEqual(len(queued), 3)
        names = [n for n, _ in queued]
        # One time for the whole run: the names differ only in the counter.
        self.assertEqual({n[:-8] for n in names}, {names[0][:-8]})
        self.assertEqual([n[-8:] for n in names], ["0000.eml", "0001.eml", "0002.eml"])
        for (name, data), member in zip(queued, ("ann", "bob", "carl")):
            # Named where it is written: in the run's batch, moved into the queue once every copy is whole.
            self.assertRegex(r.stdout, b"saving file as \"%s/[^/\"]+/%s\"" % (
                re.escape(root.path("queue", ".batches").encode()), name.encode()))
            self.assertIn(b"X-Envelope-From: owner@example.test\r\n", data)
            self.assertIn(b"X-Envelope-To: %s@example.test\r\n" % member.encode(), data)
            self.assertIn(b"Subject: [news] news of the day", data)
            self.assertIn(b"Precedence: bulk", data)
            self.assertIn(b"Reply-To: news@example.test", data)
        root.start()
        root.wait_for(lambda: all(root.files("spool", m) == ["1.eml"] for m in ("ann", "bob", "carl")),
                      "the three deliveries")
        self.assertIn(b"hello list", root.read("spool", "carl", "1.eml"))

    def test_refusals_keep_the_mail(self):
        cases = [
            # name, list settings, options, mail, text on standard error
            ("too big", "MaxSize: 10\n", [], list_mail(body="x" * 11), "Body is bigger than allowed MaxSize."),
            ("members only", "", ["-mo"], list_mail(sender="eve@remote.test"), "Sender is not member"),
            ("members only setting", "MembersOnly: 1\n", [], list_mail(sender="eve@remote.test"),
             "Sender is not member"),
            ("allowed senders", "AllowedAddresses: bob@example.test, ann@example.test\n", [], list_mail(),
             "Sender is not allowed"),
            ("no approval", "ApprovalPassword: s3cret\n", [], list_mail(body="no password here\r\n"),
             "Could not find approval password."),
            ("wrong approval", "ApprovalPassword: s3cret\n", [], list_mail(body="Approved: guess\r\nhi\r\n"),
             "Incorrect approval password."),
            ("bounce without owner", "", [], list_mail(sender=""), "cannot deliver it to (empty) list owner"),
        ]
        for name, settings, options, data, text in cases:
            with self.subTest(name):
                root = self.root(settings=settings)
                mail = root.place(data)
                r = root.run("morvassy", "news", mail, "-s", *options)
                self.assertEqual(r.returncode, 1)
                self.assertIn(text.encode(), r.stderr)
                # The mail was read: it was not distributed.
                self.assertTrue(r.stderr.endswith(b"error: mail not distributed\n"), r.stderr)
                self.assertTrue(os.path.exists(mail))
                self.assertEqual(root.queued(), [])
        # Exactly MaxSize bytes pass.
        root = self.root(settings="MaxSize: 11\n")
        r = root.run("morvassy", "news", root.place(list_mail(body="x" * 9 + "\r\n")), "-s")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_member_lines_are_the_addresses_they_name(self):
        """A member line is the one address it names, read as every program reads an address: a
        display name, angle brackets, a comment and quotes that change nothing go. Each address
        gets one copy however many lines name it, and is a member for -mo. A line that names no
        single address gets no copy (never one per piece) and is named with its file once on
        standard error; the others are served."""
        rows = [
            # member lines, the sender (posting with -mo), the copies' recipients, lines warned about
            (["erin <carol@remote.test>"], "carol@remote.test", ["carol@remote.test"], []),
            (["postmaster <o'neil@remote.test>"], "o'neil@remote.test", ["o'neil@remote.test"], []),
            (["carol@remote.test", "erin@remote.test, carol@remote.test"], "carol@remote.test",
             ["carol@remote.test"], ["erin@remote.test, carol@remote.test"]),
            (["Name <m3@remote.test>", "m3@remote.test", "<m3@Remote.TEST>", "m3@remote.test (again)",
              "\"m3\"@remote.test"], "m3@remote.test", ["m3@remote.test"], []),
            (["\"o'hara\"@remote.test", "o'hara@remote.test", "\"john doe\"@remote.test", "ann@example.test"],
             "o'hara@remote.test", ["o'hara@remote.test", "ann@example.test"], ["\"john doe\"@remote.test"]),
            (["<a@remote.test>, <b@remote.test>", "a@remote.test <b@remote.test>", "Team: a@remote.test;",
              "a@remote.test (work", "<>", "ann@example.test"], "ann@example.test", ["ann@example.test"],
             ["<a@remote.test>, <b@remote.test>", "a@remote.test <b@remote.test>", "Team: a@remote.test;",
              "a@remote.test (work", "<>"]),
        ]
        for members, sender, recipients, warned in rows:
            with self.subTest(members=members):
                root = self.root(members=members)
                mail = root.place(list_mail(sender=sender))
                r = root.run("morvassy", "news", mail, "-s", "-mo", "-t")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                queued = [data for _, data in root.queued()]
                self.assertEqual([re.search(rb"X-Envelope-To: (.*)\r\n", data).group(1).decode() for data in queued],
                                 recipients)
                self.assertEqual([re.search(rb"\r\nTo: (.*)\r\n", data).group(1).decode() for data in queued],
                                 ["<%s>" % a for a in recipients])
                # The console names the address each copy goes to.
                self.assertEqual(re.findall(rb" to <(.*)> accepted\n", r.stdout), [a.encode() for a in recipients])
                self.assertEqual(r.stderr.count(b"member line"), len(warned), r.stderr)
                for line in warned:
                    self.assertIn(b'warning: "%s": member line "%s" names no single address, no copy sent to it.\n'
                                  % (root.path("lists", "news").encode(), line.encode()), r.stderr)
        # Members only: a sender that no line names is still refused.
        root = self.root(members=("erin <carol@remote.test>", "a@remote.test, eve@remote.test"))
        r = root.run("morvassy", "news", root.place(list_mail(sender="eve@remote.test")), "-s", "-mo")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"Sender is not member", r.stderr)

    def test_approved_mail_goes_out_without_the_password(self):
        root = self.root(settings="ApprovalPassword: s3cret\n")
        r = root.run("morvassy", "news", root.place(list_mail(body="Approved: s3cret\r\nthe text\r\n")), "-s")
        self.assertEqual(r.returncode, 0, r.stderr)
        queued = root.queued()
        self.assertEqual(len(queued), 3)
        for _, data in queued:
            self.assertNotIn(b"s3cret", data)
            self.assertTrue(data.endswith(b"\r\n\r\nthe text\r\n"), data)

    def test_bounce_goes_to_the_owner_and_remote_members_get_an_srs_sender(self):
        root = self.root(members=("ann@example.test", "dave@remote.test"), settings="Owner: owner@example.test\n",
                         lists_cfg="SRS.Domain: srs.example.test\nSRS.Challenge: key\n")
        r = root.run("morvassy", "news", root.place(list_mail(sender="")), "-s", "-k")
        self.assertEqual(r.returncode, 0, r.stderr)
        [(_, data)] = root.queued()
        self.assertTrue(data.startswith(b"X-Envelope-From: \r\n"), data)
        self.assertIn(b"X-Envelope-To: owner@example.test\r\n", data)
        self.assertNotIn(b"Precedence: bulk", data)
        for name, _ in root.queued():
            os.remove(root.path("queue", name))
        # Without an owner the sender stays; a remote one is rewritten for remote members only.
        root.write("lists/news.cfg", "")
        r = root.run("morvassy", "news", root.place(list_mail(sender="zed@elsewhere.test")), "-s", "-t")
        self.assertEqual(r.returncode, 0, r.stderr)
        ann, dave = [d for _, d in root.queued()]
        self.assertIn(b"X-Envelope-From: zed@elsewhere.test\r\n", ann)
        self.assertIn(b"To: <ann@example.test>", ann)
        self.assertRegex(dave, rb"X-Envelope-From: SRS0\+[^=]+=[^=]+=elsewhere.test=zed@srs.example.test\r\n")
        self.assertIn(b"To: <dave@remote.test>", dave)

    def test_message_ids_apart_only_inside_their_brackets_are_two_posts(self):
        """A Message-ID is kept as written between its brackets: ids that differ only in a
        comment there are two posts, and either posted again is one already distributed."""
        root = self.root(members=("ann@example.test",))
        # (Message-ID, distributed)
        for message_id, distributed in (("a(1)@t", True), ("a(2)@t", True), ("a(1)@t", False)):
            with self.subTest(message_id):
                r = root.run("morvassy", "news", root.place(list_mail(message_id=message_id)), "-s")
                self.assertEqual(r.returncode, 0 if distributed else 1, r.stderr)
                self.assertEqual(b"distributed to the list within the last" in r.stderr, not distributed)
        self.assertEqual(len(root.queued()), 2)

    def test_a_list_that_is_its_own_member_distributes_once(self):
        root = self.root(members=("ann@example.test", "news@example.test"), settings="Owner: owner@example.test\n")
        r = root.run("morvassy", "news", root.place(list_mail()), "-s")
        self.assertEqual(r.returncode, 0, r.stderr)
        copies = root.queued()
        self.assertEqual(len(copies), 2)
        for _, data in copies:
            self.assertIn(b"\r\nList-Id: <news.example.test>\r\n", data)
        # The copy that reaches the list again (as a hook would hand it over) goes no further.
        back = [data for _, data in copies if b"X-Envelope-To: news@example.test" in data][0]
        for name, _ in copies:
            os.remove(root.path("queue", name))
        mail = root.place(back, "back.eml")
        r = root.run("morvassy", "news", mail, "-s")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"error: Sender is not allowed to send to mailing list.\n", r.stderr)
        self.assertTrue(os.path.exists(mail))
        self.assertEqual(root.queued(), [])
        # Another list's mark is kept beside this list's own; the mark is compared without case.
        other = list_mail(subject="from the club", message_id="club1@t").replace(b"\r\n\r\n", b"\r\nList-Id: Club <club.example.test>\r\n\r\n", 1)
        r = root.run("morvassy", "news", root.place(other), "-s", "-k")
        self.assertEqual(r.returncode, 0, r.stderr)
        for _, data in root.queued():
            self.assertIn(b"List-Id: Club <club.example.test>\r\n", data)
            self.assertIn(b"List-Id: <news.example.test>\r\n", data)
        r = root.run("morvassy", "news", root.place(other.replace(b"<club.", b"<NEWS.")), "-s")
        self.assertEqual(r.returncode, 1)

    def test_a_mail_file_without_envelope_sender_is_refused(self):
        root = self.root(settings="Owner: owner@example.test\n")
        bare = list_mail().split(b"\r\n", 1)[1]  # no X-Envelope-From at all
        mail = root.place(bare)
        r = root.run("morvassy", "news", mail, "-s")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"X-Envelope-From", r.stderr)
        self.assertNotIn(b"accepted", r.stdout)
        self.assertTrue(os.path.exists(mail))
        self.assertEqual(root.queued(), [])
        # A mailbox copy names its sender in Return-Path: that is an envelope sender too.
        r = root.run("morvassy", "news", root.place(b"Return-Path: <ann@example.test>\r\n" + bare), "-s")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(root.queued()), 3)


class TestListCommands(unittest.TestCase):
    def root(self, **kwargs):
        root = ListRoot(**kwargs)
        self.addCleanup(root.cleanup)
        return root

    def command(self, root, line, sender="zoe@example.test", *options):
        # Each command counts for itself here: the record of answers is the subject of
        # test_auto_answers.
        if os.path.exists(root.path("lists", "news.answered")):
            os.remove(root.path("lists", "news.answered"))
        mail = root.place(("X-Envelope-From: <%s>\r\nX-Envelope-To: <news-request@example.test>\r\nFrom: %s\r\n"
                           "Subject: x\r\n\r\n\r\n%s\r\nignored\r\n" % (sender, sender, line)).encode())
        return mail, root.run("nettlor", mail, "-s", *options)

    def answers(self, root):
        out = []
        for name, data in root.queued():
            out.append(data)
            os.remove(root.path("queue", name))
        return out

    def test_subscribe_by_mail_adds_one_address_and_answers(self):
        root = self.root()
        mail, r = self.command(root, "subscribe news")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(b"<zoe@example.test> has been added to 'news'", r.stdout)
        self.assertFalse(os.path.exists(mail))
        self.assertEqual(root.members().splitlines(), ["# the members", "ann@example.test", "bob@example.test",
                                                       "carl@example.test", "zoe@example.test"])
        [answer] = self.answers(root)
        # From the null sender, in the command address's name.
        self.assertIn(b"X-Envelope-From: \r\n", answer)
        self.assertIn(b"\r\nFrom: <news-request@example.test>\r\n", answer)
        self.assertIn(b"X-Envelope-To: zoe@example.test\r\n", answer)
        self.assertIn(b"Subject: List-Command succeeded", answer)
        self.assertIn(b"\r\nAuto-Submitted: auto-replied\r\n", answer)
        self.assertIn(b"<zoe@example.test> has been added to 'news'.\r\n", answer)
        _, r = self.command(root, "subscribe news zoe@example.test")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"is already a member", self.answers(root)[0])

    def test_member_lines_are_read_as_the_addresses_they_name(self):
        """who lists the address each member gets its copies at, once; unsubscribe removes every
        line that names the address, subscribe finds it there already; a line that names no single
        address is none of them."""
        root = self.root(members=("Erin <carl@example.test>", "bob@example.test (Bob)", "ann@example.test, zoe@example.test",
                                  "<BOB@Example.TEST>"))
        _, r = self.command(root, "who news")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        [answer] = self.answers(root)
        self.assertIn(b"subscribers of 'news':\r\ncarl@example.test\r\nbob@example.test\r\nBOB@example.test\r\n",
                      answer)
        self.assertNotIn(b"zoe@", answer.split(b"subscribers")[1])
        _, r = self.command(root, "subscribe news carl@example.test")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"is already a member", self.answers(root)[0])
        _, r = self.command(root, "unsubscribe news zoe@example.test")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"is not a member", self.answers(root)[0])
        _, r = self.command(root, "unsubscribe news carl@example.test")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.answers(root)
        _, r = self.command(root, "unsubscribe bob@example.test", "zoe@example.test", "-l", "news", "-i")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(root.members().splitlines(), ["# the members", "ann@example.test, zoe@example.test"])

    def test_one_valid_address_only(self):
        self.assert_refused(self.root(), ("subscribe news a@x.test#x", "subscribe news nobody"),
                            b"is not a valid address")
        self.assert_refused(self.root(), ("subscribe news a@x.test,b@y.test", "subscribe news a@x.test;b@y.test",
                                          "subscribe news a@x.test <b@y.test>"), b"names no single address")

    def test_an_address_is_the_one_written(self):
        """An apostrophe stays and unneeded quotes go, in the command word as in the sender; a
        quoted local part that needs its quotes is named whole and refused, never its first word."""
        root = self.root(members=("o'hara@remote.test",))
        rows = [("subscribe news \"o'neil\"@remote.test", "zoe@example.test", "o'neil@remote.test added"),
                ("subscribe news", "o'brien@remote.test", "o'brien@remote.test added"),
                ("unsubscribe news", "\"o'hara\"@remote.test", "o'hara@remote.test removed"),
                ("unsubscribe news \"o'neil\"@remote.test", "zoe@example.test", "o'neil@remote.test removed")]
        for line, sender, done in rows:
            with self.subTest(line):
                _, r = self.command(root, line, sender)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                address, verb = done.split(" ")
                [answer] = self.answers(root)
                self.assertIn(("X-Envelope-To: %s\r\n" % sender.replace('"', "")).encode(), answer)
                self.assertIn(("<%s> has been %s " % (address, verb)).encode(), answer)
        self.assertEqual(root.members().splitlines(), ["# the members", "o'brien@remote.test"])
        self.assert_refused(root, ["subscribe news \"john doe\"@remote.test", "subscribe news \"a,b\"@remote.test"],
                            b"failed:\r\n\r\nadding <\"")
        _, r = self.command(root, "subscribe news \"john doe\"@remote.test")
        self.assertIn(b'adding <"john doe"@remote.test> to \'news\' failed, is not a valid address', r.stderr)

    def assert_refused(self, root, lines, reason):
        """Each command line is refused with reason; the mail stays and the members do not change."""
        before = root.members()
        for line in lines:
            with self.subTest(line):
                mail, r = self.command(root, line)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(reason, self.answers(root)[0])
                self.assertTrue(os.path.exists(mail))
                self.assertEqual(root.members(), before)

    def test_rights_and_list_names(self):
        root = self.root(settings="PublicControl: 0\n")
        mail, r = self.command(root, "who news")
        # Without owner or managers nobody may run commands.
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"<zoe@example.test> is not allowed to list or modify members of 'news'", r.stdout)
        self.assertTrue(os.path.exists(mail))
        [answer] = self.answers(root)
        self.assertIn(b"Subject: List-Command failed", answer)
        root.write("lists/news.cfg", "PublicControl: 0\nOwner: boss@example.test\nManagers: zoe@example.test\n")
        _, r = self.command(root, "who news")
        self.assertEqual(r.returncode, 0, r.stderr)
        [answer] = self.answers(root)
        self.assertIn(b"subscribers of 'news':\r\nann@example.test\r\nbob@example.test\r\ncarl@example.test\r\n",
                      answer)
        _, r = self.command(root, "who news", "eve@remote.test")
        to_eve, to_owner = self.answers(root)
        self.assertIn(b"X-Envelope-To: boss@example.test\r\n", to_owner)
        self.assertIn(b"The issued command was:\r\n\r\nwho news\r\n", to_owner)
        # A list name from a mail stays inside the list folder.
        for name in ("../cfg/domains", "/etc/passwd", ".."):
            with self.subTest(name):
                _, r = self.command(root, "who %s" % name)
                self.assertEqual(r.returncode, 1)
                self.assertIn(b"error: could not load list", r.stderr)
                self.assertEqual(self.answers(root), [])

    def test_list_names_name_member_files_only(self):
        root = self.root(settings="PublicControl: 0\nApprovalPassword: s3cret\n")
        os.symlink(root.path("cfg", "domains"), root.path("lists", "linked"))
        settings = root.read("lists", "news.cfg")
        cases = [
            # command line, options
            ("who news.cfg", ()),
            ("who NEWS.CFG", ()),
            ("unsubscribe news.cfg PublicControl:0", ()),
            ("subscribe news.cfg z@x.test", ()),
            ("who news.cfg.tmp", ()),
            ("who linked", ()),
            ("subscribe z@x.test", ("-l", "news.cfg")),
            ("subscribe z@x.test", ("-l", root.path("lists", "news.cfg"))),
        ]
        for line, options in cases:
            with self.subTest(line=line, options=options):
                mail, r = self.command(root, line, "eve@remote.test", *options)
                self.assertEqual(r.returncode, 1)
                self.assertIn(b"error: could not load list", r.stderr)
                self.assertTrue(os.path.exists(mail))
                self.assertEqual(self.answers(root), [])
                self.assertEqual(root.read("lists", "news.cfg"), settings)
                self.assertEqual(sorted(os.listdir(root.path("lists"))), ["linked", "news", "news.cfg"])
        r = root.run("morvassy", "news.cfg", root.place(list_mail()), "-s")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"error: could not load list 'news.cfg'", r.stderr)
        self.assertEqual(root.queued(), [])

    def test_a_command_without_envelope_sender_is_refused(self):
        root = self.root()
        before = root.members()
        mail = root.place(b"From: zoe@example.test\r\nSubject: x\r\n\r\nsubscribe news\r\n")
        r = root.run("nettlor", mail, "-s")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"has no X-Envelope-From field", r.stderr)
        self.assertTrue(os.path.exists(mail))
        self.assertEqual(root.members(), before)

    def test_the_list_itself_is_no_member(self):
        root = self.root()
        self.assert_refused(root, ("subscribe news news@example.test", "subscribe news NEWS@Example.Test",
                                   "subscribe news news+x@example.test", "subscribe news news-request@example.test",
                                   "subscribe news News-Request+x@example.test"), b"is the list's own address")
        # The same name at another domain is somebody else.
        _, r = self.command(root, "subscribe news news@remote.test")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_addresses_longer_than_a_path_holds_are_refused(self):
        root = self.root()
        domain = "@example.test"
        # 254 characters, a local part of 64.
        longest = "a" * 64 + "@" + ".".join(["d" * 60] * 3) + "." + "e" * (254 - 64 - 1 - 182 - 1)
        self.assertEqual(len(longest), 254)
        self.assert_refused(root, ("subscribe news %sa" % longest, "subscribe news %s" % ("a" * 100000 + domain),
                                   "subscribe news %s" % ("a" * 65 + domain)), b"is not a valid address")
        # The answer repeats no more of it than an address may hold: no line beyond 998 bytes.
        mail, r = self.command(root, "subscribe news %s" % ("a" * 100000 + domain))
        [answer] = self.answers(root)
        self.assertLess(max(len(line) for line in answer.split(b"\r\n")), 998)
        _, r = self.command(root, "subscribe news %s" % longest)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(longest, root.members())

    def test_a_command_mail_without_envelope_recipient_is_refused(self):
        # What the delivery agent stores for an account without SaveEnvelope: 1.
        root = self.root()
        before = root.members()
        mail = root.place(b"Return-Path: <zoe@example.test>\r\nFrom: zoe@example.test\r\nSubject: x\r\n\r\n"
                          b"subscribe news\r\n")
        r = root.run("nettlor", mail, "-s")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn(b"has no X-Envelope-To field", r.stderr)
        self.assertIn(b"SaveEnvelope: 1", r.stderr)
        self.assertTrue(os.path.exists(mail))
        self.assertEqual(root.members(), before)
        self.assertEqual(root.queued(), [])

    def test_automatic_mail_and_mail_from_the_command_address_get_no_answer(self):
        root = self.root()
        before = root.members()
        cases = [
            # name, sender, extra header lines
            ("auto reply", "zoe@example.test", "Auto-Submitted: auto-replied\r\n"),
            ("auto generated", "zoe@example.test", "Auto-Submitted: auto-generated\r\n"),
            ("bulk", "zoe@example.test", "Precedence: bulk\r\n"),
            ("junk", "zoe@example.test", "Precedence: junk\r\n"),
            ("list precedence", "zoe@example.test", "Precedence: list\r\n"),
            ("list id", "zoe@example.test", "List-Id: <other.remote.test>\r\n"),
            ("null sender", "", ""),
            ("mailer daemon", "MAILER-DAEMON@remote.test", ""),
            ("the command address", "news-request@example.test", ""),
            ("in another case", "NEWS-REQUEST@Example.Test", ""),
            ("with a detail", "news-request+x@example.test", ""),
        ]
        for name, sender, headers in cases:
            with self.subTest(name):
                mail = root.place(("X-Envelope-From: <%s>\r\nX-Envelope-To: <news-request@example.test>\r\n"
                                   "From: zoe@example.test\r\n%sSubject: x\r\n\r\nsubscribe news\r\n"
                                   % (sender, headers)).encode())
                r = root.run("nettlor", mail, "-s")
                # As for a refused command: exit code 0, the mail stays, nothing changes.
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn(b"not carried out and not answered", r.stdout)
                self.assertTrue(os.path.exists(mail))
                self.assertEqual(root.queued(), [])
                self.assertEqual(root.members(), before)
        # "Auto-Submitted: no" is a person's command.
        mail = root.place(b"X-Envelope-From: <zoe@example.test>\r\nX-Envelope-To: <news-request@example.test>\r\n"
                          b"From: zoe@example.test\r\nAuto-Submitted: no\r\nSubject: x\r\n\r\nsubscribe news\r\n")
        r = root.run("nettlor", mail, "-s")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(root.queued()), 1)

    def test_unsubscribe_with_and_without_case(self):
        root = self.root(members=("Ann@Example.test", "bob@example.test"))
        _, r = self.command(root, "unsubscribe news ann@example.test")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"is not a member", r.stderr)
        _, r = self.command(root, "unsubscribe ann@example.test", "zoe@example.test", "-l", "news", "-i")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(root.members().splitlines(), ["# the members", "bob@example.test"])
        answers = self.answers(root)
        self.assertIn(b"<ann@example.test> has been removed from 'news'.", answers[-1])


class TestListCommandLoops(unittest.TestCase):
    """The command account as a scheduled job serves it: nettlor on each mail that the
    delivery agent put into the account, its answers going back through the queue."""

    def setUp(self):
        self.root = ListRoot()
        self.addCleanup(self.root.cleanup)
        self.root.add_account("news-request", "NextUID: 1\nSaveEnvelope: 1\n")
        self.root.add_account("zoe")
        self.port = free_port()
        self.addCleanup(start_dranmoor(self.root, self.port))
        self.root.start()

    def send(self, sender, headers):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as client:
            client.sendmail(sender, ["news-request@example.test"],
                            ("From: %s\r\nTo: news-request@example.test\r\n%sSubject: x\r\n\r\nsubscribe\r\n"
                             % (sender, headers)).encode())

    def serve(self, limit=6):
        """nettlor once on each mail of the account until no new one comes (at most limit
        runs); the number of runs and of answers written."""
        root, seen, runs, answers = self.root, set(), 0, 0
        delivered = lambda: len(root.files("spool", "news-request")) + len(root.files("spool", "zoe"))
        root.wait_for(lambda: root.files("spool", "news-request"), "the command mail")
        while runs < limit:
            new = [n for n in root.files("spool", "news-request") if n not in seen]
            if not new:
                break
            for name in new:
                seen.add(name)
                before = delivered()
                r = root.run("nettlor", root.path("spool", "news-request", name), "-l", "news", "-s", "-k")
                runs += 1
                written = r.stdout.count(b"saving file as")
                answers += written
                root.wait_for(lambda: delivered() >= before + written, "the answers delivered")
        return runs, answers

    def test_a_command_from_and_to_the_command_address_ends_after_at_most_one_answer(self):
        self.send("news-request@example.test", "")
        runs, answers = self.serve()
        self.assertLessEqual(answers, 1)
        self.assertLessEqual(runs, 2)

    def test_an_automatic_reply_gets_no_answer(self):
        self.send("zoe@example.test", "Auto-Submitted: auto-replied\r\n")
        self.assertEqual(self.serve(), (1, 0))
        self.assertNotIn("zoe@", self.root.members())
        self.assertEqual(self.root.files("spool", "zoe"), [])
        # The same command from a person is carried out and answered once, marked automatic.
        self.send("zoe@example.test", "")
        self.root.wait_for(lambda: len(self.root.files("spool", "news-request")) == 2, "the second command")
        r = self.root.run("nettlor", self.root.path("spool", "news-request", "2.eml"), "-l", "news", "-s")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.root.wait_for(lambda: self.root.files("spool", "zoe"), "the answer")
        answer = self.root.read("spool", "zoe", self.root.files("spool", "zoe")[0])
        self.assertIn(b"Auto-Submitted: auto-replied", answer)
        self.assertIn("zoe@example.test", self.root.members())

if __name__ == "__main__":
    unittest.main()
