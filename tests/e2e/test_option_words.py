"""The words of the tools' command lines: an unknown or misspelt option, an option where the
value of another belongs, a value left out at the end, one option given twice with two
values, options that do not go together and a word of no option are each refused with the
word named and the tool's usage exit code, before anything is done: a server's mailbox stays
whole, no file is written, sent, changed or removed. A table per tool; a repeat with the same
value, options in any letter case and the forms the suite's own programs use still work."""
import os
import subprocess
import tempfile
import unittest

from collectorworld import make_world
from scriptedpeers import Imap4Peer, Pop3Peer, mail
from suite import BIN, silent_listener, tree

MAIL = (b"X-Envelope-From: <bob@remote.test>\r\nX-Envelope-To: <alice@example.test>\r\n"
        b"From: bob@remote.test\r\nTo: alice@example.test\r\nSubject: hello\r\n"
        b"Message-ID: <m1@remote.test>\r\n\r\nhello\r\n")
HELP = b", use -? for help\n"


def no_option(word, program):
    return b'error: "%s" is no option of %s' % (word.encode(), program.encode()) + HELP


def needs_value(option):
    return b"error: %s needs a value after it" % option.encode() + HELP


def option_as_value(option, word, program):
    return (b'error: %s needs a value after it, not the option "%s" (a value is never one of %s\'s options)' % (
        option.encode(), word.encode(), program.encode())) + HELP


def twice(option, first, second):
    return b'error: %s is given more than once, with different values ("%s" and "%s")' % (
        option.encode(), first.encode(), second.encode()) + HELP


def only_with(option, others):
    return b"error: %s applies only with %s" % (option.encode(), others.encode()) + HELP


def not_with(option, other):
    return b"error: %s does not apply with %s" % (option.encode(), other.encode()) + HELP


def stray(number, word=None):
    """A word of no option; a tool that takes a password does not show it (it may be a piece)."""
    shown = b"" if word is None else b', "%s",' % word.encode()
    return (b"error: word %d of the command line%s belongs to no option (a value with blanks needs quotes)" % (
        number, shown)) + HELP


class World(unittest.TestCase):
    """A folder of its own with a configuration folder, and a port that must see no connection."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        self.cfg = os.path.join(self.dir, "cfg")
        os.mkdir(self.cfg)
        self.listener, self.port = silent_listener(self)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_tool(self, program, args, env=None):
        env = dict(dict(os.environ, MAILCONFIGDIR=self.cfg, MAILDNSSERVER="127.0.0.1:1"), **(env or {}))
        return subprocess.run([os.path.join(BIN, program)] + [str(a) for a in args], cwd=self.dir, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)

    def check_table(self, program, cases, code, env=None):
        """Each (args, said): the tool ends with code, says exactly that and changes nothing."""
        for args, said in cases:
            with self.subTest(program=program, args=args):
                before = tree(self.dir)
                r = self.run_tool(program, args, env)
                self.assertEqual((r.returncode, r.stderr), (code, said))
                with self.assertRaises(BlockingIOError):
                    self.listener.accept()[0].close()
                self.assertEqual(tree(self.dir), before)


class Collectors(World):
    def test_mistyped_options_leave_the_mailbox_whole(self):
        cfg = make_world(os.path.join(self.dir, "world"))
        own = {"jastmere": [(["--delete-after", "3"], no_option("--delete-after", "jastmere"))],
               "lintrove": [(["-k", "--delete-after"], needs_value("--delete-after")),
                            (["--delete-after", "3"], only_with("--delete-after", "-k")),
                            (["-deletefile", "senders"], only_with("-deletefile", "-k")),
                            (["-mailbox", "Work", "-mailbox", "Old"], twice("-mailbox", "Work", "Old"))]}
        for program, peer in (("jastmere", lambda: Pop3Peer([mail(1), mail(2), mail(3)])),
                              ("lintrove", lambda: Imap4Peer({1: mail(1), 2: mail(2), 3: mail(3)}))):
            with peer() as server:
                base = ["127.0.0.1", "bob", "secret", "-p", server.port, "-s"]
                # -kk and -keep (meant: -k) ran in delete mode and emptied the mailbox.
                cases = [(base + ["-kk"], no_option("-kk", program)),
                         (base + ["-keep"], no_option("-keep", program)),
                         (base + ["-K", "-k", "-to"], needs_value("-to")),
                         (base + ["-to", "-k"], option_as_value("-to", "-k", program)),
                         (base + ["-p", server.port + 1], twice("-p", str(server.port), str(server.port + 1))),
                         (base + ["-k", "correct", "horse"], stray(8)),
                         (base + ["-noretr", "-k"], not_with("-k", "-noretr")),
                         (["127.0.0.1", "bob", "-k", "-s"],
                          b'error: <password> is missing ("-k" is an option of %s)' % program.encode() + HELP)]
                cases += [(base + options, said) for options, said in own[program]]
                self.check_table(program, cases, 2, {"MAILCONFIGDIR": cfg})
                self.assertEqual((server.commands, len(server.mails)), ([], 3))

    def test_repeats_with_one_value_and_any_letter_case_are_taken(self):
        cfg = make_world(os.path.join(self.dir, "world"))
        for program, peer in (("jastmere", lambda: Pop3Peer([mail(1), mail(2), mail(3)])),
                              ("lintrove", lambda: Imap4Peer({1: mail(1), 2: mail(2), 3: mail(3)}))):
            with self.subTest(program=program), peer() as server:
                work = os.path.join(self.dir, program)
                os.mkdir(work)
                args = ["127.0.0.1", "bob", "secret", "-p", server.port, "-P", server.port, "-k", "-K", "-S", "-s",
                        "-to", "bob@example.test"]
                env = dict(os.environ, MAILCONFIGDIR=cfg, MAILDNSSERVER="127.0.0.1:1")
                r = subprocess.run([os.path.join(BIN, program)] + [str(a) for a in args], cwd=work, env=env,
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len([n for n in os.listdir(work) if n.endswith(".eml")]), 3)
                self.assertEqual(len(server.mails), 3)  # kept


class Hobrisk(World):
    def test_mistyped_options_send_nothing(self):
        os.mkdir(os.path.join(self.dir, "mails"))
        self.write(os.path.join("mails", "m.eml"), MAIL)
        files = os.path.join(self.dir, "mails", "*.eml")
        base = ["127.0.0.1", files, "-s", "-p", self.port]
        cases = [(base + ["-zz"], no_option("-zz", "hobrisk"))]
        # A value left out at the end was ignored: an address or login not used at all.
        cases += [(base + [option], needs_value(option)) for option in ("-au", "-ap", "-f", "-t")]
        cases += [
            (base + ["-f", "-k"], option_as_value("-f", "-k", "hobrisk")),
            (base + ["-f", "a@remote.test", "-f", "b@remote.test"], twice("-f", "a@remote.test", "b@remote.test")),
            (base + ["-au", "bob"], only_with("-au", "-ap")),
            (base + ["-ap", "pw"], only_with("-ap", "-au")),
            (base + ["-b", "-f", "a@remote.test"], not_with("-f", "-b")),
            (base + ["-tls", "-notls"], not_with("-notls", "-tls")),
            (base + ["-q", "2"], only_with("-q", "-mx")),
            (base + ["-mx"], b"error: -mx stands only in place of <server>" + HELP),
            (base + ["-c"], b"error: -c stands only in place of <mailfile(s)>" + HELP),
            (base + ["extra"], stray(6)),
            (["-mx", files, "-s", "-p", self.port], not_with("-p", "-mx")),
            (["127.0.0.1", "-s"], b'error: <mailfile(s)> is missing ("-s" is an option of hobrisk)' + HELP),
        ]
        self.check_table("hobrisk", cases, 21)


class Vorqadmin(World):
    def test_mistyped_options_change_no_user(self):
        for args in (["-c", "u4", "-p", "pw", "-d", "example.test"], ["-c", "u5", "-p", "pw", "-d", "example.test"]):
            self.assertEqual(self.run_tool("vorqadmin", args + ["-s"]).returncode, 0)
        cases = [
            # Rights to a domain named "-s", "-dr" taken for the domain, one of two users removed.
            (["-c", "u2", "-p", "pw", "-d", "-s"], option_as_value("-d", "-s", "vorqadmin")),
            (["-m", "u4", "-da", "-dr", "-s"], option_as_value("-da", "-dr", "vorqadmin")),
            (["-r", "u4", "-r", "u5", "-s"], twice("-r", "u4", "u5")),
            (["-r", "u4", "-p", "pw", "-s"], only_with("-p", "-c or -m")),
            (["-m", "u4", "-d", "other.test", "-s"], only_with("-d", "-c")),
            (["-c", "u2", "-p", "pw", "-d", "x.test", "-dr", "y.test", "-s"], only_with("-dr", "-m")),
            (["-c", "u2", "-p", "pw", "-m", "u4", "-s"], b"error: -c and -m together: one user at a time" + HELP),
            (["-m", "u4", "-da", "a.test", "b.test", "-s"], stray(5)),
            (["-m", "u4", "-x", "-s"], no_option("-x", "vorqadmin")),
            (["-r", "-s"], option_as_value("-r", "-s", "vorqadmin")),
            # A switch repeated is no password, domain or change, however often it stands.
            (["-c", "u6", "-p", "pw", "-s", "-s", "-S"], b"error: not enough parameters" + HELP),
            (["-m", "u4", "-s", "-s"], b"error: not enough parameters" + HELP),
        ]
        self.check_table("vorqadmin", cases, 1)


class ListTools(World):
    def test_mistyped_options_distribute_and_answer_nothing(self):
        path = self.write("m.eml", MAIL)
        cases = [
            # Copies went out from the envelope sender "-k".
            (["news", path, "-ef", "-k"], option_as_value("-ef", "-k", "morvassy")),
            (["news", path, "-ef"], needs_value("-ef")),
            (["news", path, "-ef", "a@x.test", "-ef", "b@x.test"], twice("-ef", "a@x.test", "b@x.test")),
            (["news", path, "-kk"], no_option("-kk", "morvassy")),
            (["news", path, "other"], stray(3, "other")),
            (["news", "-k", "-s"], b'error: <mailfile> is missing ("-k" is an option of morvassy)' + HELP),
        ]
        self.check_table("morvassy", cases, 1)
        cases = [
            ([path, "-l"], needs_value("-l")),
            ([path, "-l", "-i"], option_as_value("-l", "-i", "nettlor")),
            ([path, "-l", "news", "-l", "other"], twice("-l", "news", "other")),
            ([path, "-I", "-ii"], no_option("-ii", "nettlor")),
            ([path, "news"], stray(2, "news")),
        ]
        self.check_table("nettlor", cases, 1)


class Duviz(World):
    def test_mistyped_options_answer_nothing(self):
        path = self.write("m.eml", MAIL)
        template = self.write("t.eml", b"From: alice@example.test\r\nSubject: away\r\n\r\nBack.\r\n")
        base = [path, "-t", template, "-k", "-s"]
        cases = [
            # A file named "-k" was written; "-o" without a value only as the last word.
            (base + ["-o", "-k"], option_as_value("-o", "-k", "duviz")),
            (base + ["-o", "a.eml", "-o", "b.eml"], twice("-o", "a.eml", "b.eml")),
            (base + ["-b", "-ib"], option_as_value("-b", "-ib", "duviz")),
            (base + ["-b", "part", "-o"], b'error: -b needs full or header, not "part"' + HELP),
            (base + ["-b", "full", "-q", "5", "-o"], not_with("-q", "-b")),
            (base + ["-to"], needs_value("-to")),
            (base + ["-x"], no_option("-x", "duviz")),
            (base + ["other.eml"], stray(6, "other.eml")),
        ]
        self.check_table("duviz", cases, 1)


class Sevrock(World):
    def test_mistyped_options_remove_nothing(self):
        spool = os.path.join(self.dir, "spool")
        os.makedirs(os.path.join(spool, "bob"))
        with open(os.path.join(self.cfg, "feltrane.cfg"), "w") as f:
            f.write("SpoolDir: %s\n" % spool)
        old = self.write(os.path.join("spool", "bob", "old.eml"), MAIL)
        os.utime(old, (1, 1))
        cases = [
            # The first -d won: "-d 5 -d 0" purged mails older than 5 days.
            (["-d", "5", "-d", "0", "-s"], twice("-d", "5", "0")),
            (["-d", "5", "-x", "-s"], no_option("-x", "sevrock")),
            (["-d", "5", "old", "-s"], stray(3, "old")),
            (["-d", "5", "-s", "-a"], needs_value("-a")),
        ]
        self.check_table("sevrock", cases, 1)
        # The same value twice, in any letter case, is the one value.
        r = self.run_tool("sevrock", ["-d", "5", "-D", "5", "-s"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Checked accounts: 1", r.stdout)


class SpamTools(World):
    def test_mistyped_options_change_no_database(self):
        self.write("kl_worddb", b"")
        cases = [
            (["-l", "-rebuild", "-expire", "-1", "-s"],
             b'error: -expire needs a whole number from 0 to 65535, not "-1"' + HELP),
            (["-l", "-expire", "65536", "-s"], only_with("-expire", "-rebuild")),
            (["-l", "-rebuild", "-expire", "30", "-expire", "40", "-s"], twice("-expire", "30", "40")),
            (["-l", "-forget", "-s"], only_with("-forget", "-spam or -ham")),
            (["-l", "-dump", "-rebuild", "-s"], not_with("-rebuild", "-dump")),
            (["-l", "-spam", "-ham", "x", "-s"], option_as_value("-spam", "-ham", "orbelline")),
            (["-l", "-learn", "-s"], no_option("-learn", "orbelline")),
        ]
        self.check_table("orbelline", cases, 1)
        path = self.write("m.eml", MAIL)
        # A broken filter lets a mail pass: any failure, a mistyped word too, is no spam.
        self.check_table("kelvoran", [([path, "-tga", "-s"], no_option("-tga", "kelvoran")),
                                      ([path, "-tag", "-s", "extra"], stray(4, "extra"))], 0)
        self.check_table("pryscott", [([path, "-s", "fx"], b'error: -s takes the fields to show, letters of "dfst", '
                                                           b'not "fx"' + HELP),
                                      ([path, "-x"], no_option("-x", "pryscott"))], 1)
        # -expire without a number before an option keeps its default.
        r = self.run_tool("orbelline", ["-l", "-rebuild", "-expire", "-s"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Setting expire age to 360 days", r.stdout)


if __name__ == "__main__":
    unittest.main()
