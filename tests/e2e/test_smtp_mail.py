"""Mail transactions of the SMTP server seen by clients: MAIL, RCPT, VRFY and DATA, the
recipient rules (aliases, details, relaying), size and quota limits, and the queue files
the accepted mail leaves."""
import glob
import os
import re
import shutil
import smtplib
import unittest

import clients
from headershapes import line_of
from suite import BIN, ServerRun, ehlo_session

RELAY_CLIENT = "127.0.0.2"  # access.relay names it; 127.0.0.1 is an ordinary client

BASE_CONFIG = {
    "Mail.Size.Max": 64,        # KB
    "Rcpt.To.Reply.NonLocal": "251 2.1.5 <%s> 100%d%n not local, will forward",
}


def make_server(cleanup, config=None, files=None, accounts=None):
    """A running dranmoor with local domain example.org and the given accounts
    ({name: {"Quota": MB, "MaxSize": KB, "fill": bytes already in the mailbox}})."""
    settings = dict(BASE_CONFIG)
    settings.update(config or {})
    all_files = {"domains": "example.org\n", "access.relay": RELAY_CLIENT + "\n",
                 "aliases": "info@example.org: alice\n"}
    all_files.update(files or {})
    srv = ServerRun("dranmoor", config=settings, files=all_files, start=False)
    cleanup(srv.close)
    for name, limits in (accounts or {"alice": {}, "bob": {}}).items():
        folder = os.path.join(srv.dir, "spool", name)
        os.mkdir(folder)
        with open(os.path.join(folder, "config"), "w") as f:
            for key in ("Quota", "MaxSize"):
                if key in limits:
                    f.write("%s: %d\n" % (key, limits[key]))
        if limits.get("password"):
            with open(os.path.join(folder, "password"), "w") as f:
                f.write(limits["password"] + "\n")
        if limits.get("fill"):
            with open(os.path.join(folder, "1.eml"), "wb") as f:
                f.write(b"x" * limits["fill"])
    srv.start()
    return srv


def queue_files(srv, folder="queue"):
    return sorted(glob.glob(os.path.join(srv.dir, folder, "*")))


def read_mail(path):
    with open(path, "rb") as f:
        return f.read()


def header_block(data):
    return data.split(b"\r\n\r\n", 1)[0].decode()


def client(test, srv, source=None):
    smtp = smtplib.SMTP("127.0.0.1", srv.port, local_hostname="client.example",
                        source_address=(source, 0) if source else None)
    test.addCleanup(smtp.close)
    return smtp


MESSAGE = (b"From: Sender <sender@remote.example>\r\n"
           b"To: info@example.org\r\n"
           b"Subject: hello\r\n"
           b"\r\n"
           b"first line\r\n"
           b".hidden line starts with a dot\r\n"
           b"..two dots\r\n"
           b"last line\r\n"
           b".\r\n")


class LocalDelivery(unittest.TestCase):
    def test_alias_and_detail_recipients_get_a_queue_file_each(self):
        srv = make_server(self.addCleanup)
        smtp = client(self, srv)
        smtp.ehlo()
        self.assertEqual(smtp.mail("sender@remote.example"), (250, b"2.1.0 sender <sender@remote.example> ok"))
        self.assertEqual(smtp.rcpt("<info@example.org>"), (250, b"2.1.5 recipient <info@example.org> ok"))
        self.assertEqual(smtp.rcpt("<bob+news@example.org>"), (250, b"2.1.5 recipient <bob+news@example.org> ok"))
        code, text = smtp.data(MESSAGE)
        self.assertEqual(code, 250)
        self.assertRegex(text.decode(), r"^2\.0\.0 \d+ bytes accepted and mail queued for delivery$")
        files = queue_files(srv)
        self.assertEqual(len(files), 2, files)
        for path in files:
            self.assertRegex(os.path.basename(path), r"^\d{14}\d{4,}\d{4}\.eml$")
        envelopes = {}
        for path in files:
            data = read_mail(path)
            head = header_block(data)
            lines = head.split("\r\n")
            self.assertEqual(lines[0], "X-Envelope-From: sender@remote.example")
            recipient = lines[1][len("X-Envelope-To: "):]
            envelopes[recipient] = data
            self.assertTrue(lines[2].startswith("Received: from client.example (localhost [127.0.0.1])"), lines[2])
            self.assertIn("by localhost (Tolvane ESMTP server 5.00.6003.1)", head)
            self.assertIn("with ESMTP for <%s>;" % recipient, head)
            self.assertRegex(head, r"Message-ID: <\d+@localhost>")
            # The body as its sender meant it: one dot where the client doubled it.
            body = data.split(b"\r\n\r\n", 1)[1]
            self.assertEqual(body, b"first line\r\n.hidden line starts with a dot\r\n..two dots\r\nlast line\r\n.\r\n")
        self.assertEqual(sorted(envelopes), ["bob+news@example.org", "info@example.org"])
        srv.wait_log(r"mail <\d+@localhost> from <sender@remote.example> to <bob\+news@example.org> accepted")

    def test_recipient_rules(self):
        # A target that is not one address is a faulty line, so no mail is taken for it.
        srv = make_server(self.addCleanup, files={"aliases": "gone@example.org: @bounce\n"
                                                              "two@example.org: c@example.test, alice\n"})
        srv.wait_log(r"number of faulty aliases: 1\b")
        c = srv.connect()
        self.addCleanup(c.close)
        c.reply()
        self.assertEqual(c.command("RCPT TO:<alice@example.org>"), ["503 5.5.4 bad sequence of commands"])
        self.assertEqual(c.command("MAIL FROM:<a@b.example>"), ["503 5.5.1 bad sequence of commands"])
        c.command("EHLO client.example")
        self.assertEqual(c.command("MAIL FROM:<a..b@example.org>"),
                         ["553 5.1.7 requested action aborted: mailbox syntax incorrect"])
        self.assertEqual(c.command("MAIL FROM:<> SIZE=100"), ["250 2.1.0 sender <> ok"])
        self.assertEqual(c.command("MAIL FROM:<x@y.example>"), ["503 5.5.1 bad sequence of commands"])
        cases = [
            ("RCPT TO:<>", "501 5.5.4 syntax error, no address given"),
            ("RCPT TO:<nobody@example.org>", "550 5.1.1 recipient <nobody@example.org> not found"),
            ("RCPT TO:<gone@example.org>", "550 5.1.1 recipient <gone@example.org> not found"),
            ("RCPT TO:<two@example.org>", "550 5.1.1 recipient <two@example.org> not found"),
            # The local part is looked up without regard to case; the second is the same mailbox.
            ("RCPT TO:<ALICE@EXAMPLE.ORG>", "250 2.1.5 recipient <ALICE@example.org> ok"),
            ("RCPT TO: <alice@Example.Org>", "250 2.1.5 recipient <alice@example.org> ok"),
            ("RCPT TO:<someone@remote.example>", "550 5.7.1 relaying not allowed"),
            ("VRFY alice@example.org", "250 2.1.0 recipient <alice@example.org> ok"),
            ("VRFY nobody@example.org", "550 5.1.1 recipient <nobody@example.org> not found"),
            ("VRFY Alice@example.org", "250 2.1.0 recipient <Alice@example.org> ok"),
            ("VRFY someone@remote.example", "550 5.7.1 relaying not allowed"),
        ]
        for command, reply in cases:
            with self.subTest(command=command):
                self.assertEqual(c.command(command), [reply])
        srv.wait_log(r"\*SPAM\* mail from localhost \[127\.0\.0\.1\]:\d+ not allowed: "
                     r"relaying from <> to <someone@remote\.example> denied")
        self.assertEqual(c.command("DATA"), ["354 ready to receive data, end with <CR><LF>.<CR><LF>"])
        self.assertEqual(c.command("Subject: bounce\r\n\r\nbody\r\n."),
                         ["250 2.0.0 25 bytes accepted and mail queued for delivery"])
        self.assertEqual(len(queue_files(srv)), 1)
        # After DATA the transaction is over.
        self.assertEqual(c.command("DATA"), ["554 5.1.1 no recipients specified"])

    def test_one_client_cannot_multiply_a_mail_into_many_copies(self):
        srv = make_server(self.addCleanup)
        c = srv.connect()
        self.addCleanup(c.close)
        c.reply()
        c.command("EHLO client.example")
        c.command("MAIL FROM:<sender@remote.example>")
        # The same recipient named again (in any case) is stored once.
        for address in ["alice@example.org"] * 150 + ["Alice@example.org", "ALICE@EXAMPLE.ORG"]:
            self.assertEqual(c.command("RCPT TO:<%s>" % address)[0][:3], "250")
        # Distinct addresses of one account count towards the default limit of 100.
        replies = [c.command("RCPT TO:<alice+%d@example.org>" % n)[0] for n in range(1, 101)]
        self.assertEqual(replies[:99], ["250 2.1.5 recipient <alice+%d@example.org> ok" % n for n in range(1, 100)])
        self.assertEqual(replies[99], "452 4.5.3 requested mail action aborted: too many recipients")
        c.command("DATA")
        self.assertEqual(c.command("Subject: many\r\n\r\nbody\r\n.")[0][:3], "250")
        self.assertEqual(len(queue_files(srv)), 100)

    def test_recipient_limit_zero_means_none(self):
        srv = make_server(self.addCleanup, config={"Rcpt.To.Max": 0})
        c = srv.connect()
        self.addCleanup(c.close)
        c.reply()
        c.command("EHLO client.example")
        c.command("MAIL FROM:<sender@remote.example>")
        replies = [c.command("RCPT TO:<alice+%d@example.org>" % n)[0][:3] for n in range(120)]
        self.assertEqual(replies, ["250"] * 120)

    def test_vrfy_switched_off(self):
        srv = make_server(self.addCleanup, config={"Vrfy.Enable": 0})
        smtp = client(self, srv)
        self.assertEqual(smtp.verify("nobody@example.org"),
                         (252, b"2.5.2 cannot verify address but will accept mails"))


class Relaying(unittest.TestCase):
    def test_address_literals_are_relayed_only_with_rights(self):
        srv = make_server(self.addCleanup)
        forward = b"2.1.5 <%s> 100%%d%%n not local, will forward"
        syntax = (553, b"5.1.3 requested action aborted: mailbox syntax incorrect")
        # recipient, the reply to a client without relay rights, the reply to one with them
        cases = [("x@[192.0.2.1]", (550, b"5.7.1 relaying not allowed"), (251, forward % b"x@[192.0.2.1]")),
                 ("x@[IPv6:2001:db8::1]", (550, b"5.7.1 relaying not allowed"),
                  (251, forward % b"x@[ipv6:2001:db8::1]")),
                 ("x@[IPv6:::ffff:192.0.2.1]", (550, b"5.7.1 relaying not allowed"),
                  (251, forward % b"x@[ipv6:::ffff:192.0.2.1]")),
                 ("x@[IPv6:0:0:0:0:0:FFFF:c000:201]", (550, b"5.7.1 relaying not allowed"),
                  (251, forward % b"x@[ipv6:0:0:0:0:0:ffff:c000:201]")),
                 ("x@[IPv6:64:ff9b::c000:201]", (550, b"5.7.1 relaying not allowed"),
                  (251, forward % b"x@[ipv6:64:ff9b::c000:201]")),
                 ("x@[IPv6:fe80::1%lo]", syntax, syntax),
                 ("x@[IPv6:::ffff:192.0.2.1%lo]", syntax, syntax),
                 ("x@[192.0.2.256]", syntax, syntax),
                 ("x@[2001:db8::1]", syntax, syntax),
                 ("x@[example.org]", syntax, syntax),
                 ("x@a.[192.0.2.1]", syntax, syntax)]
        for recipient, untrusted, trusted in cases:
            for source, reply in [("127.0.0.1", untrusted), (RELAY_CLIENT, trusted)]:
                with self.subTest(recipient=recipient, source=source):
                    smtp = client(self, srv, source=source)
                    smtp.ehlo()
                    smtp.mail("sender@example.org")
                    self.assertEqual(smtp.rcpt(recipient), reply)

    def test_remote_recipient_needs_relay_rights(self):
        srv = make_server(self.addCleanup)
        untrusted = client(self, srv)
        untrusted.ehlo()
        untrusted.mail("sender@example.org")
        self.assertEqual(untrusted.rcpt("friend@remote.example"), (550, b"5.7.1 relaying not allowed"))
        relay = client(self, srv, source=RELAY_CLIENT)
        relay.ehlo()
        relay.mail("sender@example.org")
        # The configured reply is not a format: "%d" and "%n" arrive as written.
        self.assertEqual(relay.rcpt("friend@remote.example"),
                         (251, b"2.1.5 <friend@remote.example> 100%d%n not local, will forward"))
        self.assertEqual(relay.data(b"Subject: out\r\n\r\nhi\r\n")[0], 250)
        files = queue_files(srv)
        self.assertEqual(len(files), 1)
        head = header_block(read_mail(files[0]))
        self.assertIn("X-Envelope-To: friend@remote.example", head)
        self.assertIn("from client.example ([127.0.0.2])", head)


    def test_greylisting_spares_relay_clients(self):
        srv = make_server(self.addCleanup, config={"Greylisting": 1})
        unknown = client(self, srv)
        unknown.ehlo()
        unknown.mail("sender@remote.example")
        self.assertEqual(unknown.rcpt("alice@example.org"),
                         (450, b"4.2.0 unknown host: you will be greylisted, please retry later"))
        relay = client(self, srv, source=RELAY_CLIENT)
        relay.ehlo()
        relay.mail("sender@remote.example")
        self.assertEqual(relay.rcpt("alice@example.org")[0], 250)


class ContentChecks(unittest.TestCase):
    def test_refused_content(self):
        srv = make_server(self.addCleanup, config={"Header.XSpamFlag.Reject": 1, "MaxHops": 2, "Rcpt.To.Max": 1,
                                                   "Mail.Count.Max": 1})
        smtp = client(self, srv)
        smtp.ehlo()
        hops = b"".join(b"Received: from h%d ([192.0.2.%d]) by mx\r\n" % (i, i) for i in range(3))
        cases = [
            (b"X-Spam-Flag: YES\r\nSubject: x\r\n\r\nbody\r\n",
             (554, b"5.7.1 requested action failed: sending side has flagged message as spam")),
            (hops + b"Subject: x\r\n\r\nbody\r\n", (554, b"5.4.6 requested action failed: traveled over too many hops")),
        ]
        for data, reply in cases:
            smtp.mail("a@remote.example")
            self.assertEqual(smtp.rcpt("alice@example.org")[0], 250)
            self.assertEqual(smtp.data(data), reply)
        # A refused mail does not count toward Mail.Count.Max.
        smtp.mail("a@remote.example")
        self.assertEqual(smtp.rcpt("alice@example.org")[0], 250)
        self.assertEqual(smtp.rcpt("bob@example.org"),
                         (452, b"4.5.3 requested mail action aborted: too many recipients"))
        self.assertEqual(smtp.data(hops[:-len(hops) // 3] + b"Subject: x\r\n\r\nbody\r\n")[0], 250)
        self.assertEqual(smtp.mail("a@remote.example"), (451, b"4.1.8 requested action aborted: too many mails"))


class TransactionEnd(unittest.TestCase):
    def test_a_refused_mail_leaves_nothing_to_the_next(self):
        """The reply to the final dot ends the transaction, whatever it says: the next mail,
        begun without RSET and its commands sent in one piece, goes once, from its own sender
        to its own recipient."""
        srv = make_server(self.addCleanup, config={"Mail.Size.Max": 0, "Header.XSpamFlag.Reject": 1},
                          accounts={"small": {"MaxSize": 1}, "full": {"Quota": 1, "fill": 1048576 - 100},
                                    "bob": {}})
        cases = [
            ("account MaxSize", "small", b"Subject: big\r\n\r\n" + b"x" * 2000 + b"\r\n",
             "552 5.3.4 requested action aborted: exceeded storage allocation"),
            ("account quota", "full", b"Subject: big\r\n\r\n" + b"x" * 200 + b"\r\n",
             "452 4.2.2 requested action aborted: account <full@example.org> is over quota"),
            ("NUL byte", "small", b"Subject: a\x00b\r\n\r\nbody\r\n", "554 5.6.0 mail refused: NUL byte in mail data"),
            ("header block", "small", line_of(b"X-Filler: ", b"h", b"", 1000) * 4300 + b"\r\nbody\r\n",
             "552 5.3.4 requested action aborted: header block larger than 4194304 bytes"),
            ("spam flag", "small", b"X-Spam-Flag: YES\r\n\r\nbody\r\n",
             "554 5.7.1 requested action failed: sending side has flagged message as spam"),
        ]
        for name, recipient, data, refusal in cases:
            with self.subTest(name):
                for path in queue_files(srv):
                    os.remove(path)
                c = srv.connect()
                self.addCleanup(c.close)
                c.reply()
                c.command("EHLO client.example")
                c.command("MAIL FROM:<first@remote.example>")
                self.assertEqual(c.command("RCPT TO:<%s@example.org>" % recipient)[0][:3], "250")
                self.assertEqual(c.command("DATA")[0][:3], "354")
                c.send(data + b".\r\n")
                self.assertEqual(c.reply(), [refusal])
                c.send(b"MAIL FROM:<second@remote.example>\r\nRCPT TO:<bob@example.org>\r\nDATA\r\n")
                self.assertEqual([c.reply()[0][:3] for _ in range(3)], ["250", "250", "354"])
                self.assertEqual(c.command("Subject: second\r\n\r\nbody\r\n.")[0][:3], "250")
                [path] = queue_files(srv)
                self.assertTrue(header_block(read_mail(path)).startswith(
                    "X-Envelope-From: second@remote.example\r\nX-Envelope-To: bob@example.org\r\n"))


class EnvelopeFields(unittest.TestCase):
    def test_resent_for_of_an_untrusted_client_is_dropped(self):
        srv = make_server(self.addCleanup, files={"access.trusted": "127.0.0.3\n"})
        message = b"X-Resent-For: forged@remote.example\r\nSubject: resent\r\n\r\nbody\r\n"
        for source, kept in (("127.0.0.1", False), ("127.0.0.3", True)):
            with self.subTest(source=source):
                for path in queue_files(srv):
                    os.remove(path)
                smtp = client(self, srv, source)
                smtp.ehlo()
                smtp.mail("sender@remote.example")
                smtp.rcpt("alice@example.org")
                self.assertEqual(smtp.data(message)[0], 250)
                files = queue_files(srv)
                self.assertEqual(len(files), 1)
                head = header_block(read_mail(files[0]))
                self.assertEqual("X-Resent-For: forged@remote.example" in head, kept, head)

    def test_masquerading_keeps_the_null_sender(self):
        """Mail.From.Masquerade puts its domain in place of a sender's; a bounce, from the
        null sender, stays one (and keeps its From), or no report of it would reach anyone."""
        srv = make_server(self.addCleanup, config={"Mail.From.Masquerade": "masq.example"})
        message = (b"From: Mail Delivery Subsystem <MAILER-DAEMON@mx.example.org>\r\n"
                   b"Disposition-Notification-To: <postmaster@mx.example.org>\r\nSubject: %s\r\n\r\nbody\r\n")
        cases = [("sender@remote.example", "X-Envelope-From: sender@masq.example\r\n",
                  '\r\nFrom: "Mail Delivery Subsystem" <sender@masq.example>\r\n',
                  "\r\nDisposition-Notification-To: <sender@masq.example>\r\n"),
                 ("", "X-Envelope-From: \r\n", "\r\nFrom: Mail Delivery Subsystem <MAILER-DAEMON@mx.example.org>\r\n",
                  "\r\nDisposition-Notification-To: <postmaster@mx.example.org>\r\n")]
        for sender, *fields in cases:
            with self.subTest(sender=sender):
                for path in queue_files(srv):
                    os.remove(path)
                smtp = client(self, srv)
                smtp.sendmail(sender, ["alice@example.org"], message % sender.encode())
                [path] = queue_files(srv)
                head = header_block(read_mail(path)) + "\r\n"
                for field in fields:
                    self.assertIn(field, head)


class SenderPolicy(unittest.TestCase):
    def test_blocked_sender_is_refused_or_quarantined(self):
        files = {"blocklist": "*@spam.example\n"}
        srv = make_server(self.addCleanup, files=files)
        smtp = client(self, srv)
        smtp.ehlo()
        self.assertEqual(smtp.mail("bulk@spam.example"), (554, b"5.3.0 sender address <bulk@spam.example> is blocked"))
        quarantine = make_server(self.addCleanup, config={"Quarantine": 1}, files=files)
        smtp = client(self, quarantine)
        smtp.ehlo()
        self.assertEqual(smtp.mail("bulk@spam.example"), (250, b"2.1.0 sender <bulk@spam.example> ok"))
        smtp.rcpt("alice@example.org")
        self.assertEqual(smtp.data(b"Subject: offer\r\n\r\nbuy\r\n")[0], 250)
        self.assertEqual(queue_files(quarantine), [])
        self.assertEqual(len(queue_files(quarantine, "filtered")), 1)
        quarantine.wait_log(r"\*SPAM\* mail from localhost \[127\.0\.0\.1\]:\d+ quarantined: "
                            r"sender address <bulk@spam\.example> is in blocklist-file")


class Limits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = make_server(cls.addClassCleanup, accounts={"alice": {}, "full": {"Quota": 1, "fill": 1048576 - 100},
                                             "small": {"MaxSize": 1}})

    def test_over_quota_and_oversize_replies(self):
        smtp = client(self, self.srv)
        smtp.ehlo()
        # Values past 2^31 and 2^32 must not wrap into a size under the limit.
        for size in ("70000", "2147483648", "4294968320", "18446744073709552640"):
            self.assertEqual(smtp.mail("a@remote.example", ["SIZE=" + size]),
                             (552, b"5.2.3 requested action aborted: exceeded storage allocation"), size)
        smtp.mail("a@remote.example", ["SIZE=2000"])
        self.assertEqual(smtp.rcpt("full@example.org"),
                         (452, b"4.2.2 requested action aborted: account <full@example.org> is over quota"))
        self.assertEqual(smtp.rcpt("small@example.org"),
                         (552, b"5.2.3 requested action aborted: exceeded storage allocation"))
        smtp.rset()
        # Without SIZE the account's limits are checked once the mail is there.
        smtp.mail("a@remote.example")
        self.assertEqual(smtp.rcpt("full@example.org")[0], 250)
        self.assertEqual(smtp.data(b"Subject: big\r\n\r\n" + b"x" * 200 + b"\r\n"),
                         (452, b"4.2.2 requested action aborted: account <full@example.org> is over quota"))
        smtp.rset()
        smtp.mail("a@remote.example")
        smtp.rcpt("small@example.org")
        self.assertEqual(smtp.data(b"Subject: big\r\n\r\n" + b"x" * 2000 + b"\r\n"),
                         (552, b"5.3.4 requested action aborted: exceeded storage allocation"))
        self.assertEqual(queue_files(self.srv), [])

    def test_changed_account_limits_apply_to_the_next_mail(self):
        # Only the account's config file changes (the account tool, then an editor); its
        # password file stays as it was.
        srv = make_server(self.addCleanup, config={"Mail.Size.Max": 0},
                          accounts={"dave": {"password": "pw", "fill": 800 * 1024}})
        with open(srv.path("feltrane.cfg"), "w") as f:
            f.write("SpoolDir: %s\n" % srv.path("spool"))
        mail = b"Subject: big\r\n\r\n" + (b"x" * 998 + b"\r\n") * 300
        smtp = client(self, srv)
        smtp.ehlo()

        def send():
            smtp.mail("a@remote.example")
            smtp.rcpt("dave@example.org")
            reply = smtp.data(mail)
            smtp.rset()
            return reply

        self.assertEqual(send()[0], 250)
        changed = clients.run([os.path.join(BIN, "rostavin"), "-m", "dave", "-q", "1", "-s"], srv.dir,
                              extra_env={"MAILCONFIGDIR": srv.dir}, capture_output=True, timeout=60)
        self.assertEqual(changed.returncode, 0, changed.stderr)
        self.assertEqual(send(), (452, b"4.2.2 requested action aborted: account <dave@example.org> is over quota"))
        with open(srv.path("spool/dave/config")) as f:
            kept = [line for line in f if not line.startswith("Quota:")]
        with open(srv.path("spool/dave/config"), "w") as f:
            f.write("".join(kept) + "MaxSize: 100\n")
        self.assertEqual(send(), (552, b"5.3.4 requested action aborted: exceeded storage allocation"))
        self.assertEqual(len(queue_files(srv)), 1)

    def test_mail_over_the_server_limit_is_refused_after_its_end(self):
        smtp = client(self, self.srv)
        smtp.ehlo()
        smtp.mail("a@remote.example")
        smtp.rcpt("alice@example.org")
        line = b"y" * 998 + b"\r\n"
        code, text = smtp.data(b"Subject: huge\r\n\r\n" + line * 200)
        self.assertEqual((code, text), (552, b"5.3.4 requested action aborted: exceeded storage allocation"))
        # The session goes on after the refusal.
        self.assertEqual(smtp.noop()[0], 250)
        self.assertEqual(queue_files(self.srv), [])


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class LargeMail(unittest.TestCase):
    def test_copies_are_written_from_the_spool_file(self):
        # Each copy of a mail past the memory spool is written from its file: the mail
        # is not held in memory, neither whole nor once per recipient.
        srv = make_server(self.addCleanup, config={"Mail.Size.Max": 0})
        line = b"0123456789abcdefghijklmnopqrstuvwxyz" * 27 + b"\r\n"
        body = b".first line starts with a dot\r\n" + line * (24 * 1024 * 1024 // len(line)) + b"last\r\n"
        data = b"From: <a@remote.example>\r\nSubject: large\r\n\r\n" + body
        smtp = client(self, srv)
        smtp.ehlo()
        self.assertEqual(smtp.sendmail("a@remote.example", ["alice@example.org"], b"Subject: warm\r\n\r\nup\r\n"), {})
        before = peak_memory_kib(srv.proc.pid)
        self.assertEqual(smtp.sendmail("a@remote.example", ["alice@example.org", "bob@example.org"], data), {})
        grown = peak_memory_kib(srv.proc.pid) - before
        self.assertLess(grown * 1024, len(body) // 2, "peak memory grew by %d KiB" % grown)
        copies = [read_mail(path) for path in queue_files(srv) if "large" in header_block(read_mail(path))]
        self.assertEqual(len(copies), 2)
        for copy in copies:
            self.assertEqual(copy.split(b"\r\n\r\n", 1)[1], body)
        self.assertEqual(sorted(re.search(r"X-Envelope-To: <?(\w+)@", header_block(c)).group(1) for c in copies),
                         ["alice", "bob"])


class Transparency(unittest.TestCase):
    def test_bare_line_feed_is_refused_and_nothing_stored(self):
        srv = make_server(self.addCleanup)
        c = srv.connect()
        self.addCleanup(c.close)
        c.reply()
        c.command("HELO client.example")
        c.command("MAIL FROM:<a@remote.example>")
        c.command("RCPT TO:<alice@example.org>")
        self.assertEqual(c.command("DATA")[0][:3], "354")
        c.send(b"Subject: smuggled\r\n\r\nbody\n.\nMAIL FROM:<x@remote.example>\r\n.\r\n")
        reply = c.reply()
        self.assertRegex(reply[0], r"^554 5\.6\.0 .*bare CR or LF")
        self.assertTrue(c.closed())
        self.assertEqual(queue_files(srv), [])

    def test_nul_byte_is_refused_and_nothing_stored(self):
        # Kept, the NUL would cut the value, drop the field, or let a From made from the
        # envelope take the place of the one sent; so the mail is refused whole.
        srv = make_server(self.addCleanup, config={"Mail.Size.Max": 0})
        smtp = client(self, srv)
        smtp.ehlo()
        smtp.mail("a@remote.example")
        smtp.rcpt("alice@example.org")
        big = b"z" * 998 + b"\r\n"
        cases = [
            ("value", b"Subject: a\x00b\r\n\r\nbody\r\n"),
            ("field name", b"X-N\x00ul: 1\r\nSubject: x\r\n\r\nbody\r\n"),
            ("From", b"Fr\x00om: a@b.example\r\nSubject: x\r\n\r\nbody\r\n"),
            ("body", b"Subject: x\r\n\r\nbo\x00dy\r\n"),
            # Past the memory spool, in the last block of a file-spooled mail.
            ("large body", b"Subject: x\r\n\r\n" + big * 1100 + b"tail\x00\r\n"),
        ]
        for name, data in cases:
            with self.subTest(name):
                smtp.mail("a@remote.example")
                smtp.rcpt("alice@example.org")
                self.assertEqual(smtp.data(data), (554, b"5.6.0 mail refused: NUL byte in mail data"))
        self.assertEqual(queue_files(srv), [])
        # The session goes on.
        smtp.mail("a@remote.example")
        smtp.rcpt("alice@example.org")
        self.assertEqual(smtp.data(b"Subject: clean\r\n\r\nbody\r\n")[0], 250)
        self.assertEqual(len(queue_files(srv)), 1)

    def test_auth_parameter_of_an_unauthenticated_client_reaches_no_header(self):
        srv = make_server(self.addCleanup)
        c = srv.connect()
        self.addCleanup(c.close)
        c.reply()
        c.command("EHLO client.example")
        self.assertEqual(c.command("MAIL FROM:<a@remote.example> AUTH=a=b"),
                         ["501 5.5.4 bad syntax of AUTH parameter"])
        self.assertEqual(c.command("MAIL FROM:<a@remote.example> AUTH=evil+0D+0AX-Injected:+20yes"),
                         ["250 2.1.0 sender <a@remote.example> ok"])
        c.command("RCPT TO:<alice@example.org>")
        c.command("DATA")
        self.assertEqual(c.command("Subject: x\r\n\r\nbody\r\n.")[0][:3], "250")
        head = header_block(read_mail(queue_files(srv)[0]))
        self.assertNotIn("X-Injected", head)
        self.assertNotIn("X-Authenticated-As", head)


class Authenticated(unittest.TestCase):
    def test_auth_parameter_names_the_submitter_only_as_printable_text(self):
        srv = make_server(self.addCleanup, accounts={"alice": {"password": "secret"}})
        smtp = client(self, srv)
        smtp.ehlo()
        self.assertEqual(smtp.login("alice", "secret")[0], 235)
        cases = [
            (["AUTH=alice+40example.org"], "alice@example.org"),
            ([], "alice@example.org"),        # no parameter: the sender
            (["AUTH=<>"], "<>"),
            (["AUTH=evil+0D+0AX-Injected:+20yes"], "<>"),  # not printable: not vouched for
        ]
        for options, submitter in cases:
            with self.subTest(options=options):
                before = set(queue_files(srv))
                self.assertEqual(smtp.mail("alice@example.org", options)[0], 250)
                # Authenticated clients may relay.
                self.assertEqual(smtp.rcpt("friend@remote.example")[0], 251)
                self.assertEqual(smtp.data(b"Subject: x\r\n\r\nbody\r\n")[0], 250)
                (path,) = set(queue_files(srv)) - before
                head = header_block(read_mail(path))
                self.assertIn("\r\nX-Authenticated-As: %s" % submitter, head)
                self.assertNotIn("X-Injected", head)
                self.assertIn("with ESMTPA for <friend@remote.example>", head)


PATH_ERROR = "501 5.5.4 syntax error in mailbox path"


class PathsAndParameters(unittest.TestCase):
    """The path is read whole, a quoted local part with its blanks included, and every word
    after it must be a parameter announced for the command: what is not is refused and
    leaves the transaction as it was, never read as another address."""

    def test_refused_sender_opens_no_transaction(self):
        srv = make_server(self.addCleanup)
        c = ehlo_session(self, srv)
        cases = [
            ("MAIL FROM:<a@remote.example> XYZZY=1 FOO=bar", '555 5.5.4 parameter "XYZZY" not recognized'),
            ("MAIL FROM:<a@remote.example> SIZE=10 stray words", '555 5.5.4 parameter "stray" not recognized'),
            ("MAIL FROM:<a@remote.example> SMTPUTF8", '555 5.5.4 parameter "SMTPUTF8" not recognized'),
            ("MAIL FROM:<a@remote.example> <b@remote.example>",
             '501 5.5.4 syntax error in parameter "<b@remote.example>"'),
            ("MAIL FROM:<a@remote.example> X=\x1b[2J", '501 5.5.4 syntax error in parameter "X=\\x1B[2J"'),
            ("MAIL FROM:<a@remote.example> BODY=BINARYMIME", "501 5.5.4 BODY must be 7BIT or 8BITMIME"),
            ("MAIL FROM:<a@remote.example> BODY=7BIT body=8bitmime",
             '501 5.5.4 parameter "body" given twice with different values'),
            ("MAIL FROM:<a@remote.example> AUTH=a=b", "501 5.5.4 bad syntax of AUTH parameter"),
            ("MAIL <a@remote.example>", "501 5.5.4 syntax error, FROM:<address> expected"),
            ("MAIL FROM:<a@remote.example>,<b@remote.example>", PATH_ERROR),
            ("MAIL FROM:<a@remote.example", PATH_ERROR),
            ('MAIL FROM:<"john doe@remote.example>', PATH_ERROR),
            ("MAIL FROM:<john(x)doe@remote.example>", PATH_ERROR),
            ("MAIL FROM:< john doe@remote.example>", "553 5.1.7 requested action aborted: mailbox syntax incorrect"),
            # A quoted local part is never cut at its blank or read from within.
            ('MAIL FROM:<"john doe"@remote.example>', "553 5.1.7 requested action aborted: mailbox syntax incorrect"),
            ('MAIL FROM:"john doe"@remote.example', "553 5.1.7 requested action aborted: mailbox syntax incorrect"),
            ('MAIL FROM:<"x<john>"@remote.example>', "553 5.1.7 requested action aborted: mailbox syntax incorrect"),
            ('MAIL FROM:<"">', "553 5.1.7 requested action aborted: mailbox syntax incorrect"),
        ]
        for command, reply in cases:
            with self.subTest(command=command):
                self.assertEqual(c.command(command), [reply])
                self.assertEqual(c.command("RCPT TO:<alice@example.org>"), ["503 5.5.4 bad sequence of commands"])
        # What clients send is taken: parameters in any case, a blank after the colon, a
        # quoted local part that needs no quotes.
        self.assertEqual(c.command('MAIL FROM: <"john.doe"@remote.example> size=10 BODY=8bitmime AUTH=<>'),
                         ["250 2.1.0 sender <john.doe@remote.example> ok"])
        self.assertEqual(c.command("RCPT TO:<alice@example.org>"), ["250 2.1.5 recipient <alice@example.org> ok"])
        c.command("DATA")
        self.assertEqual(c.command("Subject: x\r\n\r\nbody\r\n.")[0][:3], "250")
        (path,) = queue_files(srv)
        self.assertTrue(read_mail(path).startswith(b"X-Envelope-From: john.doe@remote.example\r\n"))

    def test_refused_recipient_is_not_added(self):
        srv = make_server(self.addCleanup)
        c = ehlo_session(self, srv)
        self.assertEqual(c.command("MAIL FROM:<sender@remote.example>")[0][:3], "250")
        syntax = "553 5.1.3 requested action aborted: mailbox syntax incorrect"
        cases = [
            ("RCPT TO:<bob@example.org> NOTIFY=NEVER", '555 5.5.4 parameter "NOTIFY" not recognized'),
            ("RCPT TO:<bob@example.org> SIZE=10", '555 5.5.4 parameter "SIZE" not recognized'),
            ("RCPT TO:<bob@example.org> stray words", '555 5.5.4 parameter "stray" not recognized'),
            ("RCPT TO:<bob@example.org> <alice@example.org>",
             '501 5.5.4 syntax error in parameter "<alice@example.org>"'),
            ("RCPT TO:<bob@example.org>, <alice@example.org>", PATH_ERROR),
            ("RCPT TO:<bob@example.org", PATH_ERROR),
            ("RCPT TO:<bob(x)@example.org>", PATH_ERROR),
            ('RCPT TO:<"bob"x@example.org>', PATH_ERROR),
            ("RCPT <bob@example.org>", "501 5.5.4 syntax error, TO:<address> expected"),
            # An account "bob" exists: none of these is his address.
            ('RCPT TO:<"bob x"@example.org>', syntax),
            ('RCPT TO:"bob x"@example.org', syntax),
            ('RCPT TO:<"bob\\" x"@example.org>', syntax),
            ('RCPT TO:<"bob>x"@example.org>', syntax),
            ('RCPT TO:<"x<bob>"@example.org>', syntax),
            ('RCPT TO:<"x(bob)"@example.org>', syntax),
            ('RCPT TO:<"bob,alice"@example.org>', syntax),
        ]
        for command, reply in cases:
            with self.subTest(command=command):
                self.assertEqual(c.command(command), [reply])
        self.assertEqual(c.command("DATA"), ["554 5.1.1 no recipients specified"])
        # The transaction is still open and takes a recipient that is one.
        self.assertEqual(c.command('RCPT TO:<"bob"@example.org>'), ["250 2.1.5 recipient <bob@example.org> ok"])
        c.command("DATA")
        self.assertEqual(c.command("Subject: x\r\n\r\nbody\r\n.")[0][:3], "250")
        (path,) = queue_files(srv)
        self.assertIn(b"\r\nX-Envelope-To: bob@example.org\r\n", read_mail(path))

    def test_vrfy_takes_its_whole_argument(self):
        srv = make_server(self.addCleanup)
        c = ehlo_session(self, srv)
        syntax = "553 5.1.3 requested action aborted: mailbox syntax incorrect"
        cases = [
            ("VRFY bob@example.org", "250 2.1.0 recipient <bob@example.org> ok"),
            ("VRFY  Bob Smith <bob@example.org> ", "250 2.1.0 recipient <bob@example.org> ok"),
            # A quoted display name is a name, not a quoted local part.
            ('VRFY "bob x" <bob@example.org>', "250 2.1.0 recipient <bob@example.org> ok"),
            ('VRFY "Smith, Bob" <bob@example.org>', "250 2.1.0 recipient <bob@example.org> ok"),
            ('VRFY "x <alice@example.org>" <bob@example.org>', "250 2.1.0 recipient <bob@example.org> ok"),
            ('VRFY "bob x" bob@example.org', syntax),
            ('VRFY "bob x"@example.org', syntax),
            ('VRFY <"bob x"@example.org>', syntax),
            ("VRFY bob x@example.org", syntax),
        ]
        for command, reply in cases:
            with self.subTest(command=command):
                self.assertEqual(c.command(command), [reply])

    def test_each_refusal_counts_a_permanent_error(self):
        srv = make_server(self.addCleanup, config={"Error.Limit.Hard": 2})
        c = ehlo_session(self, srv)
        self.assertEqual(c.command("MAIL FROM:<a@remote.example> XYZZY"), ['555 5.5.4 parameter "XYZZY" not recognized'])
        self.assertEqual(c.command("MAIL FROM:<a@remote.example> <b@remote.example>"),
                         ['501 5.5.4 syntax error in parameter "<b@remote.example>"'])
        self.assertEqual(c.reply(), ["452 4.5.3 requested mail action aborted: too many errors"])
        self.assertTrue(c.closed())

    def test_smtplib_options(self):
        srv = make_server(self.addCleanup)
        smtp = client(self, srv)
        message = b"Subject: options\r\n\r\nbody\r\n"
        # sendmail adds its own "size=" to the caller's SIZE=: the same value counts once.
        self.assertEqual(smtp.sendmail("sender@remote.example", ["alice@example.org"], message,
                                       mail_options=["BODY=8BITMIME", "SIZE=%d" % len(message)]), {})
        self.assertEqual(len(queue_files(srv)), 1)
        with self.assertRaises(smtplib.SMTPRecipientsRefused) as refused:
            smtp.sendmail("sender@remote.example", ["alice@example.org"], message, rcpt_options=["NOTIFY=NEVER"])
        self.assertEqual(refused.exception.recipients,
                         {"alice@example.org": (555, b'5.5.4 parameter "NOTIFY" not recognized')})
        with self.assertRaises(smtplib.SMTPSenderRefused) as refused:
            smtp.sendmail('"john doe"@remote.example', ["alice@example.org"], message)
        self.assertEqual(refused.exception.smtp_code, 553)
        with self.assertRaises(smtplib.SMTPRecipientsRefused):
            smtp.sendmail("sender@remote.example", ['"bob x"@example.org'], message)
        self.assertEqual(len(queue_files(srv)), 1)


@unittest.skipUnless(shutil.which("swaks"), "swaks is not installed")
class Swaks(unittest.TestCase):
    def test_swaks_delivers_to_a_local_account(self):
        srv = make_server(self.addCleanup)
        run = clients.run(["swaks", "--server", "127.0.0.1", "--port", str(srv.port), "--helo", "swaks.example",
                           "--from", "tester@remote.example", "--to", "alice@example.org",
                           "--header", "Subject: from swaks", "--body", ".starts with a dot\nsecond line"],
                          srv.dir, capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertRegex(run.stdout, r"<-  250 2\.0\.0 \d+ bytes accepted and mail queued for delivery")
        files = queue_files(srv)
        self.assertEqual(len(files), 1)
        data = read_mail(files[0])
        self.assertIn(b"X-Envelope-To: alice@example.org\r\n", data)
        self.assertIn(b"Received: from swaks.example (localhost [127.0.0.1])", data)
        self.assertIn(b"\r\n\r\n.starts with a dot\r\nsecond line\r\n", data)

    def test_swaks_with_a_login(self):
        # swaks takes only 250 after RCPT.
        srv = make_server(self.addCleanup, accounts={"alice": {"password": "secret"}},
                          config={"Rcpt.To.Reply.NonLocal": "250 2.1.5 recipient <%s> ok, will forward"})
        run = clients.run(["swaks", "--server", "127.0.0.1", "--port", str(srv.port), "--helo", "swaks.example",
                           "--auth", "PLAIN", "--auth-user", "alice", "--auth-password", "secret",
                           "--from", "alice@example.org", "--to", "friend@remote.example"],
                          srv.dir, capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        (path,) = queue_files(srv)
        self.assertIn(b"X-Envelope-To: friend@remote.example\r\n", read_mail(path))


if __name__ == "__main__":
    unittest.main()
