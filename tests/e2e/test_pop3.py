"""The POP3 server end to end with poplib and raw transcripts over a spool made by the
test: listing, retrieval byte for byte, TOP, deletion at QUIT, the maildrop lock, APOP,
AUTH, STLS, failed logins and what reaches the log."""

import base64
import hashlib
import hmac
import os
import poplib
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest

from pop3spool import Pop3Server, mail
from suite import make_certificate

HEADERS = ["From: <bob@example.org>", "To: <alice@example.org>", "Subject: hello",
           "X-Authenticated-As: bob"]
# A body line that begins with a dot, and a mail whose last line has no line end.
DOTTED = mail(HEADERS, "first\r\n.hidden line\r\n..two dots\r\n.\r\nlast\r\n")
NO_FINAL_LINE_END = mail(HEADERS[:3], "one\r\ntwo")
PLAIN = mail(HEADERS[:3], "a\r\nb\r\nc\r\nd\r\n")


class Transcript:
    """A raw connection: send a line, read a reply line or a multi-line reply."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.file = self.sock.makefile("rb")
        self.greeting = self.line()

    def line(self):
        return self.file.readline()

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def ask(self, text):
        self.send(text)
        return self.line()

    def multi(self, text):
        """The reply line and the raw bytes up to and with the dot line."""
        first = self.ask(text)
        data = b""
        if first.startswith(b"+OK"):
            while not (data == b".\r\n" or data.endswith(b"\r\n.\r\n")):
                chunk = self.file.readline()
                if not chunk:
                    break
                data += chunk
        return first, data

    def close(self):
        self.file.close()
        self.sock.close()


class Pop3Test(unittest.TestCase):
    config = {}

    def setUp(self):
        self.server = Pop3Server(self.config)
        self.addCleanup(self.server.close)
        self.alice = self.server.add_account("alice", "secret word", {
            10: PLAIN, 2: DOTTED, 3: NO_FINAL_LINE_END})
        self.prepare()
        self.server.start()

    def prepare(self):
        pass

    def client(self, user="alice", password="secret word"):
        pop = poplib.POP3("127.0.0.1", self.server.port, timeout=20)
        self.addCleanup(pop.close)
        if user is not None:
            pop.user(user)
            pop.pass_(password)
        return pop

    def transcript(self):
        t = Transcript(self.server.port)
        self.addCleanup(t.close)
        return t


class Maildrop(Pop3Test):
    def prepare(self):
        self.server.add_account("dave.example", "dave pw", {1: PLAIN, 2: b"Subject: no body\r\nX-A: b\r\n"})

    def test_stat_list_uidl_follow_the_uids(self):
        pop = self.client()
        sizes = [len(DOTTED), len(NO_FINAL_LINE_END), len(PLAIN)]
        self.assertEqual(pop.stat(), (3, sum(sizes)))
        resp, lines, _ = pop.list()
        self.assertEqual(resp, b"+OK 3 messages (%d octets)" % sum(sizes))
        self.assertEqual(lines, [b"%d %d" % (i + 1, n) for i, n in enumerate(sizes)])
        self.assertEqual(pop.uidl()[1], [b"1 2", b"2 3", b"3 10"])
        self.assertEqual(pop.uidl(3), b"+OK 3 10")
        self.assertEqual(pop.list(2), b"+OK 2 %d" % len(NO_FINAL_LINE_END))
        with self.assertRaisesRegex(poplib.error_proto, "mail 4 not available"):
            pop.list(4)
        self.assertEqual(pop.quit(), b"+OK goodbye")

    def test_retr_gives_the_stored_bytes(self):
        pop = self.client()
        resp, lines, _ = pop.retr(1)
        self.assertEqual(resp, b"+OK %d octets" % len(DOTTED))
        self.assertEqual(b"\r\n".join(lines) + b"\r\n", DOTTED)
        # Without a final line end the mail still ends with the dot line on its own.
        _, lines, _ = pop.retr(2)
        self.assertEqual(b"\r\n".join(lines), NO_FINAL_LINE_END)
        self.server.wait_log(r"Traffic: x, x, L, alice, %d" % len(NO_FINAL_LINE_END))

    def test_retr_on_the_wire_is_dot_stuffed(self):
        t = self.transcript()
        t.ask("USER alice")
        self.assertEqual(t.ask("PASS secret word"), b"+OK account locked\r\n")
        first, data = t.multi("RETR 1")
        self.assertTrue(data.endswith(b"first\r\n..hidden line\r\n...two dots\r\n..\r\nlast\r\n.\r\n"), data)
        self.assertEqual(len(data), len(DOTTED) + 3 + 3)
        first, data = t.multi("RETR 2")
        self.assertTrue(data.endswith(b"one\r\ntwo\r\n.\r\n"), data)

    def test_mail_whose_first_line_begins_with_a_dot(self):
        self.server.add_mail("alice", 20, b".starts with a dot\r\nno header\r\n")
        # Mails that arrive during a session are not listed; a new session sees it.
        t = self.transcript()
        t.ask("USER alice")
        t.ask("PASS secret word")
        first, data = t.multi("RETR 4")
        self.assertEqual(data, b"..starts with a dot\r\nno header\r\n.\r\n")

    def test_top(self):
        pop = self.client()
        resp, lines, _ = pop.top(3, 0)
        self.assertEqual(lines, PLAIN.split(b"\r\n\r\n")[0].split(b"\r\n") + [b""])
        _, lines, _ = pop.top(3, 2)
        self.assertEqual(lines[-3:], [b"", b"a", b"b"])
        _, lines, _ = pop.top(1, 2)
        self.assertEqual(lines[-2:], [b"first", b".hidden line"])
        _, lines, _ = pop.top(2, 99)
        self.assertEqual(b"\r\n".join(lines), NO_FINAL_LINE_END)
        t = self.transcript()
        t.ask("USER alice")
        # The first session holds the maildrop.
        self.assertTrue(t.ask("PASS secret word").startswith(b"-ERR [IN-USE]"))
        pop.quit()
        t2 = self.transcript()
        t2.ask("USER alice")
        t2.ask("PASS secret word")
        self.assertEqual(t2.ask("TOP 1"), b"-ERR invalid or missing parameter for TOP command\r\n")

    def test_dele_and_quit_remove_the_file(self):
        pop = self.client()
        self.assertEqual(pop.dele(1), b"+OK mail 1 marked for deletion")
        with self.assertRaisesRegex(poplib.error_proto, "marked for deletion"):
            pop.retr(1)
        self.assertEqual(pop.stat(), (2, len(NO_FINAL_LINE_END) + len(PLAIN)))
        self.assertEqual(pop.uidl()[1], [b"2 3", b"3 10"])
        self.assertTrue(os.path.exists(self.server.mail_path("alice", 2)))
        self.assertEqual(pop.quit(), b"+OK goodbye")
        self.assertFalse(os.path.exists(self.server.mail_path("alice", 2)))
        self.assertTrue(os.path.exists(self.server.mail_path("alice", 3)))
        # The numbers of the next session follow the remaining UIDs.
        self.assertEqual(self.client().uidl()[1], [b"1 3", b"2 10"])

    def test_rset_or_a_lost_connection_keeps_marked_mails(self):
        pop = self.client()
        pop.dele(1)
        self.assertEqual(pop.rset(), b"+OK 3 messages (%d octets)" % (len(DOTTED) + len(NO_FINAL_LINE_END) + len(PLAIN)))
        pop.quit()
        t = self.transcript()
        t.ask("USER alice")
        t.ask("PASS secret word")
        self.assertTrue(t.ask("DELE 1").startswith(b"+OK"))
        self.assertTrue(t.ask("DELE 2").startswith(b"+OK"))
        t.close()
        # The next login waits for the dropped session to release the maildrop.
        deadline = time.time() + 10
        while True:
            try:
                pop = self.client()
                break
            except poplib.error_proto:
                self.assertLess(time.time(), deadline)
                time.sleep(0.1)
        self.assertEqual(pop.stat()[0], 3)
        for uid in (2, 3, 10):
            self.assertTrue(os.path.exists(self.server.mail_path("alice", uid)))

    def test_quit_reports_a_mail_it_could_not_remove(self):
        pop = self.client()
        pop.dele(1)
        pop.dele(3)
        # Something else turned mail 1 into a folder: it cannot be removed.
        path = self.server.mail_path("alice", 2)
        os.unlink(path)
        os.mkdir(path)
        with self.assertRaisesRegex(poplib.error_proto, "-ERR"):
            pop.quit()
        self.assertTrue(os.path.isdir(path))
        self.assertFalse(os.path.exists(self.server.mail_path("alice", 10)))

    def test_states_and_unknown_commands(self):
        t = self.transcript()
        self.assertTrue(t.greeting.startswith(b"+OK "))
        self.assertIn(b"Tolvane POP3 server 5.00.6003.1 <", t.greeting)
        self.assertEqual(t.ask("STAT"), b"-ERR you have to authenticate first\r\n")
        self.assertEqual(t.ask("PASS x"), b"-ERR no username specified\r\n")
        self.assertEqual(t.ask("FOO bar"), b"-ERR command FOO not implemented\r\n")
        self.assertEqual(t.ask("noop"), b"+OK server ready\r\n")
        self.assertEqual(t.ask("STLS"), b"-ERR TLS not available\r\n")
        t.ask("USER alice")
        t.ask("PASS secret word")
        self.assertEqual(t.ask("USER alice"), b"-ERR you are already authenticated\r\n")
        self.assertEqual(t.ask("AUTH PLAIN"), b"-ERR you are already authenticated\r\n")
        self.assertEqual(t.ask("XSENDER 1"), b"+OK bob\r\n")
        first, data = t.multi("XAUTHLIST")
        self.assertEqual(data, b"1 bob\r\n2 \r\n3 \r\n.\r\n")
        self.assertEqual(t.ask("DELE 0"), b"-ERR invalid or missing parameter for DELE command\r\n")
        self.assertEqual(t.ask("RETR 9"), b"-ERR mail 9 not available\r\n")
        self.assertEqual(t.ask("quit"), b"+OK goodbye\r\n")
        self.assertEqual(t.line(), b"")

    def test_bad_command_lines_are_answered(self):
        t = self.transcript()
        for line in (b"USER al\x00ice\r\n", b"NOOP\rQUIT\r\n"):
            t.sock.sendall(line)
            self.assertEqual(t.line(), b"-ERR syntax error, NUL or bare CR in command line\r\n")
        # Nothing of either line was carried out, and the session goes on in step.
        self.assertEqual(t.ask("PASS secret word"), b"-ERR no username specified\r\n")
        self.assertEqual(t.ask("NOOP " + "x" * 4089), b"+OK server ready\r\n")
        self.assertEqual(t.ask("NOOP " + "x" * 4090), b"-ERR line too long\r\n")
        self.assertEqual(t.line(), b"")

    def test_marked_and_unreadable_mails(self):
        # '@' and '%' in a login name stand for '.' in the account name.
        t = self.transcript()
        t.ask("USER dave@example")
        self.assertEqual(t.ask("PASS dave pw"), b"+OK account locked\r\n")
        self.assertEqual(t.ask("DELE 1"), b"+OK mail 1 marked for deletion\r\n")
        self.assertEqual(t.ask("DELE 1"), b"-ERR mail 1 has been marked for deletion\r\n")
        self.assertEqual(t.ask("LIST 1"), b"-ERR mail 1 has been deleted\r\n")
        self.assertEqual(t.ask("UIDL 1"), b"-ERR mail 1 has been deleted\r\n")
        self.assertEqual(t.ask("XSENDER 1"), b"-ERR mail 1 has been marked for deletion\r\n")
        # A mail without an empty line is all header.
        first, data = t.multi("TOP 2 0")
        self.assertEqual(data, b"Subject: no body\r\nX-A: b\r\n.\r\n")
        path = self.server.mail_path("dave.example", 2)
        os.unlink(path)
        os.mkdir(path)
        self.assertEqual(t.ask("RETR 2"), b"-ERR mail 2 could not be loaded\r\n")
        self.assertEqual(t.ask("RSET"), b"+OK 2 messages (%d octets)\r\n" % (len(PLAIN) + 26))

    def test_service_stop_ends_sessions_without_removing_mails(self):
        t = self.transcript()
        t.ask("USER alice")
        t.ask("PASS secret word")
        self.assertTrue(t.ask("DELE 1").startswith(b"+OK"))
        self.server.stop()
        self.assertEqual(t.line(), b"-ERR service is shut down\r\n")
        self.assertEqual(t.line(), b"")
        self.assertTrue(os.path.exists(self.server.mail_path("alice", 2)))

    def test_capabilities(self):
        first, data = self.transcript().multi("CAPA")
        self.assertEqual(first, b"+OK capability list follows\r\n")
        self.assertEqual(data, b"RESP-CODES\r\nSASL CRAM-SHA1 CRAM-MD5 LOGIN PLAIN\r\n"
                               b"TOP\r\nUIDL\r\nUSER\r\nXAUTHLIST\r\nXSENDER\r\n.\r\n")


class Logins(Pop3Test):
    config = {"Auth.Error.Delay": 1000, "DebugLogging": 2, "Auth.Methods": "LOGIN, PLAIN"}

    def prepare(self):
        self.server.add_account("carol", "s3cret-carol")

    def test_apop(self):
        pop = self.client(user=None)
        self.assertEqual(pop.apop("carol", "s3cret-carol"), b"+OK account locked")
        self.assertEqual(pop.stat(), (0, 0))
        t = self.transcript()
        stamp = t.greeting[t.greeting.index(b"<"):].strip()
        digest = hashlib.md5(stamp + b"s3cret-carol").hexdigest()
        # Another session's time stamp differs, and an upper-case digest is no match.
        self.assertNotEqual(stamp, pop.welcome[pop.welcome.index(b"<"):].strip())
        self.assertTrue(t.ask("APOP alice " + digest.upper()).startswith(b"-ERR authentication failed"))

    def test_wrong_password_is_refused_after_the_delay_and_the_third_ends_it(self):
        t = self.transcript()
        for attempt in range(3):
            t.ask("USER alice")
            started = time.monotonic()
            reply = t.ask("PASS wrong")
            self.assertEqual(reply, b"-ERR authentication failed, username or password incorrect\r\n")
            self.assertGreaterEqual(time.monotonic() - started, 0.9)
        self.assertEqual(t.line(), b"")
        # Logins are checked against the password file every time.
        self.server.set_password("alice", "new password")
        with self.assertRaises(poplib.error_proto):
            self.client()
        self.client(password="new password").quit()

    def test_an_account_made_while_running_can_log_in(self):
        self.server.add_account("erin", "erin pw", {1: PLAIN})
        deadline = time.time() + 15
        while True:
            t = self.transcript()
            t.ask("USER erin")
            if t.ask("PASS erin pw") == b"+OK account locked\r\n":
                break
            self.assertLess(time.time(), deadline, self.server.log())
        self.assertEqual(t.ask("STAT"), b"+OK 1 %d\r\n" % len(PLAIN))

    def test_auth_mechanisms(self):
        t = self.transcript()
        first, data = t.multi("AUTH")
        self.assertEqual(data, b"LOGIN\r\nPLAIN\r\n.\r\n")
        self.assertEqual(t.ask("AUTH FOO"), b"-ERR authentication mechanism not supported\r\n")
        self.assertEqual(t.ask("AUTH NTLM " + b64(b"NTLMSSP\0")),
                         b"-ERR authentication failed, bad NTLM message format\r\n")
        self.assertEqual(t.ask("AUTH PLAIN " + b64(b"\0carol\0s3cret-carol")), b"+OK account locked\r\n")
        self.assertEqual(t.ask("QUIT"), b"+OK goodbye\r\n")

        # CRAM-MD5 runs though Auth.Methods does not offer it.
        t = self.transcript()
        challenge = t.ask("AUTH CRAM-MD5")
        self.assertTrue(challenge.startswith(b"+ "), challenge)
        digest = hmac.new(b"s3cret-carol", base64.b64decode(challenge[2:]), hashlib.md5).hexdigest()
        self.assertEqual(t.ask(b64(b"carol " + digest.encode())), b"+OK account locked\r\n")
        self.assertEqual(t.ask("QUIT"), b"+OK goodbye\r\n")

        t = self.transcript()
        self.assertEqual(t.ask("AUTH LOGIN"), b"+ VXNlcm5hbWU6\r\n")
        self.assertEqual(t.ask("*"), b"-ERR authentication failed, cancelled by client\r\n")
        self.assertEqual(t.ask("AUTH LOGIN " + b64(b"carol")), b"+ UGFzc3dvcmQ6\r\n")
        self.assertEqual(t.ask(b64(b"s3cret-carol")), b"+OK account locked\r\n")

    def test_cram_sha1_and_ntlm(self):
        t = self.transcript()
        challenge = t.ask("AUTH CRAM-SHA1").decode()[2:].strip()
        answer = sasl_answer("cram-sha1", challenge, "carol", "s3cret-carol")
        self.assertEqual(t.ask(answer), b"+OK account locked\r\n")
        t.ask("QUIT")

        t = self.transcript()
        negotiate = b"NTLMSSP\0" + struct.pack("<II", 1, 0x0201)
        reply = t.ask("AUTH NTLM " + b64(negotiate))
        self.assertTrue(reply.startswith(b"+ "), reply)
        message = base64.b64decode(reply[2:])
        self.assertEqual((len(message), message[:8], message[8]), (40, b"NTLMSSP\0", 2))
        nt = bytes.fromhex(sasl_answer("ntlm", "s3cret-carol", message[24:32].hex()))
        self.assertEqual(t.ask(b64(ntlm_authenticate("CAROL", nt))), b"+OK account locked\r\n")
        t.ask("QUIT")

        # A wrong response is a failed login like any other.
        t = self.transcript()
        t.ask("AUTH NTLM " + b64(negotiate))
        self.assertEqual(t.ask(b64(ntlm_authenticate("carol", bytes(24)))),
                         b"-ERR authentication failed, username or password incorrect\r\n")

    def test_passwords_never_reach_the_log(self):
        pop = self.client()
        pop.quit()
        t = self.transcript()
        t.ask("AUTH PLAIN " + b64(b"\0carol\0s3cret-carol"))
        t.ask("QUIT")
        t = self.transcript()
        t.ask("AUTH LOGIN")
        t.ask(b64(b"carol"))
        t.ask(b64(b"s3cret-carol"))
        t.ask("QUIT")
        self.server.stop()
        log = self.server.log()
        self.assertIn("C: PASS ***", log)
        self.assertIn("account <carol> locked", log)
        for secret in ("secret word", "s3cret-carol", b64(b"\0carol\0s3cret-carol"), b64(b"s3cret-carol")):
            self.assertNotIn(secret, log)


class NulInLogins(Pop3Test):
    def test_a_nul_in_a_name_or_password_is_no_login(self):
        """"alice\0x" is not alice, nor "secret word\0x" her password, whichever way a login comes."""
        def user_pass(t, user, password):
            t.ask("USER " + user)
            return t.ask("PASS " + password)

        def auth_login(t, user, password):
            t.ask("AUTH LOGIN " + b64(user.encode()))
            return t.ask(b64(password.encode()))

        def auth_plain(t, user, password):
            return t.ask("AUTH PLAIN " + b64(("\0%s\0%s" % (user, password)).encode()))

        def auth_ntlm(t, user, password):
            reply = t.ask("AUTH NTLM " + b64(b"NTLMSSP\0" + struct.pack("<II", 1, 0x0201)))
            nt = bytes.fromhex(sasl_answer("ntlm", password, base64.b64decode(reply[2:])[24:32].hex()))
            return t.ask(b64(ntlm_authenticate(user, nt)))

        # NTLM sends no password, only a response computed from it.
        logins = [("USER/PASS", user_pass, ("alice\0x", "secret word"), ("alice", "secret word\0x")),
                  ("AUTH LOGIN", auth_login, ("alice\0x", "secret word"), ("alice", "secret word\0x")),
                  ("AUTH PLAIN", auth_plain, ("alice\0x", "secret word"), ("alice", "secret word\0x")),
                  ("AUTH NTLM", auth_ntlm, ("alice\0x", "secret word"))]
        for name, login, *attempts in logins:
            with self.subTest(name):
                t = self.transcript()
                self.assertEqual(login(t, "alice", "secret word"), b"+OK account locked\r\n")
                t.ask("QUIT")
                for user, password in attempts:
                    t = self.transcript()
                    self.assertTrue(login(t, user, password).startswith(b"-ERR"), repr((user, password)))
                    self.assertEqual(t.ask("STAT"), b"-ERR you have to authenticate first\r\n")
        # The log shows the name whole, not alice's.
        self.assertIn("username for account <alice\\x00x> incorrect", self.server.log())


class StartTLS(Pop3Test):
    def prepare(self):
        self.ca = make_certificate(self.server.dir)
        self.server.update_config(Certificate="localhost")

    def test_stls_then_login(self):
        pop = self.client(user=None)
        self.assertIn("STLS", pop.capa())
        context = ssl.create_default_context(cafile=self.ca)
        pop.stls(context)
        self.assertNotIn("STLS", pop.capa())
        pop.user("alice")
        pop.pass_("secret word")
        self.assertEqual(pop.stat()[0], 3)
        _, lines, _ = pop.retr(1)
        self.assertEqual(b"\r\n".join(lines) + b"\r\n", DOTTED)
        with self.assertRaisesRegex(poplib.error_proto, "TLS not available after authorization"):
            pop._shortcmd("STLS")
        pop.quit()


class Restart(Pop3Test):
    def test_sighup_reads_the_configuration_again(self):
        running = self.client()
        self.server.update_config(**{"Auth.Methods": "PLAIN"})
        self.server.proc.send_signal(signal.SIGHUP)
        deadline = time.time() + 20
        while True:
            try:
                first, data = self.transcript().multi("CAPA")
                if b"SASL PLAIN\r\n" in data:
                    break
            except OSError:
                pass
            self.assertLess(time.time(), deadline, self.server.log())
            time.sleep(0.1)
        # The session of before the restart goes on.
        self.assertEqual(running.stat()[0], 3)
        running.quit()



class RemovedDenyList(Pop3Test):
    config = {"AccessDenyFile": "mydeny"}

    def prepare(self):
        self.server.write("mydeny", "127.0.0.1\n")

    def test_a_removed_key_takes_the_deny_list_away(self):
        refused = socket.create_connection(("127.0.0.1", self.server.port), timeout=20)
        self.addCleanup(refused.close)
        self.server.wait_log(r"will be rejected: explicit deny")
        # Without the key the default list counts, and there is no such file: no one is denied.
        settings = dict(self.server.settings)
        del settings["AccessDenyFile"]
        self.server.write_config(settings)
        self.server.signal(signal.SIGHUP)
        self.server.wait_log("restarted and fully operational")
        self.assertTrue(self.transcript().greeting.startswith(b"+OK "))


class ListFilePutBack(Pop3Test):
    config = {"AccessDenyFile": "mydeny"}

    def admitted(self):
        """Whether a loopback client is served now: a greeting, or a refusal in the log."""
        mark = len(self.server.log())
        c = socket.create_connection(("127.0.0.1", self.server.port), timeout=20)
        self.addCleanup(c.close)
        c.settimeout(0.2)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                return c.recv(100).startswith(b"+OK ")
            except socket.timeout:
                if "will be rejected: explicit deny" in self.server.log()[mark:]:
                    return False
        self.fail("neither greeted nor refused:\n" + self.server.log())

    def wait_admitted(self, expected):
        deadline = time.time() + 30
        while self.admitted() != expected:
            self.assertLess(time.time(), deadline, self.server.log())
            time.sleep(0.2)

    def test_a_list_file_put_back_with_its_old_time_is_read_without_a_reload(self):
        # (list file, its entries, whether loopback clients are served while it is in place)
        cases = [("access.allow", "127.0.0.0/8\n", True), ("mydeny", "127.0.0.1\n", False)]
        old = time.time() - 3600
        for name, entries, served in cases:
            with self.subTest(name):
                path = self.server.path(name)
                self.server.write(name, entries)
                os.utime(path, (old, old))
                self.wait_admitted(served)
                # Taken away (a restart reads it as missing), then put back by a rename
                # that keeps its old time, with no restart asked for.
                os.rename(path, path + ".bak")
                restarts = self.server.log().count("restarted and fully operational")
                self.server.signal(signal.SIGHUP)
                deadline = time.time() + 30
                while self.server.log().count("restarted and fully operational") == restarts:
                    self.assertLess(time.time(), deadline, self.server.log())
                    time.sleep(0.05)
                self.assertEqual(self.admitted(), not served)
                os.rename(path + ".bak", path)
                self.wait_admitted(served)


class NoRestart(Pop3Test):
    config = {"AllowConfigRestart": 0}

    def test_no_restart_when_not_allowed(self):
        self.server.update_config(**{"Auth.Methods": "PLAIN"})
        self.server.signal(signal.SIGHUP)
        time.sleep(1)
        self.assertIn(b"SASL CRAM-SHA1 CRAM-MD5 LOGIN PLAIN\r\n", self.transcript().multi("CAPA")[1])
        self.assertNotIn("restarting", self.server.log())


class StartUp(unittest.TestCase):
    def test_a_spool_folder_that_is_a_file_stops_the_start(self):
        server = Pop3Server()
        self.addCleanup(server.close)
        server.write("not-a-folder", "")
        server.update_config(SpoolDir=server.path("not-a-folder"))
        with self.assertRaises(AssertionError):
            server.start()
        self.assertIn('invalid SpoolDir, "%s" is missing or no directory' % server.path("not-a-folder"), server.log())


class ManySessions(unittest.TestCase):
    def test_sessions_past_the_soft_limit_of_open_files(self):
        # Started with a soft limit of 64 open files, which 30 logged-in sessions (each with
        # its connection, maildrop lock and account folder) pass: the server raises it.
        server = Pop3Server({"MaxThreads": 64}, wrapper=("prlimit", "--nofile=64:"))
        self.addCleanup(server.close)
        for n in range(30):
            server.add_account("user%d" % n, "pw", {1: PLAIN})
        server.start()
        for n in range(30):
            pop = poplib.POP3("127.0.0.1", server.port, timeout=20)
            self.addCleanup(pop.close)
            pop.user("user%d" % n)
            pop.pass_("pw")
            self.assertEqual(b"\r\n".join(pop.retr(1)[1]) + b"\r\n", PLAIN)


def sasl_answer(*args):
    """The mail library's own client side of a challenge login (tests/programs)."""
    program = os.path.join(os.environ.get("TOLVANE_BIN", ""), "test_sasl_answer")
    return subprocess.run([program] + list(args), check=True, stdout=subprocess.PIPE, text=True).stdout.strip()


def ntlm_authenticate(user, nt_response):
    """An NTLM authenticate message (Unicode names) carrying the NT response."""
    user16, host16 = user.encode("utf-16-le"), "WS".encode("utf-16-le")
    payload = [("domain", b""), ("user", user16), ("workstation", host16), ("lm", bytes(24)), ("nt", nt_response)]
    offset, fields = 64, {}
    for name, data in payload:
        fields[name] = (len(data), offset)
        offset += len(data)
    def desc(name):
        length, at = fields[name]
        return struct.pack("<HHI", length, length, at)
    header = (b"NTLMSSP\0" + struct.pack("<I", 3) + desc("lm") + desc("nt") + desc("domain") + desc("user")
              + desc("workstation") + struct.pack("<HHI", 0, 0, offset) + struct.pack("<I", 0x0201))
    return header + b"".join(data for _, data in payload)


def b64(data):
    return base64.b64encode(data).decode()


if __name__ == "__main__":
    unittest.main()
