"""A real POP3 client against the server: fetchmail logs in (CRAM-MD5, in clear or after
STLS with a checked certificate), collects every mail of the account and deletes them."""

import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import unittest

import clients
from pop3spool import Pop3Server, mail
from suite import make_certificate

FETCHMAIL = shutil.which("fetchmail")
# The local name fetchmail hands the mails to (--bsmtp writes them to a file): whoever runs the test.
LOCAL_USER = pwd.getpwuid(os.getuid()).pw_name


@unittest.skipUnless(FETCHMAIL, "fetchmail is not installed (make test installs it)")
class Fetchmail(unittest.TestCase):
    def setUp(self):
        self.server = Pop3Server({"Auth.Methods": "CRAM-MD5,LOGIN,PLAIN"})
        self.addCleanup(self.server.close)
        self.mails = {
            uid: mail(["From: <bob@example.org>", "To: <alice@example.org>", "Subject: mail %d" % uid,
                       "Message-ID: <%d@example.org>" % uid], "line one\r\n.dotted line\r\nend\r\n")
            for uid in (1, 2, 3)}
        self.server.add_account("alice", "fetch secret", self.mails)

    def fetch(self, password, host="127.0.0.1", tls='sslproto ""', port=None, folder=None, background=False):
        folder = folder or self.server.dir
        rc = os.path.join(folder, "fetchmailrc")
        out = os.path.join(folder, "collected")
        with open(rc, "w") as f:
            f.write('set no syslog\n'
                    'poll %s with proto POP3 port %d timeout 20\n'
                    '  user "alice" there with password "%s" is "%s" here\n'
                    '  options fetchall no keep %s\n'
                    % (host, port or self.server.port, password, LOCAL_USER, tls))
        os.chmod(rc, 0o600)
        result = clients.fetchmail(folder, rc, ["--bsmtp", out, "--nodetach", "-v"], background=background,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if background:
            return result
        collected = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                collected = f.read()
        return result, collected

    def test_collects_and_deletes_every_mail(self):
        self.server.start()
        result, collected = self.fetch("fetch secret")
        self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace") + self.server.log())
        for uid in self.mails:
            self.assertIn(b"Subject: mail %d" % uid, collected)
            self.assertFalse(os.path.exists(self.server.mail_path("alice", uid)))
        # BSMTP stuffs the dot again on its own.
        self.assertEqual(collected.count(b"..dotted line"), 3)
        self.assertEqual([n for n in os.listdir(os.path.join(self.server.spool, "alice")) if n.endswith(".eml")], [])
        self.assertIn("account <alice> locked", self.server.log())

    def test_collects_over_stls_with_a_checked_certificate(self):
        ca = make_certificate(self.server.dir)
        self.server.update_config(Certificate="localhost")
        self.server.start()
        result, collected = self.fetch("fetch secret", host="localhost",
                                       tls='sslproto "TLS1.2+" sslcertck sslcertfile "%s"' % ca)
        output = result.stdout.decode(errors="replace")
        self.assertEqual(result.returncode, 0, output + self.server.log())
        self.assertIn("upgrade to TLS succeeded", output)
        self.assertEqual(collected.count(b"Subject: mail "), 3)
        self.assertIn("TLS handshake with [127.0.0.1]", self.server.log())

    def test_a_run_beside_another_runs(self):
        # Another run (another test, another build) still waits on a server that says nothing.
        silent = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(silent.close)
        other = tempfile.TemporaryDirectory()
        self.addCleanup(other.cleanup)
        waiting = self.fetch("x", port=silent.getsockname()[1], folder=other.name, background=True)
        self.addCleanup(waiting.stdout.close)
        self.addCleanup(waiting.wait)
        self.addCleanup(waiting.kill)
        silent.settimeout(30)
        held, _ = silent.accept()
        self.addCleanup(held.close)
        self.server.start()
        result, collected = self.fetch("fetch secret")
        self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace"))
        self.assertEqual(collected.count(b"Subject: mail "), 3)

    def test_wrong_password_keeps_the_mails(self):
        self.server.start()
        result, collected = self.fetch("not the password")
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(collected, b"")
        for uid in self.mails:
            self.assertTrue(os.path.exists(self.server.mail_path("alice", uid)))


if __name__ == "__main__":
    unittest.main()
