"""Lists and automatic answers stay bounded whatever an outside automaton does: a member's
responder that answers the list's Reply-To, an outside list that re-posts every copy, and a
responder that answers from a new address each time all end after a fixed number of mails,
while a person's posts and commands still pass. A record that is a device, FIFO or folder
is refused before it is read."""
import fcntl
import hashlib
import os
import re
import shutil
import signal
import smtplib
import subprocess
import tempfile
import threading
import time
import unittest

from mailroot import BIN, MailRoot, mail_bytes
from test_auto_answers import PlainResponder, RepostingList, start_world
from test_duviz import with_programs
from test_lists import ListRoot, list_mail


class ListJob:
    """What a scheduled job does for a list: morvassy on each new mail of the list's account,
    nettlor on each new mail of its command account, once per mail, one at a time."""

    def __init__(self, root):
        self.root = root
        self.runs = []   # (program, completed process)
        self.seen = set()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        self.stopped.set()
        self.thread.join(timeout=60)

    def _serve(self):
        jobs = (("news", "morvassy", lambda path: ["news", path, "-s", "-k"]),
                ("news-request", "nettlor", lambda path: [path, "-l", "news", "-s", "-k"]))
        while not self.stopped.is_set():
            for account, program, arguments in jobs:
                for name in self.root.files("spool", account):
                    if (account, name) not in self.seen:
                        self.seen.add((account, name))
                        r = self.root.run(program, *arguments(self.root.path("spool", account, name)))
                        self.runs.append((program, r))
            time.sleep(0.05)

    def count(self, program, text=None, code=None):
        return len([r for p, r in list(self.runs) if p == program and (text is None or text in r.stdout + r.stderr)
                    and (code is None or r.returncode == code)])


class TestAutomata(unittest.TestCase):
    def start(self, automaton, members=("ann@example.test",), settings="Owner: owner@example.test\n"):
        root, self.smtp_port, bot = start_world(self, automaton, members=members, settings=settings)
        job = ListJob(root)
        self.addCleanup(job.close)
        return root, bot, job

    def send(self, sender, to, subject, body, message_id=None):
        header = "Message-ID: <%s>\r\n" % message_id if message_id else ""
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30) as client:
            client.sendmail(sender, [to], ("From: %s\r\nTo: %s\r\nSubject: %s\r\n%s\r\n%s\r\n"
                                           % (sender, to, subject, header, body)).encode())

    @staticmethod
    def mails(root, account, text):
        return [n for n in root.files("spool", account) if text in root.read("spool", account, n)]

    def test_a_members_responder_that_answers_the_lists_reply_to_is_held_after_its_hour(self):
        root, bot, job = self.start(lambda port: PlainResponder(port, "resp@remote.test", to_reply_to=True),
                                    members=("ann@example.test", "resp@remote.test"),
                                    settings="Owner: owner@example.test\nReplyTo: news@example.test\n"
                                             "MaxPostsPerHour: 3\n")
        self.send("ann@example.test", "news@example.test", "plans", "hello list")
        root.wait_for(lambda: job.count("morvassy", b"mail held"), "the responder's fourth answer held", 120)
        # A member's post still goes out; the responder's answer to it is held without a
        # second notice, and that is the end of it.
        self.send("ann@example.test", "news@example.test", "more plans", "hello again")
        root.wait_for(lambda: job.count("morvassy", b"mail held") == 2, "the answer to ann's second post held")
        self.assertEqual(job.count("morvassy", code=0), 5)
        self.assertEqual(len(bot.received), 5)
        root.wait_for(lambda: len(root.files("spool", "ann")) == 5, "ann's five copies")
        root.wait_for(lambda: self.mails(root, "owner", b"Subject: List 'news': mail held"), "the owner's notice")
        self.assertEqual(len(root.files("spool", "owner")), 1)
        notice = root.read("spool", "owner", root.files("spool", "owner")[0])
        self.assertIn(b"Auto-Submitted: auto-generated", notice)
        self.assertIn(b"<resp@remote.test> sent 3 mails to the list within the hour", notice)
        self.assertEqual(bot.errors, [])

    def test_a_members_responder_that_answers_from_a_new_address_each_time_is_held_with_the_list(self):
        root, bot, job = self.start(lambda port: PlainResponder(port, "resp@remote.test", to_reply_to=True,
                                                                rotate=True),
                                    members=("ann@example.test", "resp@remote.test"),
                                    settings="Owner: owner@example.test\nReplyTo: news@example.test\n"
                                             "MaxListPostsPerHour: 4\n")
        self.send("ann@example.test", "news@example.test", "plans", "hello list")
        root.wait_for(lambda: job.count("morvassy", b"The list distributed 4 mails within the hour"),
                      "the list's fifth mail of the hour held", 120)
        self.assertEqual(job.count("morvassy", code=0), 4)
        self.assertEqual(len(bot.received), 4)
        root.wait_for(lambda: self.mails(root, "owner", b"(MaxListPostsPerHour)"), "the owner's notice")

    def test_an_outside_list_that_reposts_every_copy_gets_each_mail_once(self):
        root, bot, job = self.start(RepostingList, members=("ann@example.test", "relay@remote.test"))
        for n in (1, 2):
            self.send("ann@example.test", "news@example.test", "issue %d" % n, "text %d" % n, "p%d@example.test" % n)
            root.wait_for(lambda: job.count("morvassy", b"not distributed again") == n, "repost %d refused" % n)
        self.assertEqual(job.count("morvassy", code=0), 2)
        self.assertEqual(len(bot.received), 2)
        root.wait_for(lambda: len(self.mails(root, "owner", b"mail not distributed again")) == 2,
                      "a notice for each mail that came back")
        root.wait_for(lambda: len(root.files("spool", "ann")) == 2, "ann's two copies")

    def test_a_responder_with_a_new_address_each_time_gets_the_hours_replies_of_an_account(self):
        root, bot, _ = self.start(lambda port: PlainResponder(port, "bot@remote.test", rotate=True))
        root.write("spool/alice/config", "NextUID: 1\nRunDuviz: 1\nRunDuvizTemplate: away.txt\nMaxRepliesPerHour: 6\n")
        self.send("bot@remote.test", "alice@example.test", "hello", "are you there?")
        root.wait_log("replies went out within the hour", timeout=180)
        self.assertEqual(len(bot.from_("alice@example.test")), 6)
        # A person's mail is still delivered, unanswered until the hour ends.
        self.send("carl@elsewhere.test", "alice@example.test", "lunch?", "today?")
        root.wait_for(lambda: self.mails(root, "alice", b"Subject: lunch?"), "carl's mail")
        root.wait_for(lambda: sum("replies went out within the hour" in line for line in root.output) == 2,
                      "carl unanswered")
        self.assertEqual(len(bot.from_("alice@example.test")), 6)
        self.assertEqual(bot.errors, [])

    def test_a_responder_with_a_new_address_each_time_gets_the_hours_answers_of_a_list(self):
        root, bot, job = self.start(lambda port: PlainResponder(port, "bot@remote.test", rotate=True),
                                    settings="Owner: owner@example.test\nMaxAnswersPerHour: 4\n")
        self.send("bot@remote.test", "news-request@example.test", "list", "subscribe")
        root.wait_for(lambda: job.count("nettlor", b"answers of the hour are used up"), "the hour used up", 120)
        self.assertEqual(len(bot.from_("news-request@example.test")), 4)
        self.assertEqual(job.count("nettlor", b"saving file as"), 4)
        # A person's command is still carried out.
        self.send("carl@example.test", "news-request@example.test", "x", "subscribe")
        root.wait_for(lambda: job.count("nettlor", b"answers of the hour are used up") == 2, "carl's command")
        self.assertIn("carl@example.test", root.members().splitlines())
        self.assertEqual(len(bot.received), 4)


class TestAnAccountsRepliesOfTheHour(unittest.TestCase):
    """More new senders within an hour than the default cap write to an account with a reply
    template, delivered as the delivery agent delivers them: the default, a low cap and no
    cap let out as many replies as they say; each sender past the cap is noted, and the
    others get their replies."""

    SENDERS = 51

    def start(self, setting):
        root = MailRoot(config={"AutoTransport": "0"})
        self.addCleanup(root.cleanup)
        with_programs(root)
        root.write("spool/alice/config", "NextUID: 1\nRunDuviz: 1\nRunDuvizTemplate: away.txt\n" + setting)
        root.write("spool/alice/away.txt", "From: alice@example.test\r\nSubject: I am away\r\n\r\nBack soon.\r\n")
        root.start()
        for i in range(self.SENDERS):
            root.queue_mail("m%02d.eml" % i, mail_bytes("s%d@remote.test" % i, ["alice@example.test"],
                                                         "m%d@remote.test" % i, subject="question %d" % i))
        return root

    @staticmethod
    def replied(root):
        """The senders the replies in the outgoing folder go to."""
        found = []
        for name in root.files("outgoing"):
            head = root.read("outgoing", name).split(b"\r\n\r\n", 1)[0]
            found += [line.split(b":", 1)[1].strip().strip(b"<>").decode() for line in head.split(b"\r\n")
                      if line.startswith(b"X-Envelope-To:")]
        return found

    def test_the_account_setting_decides_how_many_senders_get_a_reply(self):
        senders = {"s%d@remote.test" % i for i in range(self.SENDERS)}
        cases = (("default", "", 50), ("low", "MaxRepliesPerHour: 4\n", 4), ("off", "MaxRepliesPerHour: 0\n", 51))
        # The three accounts are served at the same time.
        roots = [(name, self.start(setting), replies) for name, setting, replies in cases]
        for name, root, replies in roots:
            with self.subTest(name):
                def noted():
                    return [line for line in list(root.output) if "no reply to <" in line]
                root.wait_for(lambda: len(self.replied(root)) + len(noted()) >= self.SENDERS,
                              "every sender answered or noted", 240)
                replied = self.replied(root)
                self.assertEqual(len(replied), replies)
                self.assertEqual(len(set(replied)), replies)
                # Each sender past the cap is noted once, naming the setting; nobody is both
                # answered and noted.
                notes = noted()
                self.assertEqual(sorted(line.split("no reply to <", 1)[1].split(">", 1)[0] for line in notes),
                                 sorted(senders - set(replied)))
                for line in notes:
                    self.assertIn("replies went out within the hour (MaxRepliesPerHour)", line)
                self.assertEqual(len(root.files("spool", "alice")), self.SENDERS)


class TestTheHourlyCapSettings(unittest.TestCase):
    """With the default hour's answers used up, an account's 0 lifts its cap, while a list's
    value below 1 keeps the default, as list files written before rely on."""

    def test_each_setting_is_read_as_its_program_reads_it(self):
        rows = (("duviz", "", False), ("duviz", "MaxRepliesPerHour: 0\n", True),
                ("duviz", "MaxRepliesPerHour: -1\n", False), ("nettlor", "", False),
                ("nettlor", "MaxAnswersPerHour: 0\n", False), ("nettlor", "MaxAnswersPerHour: 51\n", True))
        for program, setting, answered in rows:
            with self.subTest(program=program, setting=setting):
                root = ListRoot(settings="Owner: owner@example.test\n" + setting)
                self.addCleanup(root.cleanup)
                used_up = "all askers: %d 50 0\n" % int(time.time())
                root.write("lists/news.answered", used_up)
                root.write("in/autoreplied", used_up)
                root.write("in/config", setting)
                mail = root.place(b"X-Envelope-From: <zoe@remote.test>\r\nX-Envelope-To: <news-request@example.test>"
                                  b"\r\nFrom: zoe@remote.test\r\nSubject: x\r\n\r\nwho news\r\n", "c.eml")
                root.place(b"From: alice@example.test\r\nSubject: away\r\n\r\nBack soon.\r\n", "t.eml")
                out = root.path("in", "out.eml")
                r = root.run(program, *([mail, "-s", "-k"] if program == "nettlor" else
                                        [mail, "-t", root.path("in", "t.eml"), "-o", out, "-k", "-s"]))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(bool(root.queued()) or os.path.exists(out), answered, r.stdout + r.stderr)


class TestAccountSettingsHeldByAWriter(unittest.TestCase):
    """An account's settings that cannot be read for now (a writer of the file still holds
    it) do not lift its cap to the default: the reply waits, uncounted, and goes out, or is
    refused, by the account's own cap once the settings can be read."""

    def test_the_reply_waits_for_the_accounts_cap(self):
        root = ListRoot(settings="Owner: owner@example.test\n")
        self.addCleanup(root.cleanup)
        used_up = "all askers: %d 4 0\n" % int(time.time())
        root.write("in/autoreplied", used_up)
        root.write("in/config", "MaxRepliesPerHour: 4\n")
        mail = root.place(b"X-Envelope-From: <zoe@remote.test>\r\nX-Envelope-To: <alice@example.test>\r\n"
                          b"From: zoe@remote.test\r\nSubject: x\r\n\r\nhello\r\n", "c.eml")
        root.place(b"From: alice@example.test\r\nSubject: away\r\n\r\nBack soon.\r\n", "t.eml")
        out = root.path("in", "out.eml")
        arguments = (mail, "-t", root.path("in", "t.eml"), "-o", out, "-k", "-s")
        with open(root.path("in", "config"), "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            r = root.run("duviz", *arguments)
        self.assertEqual(r.returncode, 75, r.stdout + r.stderr)
        self.assertFalse(os.path.exists(out))
        with open(root.path("in", "autoreplied")) as f:
            self.assertIn(used_up.strip(), f.read())
        r = root.run("duviz", *arguments)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(os.path.exists(out))
        self.assertIn(b"replies went out within the hour (MaxRepliesPerHour), no reply to <zoe@remote.test>", r.stdout)


class TestARunThatWaitsForItsRecord(unittest.TestCase):
    """Runs of the reply program and the list programs that wait for their record while
    another run holds it count with the time they get it: what the other run counted in a
    later second holds, so nobody is answered twice, and no mail is distributed twice."""

    @staticmethod
    def waits_for(pid, lock_file):
        folder = "/proc/%d/fd" % pid
        try:
            return any(os.readlink(os.path.join(folder, fd)) == lock_file for fd in os.listdir(folder))
        except OSError:
            return False

    def test_each_program_counts_with_the_time_it_holds_the_record(self):
        root = ListRoot()
        self.addCleanup(root.cleanup)
        command = root.place(b"X-Envelope-From: <zoe@remote.test>\r\nX-Envelope-To: <news-request@example.test>"
                             b"\r\nFrom: zoe@remote.test\r\nSubject: x\r\n\r\nwho news\r\n", "c.eml")
        post = root.place(list_mail(message_id="l1@t"), "p.eml")
        answered = root.place(b"X-Envelope-From: <zoe@remote.test>\r\nX-Envelope-To: <alice@example.test>\r\n"
                              b"From: zoe@remote.test\r\nSubject: hi\r\n\r\nhello\r\n", "a.eml")
        root.place(b"From: alice@example.test\r\nSubject: away\r\n\r\nBack soon.\r\n", "t.eml")
        rows = (
            # What the other run counted: zoe's reply of the week, her answers of the day,
            # the mail's distribution.
            ("duviz", root.path("in", "autoreplied"), "zoe@remote.test: %d 1 0\n",
             [answered, "-t", root.path("in", "t.eml"), "-o", root.path("in", "out.eml"), "-k", "-s"],
             b"was answered within the last days"),
            ("nettlor", root.path("lists", "news.answered"), "zoe@remote.test: %d 5 1\n", [command, "-s", "-k"],
             b"had its answers for now"),
            ("morvassy", root.path("lists", "news.posted"),
             "id %s: %%d 1 0\n" % hashlib.sha1(b"l1@t").hexdigest(), ["news", post, "-s", "-k"],
             b"not distributed again"),
        )
        for program, record, line, arguments, refusal in rows:
            with self.subTest(program):
                holder = subprocess.Popen([os.path.join(BIN, "test_mail_lock"), "-record", record],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=root.env())
                self.addCleanup(holder.kill)
                self.assertEqual(holder.stdout.readline().strip(), "locked")
                lock_file = holder.stdout.readline().strip()
                holder.stdout.close()
                run = subprocess.Popen([os.path.join(BIN, program)] + arguments, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, cwd=root.root, env=root.env())
                self.addCleanup(run.kill)
                root.wait_for(lambda: self.waits_for(run.pid, lock_file), "%s waiting for its record" % program, 60)
                # The other run counts in a later second than the waiting one started in.
                second = int(time.time())
                root.wait_for(lambda: int(time.time()) > second, "the next second")
                root.write(os.path.relpath(record, root.root), line % int(time.time()))
                holder.stdin.close()
                self.assertEqual(holder.wait(timeout=60), 0)
                out, err = run.communicate(timeout=120)
                self.assertIn(refusal, out + err)
                self.assertEqual(root.queued(), [])
                self.assertFalse(os.path.exists(root.path("in", "out.eml")))


def stepped_env(root):
    """The programs' environment for a run under faketime as a real clock step leaves it:
    the system clock moved, the boot and monotonic clocks not."""
    return dict(root.env(), FAKETIME_DONT_FAKE_MONOTONIC="1")


@unittest.skipUnless(shutil.which("faketime"), "faketime (Debian faketime) is not installed")
class TestAClockSetBack(unittest.TestCase):
    """The clock is set back 20 minutes after the reply program and the list programs used
    up what their records allow: what the records hold back stays held back, and none of
    their entries goes."""

    def test_each_record_still_refuses_and_keeps_its_entries(self):
        root = ListRoot(settings="Owner: owner@example.test\nMaxAnswersPerHour: 2\nMaxPostsPerHour: 1\n")
        self.addCleanup(root.cleanup)
        root.write("in/config", "MaxRepliesPerHour: 2\n")
        template = root.place(b"From: alice@example.test\r\nSubject: away\r\n\r\nBack soon.\r\n", "t.eml")
        out = root.path("in", "out.eml")

        def arguments(program, sender, message_id, n):
            if program == "morvassy":
                return ["news", root.place(list_mail(sender=sender, message_id=message_id), "p%d.eml" % n), "-s", "-k"]
            to = "alice@example.test" if program == "duviz" else "news-request@example.test"
            mail = root.place(("X-Envelope-From: <%s>\r\nX-Envelope-To: <%s>\r\nFrom: %s\r\nSubject: hi\r\n\r\n"
                               "subscribe\r\n" % (sender, to, sender)).encode(), "m%d.eml" % n)
            if program == "nettlor":
                return [mail, "-l", "news", "-s", "-k"]
            return [mail, "-t", template, "-o", out, "-k", "-s"]

        rows = (
            # program, sender, Message-ID (list mails), clock set back, what the run says
            # (None: it answers or distributes)
            ("duviz", "zoe@remote.test", None, False, None),
            ("duviz", "yan@remote.test", None, False, None),
            ("duviz", "zoe@remote.test", None, True, b"was answered within the last days"),
            ("duviz", "xia@remote.test", None, True, b"replies went out within the hour"),
            ("nettlor", "zoe@remote.test", None, False, None),
            ("nettlor", "yan@remote.test", None, False, None),
            ("nettlor", "xia@remote.test", None, True, b"answers of the hour are used up"),
            ("morvassy", "ann@example.test", "l1@t", False, None),
            ("morvassy", "ann@example.test", "l2@t", True, b"mail held until"),
            ("morvassy", "bob@example.test", "l1@t", True, b"not distributed again"),
        )
        for n, (program, sender, message_id, back, refusal) in enumerate(rows):
            with self.subTest(program=program, sender=sender, back=back):
                if os.path.exists(out):
                    os.unlink(out)
                queued = len(root.queued())
                r = subprocess.run((["faketime", "-f", "-20m"] if back else []) + [os.path.join(BIN, program)] +
                                   arguments(program, sender, message_id, n),
                                   capture_output=True, env=stepped_env(root), cwd=root.root, timeout=120)
                said = r.stdout + r.stderr
                went_out = {"duviz": os.path.exists(out), "nettlor": len(root.queued()) > queued,
                            "morvassy": r.returncode == 0}[program]
                self.assertEqual(went_out, refusal is None, said)
                if refusal is not None:
                    self.assertIn(refusal, said)
        # Every entry is still there, with its count.
        records = (
            ("in/autoreplied", (r"zoe@remote.test: \d+ 1 0", r"yan@remote.test: \d+ 1 0", r"all askers: \d+ 2 0")),
            ("lists/news.answered",
             (r"zoe@remote.test: \d+ 1 0", r"yan@remote.test: \d+ 1 0", r"all askers: \d+ 2 0")),
            # A post's entry names the batch that holds its copies.
            ("lists/news.posted", (r"id %s: \d+ 1 1 \S+" % hashlib.sha1(b"l1@t").hexdigest(),
                                   r"ann@example.test: \d+ 1 1", r"all senders: \d+ 1 0")),
        )
        for record, lines in records:
            text = root.read(record).decode()
            for line in lines:
                self.assertRegex(text, "(?m)^%s$" % line, record)


@unittest.skipUnless(shutil.which("faketime"), "faketime (Debian faketime) is not installed")
class TestAClockSetBackAndSetRight(unittest.TestCase):
    """Each record's cap used up, then one run with the clock set back and one with it right
    again, in the same boot: both refuse, and every entry stays. A record keeps its own
    clock: a run with the clock set back saves no window that has ended once it is right."""

    rows = (
        # what is used up, program, settings of the list (and MaxRepliesPerHour of the
        # account), the runs: (sender, command or Message-ID, clock step or None), what the
        # last two say, the lines kept
        ("the account's replies of the hour", "duviz", "MaxRepliesPerHour: 2\n",
         (("zoe", None, None), ("yan", None, None), ("xia", None, "-1h"), ("wim", None, None)),
         b"replies went out within the hour",
         ("in/autoreplied", (r"zoe@remote.test: \d+ 1 0", r"yan@remote.test: \d+ 1 0", r"all askers: \d+ 2 0"))),
        ("a sender's reply of the week (the vacation entry)", "duviz", "",
         (("zoe", None, None), ("zoe", None, "-8d"), ("zoe", None, None)),
         b"was answered within the last days", ("in/autoreplied", (r"zoe@remote.test: \d+ 1 0",))),
        ("the list's answers of the hour", "nettlor", "MaxAnswersPerHour: 2\n",
         (("zoe", "subscribe", None), ("yan", "subscribe", None), ("xia", "subscribe", "-1h"),
          ("wim", "subscribe", None)),
         b"answers of the hour are used up",
         ("lists/news.answered", (r"zoe@remote.test: \d+ 1 0", r"yan@remote.test: \d+ 1 0", r"all askers: \d+ 2 0"))),
        ("an asker's failure of the day", "nettlor", "",
         (("zoe", "bogus", None), ("zoe", "bogus", "-2d"), ("zoe", "bogus", None)),
         b"had its answers for now", ("lists/news.answered", (r"zoe@remote.test: \d+ 1 1",))),
        ("a sender's posts of the hour (a held sender)", "morvassy", "MaxPostsPerHour: 1\n",
         (("ann", "l1@t", None), ("ann", "l2@t", "-1h"), ("ann", "l3@t", None)),
         b"mail held until", ("lists/news.posted", (r"ann@example.test: \d+ 1 1",))),
        ("the list's posts of the hour", "morvassy", "MaxListPostsPerHour: 2\n",
         (("ann", "l1@t", None), ("bob", "l2@t", None), ("carl", "l3@t", "-1h"), ("carl", "l4@t", None)),
         b"The list distributed 2 mails within the hour", ("lists/news.posted", (r"all senders: \d+ 2 1",))),
    )

    def test_each_record_still_refuses_once_the_clock_is_right_again(self):
        for what, program, settings, runs, refusal, (record, lines) in self.rows:
            with self.subTest(what):
                root = ListRoot(settings="Owner: owner@example.test\n" + (settings if program != "duviz" else ""))
                self.addCleanup(root.cleanup)
                if program == "duviz":
                    root.write("in/config", settings)
                template = root.place(b"From: alice@example.test\r\nSubject: away\r\n\r\nBack soon.\r\n", "t.eml")
                out = root.path("in", "out.eml")
                for n, (name, word, step) in enumerate(runs):
                    if os.path.exists(out):
                        os.unlink(out)
                    queued = len(root.queued())
                    domain = "example.test" if program == "morvassy" else "remote.test"
                    sender = "%s@%s" % (name, domain)
                    if program == "morvassy":
                        arguments = ["news", root.place(list_mail(sender=sender, message_id=word), "p%d.eml" % n),
                                     "-s", "-k"]
                    else:
                        to = "alice@example.test" if program == "duviz" else "news-request@example.test"
                        mail = root.place(("X-Envelope-From: <%s>\r\nX-Envelope-To: <%s>\r\nFrom: %s\r\n"
                                           "Subject: hi\r\n\r\n%s\r\n" % (sender, to, sender, word or "hello")
                                           ).encode(), "m%d.eml" % n)
                        arguments = ([mail, "-l", "news", "-s", "-k"] if program == "nettlor" else
                                     [mail, "-t", template, "-o", out, "-k", "-s"])
                    r = subprocess.run((["faketime", "-f", step] if step else []) + [os.path.join(BIN, program)] +
                                       arguments, capture_output=True, env=stepped_env(root), cwd=root.root,
                                       timeout=120)
                    said = r.stdout + r.stderr
                    went_out = {"duviz": os.path.exists(out), "nettlor": len(root.queued()) > queued,
                                "morvassy": r.returncode == 0}[program]
                    refused = n >= len(runs) - 2
                    self.assertEqual(went_out, not refused, (n, said))
                    if refused:
                        self.assertIn(refusal, said, n)
                text = root.read(*record.split("/")).decode()
                for line in lines:
                    self.assertRegex(text, "(?m)^%s$" % line)


def time_namespace_works():
    try:
        return subprocess.run(["unshare", "--time", "--boottime", "3600", "true"], capture_output=True).returncode == 0
    except OSError:
        return False


@unittest.skipUnless(time_namespace_works(), "no time namespace here (unshare --time needs root)")
class TestRunsOnTheMachineAndInAContainer(unittest.TestCase):
    """The programs run by turns on the machine and in a time namespace whose boot clock is an
    hour ahead (a container's), the system clock right all along: each cap of the hour lets
    out what it says and no more."""

    rows = (("duviz", "MaxRepliesPerHour: 2\n"), ("nettlor", "MaxAnswersPerHour: 2\n"),
            ("morvassy", "MaxListPostsPerHour: 2\n"))

    def test_each_hourly_cap_holds(self):
        for program, setting in self.rows:
            with self.subTest(program):
                root = ListRoot(settings="Owner: owner@example.test\n" + (setting if program != "duviz" else ""))
                self.addCleanup(root.cleanup)
                root.write("in/config", setting)
                template = root.place(b"From: alice@example.test\r\nSubject: away\r\n\r\nBack soon.\r\n", "t.eml")
                out = root.path("in", "out.eml")
                went = 0
                for n in range(6):
                    if program == "morvassy":
                        arguments = ["news", root.place(list_mail(message_id="l%d@t" % n), "p%d.eml" % n), "-s", "-k"]
                    else:
                        to = "alice@example.test" if program == "duviz" else "news-request@example.test"
                        sender = "s%d@remote.test" % n
                        mail = root.place(("X-Envelope-From: <%s>\r\nX-Envelope-To: <%s>\r\nFrom: %s\r\n"
                                           "Subject: hi\r\n\r\nsubscribe\r\n" % (sender, to, sender)).encode(),
                                          "m%d.eml" % n)
                        arguments = ([mail, "-l", "news", "-s", "-k"] if program == "nettlor" else
                                     [mail, "-t", template, "-o", out, "-k", "-s"])
                    if os.path.exists(out):
                        os.unlink(out)
                    queued = len(root.queued())
                    container = ["unshare", "--time", "--boottime", "3600"] if n % 2 else []
                    r = subprocess.run(container + [os.path.join(BIN, program)] + arguments, capture_output=True,
                                       env=root.env(), cwd=root.root, timeout=120)
                    went += {"duviz": os.path.exists(out), "nettlor": len(root.queued()) > queued,
                             "morvassy": r.returncode == 0}[program]
                self.assertEqual(went, 2)


def run_measured(args, cwd, env, timeout=60):
    """Runs a program to its end (killed at the deadline); its exit code, output and the most
    memory it held (KiB)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(args, stdout=out, stderr=err, cwd=cwd, env=env)
        timer = threading.Timer(timeout, proc.send_signal, (signal.SIGKILL,))
        timer.start()
        _, status, usage = os.wait4(proc.pid, 0)
        timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return proc.returncode, out.read(), err.read(), usage.ru_maxrss


class TestRecordsThatAreNoFiles(unittest.TestCase):
    """An answer record or a list's record linked to a device (or a FIFO, a folder in its
    place) is not read: the program ends at once with the reason, its memory flat, and
    answers or distributes nothing."""

    KINDS = (("/dev/zero", lambda at: os.symlink("/dev/zero", at)),
             ("/dev/urandom", lambda at: os.symlink("/dev/urandom", at)),
             ("fifo", os.mkfifo), ("folder", os.mkdir))

    def test_each_program_ends_at_once_with_the_reason(self):
        # A started program's peak counts the memory of the process it was started from.
        start = run_measured(["true"], None, None)[3]
        for kind, make in self.KINDS:
            root = ListRoot()
            self.addCleanup(root.cleanup)
            command = root.place(b"X-Envelope-From: <zoe@remote.test>\r\nX-Envelope-To: <news-request@example.test>"
                                 b"\r\nFrom: zoe@remote.test\r\nSubject: x\r\n\r\nwho news\r\n", "c.eml")
            post = root.place(list_mail(), "p.eml")
            answered = root.place(b"X-Envelope-From: <zoe@remote.test>\r\nX-Envelope-To: <alice@example.test>\r\n"
                                  b"From: zoe@remote.test\r\nSubject: hi\r\n\r\nhello\r\n", "a.eml")
            root.place(b"From: alice@example.test\r\nSubject: away\r\n\r\nBack soon.\r\n", "t.eml")
            rows = (
                ("nettlor", root.path("lists", "news.answered"), [command, "-s"], "answer record"),
                ("morvassy", root.path("lists", "news.posted"), ["news", post, "-s"], "record"),
                ("duviz", root.path("in", "autoreplied"),
                 [answered, "-t", root.path("in", "t.eml"), "-o", root.path("in", "out.eml"), "-k", "-s"],
                 "answer record"),
            )
            for program, record, arguments, what in rows:
                with self.subTest(kind=kind, program=program):
                    make(record)
                    code, out, err, rss = run_measured([os.path.join(BIN, program)] + arguments, root.root,
                                                       root.env())
                    reason = b"it is a folder" if kind == "folder" else b"it is not a regular file"
                    self.assertIn(b'error: %s "%s" could not be read: %s' % (what.encode(), record.encode(), reason),
                                  err, out + err)
                    self.assertLess(rss - start, 32 * 1024)
                    self.assertEqual(code, 0 if program == "nettlor" else 1)
                    self.assertEqual(root.queued(), [])
                    self.assertFalse(os.path.exists(root.path("in", "out.eml")))
                    self.assertTrue(os.path.exists(post))


if __name__ == "__main__":
    unittest.main()
