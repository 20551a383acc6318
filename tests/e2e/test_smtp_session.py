"""The SMTP server's session seen by clients: banner, EHLO, HELP, RSET/NOOP/QUIT, error
replies and limits, the protocol log, and STARTTLS."""
import smtplib
import socket
import ssl
import time
import unittest

from suite import ServerRun, make_certificate

EHLO_LINES = [
    "localhost welcome localhost [127.0.0.1]",
    "8BITMIME",
    "AUTH CRAM-SHA1 CRAM-MD5 LOGIN PLAIN",
    "AUTH=LOGIN",
    "EHLO",
    "ENHANCEDSTATUSCODES",
    "HELP",
    "SIZE 1048576",
    "VRFY",
    "server ready",
]


def open_session(test, srv):
    """A raw session past its banner, closed when the test ends."""
    c = srv.connect()
    test.addCleanup(c.close)
    c.reply()
    return c


def help_line(reply):
    return reply[1][4:]


class Greeting(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = ServerRun("dranmoor", config={"DebugLogging": 1})

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def test_banner_and_ehlo_lines_in_order(self):
        smtp = smtplib.SMTP(local_hostname="client.example")
        self.addCleanup(smtp.close)
        self.assertEqual(smtp.connect("127.0.0.1", self.srv.port), (220, b"localhost Tolvane ESMTP server 5.00.6003.1"))
        code, text = smtp.ehlo()
        self.assertEqual(code, 250)
        self.assertEqual(text.decode().split("\n"), EHLO_LINES)
        self.assertEqual(smtp.noop(), (250, b"2.0.0 server ready"))
        self.assertEqual(smtp.rset(), (250, b"2.0.0 server reset"))
        self.assertEqual(smtp.quit(), (221, b"2.0.0 goodbye"))
        self.srv.wait_log(r"SMTP-host localhost \[127\.0\.0\.1\]:\d+ identified itself as client\.example")
        self.srv.wait_log(r"connection from localhost \[127\.0\.0\.1\]:\d+ terminated")

    def test_helo_answers_with_one_line(self):
        c = open_session(self, self.srv)
        self.assertEqual(c.command("HELO client.example"), ["250 localhost welcome localhost [127.0.0.1]"])

    def test_help_by_state(self):
        c = open_session(self, self.srv)
        self.assertEqual(c.command("HELP"), ["214-you may now use one of the following commands:",
                                             "214-EHLO HELO HELP NOOP QUIT RSET VRFY",
                                             "214 end of help"])
        # RSET before a greeting keeps the session ungreeted.
        self.assertEqual(c.command("RSET"), ["250 2.0.0 server reset"])
        self.assertEqual(help_line(c.command("HELP")), "EHLO HELO HELP NOOP QUIT RSET VRFY")
        c.command("HELO client.example")
        self.assertEqual(help_line(c.command("HELP")), "MAIL HELP NOOP QUIT RSET VRFY")
        c.command("EHLO client.example")
        self.assertEqual(help_line(c.command("HELP")), "AUTH MAIL HELP NOOP QUIT RSET VRFY")
        self.assertEqual(c.command("QUIT"), ["221 2.0.0 goodbye"])
        self.assertTrue(c.closed())

    def test_error_replies(self):
        c = open_session(self, self.srv)
        self.assertEqual(c.command(""), ["502 5.5.2 no command specified"])
        self.assertEqual(c.command("eXpN list"), ['502 5.7.2 command "eXpN" not implemented'])
        self.assertEqual(c.command("XYZZY now"), ['500 5.5.1 command "XYZZY" not recognized'])
        self.assertEqual(c.command("STARTTLS"), ["454 4.3.3 TLS not available"])

    def test_line_with_nul_or_bare_cr_is_refused_and_not_executed(self):
        c = open_session(self, self.srv)
        c.send(b"QUIT\x00\r\n")
        self.assertEqual(c.reply(), ["500 5.5.2 syntax error, NUL or bare CR in command line"])
        c.send(b"QUIT\rNOOP\r\n")
        self.assertEqual(c.reply(), ["500 5.5.2 syntax error, NUL or bare CR in command line"])
        # Neither line was carried out: the session is still there.
        self.assertEqual(c.command("NOOP"), ["250 2.0.0 server ready"])

    def test_over_long_line_is_answered_before_the_close(self):
        # 4094 characters and CR LF are the most a line may hold; one more is refused.
        c = open_session(self, self.srv)
        self.assertEqual(c.command("NOOP " + "x" * 4089), ["250 2.0.0 server ready"])
        c.send("NOOP " + "x" * 4090 + "\r\n")
        self.assertEqual(c.reply(), ["500 5.5.2 line too long"])
        self.assertTrue(c.closed())

    def test_auth_payload_never_in_the_protocol_log(self):
        c = open_session(self, self.srv)
        c.command("EHLO client.example")
        c.command("AUTH PLAIN AHVzZXIAc2VjcmV0LXBhc3N3b3Jk")
        c.command("QUIT")
        self.srv.wait_log(r"C: AUTH PLAIN \*\*\*")
        self.assertNotIn("AHVzZXIAc2VjcmV0LXBhc3N3b3Jk", self.srv.log())


class Limits(unittest.TestCase):
    def test_error_limit_ends_the_session(self):
        with ServerRun("dranmoor", config={"Error.Limit": 3}) as srv:
            c = open_session(self, srv)
            self.assertEqual(c.command("BOGUS"), ['500 5.5.1 command "BOGUS" not recognized'])
            self.assertEqual(c.command("NOOP"), ["250 2.0.0 server ready"])
            c.command("BOGUS")
            c.send("EXPN x\r\n")
            self.assertEqual(c.reply(), ['502 5.7.2 command "EXPN" not implemented'])
            self.assertEqual(c.reply(), ["452 4.5.3 requested mail action aborted: too many errors"])
            self.assertTrue(c.closed())

    def test_temporary_error_limit(self):
        with ServerRun("dranmoor", config={"Error.Limit.Temp": 2, "Error.Limit.Hard": 5}) as srv:
            c = open_session(self, srv)
            self.assertEqual(c.command("STARTTLS"), ["454 4.3.3 TLS not available"])
            c.command("BOGUS")
            self.assertEqual(c.command("STARTTLS"), ["454 4.3.3 TLS not available"])
            self.assertEqual(c.reply(), ["452 4.5.3 requested mail action aborted: too many errors"])
            self.assertTrue(c.closed())

    def test_helo_name_check(self):
        with ServerRun("dranmoor", config={"Helo.Name.Check": 1}) as srv:
            c = open_session(self, srv)
            self.assertEqual(c.command("HELO bad..name"), ["550 5.5.4 missing or invalid parameter"])
            self.assertEqual(c.command("EHLO 127.0.0.1"), ["550 5.5.4 missing or invalid parameter"])
            # Refused names leave the session ungreeted.
            self.assertEqual(help_line(c.command("HELP")), "EHLO HELO HELP NOOP QUIT RSET VRFY")
            self.assertEqual(c.command("HELO [127.0.0.1]")[0], "250 localhost welcome localhost [127.0.0.1]")
            srv.wait_log(r"\*SPAM\* connection from localhost \[127\.0\.0\.1\]:\d+ not allowed, said HELO bad\.\.name")

    def test_custom_banner(self):
        with ServerRun("dranmoor", config={"Banner.Custom": "no unsolicited mail"}) as srv:
            c = srv.connect()
            self.addCleanup(c.close)
            self.assertEqual(c.reply(), ["220-localhost Tolvane ESMTP server 5.00.6003.1",
                                         "220 no unsolicited mail"])


class StartTLS(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = ServerRun("dranmoor", start=False)
        cls.ca = make_certificate(cls.srv.dir)
        cls.srv.update_config(Certificate="localhost")
        cls.srv.start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def context(self):
        ctx = ssl.create_default_context(cafile=self.ca)
        ctx.check_hostname = False
        return ctx

    def test_starttls_on_loopback(self):
        smtp = smtplib.SMTP("127.0.0.1", self.srv.port, local_hostname="client.example")
        self.addCleanup(smtp.close)
        smtp.ehlo()
        # Not offered on the loopback address, but carried out.
        self.assertFalse(smtp.has_extn("starttls"))
        self.assertEqual(smtp.docmd("STARTTLS"), (220, b"2.5.0 ready to start TLS"))
        smtp.sock = self.context().wrap_socket(smtp.sock, server_hostname="localhost")
        smtp.file = None
        self.assertEqual(smtp.docmd("HELP")[1].split(b"\n")[1], b"EHLO HELO HELP NOOP QUIT RSET VRFY")
        code, _ = smtp.ehlo()
        self.assertEqual(code, 250)
        self.assertEqual(smtp.docmd("STARTTLS"), (454, b"4.3.0 TLS already initiated"))
        self.assertEqual(smtp.noop()[0], 250)
        smtp.quit()
        self.srv.wait_log(r"TLS handshake with \[127\.0\.0\.1\]:\d+ succeeded")

    def test_session_starts_over_and_pipelined_bytes_are_dropped(self):
        c = open_session(self, self.srv)
        c.command("EHLO client.example")
        # The NOOP travels in clear behind STARTTLS: it must not be answered inside TLS.
        c.send("STARTTLS\r\nNOOP\r\n")
        self.assertEqual(c.reply(), ["220 2.5.0 ready to start TLS"])
        self.assertEqual(c.buffer, b"")
        c.sock = self.context().wrap_socket(c.sock, server_hostname="localhost")
        self.assertEqual(c.command("HELP")[1], "214-EHLO HELO HELP NOOP QUIT RSET VRFY")
        self.assertEqual(c.command("QUIT"), ["221 2.0.0 goodbye"])

    def test_failed_handshake_ends_the_session(self):
        c = open_session(self, self.srv)
        self.assertEqual(c.command("STARTTLS"), ["220 2.5.0 ready to start TLS"])
        c.send("EHLO this is no handshake\r\n" * 4)
        self.assertTrue(c.closed())
        self.srv.wait_log(r"TLS handshake with \[127\.0\.0\.1\]:\d+ failed")


if __name__ == "__main__":
    unittest.main()
