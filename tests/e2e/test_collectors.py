"""The collectors against real servers: Dovecot (a private instance) and the suite's own POP3
server. Each saved mail must equal the server's copy apart from the Received line the
collector puts on top (the envelope of -to and its Received line); -k remembers what was
collected; a failing pipe command leaves the mail on the server."""

import imaplib
import os
import poplib
import subprocess
import tempfile
import unittest

import suite  # noqa: F401  (puts tests/helpers on the path)
from collectorworld import TO, make_world, state_name
from dovecotpeer import Dovecot, available
from pop3spool import Pop3Server, mail

try:
    from imap4spool import Imap4Server
except ImportError:  # the IMAP4 server's test helpers are not there
    Imap4Server = None

BIN = suite.BIN


def sample_mails(count=5):
    mails = []
    for i in range(count):
        headers = ["From: John Doe <john%d@remote.test>" % i, "To: bob@example.test",
                   "Subject: =?UTF-8?Q?caf=C3=A9_%d?=" % i, "Message-ID: <M%d@Remote.Test>" % i]
        body = "line one of mail %d\r\n.a line that starts with a dot\r\n..two dots\r\n" % i
        mails.append(mail(headers, body))
    return mails


def without_received(data):
    """The saved file less the collector's lines on top: the envelope of -to, then its own
    Received line (folded)."""
    envelope = b"X-Envelope-From: \r\nX-Envelope-To: bob@example.test\r\n"
    assert data.startswith(envelope + b"Received: "), data[:120]
    data = data[len(envelope):]
    end = data.index(b"\r\n")
    while data[end + 2:end + 3] in (b"\t", b" "):
        end = data.index(b"\r\n", end + 2)
    return data[end + 2:]


def saved_files(folder):
    return sorted(f for f in os.listdir(folder) if f.endswith(".eml"))


class CollectorRun:
    """A working folder and runs of one collector in it, each for bob@example.test (-to)."""

    def __init__(self, program):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.program = os.path.join(BIN, program)
        self.env = dict(os.environ, MAILCONFIGDIR=make_world(os.path.join(self.dir, "world")))

    def run(self, *args, check=None):
        proc = subprocess.run([self.program] + [str(a) for a in args] + ["-s", "-v"] + TO, cwd=self.dir,
                              env=self.env, capture_output=True, timeout=120)
        if check is not None:
            assert proc.returncode == check, (proc.returncode, proc.stdout, proc.stderr)
        return proc

    def files(self):
        return saved_files(self.dir)

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def close(self):
        self.tmp.cleanup()


class ConnectionErrors(unittest.TestCase):
    def test_said_once_with_one_prefix(self):
        """On standard error and in the log (with -v on the console too) alike."""
        for program in ("jastmere", "lintrove"):
            with self.subTest(program):
                run = CollectorRun(program)
                self.addCleanup(run.close)
                # An empty name is looked up nowhere: not found at once.
                proc = run.run("", "bob", "secret", check=4)
                self.assertEqual(proc.stderr.count(b"error: the host was not found (11001)\n"), 2, proc.stderr)
                self.assertNotIn(b"error: error:", proc.stderr)


@unittest.skipUnless(available(), "Dovecot (dovecot-pop3d, dovecot-imapd) is not installed")
class AgainstDovecot(unittest.TestCase):
    def setUp(self):
        self.dovecot = Dovecot({"bob": "secret"})
        self.mails = sample_mails()
        for i, data in enumerate(self.mails):
            self.dovecot.add_mail("bob", data, name="%d.tolvane" % (1000 + i))
        self.dovecot.start()
        self.addCleanup(self.dovecot.close)

    def collector(self, program):
        run = CollectorRun(program)
        self.addCleanup(run.close)
        return run

    def server_count(self):
        p = poplib.POP3("127.0.0.1", self.dovecot.pop3_port)
        p.user("bob")
        p.pass_("secret")
        count = p.stat()[0]
        p.quit()
        return count

    def assert_saved_equal(self, run):
        saved = sorted(without_received(run.read(f)) for f in run.files())
        self.assertEqual(saved, sorted(self.mails))

    def test_pop3_collects_and_deletes(self):
        run = self.collector("jastmere")
        proc = run.run("127.0.0.1", "bob", "secret", "-p", self.dovecot.pop3_port, check=0)
        self.assertIn(b"fetched 5 of 5 mails", proc.stderr)
        self.assertEqual(len(run.files()), 5)
        self.assert_saved_equal(run)
        first = run.read(run.files()[0])
        self.assertRegex(first, rb"^X-Envelope-From: \r\nX-Envelope-To: bob@example\.test\r\nReceived: from 127\.0\.0\.1 "
                                rb"\(\[127\.0\.0\.1\]\)\r\n\tby .* \(Tolvane POP3 client 5\.00\.6003\.1\)\r\n\twith POP3\r\n"
                                rb"\tfor <bob@example\.test>; ")
        self.assertEqual(self.server_count(), 0)

    def test_pop3_keep_mode_collects_once(self):
        run = self.collector("jastmere")
        run.run("127.0.0.1", "bob", "secret", "-p", self.dovecot.pop3_port, "-k", check=0)
        self.assertEqual(len(run.files()), 5)
        self.assertTrue(os.path.exists(os.path.join(run.dir, state_name(self.dovecot.pop3_port, ".uidl"))))
        proc = run.run("127.0.0.1", "bob", "secret", "-p", self.dovecot.pop3_port, "-k", check=0)
        self.assertIn(b"fetched 0 of 5 mails", proc.stderr)
        self.assertEqual(len(run.files()), 5)
        self.assertEqual(self.server_count(), 5)

    def test_pop3_failing_pipe_leaves_the_mail(self):
        run = self.collector("jastmere")
        proc = run.run("127.0.0.1", "bob", "secret", "-p", self.dovecot.pop3_port, "-r", "/bin/false")
        self.assertEqual(proc.returncode, 6, proc.stderr)
        self.assertIn(b"could not write mail 1", proc.stderr)
        self.assertEqual(self.server_count(), 5)

    def test_pop3_pipe_gets_the_mail(self):
        run = self.collector("jastmere")
        out = os.path.join(run.dir, "piped")
        run.run("127.0.0.1", "bob", "secret", "-p", self.dovecot.pop3_port, "-max", 100000,
                "-r", "/bin/sh -c 'cat >> \"$0\"' %s" % out, check=0)
        with open(out, "rb") as f:
            self.assertEqual(f.read().count(b"Received: from 127.0.0.1"), 5)
        self.assertEqual(run.files(), [])

    def test_pop3_wrong_password_and_no_server(self):
        run = self.collector("jastmere")
        self.assertEqual(run.run("127.0.0.1", "bob", "wrong", "-p", self.dovecot.pop3_port).returncode, 5)
        self.assertEqual(run.run("127.0.0.1", "bob", "secret", "-p", suite.free_port()).returncode, 4)
        too_few = subprocess.run([run.program, "127.0.0.1", "bob"], capture_output=True, timeout=60)
        self.assertEqual(too_few.returncode, 2)
        self.assertIn(b"error: not enough parameters", too_few.stderr)

    def test_imap_collects_and_deletes(self):
        run = self.collector("lintrove")
        proc = run.run("127.0.0.1", "bob", "secret", "-p", self.dovecot.imap_port, check=0)
        self.assertIn(b"fetched 5 of 5 mails", proc.stderr)
        self.assert_saved_equal(run)
        self.assertIn(b"with IMAP4\r\n\tfor <bob@example.test>;", run.read(run.files()[0]))
        self.assertEqual(self.server_count(), 0)

    def test_imap_keep_mode_and_next_uid(self):
        run = self.collector("lintrove")
        run.run("127.0.0.1", "bob", "secret", "-p", self.dovecot.imap_port, "-k", check=0)
        self.assertEqual(len(run.files()), 5)
        with open(os.path.join(run.dir, state_name(self.dovecot.imap_port, ".uid"))) as f:
            state = f.read()
        self.assertIn("NextUID: 6", state)
        self.assertIn("LastMail: 5 ", state)  # the newest mail's size and arrival time
        proc = run.run("127.0.0.1", "bob", "secret", "-p", self.dovecot.imap_port, "-k", check=0)
        self.assertIn(b"fetched 0 of 5 mails", proc.stderr)
        self.assertNotIn(b"collecting from UID 1", proc.stdout)
        self.assertEqual(len(run.files()), 5)
        self.assertEqual(self.server_count(), 5)

    def imap_flags(self):
        """{UID: flags} of the mails in the INBOX, as another client sees them."""
        imap = imaplib.IMAP4("127.0.0.1", self.dovecot.imap_port)
        imap.login("bob", "secret")
        imap.select("INBOX")
        _, lines = imap.uid("FETCH", "1:*", "(FLAGS)")
        imap.logout()
        flags = {}
        for line in lines:
            if line:
                flags[int(line.split(b"UID ")[1].split(b" ")[0].rstrip(b")"))] = line.split(b"FLAGS (")[1].split(b")")[0]
        return flags

    def test_imap_leaves_what_another_client_flagged_deleted(self):
        # Another client flags the second mail \Deleted and leaves it to be expunged later.
        imap = imaplib.IMAP4("127.0.0.1", self.dovecot.imap_port)
        imap.login("bob", "secret")
        imap.select("INBOX")
        self.assertEqual(imap.uid("STORE", "2", "+FLAGS", "(\\Deleted)")[0], "OK")
        imap.logout()
        run = self.collector("lintrove")
        proc = run.run("127.0.0.1", "bob", "secret", "-p", self.dovecot.imap_port, "-k", check=0)
        self.assertIn(b"fetched 4 of 5 mails", proc.stderr)
        self.assertEqual(sorted(self.imap_flags()), [1, 2, 3, 4, 5])
        self.assertIn(b"\\Deleted", self.imap_flags()[2])
        # Deleting what it collected removes only that, and stores none of it again.
        proc = run.run("127.0.0.1", "bob", "secret", "-p", self.dovecot.imap_port, check=0)
        self.assertIn(b"fetched 0 of 5 mails", proc.stderr)
        self.assertEqual(list(self.imap_flags()), [2])
        self.assertEqual(sorted(without_received(run.read(f)) for f in run.files()),
                         sorted(self.mails[:1] + self.mails[2:]))

    def test_imap_failing_pipe_leaves_the_mail(self):
        run = self.collector("lintrove")
        proc = run.run("127.0.0.1", "bob", "secret", "-p", self.dovecot.imap_port, "-k", "-r", "/bin/false")
        self.assertEqual(proc.returncode, 6, proc.stderr)
        self.assertFalse(os.path.exists(os.path.join(run.dir, state_name(self.dovecot.imap_port, ".uid"))))
        self.assertEqual(self.server_count(), 5)

    def test_imap_mailbox_name_is_quoted(self):
        run = self.collector("lintrove")
        proc = run.run("127.0.0.1", "bob", "secret", "-p", self.dovecot.imap_port, "-mailbox", 'no "such" box')
        self.assertEqual(proc.returncode, 6, proc.stderr)
        self.assertIn(b'could not select mailbox "no "such" box"', proc.stderr)


class AgainstOwnPop3Server(unittest.TestCase):
    def test_collects_from_gusterly(self):
        server = Pop3Server()
        self.addCleanup(server.close)
        mails = sample_mails()
        server.add_account("bob", "secret", {i + 1: data for i, data in enumerate(mails)})
        server.start()
        run = CollectorRun("jastmere")
        self.addCleanup(run.close)
        run.run("127.0.0.1", "bob", "secret", "-p", server.port, check=0)
        saved = sorted(without_received(run.read(f)) for f in run.files())
        self.assertEqual(saved, sorted(mails))
        self.assertEqual([f for f in os.listdir(os.path.join(server.spool, "bob")) if f.endswith(".eml")], [])


@unittest.skipIf(Imap4Server is None, "the IMAP4 server's test helpers are missing")
class AgainstOwnImap4Server(unittest.TestCase):
    def setUp(self):
        self.server = Imap4Server()
        self.addCleanup(self.server.close)
        self.mails = sample_mails()
        self.server.add_account("bob", "secret", {i + 1: data for i, data in enumerate(self.mails)})
        self.server.start()
        self.run_ = CollectorRun("lintrove")
        self.addCleanup(self.run_.close)

    def spool_mails(self):
        return sorted(f for f in os.listdir(os.path.join(self.server.spool, "bob")) if f.endswith(".eml"))

    def test_collects_and_deletes(self):
        self.run_.run("127.0.0.1", "bob", "secret", "-p", self.server.port, check=0)
        saved = sorted(without_received(self.run_.read(f)) for f in self.run_.files())
        self.assertEqual(saved, sorted(self.mails))
        self.assertEqual(self.spool_mails(), [])

    def test_keep_mode_collects_once(self):
        self.run_.run("127.0.0.1", "bob", "secret", "-p", self.server.port, "-k", check=0)
        self.assertEqual(len(self.run_.files()), 5)
        proc = self.run_.run("127.0.0.1", "bob", "secret", "-p", self.server.port, "-k", check=0)
        self.assertIn(b"fetched 0 of 5 mails", proc.stderr)
        self.assertNotIn(b"collecting from UID 1", proc.stdout)
        self.assertEqual(len(self.spool_mails()), 5)


if __name__ == "__main__":
    unittest.main()
