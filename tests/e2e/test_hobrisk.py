"""The sending client hobrisk seen from its servers: a folder of mail files over STARTTLS and
AUTH into dranmoor's queue, one mail from standard input with an empty sender, and the exit
codes and files left behind for a refused recipient, a refused login, an unreachable server,
no files and a second instance."""
import email
import os
import subprocess
import tempfile
import unittest

import mimeshapes
from aiosink import AioSink
from remotehelpers import has_usable_ipv4
from scriptedpeers import SmtpPeer, drip, hang_up, tls_drip
from smtpsink import SmtpSink
from suite import BIN, ServerRun, free_port, make_certificate
from test_smtp_auth import make_accounts

HOBRISK = os.path.join(BIN, "hobrisk")


def mail(sender, recipient, message_id, body="hello"):
    return ("X-Envelope-From: <%s>\r\nX-Envelope-To: <%s>\r\nMessage-ID: <%s>\r\nFrom: %s\r\nTo: %s\r\n"
            "Subject: batch %s\r\n\r\n%s\r\n" % (sender, recipient, message_id, sender, recipient, message_id,
                                                 body)).encode()


class HobriskCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.cfg = os.path.join(self.dir, "cfg")
        self.mails = os.path.join(self.dir, "mails")
        os.mkdir(self.cfg)
        os.mkdir(self.mails)

    def tearDown(self):
        self.tmp.cleanup()

    def place(self, name, data):
        with open(os.path.join(self.mails, name), "wb") as f:
            f.write(data)

    def run_hobrisk(self, *args, stdin=None, cwd=None):
        env = dict(os.environ, MAILCONFIGDIR=self.cfg)
        return subprocess.run([HOBRISK] + [str(a) for a in args], input=stdin, capture_output=True, env=env,
                              cwd=cwd or self.dir, timeout=120)

    def left(self):
        return sorted(os.listdir(self.mails))


class TestBatch(HobriskCase):
    def test_folder_over_tls_with_auth_into_dranmoor(self):
        # dranmoor offers no STARTTLS on loopback: its TLS port carries the batch (STARTTLS
        # is shown against the sink in test_exit_codes).
        tls_port = free_port()
        srv = ServerRun("dranmoor", config={"Auth.Methods": "CRAM-MD5,LOGIN,PLAIN"}, start=False)
        try:
            make_accounts(srv, {"tim": "secret"})
            make_certificate(srv.dir)
            srv.update_config(Certificate="localhost", Interface="127.0.0.1:%d,127.0.0.1:%ds" % (srv.port, tls_port))
            srv.start()
            for i in range(3):
                # Relaying to another domain needs the login.
                self.place("m%d.eml" % i, mail("tim@example.test", "friend%d@remote.example" % i, "b%d@t" % i))
            r = self.run_hobrisk("127.0.0.1", os.path.join(self.mails, "*.eml"), "-p", tls_port, "-tls", "-au",
                                 "tim", "-ap", "secret", "-s")
            self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
            self.assertEqual(self.left(), [])
            out = r.stdout.decode()
            self.assertEqual(out.count("Connection to 127.0.0.1 established"), 1)
            self.assertEqual(out.count("QUIT"), 1)
            self.assertNotIn("secret", out)
            queued = []
            for name in os.listdir(os.path.join(srv.dir, "queue")):
                with open(os.path.join(srv.dir, "queue", name), "rb") as f:
                    queued.append(f.read().decode())
            self.assertEqual(len(queued), 3)
            self.assertEqual(sorted(t.split("Subject: ")[1].split("\r\n")[0] for t in queued),
                             ["batch b0@t", "batch b1@t", "batch b2@t"])
            for text in queued:
                self.assertRegex(text, r"with ESMTPSA \(TLS")
        finally:
            srv.close()

    def test_standard_input_with_empty_sender_and_domain_override(self):
        with AioSink() as sink:
            r = self.run_hobrisk("127.0.0.1", "-c", "-p", sink.port, "-b", "-s", "-t", "@other.test",
                                 stdin=mail("a@example.test", "bob@example.test", "in@t").replace(b"\r\n", b"\n"))
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            self.assertNotIn(b"Tolvane SMTP client", r.stdout)
            # The end of input is typed here as Ctrl+D (Ctrl+Z would suspend the program).
            self.assertIn(b"Please enter mail with full header (end with Ctrl+D):\n", r.stdout)
            [m] = sink.mails()
            self.assertEqual(m.mail_from, "<>")
            self.assertEqual(m.rcpt_tos, ["bob@other.test"])
            self.assertIn(b"Subject: batch in@t\r\n", m.data)
            self.assertTrue(m.data.endswith(b"\r\n\r\nhello\r\n"), m.data)
            # The stored input is gone once the server took it.
            self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".eml")], [])

    def test_refused_recipient_keeps_the_file_with_its_transcript(self):
        with AioSink(refused={"bad@remote.example"}) as sink:
            self.place("a.eml", mail("s@example.test", "ok@remote.example", "a@t"))
            self.place("b.eml", mail("s@example.test", "bad@remote.example", "b@t"))
            self.place("c.eml", mail("s@example.test", "ok2@remote.example", "c@t"))
            r = self.run_hobrisk("127.0.0.1", os.path.join(self.mails, "*.eml"), "-p", sink.port, "-s")
            self.assertEqual(r.returncode, 19)
            self.assertIn(b"mail <b@t> failed with permanent SMTP error:550", r.stderr)
            # Files go in the order of the directory search: those before the refused one
            # are sent and removed, the refused one and those after it stay.
            sent = {m.rcpt_tos[0].split("@")[0] for m in sink.mails()}
            names = {"ok": "a.eml", "ok2": "c.eml"}
            left = self.left()
            self.assertIn("b.eml", left)
            self.assertIn("b.eml.err", left)
            self.assertEqual(sorted(left), sorted(["b.eml", "b.eml.err"] + [names[k] for k in names if k not in sent]))
            self.assertIn(b"RSET", r.stdout)
            with open(os.path.join(self.mails, "b.eml.err"), "rb") as f:
                self.assertIn(b"550 5.1.1 <bad@remote.example> unknown user", f.read())

    def test_every_envelope_recipient_in_one_transaction(self):
        three = (b"X-Envelope-From: <s@example.test>\r\n"
                 b"X-Envelope-To: <a@remote.example>, <b@remote.example>; <c@remote.example>\r\n"
                 b"Message-ID: <three@t>\r\nFrom: s@example.test\r\nSubject: three\r\n\r\nhello\r\n")
        with AioSink(refused={"bad@remote.example"}) as sink:
            self.place("three.eml", three)
            r = self.run_hobrisk("127.0.0.1", os.path.join(self.mails, "*.eml"), "-p", sink.port, "-s")
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            [m] = sink.mails()
            self.assertEqual(m.rcpt_tos, ["a@remote.example", "b@remote.example", "c@remote.example"])
            self.assertEqual(self.left(), [])
            # One refused recipient fails the mail before DATA: nobody has it, the file stays.
            self.place("bad.eml", three.replace(b"<b@remote.example>", b"<bad@remote.example>"))
            r = self.run_hobrisk("127.0.0.1", os.path.join(self.mails, "*.eml"), "-p", sink.port, "-s")
            self.assertEqual(r.returncode, 19)
            self.assertEqual(len(sink.mails()), 1)
            self.assertEqual(self.left(), ["bad.eml", "bad.eml.err"])

    def test_addresses_go_out_as_written_and_no_address_goes_nowhere(self):
        """An apostrophe stays and unneeded quotes go; a file whose sender or recipient needs
        its quotes reaches no server and stays, the batch's other files go on."""
        def envelope(sender, recipients, tag):
            return ("X-Envelope-From: %s\r\nX-Envelope-To: %s\r\nMessage-ID: <%s@t>\r\nFrom: x@example.test\r\n"
                    "Subject: %s\r\n\r\nhello\r\n" % (sender, recipients, tag, tag)).encode()
        with AioSink() as sink:
            self.place("a.eml", envelope("<\"o'neil\"@Example.TEST>", "<o'brien@remote.example>, d'arcy@Remote.Example",
                                         "a"))
            self.place("b.eml", envelope("<s@example.test>", "<ok@remote.example>, <\"bob x\"@remote.example>", "b"))
            self.place("c.eml", envelope("<\"john doe\"@example.test>", "<ok@remote.example>", "c"))
            self.place("d.eml", envelope("<s@example.test>", "\"a,b\"@remote.example", "d"))
            self.place("e.eml", envelope("<s@example.test>", "<o'k@remote.example>", "e"))
            r = self.run_hobrisk("127.0.0.1", os.path.join(self.mails, "*.eml"), "-p", sink.port, "-s")
            self.assertNotEqual(r.returncode, 0)
            got = sorted((m.mail_from, tuple(m.rcpt_tos)) for m in sink.mails())
            self.assertEqual(got, [("o'neil@example.test", ("o'brien@remote.example", "d'arcy@remote.example")),
                                   ("s@example.test", ("o'k@remote.example",))])
            for name, text in (("b", b'recipient address <"bob x"@remote.example> has bad format'),
                               ("c", b'sender address <"john doe"@example.test> has bad format'),
                               ("d", b'recipient address <"a,b"@remote.example> has bad format')):
                with self.subTest(name):
                    self.assertIn(b'mail "%s" not sent: %s' % (os.path.join(self.mails, name + ".eml").encode(), text),
                                  r.stderr)
            self.assertEqual(self.left(), ["b.eml", "c.eml", "d.eml"])

    def test_a_file_without_recipient_goes_to_its_received_for_clause(self):
        """A file that names no envelope recipient goes to the address of the "for" clause of
        its first Received line that has one, read as the collectors read it: never an address
        in a comment or in another clause, a source route dropped, a list sent nowhere."""
        # tag, the file's Received lines, the recipient it goes to (None: not sent)
        cases = [
            ("comment", ["from mx.v.test (envelope-from <victim1@v.test>) by mx with ESMTP for <real1@r.test>"],
             "real1@r.test"),
            ("later line, route", ["by host with LMTP", "from mx by host for <@relay.test,@hop.test:real2@R.test>"],
             "real2@r.test"),
            ("bare", ["from mx by host with SMTP for real3@r.test id 7"], "real3@r.test"),
            ("only in a comment", ["from mx (for <victim4@v.test>) by host"], None),
            ("value of id", ["from mx by host id for <victim5@v.test>"], None),
            ("list", ["from mx by host for <victim6@v.test>, <victim7@v.test>", "by host for <victim8@v.test>"], None),
        ]
        with AioSink() as sink:
            for i, (tag, received, _) in enumerate(cases):
                lines = "".join("Received: %s; Mon, 1 Jan 2026 00:00:00 +0000\r\n" % r for r in received)
                self.place("r%d.eml" % i, ("X-Envelope-From: <s@example.test>\r\n%sMessage-ID: <r%d@t>\r\n"
                                           "Subject: %s\r\n\r\nhello\r\n" % (lines, i, tag)).encode())
            r = self.run_hobrisk("127.0.0.1", os.path.join(self.mails, "*.eml"), "-p", sink.port, "-s")
            self.assertEqual(r.returncode, 19, r.stderr.decode())
            got = {m.data.split(b"Subject: ")[1].split(b"\r\n")[0].decode(): m.rcpt_tos for m in sink.mails()}
            self.assertEqual(got, {tag: [to] for tag, _, to in cases if to})
            self.assertEqual(r.stderr.count(b"error: no receiver specified"), 3)
            self.assertEqual(self.left(), ["r%d.eml" % i for i, (_, _, to) in enumerate(cases) if to is None])

    def test_broken_servers(self):
        # name, the peer's replaced answers, exit code, text on standard error
        cases = [
            # Not a reply at all: a protocol error at once, not a wait for the time-out.
            ("text instead of a greeting", {"greeting": b"hello there\r\n"}, 9,
             b"mail <x@t> failed with temporary SMTP error:the server's answer is no SMTP reply"),
            ("text instead of a reply", {"MAIL": b"hello there\r\n"}, 9,
             b"mail <x@t> failed with temporary SMTP error:the server's answer is no SMTP reply"),
            # The first mail of the connection fails: its Message-ID is named all the same.
            ("hung up on MAIL", {"MAIL": hang_up}, 9, b"mail <x@t> failed with socket error"),
        ]
        for name, replies, code, text in cases:
            with self.subTest(name), SmtpPeer(replies) as peer:
                self.place("x.eml", mail("s@example.test", "r@remote.example", "x@t"))
                r = self.run_hobrisk("127.0.0.1", os.path.join(self.mails, "*.eml"), "-p", peer.port, "-tout", 600,
                                     "-nosmarthosts", "-s")
                self.assertEqual(r.returncode, code, r.stderr.decode())
                self.assertIn(text, r.stderr)
                self.assertNotIn(b"mail <>", r.stderr)
                self.assertEqual(self.left(), ["x.eml", "x.eml.err"])
                for f in self.left():
                    os.unlink(os.path.join(self.mails, f))

    def test_dripping_server(self):
        # A reply must come whole within the time-out (-tout 3 here), and so must the TLS
        # handshake; what cannot be a reply fails at once. Before, a line every half second
        # held the client for ever, and so did TLS bytes: each receive waited the time-out
        # afresh, and a TLS record or handshake message takes many receives.
        cert = os.path.join(self.dir, "certs", "localhost.pem")
        make_certificate(self.dir)
        starttls = b"250-peer\r\n250 STARTTLS\r\n"
        # name, the peer's replaced answers, text on standard error
        cases = [
            ("blank lines", {"RCPT": drip(b"", b"\r\n")},
             b"failed with temporary SMTP error:the server's answer is no SMTP reply"),
            ("a reply that never ends", {"RCPT": drip(b"250-wait\r\n", b"250-still waiting\r\n")},
             b"mail <x@t> failed with socket error"),
            ("codes that differ", {"RCPT": b"250-ok\r\n550 no\r\n"},
             b"failed with temporary SMTP error:the server's answer is no SMTP reply"),
            ("a TLS handshake a byte at a time", {"EHLO": starttls, "STARTTLS": tls_drip(cert, "handshake")},
             b"mail <x@t> failed with socket error"),
            ("a TLS record a byte at a time", {"EHLO": starttls, "STARTTLS": tls_drip(cert, "record")},
             b"mail <x@t> failed with socket error"),
        ]
        for name, replies, text in cases:
            with self.subTest(name), SmtpPeer(replies) as peer:
                self.place("x.eml", mail("s@example.test", "r@remote.example", "x@t"))
                r = self.run_hobrisk("127.0.0.1", os.path.join(self.mails, "*.eml"), "-p", peer.port, "-tout", 3,
                                     "-nosmarthosts", "-s")
                self.assertEqual(r.returncode, 9, r.stderr.decode())
                self.assertIn(text, r.stderr)
                self.assertEqual(self.left(), ["x.eml", "x.eml.err"])
                self.assertFalse(any(c.startswith("DATA") for c in peer.commands), peer.commands)
                for f in self.left():
                    os.unlink(os.path.join(self.mails, f))

    def test_exit_codes(self):
        closed = free_port()
        cert = os.path.join(self.dir, "certs")
        make_certificate(self.dir)
        with AioSink(certfile=os.path.join(cert, "localhost.pem"), logins={"tim": "secret"}) as sink:
            cases = [
                # name, arguments, exit code, text on standard error
                ("refused login", ["-p", sink.port, "-au", "tim", "-ap", "wrong"], 19, b"permanent SMTP error:535"),
                ("unreachable server", ["-p", closed], 9, b"failed with socket error"),
                ("unknown host", ["-p", sink.port, "-nosmarthosts"], 19, b"no receiver host(s) found"),
            ]
            for name, args, code, text in cases:
                with self.subTest(name):
                    self.place("x.eml", mail("s@example.test", "r@remote.example", "x@t"))
                    server = "no-such-host.invalid" if name == "unknown host" else "127.0.0.1"
                    r = self.run_hobrisk(server, os.path.join(self.mails, "*.eml"), *args, "-s")
                    self.assertEqual(r.returncode, code, r.stderr.decode())
                    self.assertIn(text, r.stderr)
                    self.assertEqual(self.left(), ["x.eml", "x.eml.err"])
            self.assertEqual(sink.mails(), [])
            # The right login goes through.
            r = self.run_hobrisk("127.0.0.1", os.path.join(self.mails, "*.eml"), "-p", sink.port, "-au", "tim",
                                 "-ap", "secret", "-s")
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            [m] = sink.mails()
            self.assertTrue(m.tls)
            self.assertEqual(m.login, "tim")
            self.assertEqual(self.left(), [])

    def test_command_line_checks(self):
        r = self.run_hobrisk("127.0.0.1", os.path.join(self.mails, "*.eml"), "-s")
        self.assertEqual((r.returncode, r.stderr), (21, b"error: no files found\n"))
        r = self.run_hobrisk("127.0.0.1")
        self.assertEqual((r.returncode, r.stderr), (21, b"error: not enough parameters, use -? for help\n"))
        r = self.run_hobrisk("-?")
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"Usage: HOBRISK <server>|-mx", r.stdout)
        self.assertIn(b"Tolvane SMTP client 5.00.6003.1\n", r.stdout)
        # A second instance in the same folder: the first holds Hobrisk.pid.
        holder = subprocess.Popen(["python3", "-c", "import fcntl,sys,time; f=open('Hobrisk.pid','a');"
                                   "fcntl.flock(f, fcntl.LOCK_EX); print('locked', flush=True); sys.stdin.read()"],
                                  cwd=self.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline(), b"locked\n")
            r = self.run_hobrisk("127.0.0.1", os.path.join(self.mails, "*.eml"), "-s")
            self.assertEqual((r.returncode, r.stderr), (22, b"error: there is already another instance running\n"))
            r = self.run_hobrisk("127.0.0.1", os.path.join(self.mails, "*.eml"), "-s", "-nolock")
            self.assertEqual(r.returncode, 21)
        finally:
            holder.stdin.close()
            holder.wait(timeout=30)

    def test_size_filter(self):
        with AioSink() as sink:
            self.place("big.eml", mail("s@example.test", "big@remote.example", "big@t", body="x" * 70 + ("\r\n" + "x" * 70) * 150))
            self.place("small.eml", mail("s@example.test", "small@remote.example", "small@t"))
            open(os.path.join(self.mails, "empty.eml"), "wb").close()
            r = self.run_hobrisk("127.0.0.1", os.path.join(self.mails, "*.eml"), "-p", sink.port, "-sz", "10", "-s")
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            self.assertEqual([m.rcpt_tos for m in sink.mails()], [["big@remote.example"]])
            r = self.run_hobrisk("127.0.0.1", os.path.join(self.mails, "*.eml"), "-p", sink.port, "-sz", "-10", "-s")
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            self.assertEqual([m.rcpt_tos for m in sink.mails()][1:], [["small@remote.example"]])
            self.assertEqual(self.left(), ["empty.eml"])

    def test_authentication_fallback(self):
        # offered methods, answers, exit code, AUTH commands sent, whether the mail went out
        cases = [
            ("CRAM-MD5", {"AUTH CRAM-MD5": "454 4.7.0 try later"}, 0, ["CRAM-MD5"], True),
            ("CRAM-MD5 PLAIN", {"AUTH CRAM-MD5": "535 5.7.8 no"}, 0, ["CRAM-MD5", "PLAIN"], True),
            ("CRAM-SHA1 LOGIN", {"AUTH CRAM-SHA1": "454 4.7.0 try later", "AUTH LOGIN": "535 5.7.8 no"}, 19,
             ["CRAM-SHA1", "LOGIN"], False),
            ("CRAM-MD5", {"AUTH CRAM-MD5": "535 5.7.8 no"}, 19, ["CRAM-MD5"], False),
            ("PLAIN", {"AUTH PLAIN": "454 4.7.0 try later"}, 9, ["PLAIN"], False),
        ]
        for offered, replies, code, tried, sent in cases:
            with self.subTest(offered=offered, replies=replies), SmtpSink(auth=offered, replies=replies) as sink:
                for name in os.listdir(self.mails):
                    os.unlink(os.path.join(self.mails, name))
                self.place("x.eml", mail("s@example.test", "r@remote.example", "x@t"))
                r = self.run_hobrisk("127.0.0.1", os.path.join(self.mails, "*.eml"), "-p", sink.port, "-au", "tim",
                                     "-ap", "secret", "-s")
                self.assertEqual(r.returncode, code, r.stderr.decode())
                self.assertEqual([c.split(" ")[1] for c in sink.all_commands() if c.startswith("AUTH ")], tried)
                self.assertEqual(len(sink.mails()), 1 if sent else 0)
                self.assertEqual(self.left(), [] if sent else ["x.eml", "x.eml.err"])


    def test_eight_bit_text_goes_as_the_server_offers(self):
        """The batch sends 8-bit text as the send jobs do: announced with BODY=8BITMIME to a
        server that offers 8BITMIME, quoted-printable to one that does not, so that no byte
        over 127 reaches it; ASCII mail beside it on the same connection goes as it is. The
        text crosses the 64 KiB pieces the body is sent in, and "-f" holds for both forms."""
        text = ("Gr\u00fc\u00dfe aus K\u00f6ln, " * 6 + "\r\n") * 2000
        head = ("X-Envelope-From: <s@example.test>\r\nX-Envelope-To: <r@remote.example>\r\nMessage-ID: <%s@t>\r\n"
                "From: s@example.test\r\nSubject: %s\r\nMIME-Version: 1.0\r\n")
        mails = {
            "plain": head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + text,
            "parts": head + ('Content-Type: multipart/mixed; boundary="b"\r\n\r\n--b\r\nContent-Type: text/plain; '
                             "charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + text + "--b\r\n"
                             "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                             "AAEC\r\n--b--\r\n"),
            "ascii": head + "Content-Type: text/plain\r\n\r\nhello\r\n",
        }
        for offered in (True, False):
            with self.subTest(offered=offered), SmtpSink(eight_bit=offered) as sink:
                for name, body in mails.items():
                    self.place(name + ".eml", (body % (name, name)).encode("utf-8"))
                r = self.run_hobrisk("127.0.0.1", os.path.join(self.mails, "*.eml"), "-p", sink.port, "-f",
                                     "f@example.test", "-s")
                self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
                self.assertEqual(self.left(), [])
                [session] = sink.sessions
                sent = dict(zip([c for c in session.commands() if c.startswith("MAIL")], session.data))
                self.assertEqual(len(sent), 3)
                for command, data in sent.items():
                    message = email.message_from_bytes(data[:-3])
                    name = message["Subject"]
                    self.assertIn("f@example.test", message["From"])
                    eight_bit = name != "ascii"
                    self.assertEqual(command, "MAIL From:<f@example.test> SIZE=%d" % len(data) +
                                     (" BODY=8BITMIME" if offered and eight_bit else ""), name)
                    # Whatever form it took, the text reads the same (a part's last line end
                    # belongs to the boundary after it).
                    part = message if name != "parts" else message.get_payload(0)
                    self.assertEqual(part.get_payload(decode=True).decode("utf-8"),
                                     {"plain": text, "parts": text[:-2], "ascii": "hello\r\n"}[name])
                    self.assertEqual(part["Content-Transfer-Encoding"],
                                     None if not eight_bit else "8bit" if offered else "quoted-printable")
                    if name == "parts":
                        self.assertEqual(message.get_payload(1).get_payload(decode=True), b"\x00\x01\x02")
                if not offered:
                    wire = "".join(session.commands()).encode("latin-1") + b"".join(session.data)
                    self.assertEqual([b for b in wire if b > 127], [])


    def test_text_no_server_takes_as_it_stands(self):
        """A body line over 998 bytes goes quoted-printable to every server (lines of 76 at
        most, the text the same once decoded); 8-bit text in the header block is announced
        with BODY=8BITMIME where it is offered; 8-bit text that has no 7-bit form (a header
        field, a multipart's preamble, a part that claims base64) goes to no server without
        8BITMIME: the mail fails for good with its transcript, and nothing is sent of it."""
        head = ("X-Envelope-From: <s@example.test>\r\nX-Envelope-To: <r@remote.example>\r\nMessage-ID: <%s@t>\r\n"
                "From: s@example.test\r\nSubject: %s\r\n")
        long_text = ("a" * 999 + "\r\n" + "b" * 998 + "\r\n" + "c" * 3000 + "\r\n")
        mails = {
            # name: (text, what is sent where 8BITMIME is offered / not: None is no mail)
            "long": (head + "\r\n" + long_text, "", ""),
            "long8": (head + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                      "\u00fc" * 600 + "\r\n", " BODY=8BITMIME", ""),
            "header8": (head + "X-Note: Gr\u00fc\u00dfe\r\n\r\nhello\r\n", " BODY=8BITMIME", None),
            "preamble8": (head + 'MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="b"\r\n\r\n'
                          "Pr\u00e4ambel\r\n--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b--\r\n", " BODY=8BITMIME",
                          None),
            "base64claimed": (head + "MIME-Version: 1.0\r\nContent-Transfer-Encoding: base64\r\n\r\nGr\u00fc\r\n",
                              " BODY=8BITMIME", None),
        }
        for offered in (True, False):
            with self.subTest(offered=offered), SmtpSink(eight_bit=offered) as sink:
                # One run a file: a batch stops at its first failed mail.
                failed = sorted(n for n, (_, yes, no) in mails.items() if (yes if offered else no) is None)
                for name, (text, _, _) in mails.items():
                    self.place(name + ".eml", (text % (name, name)).encode("utf-8"))
                    r = self.run_hobrisk("127.0.0.1", os.path.join(self.mails, name + ".eml"), "-p", sink.port, "-s")
                    self.assertEqual(r.returncode, 19 if name in failed else 0, r.stdout.decode() + r.stderr.decode())
                self.assertEqual(self.left(), sorted(n + ".eml" + e for n in failed for e in ("", ".err")))
                for name in failed:
                    with open(os.path.join(self.mails, name + ".eml.err"), "rb") as f:
                        self.assertIn(b"554 5.6.3", f.read())
                    os.remove(os.path.join(self.mails, name + ".eml"))
                    os.remove(os.path.join(self.mails, name + ".eml.err"))
                sent = {}
                for session in sink.sessions:
                    for command, data in zip([c for c in session.commands() if c.startswith("MAIL")], session.data):
                        sent[email.message_from_bytes(data[:-3])["Subject"]] = (command, data)
                self.assertEqual(sorted(sent), sorted(set(mails) - set(failed)))
                for name, (command, data) in sent.items():
                    self.assertEqual(command, "MAIL From:<s@example.test> SIZE=%d" % len(data) +
                                     mails[name][1 if offered else 2], name)
                    self.assertLessEqual(max(len(line) for line in data.split(b"\r\n")), 998, name)
                    if name.startswith("long"):
                        message = email.message_from_bytes(data[:-3])
                        self.assertEqual(message["Content-Transfer-Encoding"], "quoted-printable")
                        self.assertLessEqual(max(len(line) for line in data.split(b"\r\n")), 76, name)
                        self.assertEqual(message.get_payload(decode=True).decode("utf-8"),
                                         long_text if name == "long" else "\u00fc" * 600 + "\r\n")
                if not offered:
                    wire = "".join(c for s in sink.sessions for c in s.commands()).encode("latin-1")
                    wire += b"".join(d for s in sink.sessions for d in s.data)
                    self.assertEqual([b for b in wire if b > 127], [])


    def test_re_encoding_keeps_what_a_mime_reader_sees(self):
        """A part after a delimiter line with padding keeps its header when it is re-encoded
        (a line over 998 bytes to any server, 8-bit text to one without 8BITMIME); a header
        line over 998 bytes goes folded at a blank, and one with no blank fails for good
        with a report that carries the refusal."""
        # The batch sends every shape; the send jobs (-mx) those that go out.
        modes = ["batch"] + (["-mx"] if has_usable_ipv4() else [])
        for (name, (offered, headers, body, fails)), mode in [(c, m) for c in mimeshapes.CASES.items() for m in modes]:
            if fails and mode != "batch":
                continue
            with self.subTest(name, mode=mode), SmtpSink(eight_bit=offered) as sink:
                text = ("\r\n".join(["X-Envelope-From: <s@example.test>", "X-Envelope-To: <r@remote.example>",
                                      "Message-ID: <m@t>", "From: s@example.test", "Subject: shapes"] + headers) +
                        "\r\n\r\n" + body).encode("utf-8")
                self.place("x.eml", text)
                if mode == "batch":
                    r = self.run_hobrisk("127.0.0.1", os.path.join(self.mails, "x.eml"), "-p", sink.port, "-s")
                else:
                    with open(os.path.join(self.cfg, "smarthosts"), "w") as f:
                        f.write(">: 127.0.0.1:%d\n" % sink.port)
                    r = self.run_hobrisk("-mx", os.path.join(self.mails, "x.eml"), "-s")
                if not fails:
                    self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
                    [data] = sink.mails()
                    mimeshapes.check_same_mail(self, text, data[:-3])
                    if not offered:
                        self.assertEqual([b for b in data if b > 127], [])
                    continue
                self.assertEqual(r.returncode, 19, r.stdout.decode() + r.stderr.decode())
                self.assertEqual(sink.mails(), [])
                self.assertEqual(self.left(), ["x.eml", "x.eml.err"])
                # The report the reply program makes of the transcript.
                with AioSink() as reports:
                    with open(os.path.join(self.cfg, "dranmoor.cfg"), "w") as f:
                        f.write("Port: 1\nInterface: 127.0.0.1:%d\n" % reports.port)
                    mail = os.path.join(self.mails, "x.eml")
                    env = dict(os.environ, MAILCONFIGDIR=self.cfg)
                    r = subprocess.run([os.path.join(BIN, "duviz"), mail, "-t", mail + ".err", "-b", "header", "-s",
                                        "-o"], capture_output=True, env=env, cwd=self.dir, timeout=120)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    [report] = reports.mails()
                self.assertIn(b"\r\nAction: failed\r\nStatus: 5.6.3\r\n", report.data)
                self.assertIn(b"\r\nDiagnostic-Code: smtp; " + mimeshapes.refusal(fails) + b"\r\n", report.data)


class TestStartTLS(HobriskCase):
    EIGHT_BIT = ("X-Envelope-From: <s@example.test>\r\nX-Envelope-To: <r@remote.example>\r\nMessage-ID: <e@t>\r\n"
                 "From: s@example.test\r\nTo: r@remote.example\r\nSubject: 8bit\r\nMIME-Version: 1.0\r\n"
                 "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                 "Gr\u00fc\u00dfe\r\n").encode("utf-8")

    def test_extensions_after_starttls_come_from_the_new_ehlo_alone(self):
        # After STARTTLS the client forgets what the server offered in plain text (RFC 3207
        # 4.2): SIZE=, BODY=8BITMIME and AUTH follow the second EHLO reply alone, and 8-bit
        # text goes to a server without 8BITMIME as it goes to a plain server without it:
        # quoted-printable, from the batch as from the send jobs (-mx). A server that
        # sends the LF of each reply a moment after its CR is honest: the handshake starts
        # after the whole 220 reply, and nothing is tried again in plain text.
        make_certificate(self.dir)
        everything = ["SIZE 10000000", "8BITMIME", "AUTH PLAIN LOGIN"]
        # before TLS, after TLS, the AUTH command sent, MAIL parameters, line ends split
        cases = [
            ("offered only in plain text", everything, [], None, "", False),
            ("offered only after TLS", [], everything, "AUTH PLAIN", " SIZE=%d BODY=8BITMIME", False),
            ("no known method after TLS", ["AUTH PLAIN LOGIN", "SIZE 100"], ["AUTH GSSAPI"], None, "", False),
            ("the older AUTH= form", [], ["AUTH=PLAIN", "8BITMIME"], "AUTH PLAIN", " BODY=8BITMIME", False),
            ("CR and LF of each reply apart", everything, everything, "AUTH PLAIN", " SIZE=%d BODY=8BITMIME", True),
        ]
        modes = ["batch"] + (["-mx"] if has_usable_ipv4() else [])
        for (name, before, after, auth, tail, split), mode in [(c, m) for c in cases for m in modes]:
            with self.subTest(name, mode=mode), SmtpSink(certfile=os.path.join(self.dir, "certs", "localhost.pem"),
                                                          offers={"plain": before, "tls": after},
                                                          split_line_ends=split) as sink:
                self.place("x.eml", self.EIGHT_BIT)
                files = os.path.join(self.mails, "*.eml")
                if mode == "batch":
                    r = self.run_hobrisk("127.0.0.1", files, "-p", sink.port, "-au", "tim", "-ap", "secret", "-s")
                else:
                    with open(os.path.join(self.cfg, "smarthosts"), "w") as f:
                        f.write(">: tim:secret@127.0.0.1:%d\n" % sink.port)
                    r = self.run_hobrisk("-mx", files, "-s")
                self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
                [session] = sink.sessions
                commands = [(line, tls) for line, tls in session.lines]
                self.assertEqual([c for c, _ in commands[:3]][1:], ["STARTTLS", commands[2][0]])
                self.assertTrue(commands[2][0].startswith("EHLO ") and commands[2][1], commands)
                self.assertEqual([c.split(" ")[0] + " " + c.split(" ")[1] for c, _ in commands if c.startswith("AUTH")],
                                 [auth] if auth else [])
                [data] = sink.mails()
                [mail_command] = [c for c, _ in commands if c.startswith("MAIL")]
                self.assertEqual(mail_command, "MAIL From:<s@example.test>" + (tail % len(data) if "%" in tail else tail))
                quoted = "8BITMIME" not in after
                self.assertIn(b"\r\n\r\nGr=C3=BC=C3=9Fe\r\n" if quoted else "\r\n\r\nGr\u00fc\u00dfe\r\n".encode(), data)
                self.assertEqual(self.left(), [])


class TestSendJobs(HobriskCase):
    @unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
    def test_each_file_on_its_own_connection_through_the_smart_host(self):
        sink = SmtpSink(replies={"RCPT": "250 ok"})
        self.addCleanup(sink.close)
        with open(os.path.join(self.cfg, "smarthosts"), "w") as f:
            f.write(">: 127.0.0.1:%d\n" % sink.port)
        for i in range(2):
            self.place("j%d.eml" % i, mail("s@example.test", "r%d@remote.example" % i, "j%d@t" % i))
        r = self.run_hobrisk("-mx", os.path.join(self.mails, "*.eml"), "-q", "1", "-s")
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        self.assertEqual(len(sink.sessions), 2)
        self.assertEqual(sorted(c for c in sink.all_commands() if c.startswith("RCPT")),
                         ["RCPT To:<r0@remote.example>", "RCPT To:<r1@remote.example>"])
        self.assertEqual(self.left(), [])
        # A refusal is the job's result: 19 for a permanent one, the file kept.
        sink.replies["RCPT"] = "550 5.1.1 unknown"
        self.place("j.eml", mail("s@example.test", "x@remote.example", "j@t"))
        r = self.run_hobrisk("-mx", os.path.join(self.mails, "*.eml"), "-s")
        self.assertEqual(r.returncode, 19, r.stderr.decode())
        self.assertEqual(self.left(), ["j.eml", "j.eml.err"])
        # A file naming several recipients is not sent to the first alone: it stays, said why.
        os.unlink(os.path.join(self.mails, "j.eml"))
        os.unlink(os.path.join(self.mails, "j.eml.err"))
        sink.replies["RCPT"] = "250 ok"
        self.place("two.eml", mail("s@example.test", "x@remote.example", "two@t").replace(
            b"X-Envelope-To: <x@remote.example>", b"X-Envelope-To: <x@remote.example>, <y@remote.example>"))
        sessions = len(sink.sessions)
        r = self.run_hobrisk("-mx", os.path.join(self.mails, "*.eml"), "-s")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"names 2 envelope recipients where one is served: not sent", r.stderr)
        self.assertEqual(len(sink.sessions), sessions)
        self.assertEqual(self.left(), ["two.eml"])


if __name__ == "__main__":
    unittest.main()
