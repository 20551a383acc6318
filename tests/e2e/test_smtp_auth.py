"""AUTH of the SMTP server seen by clients: LOGIN and PLAIN through smtplib, CRAM-MD5
through swaks, CRAM-SHA1 and NTLM scripted against the mail library's own digests, failed
logins with their delay and error count, AUTH only over TLS, externalauth.cmd, what an
authenticated client may send (relaying, its own sender addresses, the Received protocol
word, no more quarantine), and a log that never shows what a client sent to log in."""
import base64
import hashlib
import hmac
import os
import shutil
import signal
import smtplib
import ssl
import struct
import subprocess
import time
import unittest

import clients
from programfiles import write_program
from suite import BIN, ServerRun, ehlo_session, make_certificate

ACCOUNTS = {"tim": "secret", "joe.example.org": "j0e pass", "nopass": ""}
AUTH_DELAY_MS = 400


def b64(data):
    return base64.b64encode(data if isinstance(data, bytes) else data.encode()).decode()


def make_accounts(srv, accounts=ACCOUNTS):
    for name, password in accounts.items():
        folder = os.path.join(srv.dir, "spool", name)
        os.mkdir(folder)
        with open(os.path.join(folder, "password"), "w") as f:
            f.write(password + "\n")


def auth_server(config=None, certificate=False, files=None):
    settings = {"DebugLogging": 2, "Auth.Error.Delay": AUTH_DELAY_MS,
                "Auth.Methods": "NTLM,CRAM-SHA1,CRAM-MD5,LOGIN,PLAIN"}
    settings.update(config or {})
    srv = ServerRun("dranmoor", config=settings, files=dict({"domains": "example.org\n"}, **(files or {})),
                    start=False)
    make_accounts(srv)
    if certificate:
        srv.ca = make_certificate(srv.dir)
        srv.update_config(Certificate="localhost")
    srv.start()
    return srv


def sasl_answer(*args):
    """The client's side computed by the mail library (tests/programs/test_sasl_answer)."""
    out = subprocess.run([os.path.join(BIN, "test_sasl_answer")] + list(args), check=True,
                         capture_output=True, text=True)
    return out.stdout.strip()


def ntlm_negotiate():
    # Signature, type 1, flags Unicode | OEM | NTLM | always sign, no domain or workstation.
    return b"NTLMSSP\0" + struct.pack("<II", 1, 0x8207) + b"\0" * 16


def ntlm_authenticate(user, nt_response, domain="WORKGROUP", workstation="CLIENT"):
    """A type 3 message with the NTLMv1 response and Unicode names after a 64-byte header."""
    lm = b"\0" * 24
    fields = [lm, bytes.fromhex(nt_response), domain.encode("utf-16-le"), user.encode("utf-16-le"),
              workstation.encode("utf-16-le")]
    offset, descriptors, payload = 64, b"", b""
    for data in fields:
        descriptors += struct.pack("<HHI", len(data), len(data), offset)
        offset += len(data)
        payload += data
    header = b"NTLMSSP\0" + struct.pack("<I", 3) + descriptors
    header += struct.pack("<HHI", 0, 0, offset) + struct.pack("<I", 0x8201)  # no session key; flags
    assert len(header) == 64
    return header + payload


def stored_mails(srv, folder):
    found = []
    for name in sorted(os.listdir(os.path.join(srv.dir, folder))):
        with open(os.path.join(srv.dir, folder, name), "rb") as f:
            found.append(f.read().split(b"\r\n\r\n", 1)[0].decode())
    return found


def send_mail(test, c, sender, recipient):
    test.assertEqual(c.command("MAIL FROM:<%s>" % sender), ["250 2.1.0 sender <%s> ok" % sender])
    test.assertIn(c.command("RCPT TO:<%s>" % recipient)[0][:3], ("250", "251"))
    test.assertEqual(c.command("DATA")[0][:3], "354")
    test.assertEqual(c.command("Subject: test\r\n\r\nhello\r\n.")[0][:3], "250")


class Mechanisms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = auth_server()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def smtplib_login(self, mechanism, user, password):
        smtp = smtplib.SMTP("127.0.0.1", self.srv.port, local_hostname="client.example")
        self.addCleanup(smtp.close)
        smtp.ehlo()
        self.assertIn(mechanism, smtp.esmtp_features["auth"].split())
        smtp.esmtp_features["auth"] = mechanism  # the one mechanism smtplib may choose
        self.assertEqual(smtp.login(user, password), (235, b"2.7.0 authentication successful"))
        # One login per session.
        self.assertEqual(smtp.docmd("AUTH", "LOGIN"), (503, b"5.5.1 subsequent AUTH commands not possible"))
        self.assertEqual(smtp.docmd("HELP")[1].split(b"\n")[1], b"MAIL HELP NOOP QUIT RSET VRFY")
        smtp.quit()

    def test_ehlo_offers_the_configured_mechanisms(self):
        c = ehlo_session(self, self.srv)
        reply = c.command("EHLO client.example")
        self.assertIn("250-AUTH NTLM CRAM-SHA1 CRAM-MD5 LOGIN PLAIN", reply)
        self.assertEqual(reply[reply.index("250-AUTH NTLM CRAM-SHA1 CRAM-MD5 LOGIN PLAIN") + 1], "250-AUTH=LOGIN")

    def test_login_with_smtplib(self):
        self.smtplib_login("LOGIN", "tim", "secret")

    def test_plain_with_smtplib_and_an_address_as_login_name(self):
        # "joe@example.org" names the account folder joe.example.org.
        self.smtplib_login("PLAIN", "joe@example.org", "j0e pass")

    def test_login_and_plain_step_by_step(self):
        c = ehlo_session(self, self.srv)
        self.assertEqual(c.command("AUTH LOGIN"), ["334 VXNlcm5hbWU6"])
        self.assertEqual(c.command(b64("tim")), ["334 UGFzc3dvcmQ6"])
        self.assertEqual(c.command(b64("secret")), ["235 2.7.0 authentication successful"])
        c = ehlo_session(self, self.srv)
        self.assertEqual(c.command("auth plain"), ["334"])
        self.assertEqual(c.command(b64("\0tim\0secret")), ["235 2.7.0 authentication successful"])

    def test_plain_identities(self):
        cases = [
            ("login acting for itself", "tim\0tim\0secret", "235 2.7.0 authentication successful"),
            ("login acting for another account", "joe.example.org\0tim\0secret",
             "535 5.7.8 authentication failed, username or password incorrect"),
            ("no password", "\0tim\0", "501 5.5.4 authentication failed, bad PLAIN message format"),
            ("first byte skipped is not enough", "xtim\0secret", "501 5.5.4 authentication failed, bad PLAIN message format"),
        ]
        for name, message, expected in cases:
            with self.subTest(name):
                c = ehlo_session(self, self.srv)
                self.assertEqual(c.command("AUTH PLAIN " + b64(message)), [expected])
        self.srv.wait_log(r"authentication failed, authorization identity <joe\.example\.org> not allowed "
                          r"for account <tim>")

    def test_cram_md5_and_sha1_with_swaks(self):
        # swaks computes CRAM-SHA1 as the standard HMAC-SHA1 of RFC 2104.
        for mechanism in ("CRAM-MD5", "CRAM-SHA1"):
            with self.subTest(mechanism):
                args = ["swaks", "--server", "127.0.0.1", "--port", str(self.srv.port), "--helo", "client.example",
                        "--quit-after", "AUTH", "--auth", mechanism, "--auth-user", "tim"]
                ok = clients.run(args + ["--auth-password", "secret"], self.srv.dir, capture_output=True, text=True)
                self.assertEqual(ok.returncode, 0, ok.stdout + ok.stderr)
                self.assertIn("235 2.7.0 authentication successful", ok.stdout)
                bad = clients.run(args + ["--auth-password", "wrong"], self.srv.dir, capture_output=True, text=True)
                self.assertNotEqual(bad.returncode, 0)
                self.assertIn("535 5.7.8 authentication failed, username or password incorrect", bad.stdout)

    def test_cram_sha1_with_a_standard_hmac(self):
        c = ehlo_session(self, self.srv)
        challenge = base64.b64decode(c.command("AUTH CRAM-SHA1")[0][4:])
        digest = hmac.new(b"secret", challenge, hashlib.sha1).hexdigest()
        self.assertEqual(c.command(b64(b"tim " + digest.encode())), ["235 2.7.0 authentication successful"])

    def test_cram_sha1_against_the_suites_keyed_digest(self):
        c = ehlo_session(self, self.srv)
        reply = c.command("AUTH CRAM-SHA1")
        self.assertTrue(reply[0].startswith("334 "), reply)
        challenge = base64.b64decode(reply[0][4:]).decode()
        self.assertRegex(challenge, r"^<\d{17}\.[0-9a-f]{16}@localhost>$")
        self.assertEqual(c.command(sasl_answer("cram-sha1", reply[0][4:], "tim", "secret")),
                         ["235 2.7.0 authentication successful"])
        # A second challenge is a fresh one, and an answer for the wrong password fails.
        c = ehlo_session(self, self.srv)
        again = c.command("AUTH CRAM-SHA1")[0][4:]
        self.assertNotEqual(base64.b64decode(again).decode(), challenge)
        self.assertEqual(c.command(sasl_answer("cram-sha1", again, "tim", "secrets")),
                         ["535 5.7.8 authentication failed, username or password incorrect"])

    def ntlm_exchange(self, c, user, password):
        reply = c.command("AUTH NTLM " + b64(ntlm_negotiate()))
        self.assertTrue(reply[0].startswith("334 "), reply)
        challenge_message = base64.b64decode(reply[0][4:])
        self.assertEqual(len(challenge_message), 40)
        self.assertEqual(challenge_message[:12], b"NTLMSSP\0\x02\0\0\0")
        self.assertEqual(struct.unpack("<I", challenge_message[20:24])[0], 0x8203)
        nt = sasl_answer("ntlm", password, challenge_message[24:32].hex())
        return c.command(b64(ntlm_authenticate(user, nt)))

    def test_ntlm(self):
        # The user name of the message is taken in lower case.
        c = ehlo_session(self, self.srv)
        self.assertEqual(self.ntlm_exchange(c, "TIM", "secret"), ["235 2.7.0 authentication successful"])
        c = ehlo_session(self, self.srv)
        self.assertEqual(self.ntlm_exchange(c, "tim", "wrong"),
                         ["535 5.7.8 authentication failed, username or password incorrect"])
        c = ehlo_session(self, self.srv)
        self.assertEqual(c.command("AUTH NTLM"), ["334"])
        self.assertEqual(c.command(b64("not a negotiate message")),
                         ["501 5.7.0 authentication failed, bad NTLM message format"])
        c = ehlo_session(self, self.srv)
        c.command("AUTH NTLM " + b64(ntlm_negotiate()))
        self.assertEqual(c.command(b64("NTLMSSP\0\x01")), ["501 5.5.4 authentication failed, bad NTLM message format"])

    def test_a_nul_in_a_name_or_password_is_no_login(self):
        """"tim\0x" is not tim, nor "secret\0x" his password, whichever way a login comes."""
        refused = (535, b"5.7.8 authentication failed, username or password incorrect")

        def with_smtplib(mechanism):
            def login(user, password):
                smtp = smtplib.SMTP("127.0.0.1", self.srv.port, local_hostname="client.example")
                self.addCleanup(smtp.close)
                smtp.ehlo()
                smtp.esmtp_features["auth"] = mechanism
                try:
                    return smtp.login(user, password)
                except smtplib.SMTPAuthenticationError as e:
                    return e.smtp_code, e.smtp_error
            return login

        def ntlm(user, password):
            reply = self.ntlm_exchange(ehlo_session(self, self.srv), user, password)[0]
            return int(reply[:3]), reply[4:].encode()

        # A PLAIN message with a NUL in a field has more than two: malformed.
        malformed = (501, b"5.5.4 authentication failed, bad PLAIN message format")
        # NTLM sends no password, only a response computed from it; its UTF-16 name is not
        # tim either when a character's low byte alone would spell it.
        logins = [("LOGIN", with_smtplib("LOGIN"), refused, ("tim\0x", "secret"), ("tim", "secret\0x")),
                  ("PLAIN", with_smtplib("PLAIN"), malformed, ("tim\0x", "secret"), ("tim", "secret\0x")),
                  ("NTLM", ntlm, refused, ("tim\0x", "secret"), ("\u0174im", "secret"), ("t\u0169m", "secret"))]
        for mechanism, login, refusal, *attempts in logins:
            with self.subTest(mechanism):
                self.assertEqual(login("tim", "secret"), (235, b"2.7.0 authentication successful"))
                for user, password in attempts:
                    self.assertEqual(login(user, password), refusal, repr((user, password)))
        # The log shows the name whole, not tim's.
        self.assertIn("username for account <tim\\x00x> incorrect", self.srv.log())

    def test_refusals(self):
        c = self.srv.connect()
        self.addCleanup(c.close)
        c.reply()
        self.assertEqual(c.command("AUTH LOGIN"), ["502 5.5.5 command AUTH not available"])
        c.command("HELO client.example")
        self.assertEqual(c.command("AUTH LOGIN"), ["502 5.5.5 command AUTH not available"])
        c.command("EHLO client.example")
        self.assertEqual(c.command("AUTH DIGEST-MD5"), ["504 5.7.4 authentication mechanism not supported"])
        self.assertEqual(c.command("AUTH"), ["504 5.7.4 authentication mechanism not supported"])
        self.assertEqual(c.command("AUTH LOGIN"), ["334 VXNlcm5hbWU6"])
        self.assertEqual(c.command("*"), ["501 5.7.0 authentication failed, cancelled by client"])
        self.assertEqual(c.command("AUTH CRAM-MD5")[0][:4], "334 ")
        self.assertEqual(c.command("*"), ["501 5.7.0 authentication failed, cancelled by client"])
        self.assertEqual(c.command("NOOP"), ["250 2.0.0 server ready"])

    def test_failed_logins_wait_and_are_logged_apart(self):
        cases = [
            ("wrong password", "tim", "secrets", "password for account <tim> incorrect"),
            ("unknown account", "nobody", "secret", "username for account <nobody> incorrect"),
            ("empty stored password", "nopass", "", "username for account <nopass> incorrect"),
            ("empty stored password, any password given", "nopass", "x", "username for account <nopass> incorrect"),
        ]
        for name, user, password, line in cases:
            with self.subTest(name):
                c = ehlo_session(self, self.srv)
                mark = len(self.srv.log())
                started = time.monotonic()
                reply = c.command("AUTH PLAIN " + b64("\0%s\0%s" % (user, password)) if password else
                                  "AUTH LOGIN " + b64(user))
                if not password:
                    self.assertEqual(reply, ["334 UGFzc3dvcmQ6"])
                    started = time.monotonic()
                    reply = c.command("")
                self.assertEqual(reply, ["535 5.7.8 authentication failed, username or password incorrect"])
                self.assertGreaterEqual(time.monotonic() - started, AUTH_DELAY_MS / 1000.0)
                self.srv.wait_log(r"authentication failed, " + line.replace("<", r"\<").replace(">", r"\>"),
                                  start=mark)

    def test_no_payload_or_password_in_the_log(self):
        secrets = []
        c = ehlo_session(self, self.srv)
        secrets += [b64("\0tim\0secret")]
        c.command("AUTH PLAIN " + secrets[-1])
        c = ehlo_session(self, self.srv)
        c.command("AUTH LOGIN")
        secrets += [b64("tim"), b64("secret")]
        c.command(secrets[-2])
        c.command(secrets[-1])
        c = ehlo_session(self, self.srv)
        challenge = c.command("AUTH CRAM-MD5")[0][4:]
        secrets += [sasl_answer("cram-md5", challenge, "tim", "secret")]
        self.assertEqual(c.command(secrets[-1]), ["235 2.7.0 authentication successful"])
        c.command("QUIT")
        self.srv.wait_log(r"C: \*\*\* censored password data \*\*\*")
        self.srv.wait_log(r"Username: tim")
        log = self.srv.log()
        for text in secrets + ["secret", "Password:"]:
            self.assertNotIn(text, log)


class AuthenticatedMail(unittest.TestCase):
    def test_authenticated_client_relays_and_leaves_quarantine(self):
        # A client in the block list is quarantined at admission when Quarantine is on.
        with auth_server({"Quarantine": 1}, files={"blocklist": "localhost\n"}) as srv:
            c = ehlo_session(self, srv)
            c.command("MAIL FROM:<tim@example.org>")
            self.assertEqual(c.command("RCPT TO:<friend@remote.example>"), ["550 5.7.1 relaying not allowed"])
            c.command("RSET")
            send_mail(self, c, "someone@remote.example", "tim@example.org")
            self.assertEqual(len(stored_mails(srv, "filtered")), 1)
            self.assertEqual(stored_mails(srv, "queue"), [])

            self.assertEqual(c.command("AUTH PLAIN " + b64("\0tim\0secret")), ["235 2.7.0 authentication successful"])
            send_mail(self, c, "tim@example.org", "friend@remote.example")
            self.assertEqual(len(stored_mails(srv, "filtered")), 1)
            (head,) = stored_mails(srv, "queue")
            self.assertIn("X-Envelope-To: friend@remote.example", head)
            self.assertIn("X-Authenticated-As: tim@example.org", head)
            self.assertRegex(head, r"\twith ESMTPA[ ;]")

    def test_authenticated_client_sends_only_as_its_own_account(self):
        with auth_server({"Mail.From.Local.Auth": 1, "Auth.Error.Delay": 0}) as srv:
            c = ehlo_session(self, srv)
            self.assertEqual(c.command("MAIL FROM:<tim@example.org>"),
                             ["550 5.1.0 sender <tim@example.org> is not allowed, please authenticate first"])
            # The login name as an address names the account joe.example.org.
            self.assertEqual(c.command("AUTH PLAIN " + b64("\0joe@example.org\0j0e pass")),
                             ["235 2.7.0 authentication successful"])
            self.assertEqual(c.command("MAIL FROM:<tim@example.org>"),
                             ["550 5.1.0 sender <tim@example.org> is not valid for your account"])
            c = ehlo_session(self, srv)
            c.command("AUTH PLAIN " + b64("\0tim\0secret"))
            send_mail(self, c, "tim@example.org", "friend@remote.example")


class ErrorLimit(unittest.TestCase):
    def test_failed_logins_count_toward_the_error_limit(self):
        with auth_server({"Error.Limit.Hard": 2, "Auth.Error.Delay": 0}) as srv:
            c = ehlo_session(self, srv)
            bad = "AUTH PLAIN " + b64("\0tim\0wrong")
            self.assertEqual(c.command(bad), ["535 5.7.8 authentication failed, username or password incorrect"])
            c.send(bad + "\r\n")
            self.assertEqual(c.reply(), ["535 5.7.8 authentication failed, username or password incorrect"])
            self.assertEqual(c.reply(), ["452 4.5.3 requested mail action aborted: too many errors"])
            self.assertTrue(c.closed())


class RequireSecurity(unittest.TestCase):
    def test_auth_only_after_starttls(self):
        with auth_server({"Auth.RequireSecurity": 1, "AcceptDomainAuth": 1}, certificate=True) as srv:
            srv.wait_log(r"AcceptDomainAuth is on")
            smtp = smtplib.SMTP("127.0.0.1", srv.port, local_hostname="client.example")
            self.addCleanup(smtp.close)
            smtp.ehlo()
            # No mechanism before TLS: a client would send its password in clear.
            self.assertEqual(smtp.esmtp_features["auth"].strip(), "")
            self.assertNotIn("auth=login", smtp.esmtp_features)
            self.assertEqual(smtp.docmd("HELP")[1].split(b"\n")[1], b"MAIL HELP NOOP QUIT RSET VRFY")
            self.assertEqual(smtp.docmd("AUTH", "PLAIN " + b64("\0tim\0secret")),
                             (502, b"5.5.5 command AUTH not available"))
            # STARTTLS is not offered on the loopback address, but carried out.
            self.assertEqual(smtp.docmd("STARTTLS"), (220, b"2.5.0 ready to start TLS"))
            ctx = ssl.create_default_context(cafile=srv.ca)
            ctx.check_hostname = False
            smtp.sock = ctx.wrap_socket(smtp.sock, server_hostname="localhost")
            smtp.file = None
            smtp.ehlo_resp = None
            smtp.ehlo()
            self.assertIn("PLAIN", smtp.esmtp_features["auth"].split())
            self.assertEqual(smtp.docmd("HELP")[1].split(b"\n")[1], b"AUTH MAIL HELP NOOP QUIT RSET VRFY")
            smtp.esmtp_features["auth"] = "LOGIN"
            self.assertEqual(smtp.login("tim", "secret"), (235, b"2.7.0 authentication successful"))
            self.assertEqual(smtp.sendmail("tim@example.org", ["friend@remote.example"], b"Subject: x\r\n\r\nhi\r\n"),
                             {})
            smtp.quit()
            (head,) = stored_mails(srv, "queue")
            self.assertRegex(head, r"with ESMTPSA \(TLS")


class ExternalScript(unittest.TestCase):
    SCRIPT = """#!/bin/sh
# Records its arguments one a line, then accepts only ext / "pa ss;$(id)*".
for a in "$@"; do printf '%s\\n' "$a" >> calls.txt; done
[ "$#" = 2 ] && [ "$1" = ext ] && [ "$2" = 'pa ss;$(id)*' ]
"""

    @classmethod
    def setUpClass(cls):
        cls.srv = auth_server({"Auth.External": 1, "Auth.Error.Delay": 0})
        write_program(cls.srv.path("externalauth.cmd"), cls.SCRIPT)

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def calls(self):
        try:
            with open(self.srv.path("calls.txt")) as f:
                return f.read().splitlines()
        finally:
            if os.path.exists(self.srv.path("calls.txt")):
                os.remove(self.srv.path("calls.txt"))

    def test_script_decides_with_name_and_password_as_two_arguments(self):
        smtp = smtplib.SMTP("127.0.0.1", self.srv.port, local_hostname="client.example")
        self.addCleanup(smtp.close)
        smtp.ehlo()
        # The challenge logins need the stored password: not offered, not run.
        self.assertIn(b"\nAUTH LOGIN PLAIN\nAUTH=LOGIN\n", smtp.ehlo_resp)
        self.assertEqual(smtp.docmd("AUTH", "CRAM-MD5"), (504, b"5.7.4 authentication mechanism not supported"))
        self.assertEqual(smtp.docmd("AUTH", "NTLM"), (504, b"5.7.4 authentication mechanism not supported"))
        self.assertEqual(smtp.docmd("AUTH", "PLAIN " + b64("\0ext\0wrong")),
                         (535, b"5.7.8 authentication failed, username or password incorrect"))
        self.assertEqual(self.calls(), ["ext", "wrong"])
        smtp.esmtp_features["auth"] = "LOGIN"
        self.assertEqual(smtp.login("ext", "pa ss;$(id)*"), (235, b"2.7.0 authentication successful"))
        self.assertEqual(self.calls(), ["ext", "pa ss;$(id)*"])
        self.srv.wait_log(r"authentication failed, username for account <ext> incorrect")

    def test_a_nul_in_the_password_never_reaches_the_script(self):
        # As a program's argument the password would end at the NUL.
        smtp = smtplib.SMTP("127.0.0.1", self.srv.port, local_hostname="client.example")
        self.addCleanup(smtp.close)
        smtp.ehlo()
        smtp.esmtp_features["auth"] = "LOGIN"
        with self.assertRaises(smtplib.SMTPAuthenticationError) as refused:
            smtp.login("ext", "pa ss;$(id)*\0x")
        self.assertEqual(refused.exception.smtp_code, 535)
        self.assertFalse(os.path.exists(self.srv.path("calls.txt")))

    def test_accounts_of_the_spool_do_not_count(self):
        c = ehlo_session(self, self.srv)
        self.assertEqual(c.command("AUTH PLAIN " + b64("\0tim\0secret")),
                         ["535 5.7.8 authentication failed, username or password incorrect"])
        self.assertEqual(self.calls(), ["tim", "secret"])


class ExternalScriptInHandAtAStop(unittest.TestCase):
    def test_the_stop_kills_the_script_at_once(self):
        # Waited for, it held the stop for its 30 s limit, up to the end of the sessions' grace.
        srv = auth_server({"Auth.External": 1, "Auth.Error.Delay": 0})
        self.addCleanup(srv.close)
        write_program(srv.path("externalauth.cmd"), "#!/bin/sh\necho $$ > started\nexec sleep 1000\n")
        smtp = smtplib.SMTP("127.0.0.1", srv.port, local_hostname="client.example")
        self.addCleanup(smtp.close)
        smtp.ehlo()
        smtp.send(("AUTH PLAIN " + b64("\0ext\0pw") + "\r\n").encode())
        srv.wait_for(lambda: os.path.exists(srv.path("started")), "the script running")
        srv.signal(signal.SIGTERM)
        self.assertEqual(srv.exit_code_within(20), 0, "the stop waited for the script")
        log = srv.log()
        self.assertIn("killed: the server stops", log)
        # Not judged: no failed login is counted or logged.
        self.assertNotIn("authentication failed", log)


class ExternalScriptMissing(unittest.TestCase):
    def test_every_login_fails(self):
        with auth_server({"Auth.External": 1, "Auth.Error.Delay": 0}) as srv:
            c = ehlo_session(self, srv)
            self.assertEqual(c.command("AUTH PLAIN " + b64("\0tim\0secret")),
                             ["535 5.7.8 authentication failed, username or password incorrect"])


if __name__ == "__main__":
    unittest.main()
