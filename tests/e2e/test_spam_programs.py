"""The spam learner (orbelline) and the spam filter (kelvoran) run by hand: training, the
verdict and its exit code, the spam report, the sender lists, damaged databases and the
learner's lock."""

import email
import fcntl
import os
import resource
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from spammails import mail_text, run, write_training
from suite import BIN


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        os.rmdir(path)
    else:
        os.remove(path)


class SpamPrograms(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tolvane-spam-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.cfg = os.path.join(self.dir, "cfg")
        self.work = os.path.join(self.dir, "work")  # the filter's current folder
        os.mkdir(self.cfg)
        os.mkdir(self.work)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, data):
        with open(self.path(name), "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def learner(self, *args):
        return run("orbelline", *args, cwd=self.work, config_dir=self.cfg)

    def kelvoran(self, *args):
        return run("kelvoran", *args, cwd=self.work, config_dir=self.cfg)

    def train(self):
        spam, ham = write_training(self.path("training"))
        code, out, err = self.learner("-s", "-spam", spam, "-ham", ham)
        self.assertEqual(code, 0, out + err)
        self.assertIn("Saving Word-Database with 200 Spams and 50 Hams, please be patient... done!\n", out)

    def test_command_lines(self):
        code, out, _ = run("kelvoran")
        self.assertEqual(code, 0)
        self.assertEqual(out, "Tolvane Kelvoran Decider 5.00.6003.1\n----------------------------------\n\n"
                              "error: not enough parameters, use -? for help\n")
        code, out, _ = run("kelvoran", "missing.eml", "-S", cwd=self.work, config_dir=self.cfg)
        self.assertEqual(code, 0)
        self.assertEqual(out, "Using default configuration options (file missing)...\n"
                              "Missing bayes db, please use orbelline...\n"
                              "\afatal error: file 'missing.eml' not found\n")
        code, out, _ = run("kelvoran", "x.eml", "-s", cwd=self.work)  # no MAILCONFIGDIR
        self.assertEqual((code, out), (0, "\afatal error: could not detect configuration directory"))
        code, out, _ = run("kelvoran", "-?", "-s")
        self.assertTrue(out.startswith("Usage: KELVORAN <file> [-tag] [-s] [-v]\n"), out)
        code, out, _ = run("orbelline", "/?", "-s")
        self.assertTrue(out.startswith("Usage: ORBELLINE [-dump] [-l] [-spam <files>]"), out)
        code, out, _ = run("orbelline")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("Tolvane Kelvoran Learner 5.00.6003.1\n-----------------------------------\n"))
        self.assertTrue(out.endswith("error: not enough parameters, use -? for help\n"))

    def test_learn_judge_and_tag(self):
        self.train()
        # Learning the same mails again counts none of them twice.
        code, out, _ = self.learner("-s", "-spam", self.path("training", "spam", "*.eml"))
        self.assertIn("with 200 Spams and 50 Hams", out)

        spam = self.write("offer.eml", mail_text("spam", 900, subject="casino winner"))
        code, out, _ = self.kelvoran(spam, "-s")
        self.assertEqual(code, 1, out)
        self.assertIn("Using default configuration options (file missing)...\n", out)
        self.assertIn("Using global bayes db...\n", out)
        self.assertIn("\tbayes word-filter spam probability: 1.000000\n", out)
        self.assertIn("This Mail is probably Spam: ", out)
        self.assertEqual(self.read("offer.eml"), mail_text("spam", 900, subject="casino winner"))  # no -tag

        ham = self.write("minutes.eml", mail_text("ham", 900))
        code, out, _ = self.kelvoran(ham, "-s", "-tag")
        self.assertEqual(code, 0, out)
        self.assertIn("This Mail is probably not Spam: ", out)
        self.assertEqual(self.read("minutes.eml"), mail_text("ham", 900))

        code, out, _ = self.kelvoran(spam, "-s", "-tag")
        self.assertEqual(code, 1, out)
        report = email.message_from_bytes(self.read("offer.eml"))
        self.assertEqual(report["X-Kelvoran-Result"], "failed")
        self.assertEqual(report["Subject"], "*****SPAM***** casino winner")
        self.assertEqual(report.get_content_type(), "multipart/report")
        explanation, attached = report.get_payload()
        self.assertIn("Spam-Wahrscheinlichkeit laut Bayes-Wortfilter ist 1.000000", explanation.get_payload())
        self.assertEqual(attached.get_content_type(), "message/rfc822")
        self.assertEqual(attached.get_payload()[0]["Message-ID"], "<spam900@mails.test>")
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith("offer.eml")], ["offer.eml"])

        # The report is learned as the mail it carries.
        code, out, _ = self.learner("-s", "-spam", self.path("offer.eml"))
        self.assertIn("with 201 Spams and 50 Hams", out)
        maildb = self.read("cfg/kl_maildb").decode().splitlines()
        self.assertIn("spam900@mails.test\tspam", maildb)
        self.assertEqual(len(maildb), 251)

        # Learned as ham (a report filed by someone who wanted the mail), the attached mail
        # moves over; forgotten as spam then, nothing changes.
        code, out, _ = self.learner("-s", "-ham", self.path("offer.eml"))
        self.assertIn("with 200 Spams and 51 Hams", out)
        code, out, _ = self.learner("-s", "-forget", "-spam", self.path("offer.eml"))
        self.assertIn("with 200 Spams and 51 Hams", out)

        # A dump changes nothing: what would change the database is refused with it.
        code, _, err = self.learner("-s", "-dump", "-spam", self.path("offer.eml"))
        self.assertEqual((code, err), (1, "error: -spam does not apply with -dump, use -? for help\n"))
        code, out, _ = self.learner("-s", "-dump")
        self.assertTrue(out.split("done.\n", 1)[1].startswith("Using global bayes db...\nLoading Bayes-DB "), out)
        self.assertIn("Learned from 200 Spams and 51 Hams:\n", out)
        self.assertIn("\ncasino\t\t", out)
        self.assertIn("\nrefinance\t", out)
        self.assertNotIn("Saving", out)
        self.assertNotIn("\neingestuft\t", out)  # no word of the report's own text

    def test_sender_lists(self):
        mail = self.write("m.eml", mail_text("ham", 1, sender="Ann Lee <ann@friends.test>",
                                             extra_headers=("Return-Path: <ann@friends.test>",)))
        self.write("cfg/kl_blacklist", "*@friends.test\n")
        self.write("work/kl_whitelist", "Ann *\n")  # the current folder comes first
        code, out, _ = self.kelvoran(mail, "-s", "-tag")
        self.assertEqual(code, 0)
        self.assertIn("This Mail is probably not Spam (Whitelist): 0.000000\n", out)
        os.remove(self.path("work", "kl_whitelist"))
        code, out, _ = self.kelvoran(mail, "-s", "-tag")
        self.assertEqual(code, 1)
        self.assertIn("This Mail is probably Spam (Blacklist): 1.000000\n", out)
        report = self.read("m.eml")
        self.assertIn(b"zugrunde:\r\n\r\n" + b"=" * 60 + b"\r\nSpam-Wahrscheinlichkeit insgesamt ist 1.000000\r\n",
                      report)

    def test_damaged_database_is_refused_and_kept(self):
        damaged = b"\0" * 12 + b"QKWB75" + struct.pack("<iii", 5, 5, 1000) + b"\x05\0\0\0money"
        self.write("cfg/kl_worddb", damaged)
        write_training(self.path("training"), spams=3, hams=0)
        code, out, err = self.learner("-s", "-spam", self.path("training", "spam", "*.eml"))
        self.assertEqual(code, 1)
        self.assertIn("is refused (more word records announced than the file holds); it is left as it is", err)
        self.assertEqual(self.read("cfg/kl_worddb"), damaged)
        self.assertFalse(os.path.exists(self.path("cfg", "kl_maildb")))
        # The filter goes on without the database.
        code, out, _ = self.kelvoran(self.path("training", "spam", "000.eml"), "-s")
        self.assertIn("warning: bayes db \"%s\" not used: more word records" % self.path("cfg", "kl_worddb"), out)
        self.assertIn("\tbayes word-filter was NOT run, is insufficiently trained.\n", out)
        self.assertIn(code, (0, 1))

    def test_a_database_that_is_no_file_is_refused_before_it_is_read(self):
        # Run with an address-space cap: a program that reads a device to its end fails
        # fast instead of taking the machine's memory.
        def capped(program, *args):
            limit = 1 << 30
            proc = subprocess.run([os.path.join(BIN, program)] + list(args), cwd=self.work,
                                  env=dict(os.environ, MAILCONFIGDIR=self.cfg), capture_output=True, timeout=30,
                                  preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
            return proc.returncode, proc.stdout.decode("latin-1"), proc.stderr.decode("latin-1")

        kinds = (("/dev/zero", lambda at: os.symlink("/dev/zero", at), "it is not a regular file"),
                 ("/dev/urandom", lambda at: os.symlink("/dev/urandom", at), "it is not a regular file"),
                 ("fifo", os.mkfifo, "it is not a regular file"), ("folder", os.mkdir, "it is a folder"))
        mail = self.write("m.eml", mail_text("spam", 1))
        for kind, make, reason in kinds:
            with self.subTest(kind):
                for name in ("kl_worddb", "kl_maildb"):
                    if os.path.lexists(self.path("work", name)):
                        remove(self.path("work", name))
                make(self.path("work", "kl_worddb"))
                code, out, _ = capped("kelvoran", mail, "-s")
                self.assertIn('warning: bayes db "kl_worddb" not used: %s' % reason, out)
                self.assertIn(code, (0, 1))
                code, out, err = capped("orbelline", "-s", "-l", "-spam", mail)
                self.assertEqual(code, 1)
                self.assertIn('error: "kl_worddb" is refused (%s); it is left as it is' % reason, err)
                self.assertFalse(os.path.exists(self.path("work", "kl_maildb")))
                # The list of learned mails, beside a database that is a file.
                remove(self.path("work", "kl_worddb"))
                make(self.path("work", "kl_maildb"))
                code, out, err = capped("orbelline", "-s", "-l", "-spam", mail)
                self.assertEqual(code, 1)
                self.assertIn('error: could not read "kl_maildb": %s' % reason, err)
                self.assertFalse(os.path.exists(self.path("work", "kl_worddb")))

    def test_rebuild_expires_old_words(self):
        today = int(time.time() // 86400)

        def record(word, day):
            return struct.pack("<i", len(word)) + word + struct.pack("<iiH", 1, 0, day)

        db = b"\0" * 12 + b"QKWB75" + struct.pack("<iii", 1, 0, 2) + record(b"older", today - 31) + \
            record(b"fresh", today - 29)
        self.write("work/kl_worddb", db)
        code, _, err = self.learner("-s", "-l", "-expire", "30")  # without -rebuild: refused, nothing changes
        self.assertEqual((code, err), (1, "error: -expire applies only with -rebuild, use -? for help\n"))
        self.assertEqual(self.read("work/kl_worddb"), db)
        code, out, _ = self.learner("-s", "-l", "-rebuild", "-expire", "30")
        self.assertEqual(code, 0, out)
        self.assertIn("Setting expire age to 30 days...\n", out)
        self.assertIn("Using local bayes db...\n", out)
        saved = self.read("work/kl_worddb")
        self.assertNotIn(b"older", saved)
        self.assertIn(b"fresh", saved)

    def test_busy_lock(self):
        locks = self.path("cfg", "locks")
        os.makedirs(locks, mode=0o700, exist_ok=True)
        with open(os.path.join(locks, "Orbelline_BayesDb_Lock.lock"), "w") as holder:
            fcntl.flock(holder, fcntl.LOCK_EX)
            start = time.time()
            code, out, _ = self.learner("-s", "-rebuild")
            self.assertGreaterEqual(time.time() - start, 4.5)
        self.assertEqual(code, 1)
        self.assertIn("Obtaining Lock on bayes db file, waiting up to 5 seconds... failed, maybe there is another "
                      "instance running.\n", out)
        self.assertFalse(os.path.exists(self.path("cfg", "kl_worddb")))
        # Free again: the learner takes the lock at once.
        code, out, _ = self.learner("-s", "-rebuild")
        self.assertEqual(code, 0, out)
        self.assertIn(" done.\n", out)


if __name__ == "__main__":
    unittest.main()
