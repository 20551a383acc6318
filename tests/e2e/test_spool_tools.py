"""The spool tools on a real spool: rostavin makes, changes, shows and removes accounts that
the POP3 server then serves; sevrock purges only mails older than the days given; pryscott
lists a folder of mail files."""

import os
import poplib
import shutil
import subprocess
import tempfile
import unittest

import suite
from pop3spool import Pop3Server, mail

BIN = suite.BIN


def tool(program, *args, cfg, prefix=(), silent=True):
    env = dict(os.environ, MAILCONFIGDIR=cfg)
    return subprocess.run(list(prefix) + [os.path.join(BIN, program)] + [str(a) for a in args] + ["-s"] * silent,
                          env=env, capture_output=True, timeout=60)


class Rostavin(unittest.TestCase):
    def setUp(self):
        self.server = Pop3Server()
        self.addCleanup(self.server.close)
        self.cfg = self.server.dir
        with open(os.path.join(self.cfg, "feltrane.cfg"), "w") as f:
            f.write("SpoolDir: %s\n" % self.server.spool)

    def login(self, user, password):
        p = poplib.POP3("127.0.0.1", self.server.port)
        p.user(user)
        try:
            p.pass_(password)
            return True
        except poplib.error_proto:
            return False
        finally:
            p.close()

    def test_create_modify_view_remove(self):
        made = tool("rostavin", "-c", "carol", "-p", "pa ss:w0rd", "-x", "yes", "-q", 500, cfg=self.cfg)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertIn(b'account "carol" created', made.stdout)
        folder = os.path.join(self.server.spool, "carol")
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(os.path.join(folder, "password")).st_mode & 0o777, 0o600)
        with open(os.path.join(folder, "config")) as f:
            config = f.read()
        self.assertIn("Password: vexcrypt", config)
        self.assertIn("SaveEnvelope: 1", config)
        self.assertIn("Quota: 500", config)
        self.server.start()
        self.assertTrue(self.login("carol", "pa ss:w0rd"))

        again = tool("rostavin", "-c", "carol", "-p", "x", cfg=self.cfg)
        self.assertEqual(again.returncode, 1)
        self.assertIn(b'error: failed to create account "carol"', again.stderr)

        # A NextUID the delivery agent wrote stays when the account is changed.
        with open(os.path.join(folder, "config"), "a") as f:
            f.write("NextUID: 42\n")
        changed = tool("rostavin", "-m", "carol", "-p", "new", "-x", "no", cfg=self.cfg)
        self.assertEqual(changed.returncode, 0, changed.stderr)
        with open(os.path.join(folder, "config")) as f:
            config = f.read()
        self.assertIn("NextUID: 42", config)
        self.assertIn("SaveEnvelope: 0", config)
        self.assertIn("Quota: 500", config)
        self.assertTrue(self.login("carol", "new"))

        shown = tool("rostavin", "-v", "carol", cfg=self.cfg)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertIn(b"Save envelope: 0:\nAccount quota: 500 MB:", shown.stdout)
        self.assertNotIn(b"new", shown.stdout)

        removed = tool("rostavin", "-r", "carol", cfg=self.cfg)
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertFalse(os.path.exists(folder))

    def test_create_without_a_password_or_over_an_account(self):
        # As typed: -p and -s are optional.
        self.assertEqual(tool("rostavin", "-c", "carol", "-p", "pw", cfg=self.cfg).returncode, 0)
        carol = os.path.join(self.server.spool, "carol")
        before = {name: open(os.path.join(carol, name), "rb").read() for name in os.listdir(carol)}
        exists = b'error: failed to create account "carol": it already exists'
        cases = [
            (["-c", "dave"], 0, "stdout", b'account "dave" created without a password: it receives mail but cannot '
                                          b'log in until "-m dave -p <password>" sets one'),
            (["-c", "erin", "-x", "y"], 0, "stdout", b'account "erin" created without a password'),
            (["-c", "carol", "-p", "other"], 1, "stderr", exists),
            (["-c", "carol"], 1, "stderr", exists),
            # The name left out: the option after -c is no name.
            (["-c", "-p", "pw"], 1, "stderr", b'error: -c needs a value after it, not the option "-p"'),
            (["-c", "-s"], 1, "stderr", b'error: -c needs a value after it, not the option "-s"'),
            (["-c", "-pw"], 1, "stderr", b'error: no account name after -c ("-pw" is taken'),
        ]
        for args, code, stream, said in cases:
            with self.subTest(args=args):
                done = tool("rostavin", *args, cfg=self.cfg, silent=False)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(said, getattr(done, stream))
        self.assertEqual({name: open(os.path.join(carol, name), "rb").read() for name in os.listdir(carol)}, before)
        self.assertEqual(sorted(os.listdir(self.server.spool)), ["carol", "dave", "erin"])
        self.server.start()
        self.assertTrue(self.login("carol", "pw"))
        # No password matches an empty one, an empty try included, until -m sets one.
        for password in ("", "x"):
            self.assertFalse(self.login("dave", password))
        self.assertEqual(tool("rostavin", "-m", "dave", "-p", "pw", cfg=self.cfg).returncode, 0)
        self.assertTrue(self.login("dave", "pw"))

    def test_values_are_checked_before_anything_changes(self):
        # An option where its value belongs, a value left out, a number out of range or no
        # number, neither yes nor no: refused with the option named, nothing made or changed.
        self.assertEqual(tool("rostavin", "-c", "carol", "-p", "pw", "-q", 7, "-x", "y", cfg=self.cfg).returncode, 0)
        carol = os.path.join(self.server.spool, "carol")
        before = {name: open(os.path.join(carol, name), "rb").read() for name in os.listdir(carol)}
        quota = b'error: -q needs the quota in megabytes, a whole number from 0 (no limit) to 2147483647, not "%s"'
        cases = []
        for action in (["-c", "bob"], ["-m", "carol"]):
            cases += [
                (action + ["-p", "-s"], b'error: -p needs a value after it, not the option "-s"'),
                (action + ["-p", "-S"], b'error: -p needs a value after it, not the option "-S"'),
                (action + ["-p", "-q", "5"], b'error: -p needs a value after it, not the option "-q"'),
                (action + ["-p"], b"error: -p needs a value after it, use -? for help"),
                (action + ["-q", "-x", "y"], b'error: -q needs a value after it, not the option "-x"'),
                (action + ["-p", "pw", "-q"], b"error: -q needs a value after it"),
                (action + ["-x", "-s"], b'error: -x needs a value after it, not the option "-s"'),
                (action + ["-x", "maybe"], b'error: -x needs y or n, not "maybe"'),
            ]
            for number in ("-1", "99999999999", "2147483648", "5MB", "+5", " 5", "", "0x10"):
                cases.append((action + ["-q", number], quota % number.encode()))
            # An option given twice: the second was dropped unchecked (its value, an option).
            cases += [(action + ["-q", "5", "-q", "-1"], b"error: -q is given more than once"),
                      (action + ["-q", "5", "-Q", "7"], b"error: -q is given more than once"),
                      (action + ["-p", "pw", "-p", "-s"], b'error: -p needs a value after it, not the option "-s"'),
                      (action + ["-p", "pw", "-p", "other"], b"error: -p is given more than once, with different "
                                                             b"values, use -? for help"),
                      (action + ["-x", "y", "-x", "maybe"], b"error: -x is given more than once"),
                      # A word of no option: an unquoted password would have become "correct",
                      # a misspelt option would have changed nothing, both with exit code 0.
                      (action + ["-p", "correct", "horse"], b"error: word 5 of the command line belongs to no option"),
                      (action + ["-quota", "5"], b'error: "-quota" is no option of rostavin')]
        cases += [(["-m", "-p", "pw"], b'error: -m needs a value after it, not the option "-p"'),
                  # Two accounts or actions: only one would have been done.
                  (["-c", "bob", "-c", "dan"], b"error: -c is given more than once"),
                  (["-c", "bob", "-m", "carol", "-q", "9"], b"error: -c and -m together: one account at a time"),
                  (["-v", "carol", "-r", "carol"], b"error: -r and -v together: one account at a time"),
                  (["-r", "-s"], b'error: -r needs a value after it, not the option "-s"'),
                  (["-r", "carol", "-q", "-1"], b"error: -q applies only with -c or -m"),
                  # What goes only with making or changing an account was dropped unchecked.
                  (["-r", "carol", "-p", "x"], b"error: -p applies only with -c or -m"),
                  (["-v", "carol", "-x", "y"], b"error: -x applies only with -c or -m")]
        for args, said in cases:
            with self.subTest(args=args):
                done = tool("rostavin", *args, cfg=self.cfg, silent=False)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(said, done.stderr)
                self.assertNotIn(b"horse", done.stderr)  # a piece of a password is not shown
                self.assertNotIn(b"created", done.stdout)
                self.assertNotIn(b"modified", done.stdout)
        self.assertEqual(os.listdir(self.server.spool), ["carol"])
        self.assertEqual({name: open(os.path.join(carol, name), "rb").read() for name in os.listdir(carol)}, before)

    def test_values_taken(self):
        # A password may begin with "-" when it is none of the options; an empty one is none.
        cases = [
            (["-c", "bob", "-p", "-secret", "-q", "2147483647", "-x", "NO"], b'account "bob" created\n',
             {"Quota: 2147483647", "SaveEnvelope: 0"}),
            (["-c", "dan", "-p", "", "-q", "0", "-x", "Yes"],
             b'account "dan" created without a password: it receives mail but cannot log in', {"Quota: 0", "SaveEnvelope: 1"}),
            (["-c", "eve", "-p", "pw", "-q", "007"], b'account "eve" created\n', {"Quota: 7"}),
        ]
        for args, said, lines in cases:
            with self.subTest(args=args):
                done = tool("rostavin", *args, cfg=self.cfg)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(said, done.stdout)
                with open(os.path.join(self.server.spool, args[1], "config")) as f:
                    self.assertLessEqual(lines, set(f.read().splitlines()))
        self.server.start()
        self.assertTrue(self.login("bob", "-secret"))
        self.assertFalse(self.login("dan", ""))
        changed = tool("rostavin", "-m", "bob", "-p", "", cfg=self.cfg)
        self.assertEqual(changed.returncode, 0, changed.stderr)
        self.assertIn(b'account "bob" modified, now without a password: it receives mail but cannot log in until '
                      b'"-m bob -p <password>" sets one', changed.stdout)
        self.assertFalse(self.login("bob", "-secret"))
        self.assertFalse(self.login("bob", ""))

    def test_names_that_are_no_account(self):
        outside = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, outside, True)
        with open(os.path.join(outside, "keep"), "w") as f:
            f.write("x")
        with open(os.path.join(outside, "config"), "w") as f:
            f.write("Quota: 1\n")
        os.symlink(outside, os.path.join(self.server.spool, "linked"))
        for args in (["-c", "../evil", "-p", "x"], ["-c", "Upper", "-p", "x"], ["-r", "/tmp"], ["-r", ".."],
                     ["-r", "linked"], ["-c", "x", "-p", "caf\u00e9"], ["-m", "nobody"], ["-x"],
                     ["-m", "linked", "-p", "y", "-q", "9"], ["-c", "a*", "-p", "x"], ["-c", "a?b", "-p", "x"],
                     # The name left out: the option after -c is no name (the tool adds -s).
                     ["-c"], ["-c", "-q", "5"], ["-c", "-x", "y"], ["-c", "-p", "x"]):
            with self.subTest(args=args):
                self.assertEqual(tool("rostavin", *args, cfg=self.cfg).returncode, 1)
        self.assertEqual(sorted(os.listdir(outside)), ["config", "keep"])
        with open(os.path.join(outside, "config")) as f:
            self.assertEqual(f.read(), "Quota: 1\n")
        self.assertEqual(os.listdir(self.server.spool), ["linked"])

    def test_a_name_with_the_extension_delimiter_is_no_new_account(self):
        # Mail to a+b@... is looked up as a@...: such a mailbox would never get mail.
        for delimiter, name in (("", "a+b"), ("LocalPart.Delimiter: -\n", "c-d")):
            with self.subTest(delimiter=delimiter):
                with open(os.path.join(self.cfg, "feltrane.cfg"), "w") as f:
                    f.write("SpoolDir: %s\n%s" % (self.server.spool, delimiter))
                made = tool("rostavin", "-c", name, "-p", "pw", cfg=self.cfg)
                self.assertEqual(made.returncode, 1)
                message = '"%s" holds "%s", the delimiter of address extensions' % (name, name[1])
                self.assertIn(message.encode(), made.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.server.spool, name)))
        # The delimiter in force is the configured one; an account made earlier stays manageable.
        self.assertEqual(tool("rostavin", "-c", "a+b", "-p", "pw", cfg=self.cfg).returncode, 0)
        os.makedirs(os.path.join(self.server.spool, "e-f"))
        with open(os.path.join(self.server.spool, "e-f", "config"), "w") as f:
            f.write("Password: plain\n")
        self.assertEqual(tool("rostavin", "-m", "e-f", "-q", 5, cfg=self.cfg).returncode, 0)
        self.assertEqual(tool("rostavin", "-r", "e-f", cfg=self.cfg).returncode, 0)
        self.assertEqual(sorted(os.listdir(self.server.spool)), ["a+b"])


@unittest.skipUnless(shutil.which("faketime"), "faketime (Debian faketime) is not installed")
class Sevrock(unittest.TestCase):
    """Mails made now are aged by running the purger with a clock moved forward."""

    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root, True)
        self.spool = os.path.join(self.root, "spool")
        for account in ("alice", "bob", ".hidden"):
            os.makedirs(os.path.join(self.spool, account))
            for uid in (1, 2):
                with open(os.path.join(self.spool, account, "%d.eml" % uid), "wb") as f:
                    f.write(b"Subject: x\r\n\r\nbody\r\n")
        with open(os.path.join(self.root, "feltrane.cfg"), "w") as f:
            f.write("SpoolDir: %s\n" % self.spool)

    def purge(self, *args, days_ahead=0):
        prefix = ["faketime", "-f", "+%dd" % days_ahead] if days_ahead else []
        return tool("sevrock", *args, cfg=self.root, prefix=prefix)

    def left(self, account):
        return sorted(os.listdir(os.path.join(self.spool, account)))

    def test_only_old_mails_of_matching_accounts_go(self):
        kept = self.purge("-d", 30, days_ahead=29)
        self.assertEqual(kept.returncode, 0, kept.stderr)
        self.assertIn(b"Deleted mails: 0", kept.stdout)
        gone = self.purge("-d", 30, "-a", "a*", days_ahead=31)
        self.assertEqual(gone.returncode, 0, gone.stderr)
        self.assertIn(b"Checked accounts: 1\n\tChecked mails: 2\n\tDeleted mails: 2", gone.stdout)
        self.assertEqual(self.left("alice"), [])
        self.assertEqual(self.left("bob"), ["1.eml", "2.eml"])
        self.assertEqual(self.left(".hidden"), ["1.eml", "2.eml"])

    def test_bad_day_counts_are_refused(self):
        for days in ("0", "abc", "-5", "99999999", "3x"):
            with self.subTest(days=days):
                proc = self.purge("-d", days, days_ahead=400)
                self.assertEqual(proc.returncode, 1)
                self.assertIn(b"error:", proc.stderr)
        self.assertEqual(self.left("alice"), ["1.eml", "2.eml"])

    def test_refused_deletion_is_not_counted(self):
        if os.getuid() == 0:
            self.skipTest("root may delete in a read-only folder")
        os.chmod(os.path.join(self.spool, "bob"), 0o500)
        self.addCleanup(os.chmod, os.path.join(self.spool, "bob"), 0o700)
        proc = self.purge("-d", 1, "-a", "bob", days_ahead=5)
        self.assertIn(b"Deleted mails: 0", proc.stdout)


class Pryscott(unittest.TestCase):
    def test_lists_a_folder_of_mails(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "1.eml"), "wb") as f:
            f.write(mail(["From: =?ISO-8859-1?Q?J=F6rg?= <j@remote.test>", "To: list@example.test",
                          "Subject: =?UTF-8?B?SGVsbG8=?=", "Date: Sun, 13 Dec 2026 10:00:00 +0000"], "x\r\n"))
        with open(os.path.join(folder, "2.eml"), "wb") as f:
            f.write(mail(["From: plain@remote.test", "Subject: second"], "y\r\n"))
        # "-s" as the last argument: no banner, every field.
        every = tool("pryscott", os.path.join(folder, "*.eml"), cfg=folder)
        self.assertEqual(every.returncode, 0)
        self.assertNotIn(b"Tolvane", every.stdout)
        self.assertEqual(every.stdout.count(b"Subject:"), 2)
        env = dict(os.environ, MAILCONFIGDIR=folder)
        full = subprocess.run([os.path.join(BIN, "pryscott"), os.path.join(folder, "*.eml")], env=env,
                              capture_output=True, timeout=60)
        self.assertIn(b'From:    "J\xf6rg" <j@remote.test>\nTo:      list@example.test\nSubject: Hello\n'
                      b"Date:    Sun, 13 Dec 2026 10:00:00 +0000\n", full.stdout)
        self.assertIn(b"From:    <plain@remote.test>", full.stdout)
        # A mail without Date is shown without one, not with the time it was read.
        self.assertIn(b"Subject: second\nDate:    \n", full.stdout)
        dates = subprocess.run([os.path.join(BIN, "pryscott"), os.path.join(folder, "*.eml"), "-s", "d"], env=env,
                               capture_output=True, timeout=60)
        self.assertIn(b"File:    %s\n%s\nDate:    Sun" % (os.path.join(folder, "1.eml").encode(), b"-" * 70),
                      dates.stdout)
        self.assertNotIn(b"From:", dates.stdout)

    def test_no_matching_file_is_an_error(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        for pattern in (os.path.join(folder, "*.eml"), os.path.join(folder, "missing", "*.eml")):
            with self.subTest(pattern):
                r = tool("pryscott", pattern, cfg=folder)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, b'error: no files found matching "%s"\n' % pattern.encode())
                self.assertEqual(r.stdout, b"")


if __name__ == "__main__":
    unittest.main()
