"""The IMAP4 server end to end with imaplib and raw transcripts over a spool made by the
test: logins, SELECT and EXAMINE, FETCH of every item byte for byte, STORE, EXPUNGE and UID
EXPUNGE, two sessions on one mailbox, IDLE, the command line limits and STARTTLS."""

import base64
import glob
import hashlib
import hmac
import imaplib
import os
import re
import shutil
import signal
import socket
import ssl
import tempfile
import time
import unittest

import mimeshapes
from imap4spool import Imap4Server, mail
from suite import free_port, make_certificate

PLAIN = mail(["From: \"Bob \\\"B\\\" Smith\" <bob@example.org>", "To: alice@example.test, carol@example.test",
              "Cc: dave@example.org", "Subject: hello \"there\"", "Date: Thu, 1 Feb 2024 10:00:00 +0100",
              "Message-ID: <m1@example.org>"], "line one\r\nline two\r\n")
MULTIPART = mail(["From: carol@example.test", "To: alice@example.test", "Subject: parts", "MIME-Version: 1.0",
                  "Content-Type: multipart/mixed; boundary=\"xx\""],
                 "--xx\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nfirst part\r\n"
                 "--xx\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                 "Content-Disposition: attachment; filename=\"a.bin\"\r\n\r\nAAEC\r\n--xx--\r\n")
# A body line that is a lone dot and a last line without a line end: served as stored.
ODD = mail(["From: x@example.org", "Subject: odd"], "a\r\n.\r\nlast")


class Transcript:
    """A raw connection: send a tagged command, read untagged lines up to the tagged one."""

    def __init__(self, port, tls=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        if tls:
            self.sock = tls.wrap_socket(self.sock, server_hostname="localhost")
        self.file = self.sock.makefile("rb")
        self.greeting = self.file.readline()
        self.n = 0

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def command(self, text):
        """The lines (bytes, literals inline) up to and with the tagged reply."""
        self.n += 1
        tag = "t%d" % self.n
        self.send("%s %s\r\n" % (tag, text))
        return self.until(tag)

    def until(self, tag):
        data = b""
        while True:
            line = self.file.readline()
            if not line:
                raise AssertionError("connection closed after %r" % data)
            data += line
            m = re.search(rb"\{(\d+)\}\r\n$", line)
            if m:
                data += self.file.read(int(m.group(1)))
                continue
            if line.startswith(tag.encode() + b" "):
                return data

    def close(self):
        self.file.close()
        self.sock.close()


class Imap4Test(unittest.TestCase):
    config = {}

    def setUp(self):
        self.server = Imap4Server(self.config)
        self.addCleanup(self.server.close)
        self.server.add_account("alice", "secret word", {1: PLAIN, 2: MULTIPART, 5: ODD})
        self.prepare()
        self.server.start()

    def prepare(self):
        pass

    def client(self, select="INBOX"):
        imap = imaplib.IMAP4("127.0.0.1", self.server.port, timeout=20)
        self.addCleanup(imap.shutdown)
        imap.login("alice", "secret word")
        if select:
            self.assertEqual(imap.select(select)[0], "OK")
        return imap

    def raw(self, login=True):
        t = Transcript(self.server.port)
        self.addCleanup(t.close)
        if login:
            self.assertIn(b"OK", t.command('LOGIN alice "secret word"'))
        return t


class LoginTest(Imap4Test):
    def test_greeting_capability_and_logins(self):
        t = self.raw(login=False)
        self.assertRegex(t.greeting, rb"^\* OK \[CAPABILITY IMAP4rev1 AUTH=CRAM-MD5 AUTH=PLAIN AUTH=LOGIN SASL-IR "
                                     rb"CHILDREN IDLE NAMESPACE QUOTA UIDPLUS\] .*Tolvane IMAP4 server 5\.00\.6003\.1\r\n$")
        self.assertIn(b"t1 BAD please authenticate first", t.command("SELECT INBOX"))
        self.assertIn(b"NO authentication failed, username or password incorrect",
                      t.command("LOGIN alice wrong"))
        self.assertIn(b"NO authentication failed", t.command("LOGIN nobody x"))
        # A password as a literal, user name with a domain.
        t.send("t9 LOGIN alice@ {11}\r\n")
        self.assertEqual(t.file.readline(), b"+ go ahead\r\n")
        t.send("secret word\r\n")
        self.assertIn(b"t9 NO", t.until("t9"))
        t.send("t10 LOGIN alice {11}\r\n")
        t.file.readline()
        t.send("secret word\r\n")
        self.assertIn(b"t10 OK account locked", t.until("t10"))
        self.assertIn(b"BAD you are already authenticated", t.command("LOGIN alice x"))
        self.assertIn(b'* NAMESPACE (("" "/")) NIL NIL', t.command("NAMESPACE"))
        reply = t.command("LOGOUT")
        self.assertRegex(reply, rb"\* BYE .* logging out\r\nt\d+ OK LOGOUT completed\r\n")
        # The password never reaches the log.
        self.assertNotIn("secret word", self.server.log())

    def test_authenticate_mechanisms(self):
        plain = base64.b64encode(b"\0alice\0secret word").decode()
        t = self.raw(login=False)
        self.assertIn(b"OK account locked", t.command("AUTHENTICATE PLAIN " + plain))
        t = self.raw(login=False)
        # An authorization identity equal to the login is the login itself (RFC 4616).
        self.assertIn(b"OK", t.command("AUTHENTICATE PLAIN " +
                                       base64.b64encode(b"alice\0alice\0secret word").decode()))
        t = self.raw(login=False)
        self.assertIn(b"NO", t.command("AUTHENTICATE PLAIN " +
                                       base64.b64encode(b"bob\0alice\0secret word").decode()))
        t.send("t9 AUTHENTICATE PLAIN\r\n")
        self.assertEqual(t.file.readline(), b"+ \r\n")
        t.send("*\r\n")
        self.assertIn(b"t9 BAD authentication failed, cancelled by client", t.until("t9"))
        t.send("t10 AUTHENTICATE CRAM-MD5\r\n")
        challenge = base64.b64decode(t.file.readline()[2:].strip())
        digest = hmac.new(b"secret word", challenge, hashlib.md5).hexdigest()
        t.send(base64.b64encode(("alice " + digest).encode()).decode() + "\r\n")
        self.assertIn(b"t10 OK account locked", t.until("t10"))
        m = imaplib.IMAP4("127.0.0.1", self.server.port, timeout=20)
        self.addCleanup(m.shutdown)
        answers = iter([b"alice", b"secret word"])
        m.authenticate("LOGIN", lambda challenge: next(answers))
        self.assertEqual(m.state, "AUTH")
        self.assertNotIn(plain, self.server.log())


class NulInLoginsTest(Imap4Test):
    def test_a_nul_in_a_name_or_password_is_no_login(self):
        """"alice\0x" is not alice, nor "secret word\0x" her password, whichever way a login comes."""
        def literal_login(user, password):
            t = self.raw(login=False)
            t.send(b"t1 LOGIN {%d}\r\n" % len(user))
            t.file.readline()
            t.send(user + b" {%d}\r\n" % len(password))
            t.file.readline()
            t.send(password + b"\r\n")
            return t.until("t1").startswith(b"t1 OK")

        def authenticate(mechanism):
            def login(user, password):
                m = imaplib.IMAP4("127.0.0.1", self.server.port, timeout=20)
                self.addCleanup(m.shutdown)
                answers = iter([b"\0" + user + b"\0" + password] if mechanism == "PLAIN" else [user, password])
                try:
                    m.authenticate(mechanism, lambda challenge: next(answers))
                except imaplib.IMAP4.error:
                    return False
                return m.state == "AUTH"
            return login

        for name, login in (("LOGIN with literals", literal_login), ("AUTHENTICATE PLAIN", authenticate("PLAIN")),
                            ("AUTHENTICATE LOGIN", authenticate("LOGIN"))):
            with self.subTest(name):
                self.assertTrue(login(b"alice", b"secret word"))
                self.assertFalse(login(b"alice\0x", b"secret word"))
                self.assertFalse(login(b"alice", b"secret word\0x"))
        # The log shows the name whole, not alice's.
        self.assertIn("username for account <alice\\x00x> incorrect", self.server.log())


class MethodsTest(Imap4Test):
    config = {"Auth.Methods": "PLAIN"}

    def test_auth_methods_are_honoured(self):
        t = self.raw(login=False)
        self.assertIn(b"AUTH=PLAIN SASL-IR", t.greeting)
        self.assertNotIn(b"CRAM-MD5", t.greeting)
        self.assertIn(b"NO authentication mechanism not supported", t.command("AUTHENTICATE CRAM-MD5"))
        self.assertIn(b"NO authentication mechanism not supported", t.command("AUTHENTICATE LOGIN"))

    def test_restart_reads_the_configuration_again(self):
        self.server.update_config(**{"Auth.Methods": "LOGIN"})
        self.server.signal(signal.SIGHUP)
        self.server.wait_log("Tolvane IMAP4 server restarted and fully operational")
        t = self.raw(login=False)
        self.assertIn(b"AUTH=LOGIN SASL-IR", t.greeting)
        self.assertNotIn(b"AUTH=PLAIN", t.greeting)


class SelectFetchTest(Imap4Test):
    def test_select_examine_and_failed_select(self):
        first = self.raw()
        reply = first.command("SELECT INBOX")
        self.assertIn(b"* FLAGS (\\Answered \\Deleted \\Draft \\Flagged \\Recent \\Seen)\r\n"
                      b"* 3 EXISTS\r\n* 3 RECENT\r\n* OK [UNSEEN 1] Message 1 is first unseen\r\n", reply)
        self.assertIn(b"* OK [UIDNEXT 6] Predicted next UID", reply)
        t = self.raw()
        reply = t.command("EXAMINE INBOX")
        self.assertIn(b"* 3 EXISTS\r\n", reply)
        self.assertIn(b"OK [READ-ONLY] EXAMINE completed", reply)
        self.assertIn(b"NO STORE failed, mailbox is read-only", t.command("STORE 1 +FLAGS (\\Seen)"))
        self.assertIn(b"NO EXPUNGE failed", t.command("EXPUNGE"))
        # BODY[] of a read-only mailbox leaves \Seen alone.
        self.assertNotIn(b"\\Seen", t.command("FETCH 1 (BODY[] FLAGS)"))
        self.assertIn(b"OK [READ-WRITE] SELECT completed", t.command("SELECT INBOX"))
        # A failed SELECT leaves the session authenticated, with no mailbox selected.
        self.assertIn(b"NO SELECT failed", t.command("SELECT nothere"))
        self.assertIn(b"BAD not in selected state", t.command("FETCH 1 FLAGS"))
        self.assertIn(b"OK [READ-WRITE] SELECT completed", t.command("SELECT inbox"))

    def test_fetch_serves_the_stored_bytes(self):
        imap = self.client()
        for uid, data in ((1, PLAIN), (2, MULTIPART), (5, ODD)):
            typ, items = imap.uid("FETCH", str(uid), "(RFC822.SIZE BODY.PEEK[])")
            self.assertEqual(items[0][1], data)
            self.assertIn(b"RFC822.SIZE %d " % len(data), items[0][0])
            typ, items = imap.uid("FETCH", str(uid), "(RFC822)")
            self.assertEqual(items[0][1], data)
        header, body = PLAIN.split(b"\r\n\r\n", 1)
        self.assertEqual(imap.fetch("1", "(BODY.PEEK[HEADER])")[1][0][1], header + b"\r\n\r\n")
        self.assertEqual(imap.fetch("1", "(RFC822.TEXT)")[1][0][1], body)
        self.assertEqual(imap.fetch("1", "(BODY.PEEK[1])")[1][0][1], body)  # a single part is part 1
        self.assertEqual(imap.fetch("1", "(BODY.PEEK[]<5.10>)")[1][0], (b"1 (BODY[]<5> {10}", PLAIN[5:15]))
        self.assertEqual(imap.fetch("1", "(BODY.PEEK[]<9999.10>)")[1][0][1], b"")
        fields = imap.fetch("1", "(BODY.PEEK[HEADER.FIELDS (SUBJECT to)])")[1][0][1]
        self.assertEqual(fields, b"To: alice@example.test, carol@example.test\r\nSubject: hello \"there\"\r\n\r\n")
        # A window of the picked lines, and the lines not named.
        self.assertEqual(imap.fetch("1", "(BODY.PEEK[HEADER.FIELDS (SUBJECT to)]<4.10>)")[1][0],
                         (b"1 (BODY[HEADER.FIELDS (SUBJECT to)]<4> {10}", fields[4:14]))
        others = imap.fetch("1", "(BODY.PEEK[HEADER.FIELDS.NOT (SUBJECT to)])")[1][0][1]
        self.assertEqual(others, b"".join(line + b"\r\n" for line in header.split(b"\r\n")
                                          if not line.lower().startswith((b"subject:", b"to:"))) + b"\r\n")
        self.assertEqual(imap.fetch("2", "(BODY.PEEK[1])")[1][0][1], b"first part")
        self.assertEqual(imap.fetch("2", "(BODY.PEEK[2.MIME])")[1][0][1],
                         b"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                         b"Content-Disposition: attachment; filename=\"a.bin\"\r\n\r\n")

    def test_envelope_bodystructure_and_macros(self):
        imap = self.client()
        envelope = imap.fetch("1", "(ENVELOPE)")[1][0]
        self.assertEqual(envelope,
                         b'1 (ENVELOPE ("Thu, 1 Feb 2024 10:00:00 +0100" "hello \\"there\\"" '
                         b'(("Bob \\"B\\" Smith" NIL "bob" "example.org")) (("Bob \\"B\\" Smith" NIL "bob" "example.org")) '
                         b'(("Bob \\"B\\" Smith" NIL "bob" "example.org")) '
                         b'((NIL NIL "alice" "example.test")(NIL NIL "carol" "example.test")) '
                         b'((NIL NIL "dave" "example.org")) NIL NIL "<m1@example.org>"))')
        structure = imap.fetch("2", "(BODYSTRUCTURE)")[1][0]
        self.assertIn(b'("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "7BIT" 10 1 NIL NIL NIL NIL)', structure)
        self.assertIn(b'("ATTACHMENT" ("FILENAME" "a.bin"))', structure)
        self.assertIn(b'"MIXED" ("BOUNDARY" "xx") NIL NIL NIL))', structure)
        full = imap.fetch("1", "FULL")[1][0]
        for item in (b"FLAGS", b"INTERNALDATE", b"RFC822.SIZE", b"ENVELOPE", b"BODY ("):
            self.assertIn(item, full)
        self.assertRegex(full, rb'INTERNALDATE "\d\d-[A-Z][a-z]{2}-\d{4} \d\d:\d\d:\d\d [+-]\d{4}"')
        fast = imap.fetch("1", "FAST")[1][0]
        self.assertNotIn(b"ENVELOPE", fast)

    def test_seen_is_reported_and_saved(self):
        imap = self.client()
        self.assertEqual(imap.fetch("1", "(FLAGS BODY.PEEK[TEXT])")[1][0][0], b"1 (FLAGS () BODY[TEXT] {20}")
        items = imap.fetch("1", "(BODY[TEXT])")[1]
        self.assertIn(b"FLAGS (\\Seen)", items[1])
        imap.close()
        with open(os.path.join(self.server.spool, "alice", "flags")) as f:
            self.assertRegex(f.read(), r"(?m)^1: (32|48)$")

    def test_bad_arguments(self):
        t = self.raw()
        t.command("SELECT INBOX")
        for command in ("FETCH 0:2 FLAGS", "FETCH 1,,2 FLAGS", "FETCH 9 FLAGS", "FETCH 1 BOGUS",
                        "FETCH 1 (FLAGS BOGUS UID)", "FETCH 1 BODY[TEXT", "FETCH 1 BODY[FOO]",
                        "STORE x +FLAGS (\\Deleted)", "STORE 0 +FLAGS (\\Deleted)", "STORE 1 XFLAGS (\\Seen)",
                        "UID FETCH 0 FLAGS"):
            self.assertRegex(t.command(command), rb"^t\d+ BAD ", command)
        # Nothing was marked by the refused commands.
        self.assertNotIn(b"Deleted", t.command("FETCH 1:* FLAGS"))
        # A reversed range is the same range; UIDs outside the mailbox name nothing.
        self.assertEqual(t.command("FETCH 3:2 (UID)").count(b"FETCH (UID"), 2)
        self.assertRegex(t.command("UID FETCH 100:200 FLAGS"), rb"^t\d+ OK")

    def test_store_and_expunges(self):
        imap = self.client()
        typ, data = imap.store("1:*", "+FLAGS", "(\\Flagged)")
        self.assertEqual(len(data), 3)
        self.assertEqual(imap.store("2", "+FLAGS.SILENT", "(\\Deleted)"), ("OK", [None]))
        typ, data = imap.uid("STORE", "5", "FLAGS", "(\\Deleted \\Seen)")
        self.assertIn(b"UID 5", data[0])
        self.assertIn(b"\\Deleted", data[0])
        self.assertEqual(imap.store("1", "-FLAGS", "(\\Flagged)")[1], [b"1 (FLAGS ())"])
        # UID EXPUNGE removes only the named UIDs among the marked ones.
        self.assertEqual(imap.uid("EXPUNGE", "5")[0], "OK")
        self.assertEqual(imap.response("EXPUNGE"), ("EXPUNGE", [b"3"]))
        self.assertTrue(os.path.exists(self.server.mail_path("alice", 2)))
        self.assertFalse(os.path.exists(self.server.mail_path("alice", 5)))
        typ, data = imap.expunge()
        self.assertEqual(data, [b"2"])
        self.assertEqual(imap.fetch("1:*", "(UID)")[1], [b"1 (UID 1)"])


class ShapesStructureTest(unittest.TestCase):
    def serve(self, mails):
        """A session on a server whose one mailbox holds mails, numbered from 1."""
        server = Imap4Server()
        self.addCleanup(server.close)
        server.add_account("alice", "secret word", dict(enumerate(mails, 1)))
        server.start()
        imap = imaplib.IMAP4("127.0.0.1", server.port, timeout=20)
        self.addCleanup(imap.shutdown)
        imap.login("alice", "secret word")
        self.assertEqual(imap.select("INBOX")[0], "OK")
        return imap

    def test_bodystructure_names_the_parts_a_mime_reader_finds(self):
        # Every shape the re-encoding tests send, stored as written: the parts BODYSTRUCTURE
        # names are those Python's parser finds, whatever spelling the boundary has.
        shapes = [(name, mail(["From: s@example.test", "Subject: shapes"] + headers, body))
                  for name, (_, headers, body, _) in mimeshapes.CASES.items()]
        imap = self.serve([data for _, data in shapes])
        for number, (name, data) in enumerate(shapes, 1):
            with self.subTest(name):
                typ, answer = imap.fetch(str(number), "(BODYSTRUCTURE)")
                self.assertEqual(typ, "OK", answer)
                want = mimeshapes.stored_leaves(data)
                if name.startswith("unclosed"):
                    # With no close delimiter the last part runs to the end of the mail, its
                    # last line end with it; Python's parser leaves that line end out.
                    want[-1] = (want[-1][0], want[-1][1] + 2)
                self.assertEqual(mimeshapes.structure_leaves(answer[0]), want)

    def test_parameters_as_written_and_as_meant(self):
        # RFC 2231 pieces are joined; a value with a charset goes on with it.
        data = mail(["From: s@example.test", "MIME-Version: 1.0",
                     "Content-Type: multipart/mixed; boundary*0=\"=_a\"; boundary*1=\"b\""],
                    "--=_ab\r\nContent-Type: application/octet-stream;\r\n name*0*=utf-8''%E2%82%AC;"
                    " name*1=\".bin\"\r\nContent-Disposition: attachment; filename = \"a b.bin\"\r\n\r\nx\r\n"
                    "--=_ab--\r\n")
        answer = self.serve([data]).fetch("1", "(BODYSTRUCTURE)")[1][0]
        self.assertIn(b'("APPLICATION" "OCTET-STREAM" ("NAME*" "utf-8\'\'%E2%82%AC.bin") NIL NIL "7BIT" 1 NIL '
                      b'("ATTACHMENT" ("FILENAME" "a b.bin")) NIL NIL) "MIXED" ("BOUNDARY" "=_ab")', answer)


class TwoSessionsTest(Imap4Test):
    def test_expunge_is_seen_at_the_next_noop(self):
        first = self.raw()
        second = self.raw()
        first.command("SELECT INBOX")
        second.command("SELECT INBOX")
        first.command("STORE 1 +FLAGS.SILENT (\\Deleted)")
        self.assertIn(b"* 1 EXPUNGE", first.command("EXPUNGE"))
        # The other session's numbers stay valid until it is told.
        reply = second.command("FETCH 3 (UID)")
        self.assertIn(b"* 3 FETCH (UID 5)", reply)
        self.assertNotIn(b"EXPUNGE", reply)
        self.assertIn(b"* 1 EXPUNGE", second.command("NOOP"))
        self.assertIn(b"* 2 FETCH (UID 5)", second.command("FETCH 2 (UID)"))

    def test_mails_gone_before_the_session_was_told_get_no_state(self):
        # Mail 2 (UID 2) is removed outside the server, mail 3 (UID 5) expunged by another
        # session; the first session still numbers both.
        first, second = self.raw(), self.raw()
        first.command("SELECT INBOX")
        self.assertIn(b"OK", first.command("STORE 1:3 +FLAGS.SILENT (\\Seen)"))
        second.command("SELECT INBOX")
        second.command("UID STORE 5 +FLAGS.SILENT (\\Deleted)")
        self.assertIn(b"* 3 EXPUNGE", second.command("EXPUNGE"))
        os.unlink(self.server.mail_path("alice", 2))
        flags_file = os.path.join(self.server.spool, "alice", "flags")
        for command, lines, tagged in (
                ("STORE 2 +FLAGS (\\Flagged)", [], b"NO [EXPUNGEISSUED]"),
                ("STORE 1:3 +FLAGS (\\Answered)", [b"* 1 FETCH (FLAGS (\\Answered \\Seen))"], b"NO [EXPUNGEISSUED]"),
                ("UID STORE 1:5 +FLAGS.SILENT (\\Draft)", [], b"OK"),
                ("STORE 3 FLAGS ()", [], b"NO [EXPUNGEISSUED]"),
                # Flags of a gone mail as last told; its body is not there.
                ("FETCH 2:3 (UID FLAGS)", [b"* 2 FETCH (UID 2 FLAGS (\\Seen))", b"* 3 FETCH (UID 5 FLAGS (\\Seen))"],
                 b"OK"),
                ("FETCH 2 (BODY[])", [], b"NO"),
                ("COPY 2 INBOX", [], b"NO")):
            reply = first.command(command).split(b"\r\n")
            self.assertEqual(reply[:-2], lines, command)
            self.assertTrue(reply[-2].split(b" ", 1)[1].startswith(tagged), (command, reply))
            with open(flags_file) as f:
                self.assertEqual(sorted(line.split(":")[0] for line in f if line.strip()), ["1"], command)
        reply = first.command("EXPUNGE")
        self.assertIn(b"* 2 EXPUNGE\r\n* 2 EXPUNGE\r\n", reply)
        self.assertEqual(first.command("FETCH 1:* (UID)"), b"* 1 FETCH (UID 1)\r\nt%d OK FETCH completed\r\n" % first.n)

    def test_idle_reports_new_mail_and_expunges(self):
        watcher = self.client()
        worker = self.client()
        tag = watcher._new_tag().decode()
        watcher.send(("%s IDLE\r\n" % tag).encode())
        self.assertEqual(watcher.readline(), b"+ idling\r\n")
        self.server.add_mail("alice", 9, PLAIN)
        self.assertEqual(watcher.readline(), b"* 4 EXISTS\r\n")
        worker.store("1", "+FLAGS.SILENT", "(\\Deleted)")
        worker.expunge()
        lines = [watcher.readline()]
        while not lines[-1].startswith(b"* 1 EXPUNGE"):
            lines.append(watcher.readline())
        watcher.send(b"done\r\n")
        while True:
            line = watcher.readline()
            if line.startswith(tag.encode()):
                break
        self.assertEqual(line, ("%s OK IDLE completed\r\n" % tag).encode())


FAKETIME = (glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1") + [None])[0]


@unittest.skipUnless(FAKETIME, "libfaketime (Debian faketime) is not installed")
class IdleClockTest(Imap4Test):
    """The server's clock jumps while a client idles (the monotonic clock is left alone, as
    a real step leaves it): the idle limit keeps its length."""

    def setUp(self):
        self.clock = os.path.join(tempfile.mkdtemp(prefix="tolvane-clock-"), "faketime")
        self.addCleanup(shutil.rmtree, os.path.dirname(self.clock))
        self.set_clock("+0")
        self.server = Imap4Server(wrapper=["env", "LD_PRELOAD=" + FAKETIME, "FAKETIME_TIMESTAMP_FILE=" + self.clock,
                                           "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1"])
        self.addCleanup(self.server.close)
        self.server.add_account("alice", "secret word", {1: PLAIN})
        self.server.start()

    def set_clock(self, offset):
        with open(self.clock + ".tmp", "w") as f:
            f.write(offset + "\n")
        os.rename(self.clock + ".tmp", self.clock)

    def test_a_clock_set_forward_logs_no_idling_client_out(self):
        t = self.raw()
        t.command("SELECT INBOX")
        t.send("i IDLE\r\n")
        self.assertEqual(t.file.readline(), b"+ idling\r\n")
        self.set_clock("+1h")
        time.sleep(3)  # the idle loop looks at the clock every second
        t.send("DONE\r\n")
        self.assertEqual(t.file.readline(), b"i OK IDLE completed\r\n")


class LimitsTest(Imap4Test):
    def test_long_lines_and_literals_stay_in_step(self):
        t = self.raw()
        t.command("SELECT INBOX")
        # Lines of 64 KiB are taken.
        long_set = ",".join(["1"] * 20000)
        self.assertGreater(len(long_set), 8192)
        self.assertIn(b"OK FETCH completed", t.command("FETCH %s (UID)" % long_set))
        self.assertIn(b"BAD command line too long", t.command("NOOP " + "x" * 70000))
        t.send("t99 LOGIN {999999999}\r\n")
        self.assertIn(b"t99 BAD literal too large", t.until("t99"))
        self.assertIn(b"OK NOOP completed", t.command("NOOP"))
        self.assertIn(b"BAD", t.command('LOGIN "unterminated'))
        self.assertIn(b"BAD command 'FOO' not implemented", t.command("FOO bar"))
        self.assertIn(b"BAD command UID  not implemented", t.command("UID"))

    def test_more_idle_sessions_than_four_per_processor(self):
        # Without MaxThreads the server takes 40 sessions per processor.
        count = 4 * len(os.sched_getaffinity(0)) + 4
        sessions = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", self.server.port), timeout=20)
            self.addCleanup(s.close)
            sessions.append(s.makefile("rb"))
            self.addCleanup(sessions[-1].close)
        self.assertEqual([f.readline()[:5] for f in sessions], [b"* OK "] * count)


class TlsTest(Imap4Test):
    def prepare(self):
        self.ca = make_certificate(self.server.dir)
        self.tls_port = free_port()
        self.server.update_config(Certificate="localhost",
                                  Interface="127.0.0.1:%d,127.0.0.1:%ds" % (self.server.port, self.tls_port))

    def test_tls_port(self):
        context = ssl.create_default_context(cafile=self.ca)
        context.check_hostname = False
        imap = imaplib.IMAP4_SSL("127.0.0.1", self.tls_port, ssl_context=context, timeout=20)
        self.addCleanup(imap.shutdown)
        self.assertNotIn("STARTTLS", imap.capabilities)
        imap.login("alice", "secret word")
        imap.select("INBOX")
        self.assertEqual(imap.uid("FETCH", "2", "(BODY.PEEK[])")[1][0][1], MULTIPART)

    def test_starttls(self):
        imap = imaplib.IMAP4("127.0.0.1", self.server.port, timeout=20)
        self.addCleanup(imap.shutdown)
        self.assertIn("STARTTLS", imap.capabilities)
        context = ssl.create_default_context(cafile=self.ca)
        context.check_hostname = False
        imap.starttls(context)
        imap.capabilities = imap._get_capabilities() if hasattr(imap, "_get_capabilities") else imap.capabilities
        self.assertEqual(imap.capability()[1][0].count(b"STARTTLS"), 0)
        imap.login("alice", "secret word")
        imap.select("INBOX")
        self.assertEqual(imap.uid("FETCH", "1", "(BODY.PEEK[])")[1][0][1], PLAIN)
        t = self.raw()
        self.assertIn(b"BAD TLS not available after authorization", t.command("STARTTLS"))


if __name__ == "__main__":
    unittest.main()
