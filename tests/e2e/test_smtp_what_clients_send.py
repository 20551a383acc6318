"""What real SMTP clients send is taken as they mean it: smtplib's sendmail with its own
"size=" beside a caller's SIZE= or BODY=, a parameter given twice with values that mean the
same, a source route before a mailbox (swaks and by hand). An empty path is a syntax error
(501), never a mailbox one."""
import smtplib
import unittest

import clients
from suite import ehlo_session
from test_smtp_mail import client, header_block, make_server, queue_files, read_mail

# Mail.Size.Max of make_server, in bytes.
SIZE_MAX = 64 * 1024


def check_replies(test, c, cases):
    """Each command of cases answered with its one reply line."""
    for command, reply in cases:
        with test.subTest(command=command):
            test.assertEqual(c.command(command), [reply])


def lf_text(lines):
    """A message with LF line ends, as a script writes it: smtplib turns each LF into CR LF
    and counts the result, so its own size= is larger than a count of the text by one byte
    a line."""
    return "From: a@remote.example\nSubject: lines\n\n" + "".join("line %d\n" % n for n in range(lines))


class Parameters(unittest.TestCase):
    def test_smtplib_sendmail_with_the_callers_parameters_is_stored(self):
        srv = make_server(self.addCleanup)
        smtp = client(self, srv)
        text = lf_text(300)
        crlf = len(text.replace("\n", "\r\n"))
        cases = [
            # The caller's count of the LF text: 300 bytes below smtplib's "size=".
            ["SIZE=%d" % len(text)],
            # A caller who counts more than there is.
            ["SIZE=%d" % (crlf + 900)],
            ["BODY=7bit"],
            ["BODY=8BITMIME", "SIZE=%d" % len(text), "body=8bitmime"],
            ["SIZE=0100", "size=100"],
        ]
        for options in cases:
            with self.subTest(options=options):
                before = set(queue_files(srv))
                self.assertEqual(smtp.sendmail("a@remote.example", ["alice@example.org"], text, options), {})
                (path,) = set(queue_files(srv)) - before
                data = read_mail(path)
                self.assertTrue(data.startswith(b"X-Envelope-From: a@remote.example\r\nX-Envelope-To: alice@example.org"))
                self.assertTrue(data.endswith(b"line 299\r\n"), data[-40:])
        # A declared size over the limit is refused however it is given.
        for options in (["SIZE=%d" % (SIZE_MAX + 1)], ["SIZE=10", "SIZE=%d" % (SIZE_MAX + 1)]):
            with self.subTest(options=options):
                with self.assertRaises(smtplib.SMTPSenderRefused) as refused:
                    smtp.sendmail("a@remote.example", ["alice@example.org"], text, options)
                self.assertEqual(refused.exception.smtp_code, 552)
        self.assertEqual(len(queue_files(srv)), len(cases))

    def test_a_repeated_parameter_counts_once_when_it_means_the_same(self):
        srv = make_server(self.addCleanup)
        c = ehlo_session(self, srv)
        ok = "250 2.1.0 sender <a@remote.example> ok"
        twice = '501 5.5.4 parameter "%s" given twice with different values'
        too_large = "552 5.2.3 requested action aborted: exceeded storage allocation"
        cases = [
            ("SIZE=0100 size=100", ok),
            ("BODY=7bit BODY=7BIT", ok),
            ("size=50 SIZE=45", ok),
            ("AUTH=a+40b AUTH=a@b", ok),
            ("BODY=7BIT BODY=8BITMIME", twice % "BODY"),
            ("AUTH=<> auth=a@b", twice % "auth"),
            ("SIZE=100 SIZE=%d" % (SIZE_MAX + 1), too_large),
            ("SIZE=%d SIZE=100" % (SIZE_MAX + 1), too_large),
            ("SIZE=100 SIZE=99999999999999999999", too_large),
        ]
        for parameters, reply in cases:
            with self.subTest(parameters=parameters):
                self.assertEqual(c.command("MAIL FROM:<a@remote.example> " + parameters), [reply])
                # A refused MAIL opens no transaction; a taken one is closed again.
                if reply == ok:
                    self.assertEqual(c.command("RSET"), ["250 2.0.0 server reset"])
                else:
                    self.assertEqual(c.command("RCPT TO:<alice@example.org>"),
                                     ["503 5.5.4 bad sequence of commands"])


class Paths(unittest.TestCase):
    def test_an_empty_path_is_a_syntax_error(self):
        srv = make_server(self.addCleanup)
        smtp = client(self, srv)
        smtp.ehlo()
        self.assertEqual(smtp.mail("a@remote.example")[0], 250)
        empty = (501, b"5.5.4 syntax error, no address given")
        self.assertEqual(smtp.rcpt(""), empty)         # RCPT TO:<>
        self.assertEqual(smtp.verify(""), empty)       # VRFY alone
        c = ehlo_session(self, srv)
        c.command("MAIL FROM:<a@remote.example>")
        check_replies(self, c, [(command, "501 " + empty[1].decode()) for command in (
            "RCPT TO:", "RCPT TO:<>", "RCPT TO: < >", "rcpt to:<>", "VRFY", "VRFY <>", "VRFY  ")])
        # Something that is there but no address stays a mailbox error.
        self.assertEqual(c.command('RCPT TO:<"">'), ["553 5.1.3 requested action aborted: mailbox syntax incorrect"])
        self.assertEqual(c.command("DATA"), ["554 5.1.1 no recipients specified"])
        # The null sender is still one.
        self.assertEqual(c.command("RSET"), ["250 2.0.0 server reset"])
        self.assertEqual(c.command("MAIL FROM:<>"), ["250 2.1.0 sender <> ok"])

    def test_a_source_route_is_dropped(self):
        srv = make_server(self.addCleanup, files={"access.relay": "127.0.0.1\n"})
        c = ehlo_session(self, srv)
        path_error = "501 5.5.4 syntax error in mailbox path"
        # Routes that are none, or lead to no mailbox, are refused as the syntax they are.
        check_replies(self, c, [(command, path_error) for command in (
            "MAIL FROM:<@relay.example>", "MAIL FROM:<@relay.example:>", "MAIL FROM:<@:a@remote.example>",
            "MAIL FROM:<@relay.example,relay2.example:a@remote.example>")])
        check_replies(self, c, [
            ("MAIL FROM:<@relay.example:a@remote.example>", "250 2.1.0 sender <a@remote.example> ok"),
            ("RCPT TO:<@a.example,@b.example:bob@example.org>", "250 2.1.5 recipient <bob@example.org> ok"),
            ("RCPT TO:<@[192.0.2.1]:alice@example.org>", "250 2.1.5 recipient <alice@example.org> ok"),
            ("RCPT TO:<@a.example:sample@remote.example>",
             "251 2.1.5 <sample@remote.example> 100%d%n not local, will forward"),
            ('RCPT TO:<@a.example:"bob x"@example.org>', "553 5.1.3 requested action aborted: mailbox syntax incorrect"),
            ("RCPT TO:<@a.example:>", path_error),
        ])
        c.command("DATA")
        self.assertEqual(c.command("Subject: routed\r\n\r\nbody\r\n.")[0][:3], "250")
        envelopes = set()
        for path in queue_files(srv):
            lines = header_block(read_mail(path)).split("\r\n")
            self.assertEqual(lines[0], "X-Envelope-From: a@remote.example")
            envelopes.add(lines[1])
        self.assertEqual(envelopes, {"X-Envelope-To: bob@example.org", "X-Envelope-To: alice@example.org",
                                     "X-Envelope-To: sample@remote.example"})

    def test_the_mailbox_after_a_route_is_judged_by_rcpt_and_vrfy_alike(self):
        """Relaying, the local lookup and the log go by the mailbox after the route, whatever
        the route names; VRFY reads a route in its brackets as RCPT does, and a hop may be an
        IPv6 address literal, colons and all."""
        srv = make_server(self.addCleanup)  # 127.0.0.1 may not relay
        c = ehlo_session(self, srv)
        self.assertEqual(c.command("MAIL FROM:<@[IPv6:2001:db8::1]:a@remote.example>"),
                         ["250 2.1.0 sender <a@remote.example> ok"])
        relaying = "550 5.7.1 relaying not allowed"
        cases = [
            # A local route does not open relaying to a remote mailbox, nor a remote route close a local one.
            ("<@example.org:x@remote.example>", relaying, relaying),
            ("<@remote.example,@[IPv6:::1]:alice@example.org>", "250 2.1.5 recipient <alice@example.org> ok",
             "250 2.1.0 recipient <alice@example.org> ok"),
            ("<@alice.example.org:nobody@example.org>", "550 5.1.1 recipient <nobody@example.org> not found",
             "550 5.1.1 recipient <nobody@example.org> not found"),
            ("<@[IPv6:::1:alice@example.org>", "501 5.5.4 syntax error in mailbox path",
             "553 5.1.3 requested action aborted: mailbox syntax incorrect"),
        ]
        for path, rcpt, vrfy in cases:
            with self.subTest(path=path):
                self.assertEqual(c.command("RCPT TO:" + path), [rcpt])
                self.assertEqual(c.command("VRFY " + path), [vrfy])
        self.assertEqual(c.command('VRFY "Alice X" <@a.example,@b.example:alice@example.org>'),
                         ["250 2.1.0 recipient <alice@example.org> ok"])
        c.command("DATA")
        self.assertEqual(c.command("Subject: routed\r\n\r\nbody\r\n.")[0][:3], "250")
        (path,) = queue_files(srv)
        self.assertTrue(header_block(read_mail(path)).startswith(
            "X-Envelope-From: a@remote.example\r\nX-Envelope-To: alice@example.org\r\n"))
        srv.wait_log(r"relaying from <a@remote\.example> to <x@remote\.example> denied")

    def test_swaks_with_a_source_route(self):
        srv = make_server(self.addCleanup)
        # swaks puts what it is given in brackets as it stands.
        run = clients.run(["swaks", "--server", "127.0.0.1", "--port", str(srv.port), "--helo", "client.example",
                           "--from", "@relay.example:a@remote.example", "--to", "@a.example:bob@example.org"],
                          srv.dir, capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("MAIL FROM:<@relay.example:a@remote.example>", run.stdout)
        (path,) = queue_files(srv)
        head = header_block(read_mail(path))
        self.assertTrue(head.startswith("X-Envelope-From: a@remote.example\r\nX-Envelope-To: bob@example.org\r\n"), head)
        self.assertIn("for <bob@example.org>;", head)


if __name__ == "__main__":
    unittest.main()
