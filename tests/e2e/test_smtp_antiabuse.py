"""The SMTP server's anti-abuse checks seen by clients: DNS block lists and right-hand-side
lists at admission, for the HELO name and for the sender, with their refusal, quarantine
and score outcomes; SPF; greylisting and its table; SRS return addresses."""
import glob
import hashlib
import os
import re
import smtplib
import subprocess
import time
import unittest

from suite import BIN, ServerRun, process_kib, rcpt_code

LISTED = ["1.0.0.127.bl.test A 127.0.0.2", '1.0.0.127.bl.test TXT "listed by the test list"']


def run(test, config=None, files=None, records=()):
    srv = ServerRun("dranmoor", config=config, files=files, start=False)
    test.addCleanup(srv.close)
    for line in records:
        srv.dns.add_line(line)
    srv.start()
    return srv


class AdmissionLists(unittest.TestCase):
    def test_listed_client_is_refused_quarantined_or_scored(self):
        cases = [
            ({}, "553 5.3.0 sorry, you have no access: listed by the test list",
             r"\*SPAM\* connection from localhost \[127\.0\.0\.1\]:\d+ not allowed: listed by the test list"),
            ({"Quarantine.DnsRbl.Connect": 1}, "220 ",
             r"\*SPAM\* connection from localhost \[127\.0\.0\.1\]:\d+ quarantined: listed by the test list"),
            ({"Quarantine": 1}, "220 ", r"quarantined: listed by the test list"),
            ({"Score.DnsRbl.Connect": 1}, "220 ",
             r"\*SPAM\* mails from localhost \[127\.0\.0\.1\]:\d+ tagged: listed by the test list"),
        ]
        for config, reply, log in cases:
            with self.subTest(config=config):
                srv = run(self, config=config, files={"dnsrbl.connect": "absent.test\nbl.test\n"}, records=LISTED)
                c = srv.connect()
                self.addCleanup(c.close)
                self.assertTrue(c.line().startswith(reply))
                srv.wait_log(log)

    def test_hit_limit_and_answers(self):
        records = LISTED + ["1.0.0.127.other.test A 127.0.0.4"]
        cases = [
            ({"DnsRbl.Connect.HitLimit": 2}, "bl.test\nother.test\n",
             "553 5.3.0 sorry, you have no access: bl.test,other.test"),
            ({"DnsRbl.Connect.HitLimit": 2}, "bl.test\nabsent.test\n", "220 "),
            ({}, "other.test=127.0.0.2\n", "220 "),
            ({}, "other.test=127.0.0.4\n", "553 5.3.0 sorry, you have no access: other.test"),
        ]
        for config, zones, reply in cases:
            with self.subTest(zones=zones):
                srv = run(self, config=config, files={"dnsrbl.connect": zones}, records=records)
                c = srv.connect()
                self.addCleanup(c.close)
                self.assertTrue(c.line().startswith(reply))

    def test_host_name_in_a_domain_list_and_relay_clients(self):
        files = {"rhsrbl.connect": "rhs.test\n", "dnsrbl.connect": "bl.test\n"}
        records = ["localhost.rhs.test A 127.0.0.2"]
        srv = run(self, files=files, records=records)
        c = srv.connect()
        self.addCleanup(c.close)
        self.assertEqual(c.line(), "553 5.3.0 sorry, you have no access: rhs.test")
        srv.wait_log(r"not allowed: rhs\.test")

        # A relay client is not asked about in the lists.
        relay = run(self, files=dict(files, **{"access.relay": "127.0.0.1\n"}), records=records + LISTED)
        c = relay.connect()
        self.addCleanup(c.close)
        self.assertTrue(c.line().startswith("220 "))
        self.assertFalse([q for q, _ in relay.dns.queries if q.endswith((".bl.test", ".rhs.test"))])


class HeloLists(unittest.TestCase):
    def test_helo_name_in_a_domain_list(self):
        files = {"rhsrbl.transact": "rhs.test\n"}
        records = ["spam.example.rhs.test A 127.0.0.2", 'spam.example.rhs.test TXT "spam source"']
        srv = run(self, files=files, records=records)
        c = srv.connect()
        self.addCleanup(c.close)
        c.reply()
        self.assertEqual(c.command("EHLO spam.example"), ["550 5.5.4 sorry, you have no access: spam source"])
        srv.wait_log(r"\*SPAM\* connection from localhost \[127\.0\.0\.1\]:\d+ not allowed, said HELO spam\.example")
        self.assertEqual(c.command("EHLO clean.example")[0][:4], "250-")
        self.assertEqual(c.command("HELO [127.0.0.1]"), ["250 localhost welcome localhost [127.0.0.1]"])

        quarantine = run(self, config={"Quarantine.RhsRbl.Connect": 1}, files=files, records=records)
        c = quarantine.connect()
        self.addCleanup(c.close)
        c.reply()
        self.assertEqual(c.command("HELO spam.example"), ["250 localhost welcome localhost [127.0.0.1]"])
        quarantine.wait_log(r"quarantined, said HELO spam\.example")


class GreylistTable(unittest.TestCase):
    def test_knownhosts_is_aged_and_kept_across_a_run(self):
        now = int(time.time())
        known = ("# greylisting table\n"
                 "192.0.2.1,a@example.org,b@example.test: %d\n"
                 "192.0.2.2,a@example.org,b@example.test: %d\n"
                 "198.51.100.7: -1\n" % (now - 100, now - 2 * 86400))
        srv = run(self, config={"Greylisting": 1}, files={"knownhosts": known})
        srv.wait_log(r"greylist-size: 3")
        self.assertEqual(srv.stop(), 0)
        with open(srv.path("knownhosts")) as f:
            text = f.read()
        self.assertIn("# greylisting table", text)
        self.assertIn("192.0.2.1,a@example.org,b@example.test: %d" % (now - 100), text)
        self.assertNotIn("192.0.2.2", text)  # older than Greylisting.Max
        self.assertIn("198.51.100.7: -1", text)


def mail_server(test, config=None, files=None, records=(), accounts=("alice",)):
    """A running dranmoor with accounts (alice) of example.test and DNS records."""
    srv = ServerRun("dranmoor", config=config, files=files, start=False)
    test.addCleanup(srv.close)
    for name in accounts:
        os.mkdir(os.path.join(srv.dir, "spool", name))
    for line in records:
        srv.dns.add_line(line)
    srv.start()
    return srv


def smtp_client(test, srv):
    smtp = smtplib.SMTP("127.0.0.1", srv.port, local_hostname="client.example")
    test.addCleanup(smtp.close)
    smtp.ehlo()
    return smtp


def stored(srv, folder):
    """The header blocks of the mail files in a folder of the run."""
    blocks = []
    for path in sorted(glob.glob(os.path.join(srv.dir, folder, "*.eml"))):
        with open(path, "rb") as f:
            blocks.append(f.read().split(b"\r\n\r\n", 1)[0].decode())
    return blocks


MESSAGE = b"From: joe@spf.test\r\nSubject: hello\r\n\r\nhello\r\n"
SPF_RECORDS = ['spf.test TXT "v=spf1 ip4:192.0.2.0/24 -all"', 'good.test TXT "v=spf1 ip4:127.0.0.0/8 -all"']


class SenderChecks(unittest.TestCase):
    def test_spf_violation_is_refused_when_checking_is_on(self):
        srv = mail_server(self, config={"Mail.From.SPF": 1}, records=SPF_RECORDS)
        smtp = smtp_client(self, srv)
        self.assertEqual(smtp.mail("joe@spf.test"),
                         (553, b"5.3.0 sorry, you are not allowed to send as <joe@spf.test> from 127.0.0.1"))
        srv.wait_log(r"\*SPAM\* mail from localhost \[127\.0\.0\.1\]:\d+ not allowed: "
                     r"violating SPF-record of sender <joe@spf\.test>")
        self.assertEqual(smtp.mail("joe@good.test"), (250, b"2.1.0 sender <joe@good.test> ok"))

        off = mail_server(self, records=SPF_RECORDS)
        smtp = smtp_client(self, off)
        self.assertEqual(smtp.mail("joe@spf.test"), (250, b"2.1.0 sender <joe@spf.test> ok"))
        self.assertFalse([q for q, t in off.dns.queries if t == "TXT"])

    def test_spf_violation_quarantined_or_scored(self):
        for config, folder, header in [({"Quarantine": 1}, "filtered", None),
                                       ({"Score.SPF": 1}, "queue", "X-Spam-Score: SPF violation")]:
            with self.subTest(config=config):
                srv = mail_server(self, config=dict(config, **{"Mail.From.SPF": 1}), records=SPF_RECORDS)
                smtp = smtp_client(self, srv)
                self.assertEqual(smtp.mail("joe@spf.test")[0], 250)
                self.assertEqual(smtp.rcpt("alice@example.test")[0], 250)
                self.assertEqual(smtp.data(MESSAGE)[0], 250)
                blocks = stored(srv, folder)
                self.assertEqual(len(blocks), 1)
                if header:
                    self.assertIn(header, blocks[0])

    def test_sender_dns_lists(self):
        records = ["1.0.0.127.bl.test A 127.0.0.2", '1.0.0.127.bl.test TXT "listed sender host"',
                   "1.0.0.127.white.test A 127.0.0.2", "spam.example.rhs.test A 127.0.0.2"]
        srv = mail_server(self, files={"dnsrbl.transact": "bl.test\n", "rhsrbl.transact": "rhs.test\n"},
                          records=records)
        smtp = smtp_client(self, srv)
        self.assertEqual(smtp.mail("joe@clean.example"), (553, b"5.3.0 sorry, you have no access: listed sender host"))
        srv.wait_log(r"\*SPAM\* unauthed mail from localhost \[127\.0\.0\.1\]:\d+ not allowed: listed sender host")

        white = mail_server(self, files={"dnsrbl.transact": "bl.test\n", "dnsrwl.transact": "white.test\n",
                                         "rhsrbl.transact": "rhs.test\n"}, records=records)
        smtp = smtp_client(self, white)
        self.assertEqual(smtp.mail("joe@spam.example"), (553, b"5.3.0 sorry, you have no access: rhs.test"))
        smtp.rset()
        self.assertEqual(smtp.mail("joe@clean.example")[0], 250)

        scored = mail_server(self, config={"Score.DnsRbl.Transact": 1}, files={"dnsrbl.transact": "bl.test\n"},
                             records=records)
        smtp = smtp_client(self, scored)
        self.assertEqual(smtp.mail("joe@clean.example")[0], 250)
        self.assertEqual(smtp.rcpt("alice@example.test")[0], 250)
        self.assertEqual(smtp.data(MESSAGE)[0], 250)
        self.assertIn("X-Spam-Score: listed sender host", stored(scored, "queue")[0])


def key_address(address):
    """An address as greylisting keys hold it: past the longest path a standard client sends,
    or holding the file's comment mark, by its digest."""
    if len(address) <= 256 and "#" not in address:
        return address
    return "sha1 " + hashlib.sha1(address.encode()).hexdigest()


class Greylisting(unittest.TestCase):
    def transaction(self, srv, quit=True):
        smtp = smtp_client(self, srv)
        self.assertEqual(smtp.mail("joe@remote.example")[0], 250)
        reply = smtp.rcpt("alice@example.test")
        if quit:
            smtp.quit()
        else:
            smtp.close()
        return reply

    def test_first_attempt_waits_and_the_retry_after_the_delay_passes(self):
        greylisted = (450, b"4.2.0 unknown host: you will be greylisted, please retry later")
        srv = mail_server(self, config={"Greylisting": 1, "Greylisting.Delay": 0})
        self.assertEqual(self.transaction(srv), greylisted)
        srv.wait_log(r"unseen host will be greylisted, shall retry in 0 seconds")
        self.assertEqual(self.transaction(srv), (250, b"2.1.5 recipient <alice@example.test> ok"))

        # With a delay of one minute an early retry waits again; one after two minutes passes.
        now = int(time.time())
        known = "127.0.0.1,joe@remote.example,alice@example.test: %d\n" % (now - 120)
        waiting = mail_server(self, config={"Greylisting": 1}, files={"knownhosts": known})
        self.assertEqual(self.transaction(waiting)[0], 250)
        smtp = smtp_client(self, waiting)
        smtp.mail("ann@remote.example")
        self.assertEqual(smtp.rcpt("alice@example.test"), greylisted)
        smtp.quit()
        # The session records at its end, after its last reply.
        waiting.wait_log(r"unseen host will be greylisted, shall retry in 60 seconds")
        smtp = smtp_client(self, waiting)
        smtp.mail("ann@remote.example")
        self.assertEqual(smtp.rcpt("alice@example.test"), greylisted)
        smtp.quit()
        self.assertEqual(waiting.stop(), 0)
        with open(waiting.path("knownhosts")) as f:
            self.assertIn("127.0.0.1,ann@remote.example,alice@example.test: ", f.read())

    def test_retry_of_several_transactions_keeps_each_sender(self):
        """Refused recipients leave the transaction's sender as it was: every combination is
        recorded with its own sender, and the retry's mails carry theirs."""
        srv = mail_server(self, config={"Greylisting": 1, "Greylisting.Delay": 0}, accounts=("u1", "u2", "u3"))
        transactions = [("alice@sender.example", ["u1@example.test", "u2@example.test"]),
                        ("", ["u3@example.test"])]
        smtp = smtp_client(self, srv)
        for sender, recipients in transactions:
            self.assertEqual(smtp.mail(sender)[0], 250)
            for rcpt in recipients:
                self.assertEqual(smtp.rcpt(rcpt)[0], 450)
            smtp.rset()
        smtp.quit()
        srv.wait_log(r"(?s)(unseen host will be greylisted.*){3}")
        smtp = smtp_client(self, srv)
        for sender, recipients in transactions:
            self.assertEqual(smtp.mail(sender)[0], 250)
            for rcpt in recipients:
                self.assertEqual(smtp.rcpt(rcpt), (250, ("2.1.5 recipient <%s> ok" % rcpt).encode()))
            self.assertEqual(smtp.data(MESSAGE)[0], 250)
        smtp.quit()
        senders = sorted(re.search(r"X-Envelope-From: (.*)\r\n", b).group(1) for b in stored(srv, "queue"))
        self.assertEqual(senders, ["", "alice@sender.example", "alice@sender.example"])
        self.assertEqual(srv.stop(), 0)
        with open(srv.path("knownhosts")) as f:
            keys = sorted(line.split(": ")[0] for line in f if line.strip())
        self.assertEqual(keys, ["127.0.0.1,alice@sender.example,u1@example.test",
                                "127.0.0.1,alice@sender.example,u2@example.test", "127.0.0.1,null,u3@example.test"])

    def test_refused_recipients_of_one_session_are_recorded_up_to_a_bound(self):
        """A client naming 20,000 unknown combinations in one session is refused each time,
        but only the first thousand are kept for the table."""
        srv = mail_server(self, config={"Greylisting": 1})
        c = srv.connect()
        self.addCleanup(c.close)
        c.reply()
        c.command("HELO client.example")
        self.assertTrue(c.command("MAIL FROM:<joe@remote.example>")[-1].startswith("250"))
        for i in range(20000):
            self.assertEqual(c.command("RCPT TO:<u%d@example.test>" % i)[-1],
                             "450 4.2.0 unknown host: you will be greylisted, please retry later")
        self.assertTrue(c.command("QUIT")[-1].startswith("221"))
        self.assertEqual(srv.stop(), 0)
        with open(srv.path("knownhosts")) as f:
            keys = set(line.split(": ")[0] for line in f if line.strip())
        self.assertEqual(len(keys), 1000)
        self.assertEqual(keys, set("127.0.0.1,joe@remote.example,u%d@example.test" % i for i in range(1000)))

    def test_refused_recipients_do_not_repeat_a_long_sender(self):
        """A sender address near the line limit, named once, then a thousand refused RCPTs in
        each of several open sessions, and the same with recipients near the limit: what the
        sessions keep grows with what the clients sent, not with the addresses' length times
        the recipients (12 MB a session when each refusal held its own copy of the sender,
        8 MB when it held each long recipient whole)."""
        long_sender = "s" * 4000 + "@remote.example"
        for sender, recipient in [(long_sender, "r%d@example.test"),
                                  ("joe@remote.example", "r%d-" + "r" * 4000 + "@example.test")]:
            with self.subTest(sender=len(sender), recipient=len(recipient)):
                srv = mail_server(self, config={"Greylisting": 1, "Connect.Limit.PerHost": 0})
                rcpts = b"".join(b"RCPT TO:<%s>\r\n" % (recipient % i).encode() for i in range(1000))
                sessions = []
                before = process_kib(srv.proc.pid)
                for _ in range(4):
                    c = srv.connect()
                    self.addCleanup(c.close)
                    c.reply()
                    c.command("HELO client.example")
                    self.assertTrue(c.command("MAIL FROM:<%s>" % sender)[-1].startswith("250"))
                    c.send(rcpts)
                    for _ in range(1000):
                        self.assertTrue(c.reply()[-1].startswith("450 "))
                    sessions.append(c)
                grown = process_kib(srv.proc.pid) - before
                self.assertLess(grown, 16 * 1024, "KiB kept by 4 sessions")
                for c in sessions:
                    self.assertTrue(c.command("QUIT")[-1].startswith("221"))
                self.assertEqual(srv.stop(), 0)
                with open(srv.path("knownhosts")) as f:
                    keys = set(line.split(": ")[0] for line in f if line.strip())
                self.assertEqual(keys, set("127.0.0.1,%s,%s" % (key_address(sender), key_address(recipient % i))
                                           for i in range(1000)))

    def test_table_and_file_stay_small_whatever_the_address_length(self):
        """Sessions naming a thousand combinations each, all with senders and recipients of
        thousands of bytes: the table and its file cost what addresses of the longest standard
        length would (6 KB a combination before); a long combination's retry still passes,
        also after a restart."""
        config = {"Greylisting": 1, "Greylisting.Delay": 0, "Connect.Limit.PerHost": 0}
        srv = mail_server(self, config=config)
        sessions, per_session = 10, 1000

        def sender(n):
            return "s%d-%s@remote.example" % (n, "s" * 4000)

        def recipient(n, i):
            return "alice@example.test" if i == 0 else "r%d-%d-%s@example.test" % (n, i, "r" * 2000)

        before = process_kib(srv.proc.pid)
        for n in range(sessions):
            c = srv.connect()
            self.addCleanup(c.close)
            c.reply()
            c.command("HELO client.example")
            self.assertTrue(c.command("MAIL FROM:<%s>" % sender(n))[-1].startswith("250"))
            c.send(b"".join(b"RCPT TO:<%s>\r\n" % recipient(n, i).encode() for i in range(per_session)))
            for _ in range(per_session):
                self.assertTrue(c.reply()[-1].startswith("450 "))
            self.assertTrue(c.command("QUIT")[-1].startswith("221"))
            c.close()
        count = sessions * per_session
        deadline = time.time() + 60
        while srv.log().count("unseen host will be greylisted") < count and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(srv.log().count("unseen host will be greylisted"), count)
        # A combination of two addresses of 256 bytes costs about a kilobyte.
        self.assertLess(process_kib(srv.proc.pid) - before, count, "KiB grown for %d combinations" % count)

        smtp = smtp_client(self, srv)
        self.assertEqual(smtp.mail(sender(3))[0], 250)
        self.assertEqual(smtp.rcpt(recipient(3, 0))[0], 250)
        # Past greylisting, the long recipient is found unknown.
        self.assertEqual(smtp.rcpt(recipient(3, 7))[0], 550)
        self.assertEqual(smtp.data(MESSAGE)[0], 250)
        smtp.quit()
        self.assertIn("X-Envelope-From: %s\r\n" % sender(3), stored(srv, "queue")[0])
        self.assertEqual(srv.stop(), 0)
        with open(srv.path("knownhosts"), "rb") as f:
            known = f.read()
        self.assertLess(len(known), count * 1024)
        self.assertLess(max(len(line) for line in known.splitlines()), 600)
        self.assertNotIn(b"s" * 300, known)

        again = mail_server(self, config=config, files={"knownhosts": known.decode()})
        smtp = smtp_client(self, again)
        self.assertEqual(smtp.mail(sender(9))[0], 250)
        self.assertEqual(smtp.rcpt(recipient(9, 0))[0], 250)
        self.assertEqual(smtp.rcpt(recipient(9, 999))[0], 550)
        self.assertEqual(smtp.rcpt("bob@example.test")[0], 450)

    def test_address_with_a_comment_mark_passes_after_restarts(self):
        """"#" is a valid address character and begins a comment in knownhosts: such a
        combination's retry passes after a restart, and its line neither turns into a comment
        nor stays in the file for ever (a thousand more lines at each restart before)."""
        config = {"Greylisting": 1, "Greylisting.Delay": 0}
        srv = mail_server(self, config=config)
        smtp = smtp_client(self, srv)
        self.assertEqual(smtp.mail("j#oe@remote.example")[0], 250)
        for rcpt in ["alice@example.test"] + ["r#%d@example.test" % i for i in range(999)]:
            self.assertEqual(smtp.rcpt(rcpt)[0], 450)
        smtp.quit()
        self.assertEqual(srv.stop(), 0)
        for _ in range(2):
            with open(srv.path("knownhosts")) as f:
                known = f.read()
            self.assertEqual(len(known.splitlines()), 1000)
            self.assertEqual(known.count("#"), 0, "comment marks in knownhosts")
            srv = mail_server(self, config=config, files={"knownhosts": known})
            smtp = smtp_client(self, srv)
            self.assertEqual(smtp.mail("j#oe@remote.example")[0], 250)
            self.assertEqual(smtp.rcpt("alice@example.test")[0], 250)
            # Past greylisting, the recipient is found unknown.
            self.assertEqual(smtp.rcpt("r#7@example.test")[0], 550)
            smtp.quit()
            self.assertEqual(srv.stop(), 0)

    def test_flood_from_one_client_leaves_passed_and_pending_triples(self):
        """One client names three times as many new triples as the table holds: a triple that
        passed still passes, and the pending triples of that client and of another client
        pass on their retry."""
        srv = mail_server(self, config={"Greylisting": 1, "Greylisting.Delay": 0, "Greylisting.Entries.Max": 100,
                                        "Connect.Limit.PerHost": 0})

        def rcpt(sender, source="127.0.0.1"):
            return rcpt_code(self, srv.port, sender, source)

        recorded = [0]

        def wait_recorded(count):
            # Each session records at its end, after its last reply.
            recorded[0] += count
            deadline = time.time() + 60
            while srv.log().count("unseen host will be greylisted") < recorded[0] and time.time() < deadline:
                time.sleep(0.05)
            self.assertEqual(srv.log().count("unseen host will be greylisted"), recorded[0])

        self.assertEqual(rcpt("p@remote.example"), 450)
        wait_recorded(1)
        self.assertEqual(rcpt("p@remote.example"), 250)
        self.assertEqual(rcpt("t@remote.example"), 450)
        self.assertEqual(rcpt("o@remote.example", source="127.0.1.1"), 450)
        wait_recorded(2)

        flood = srv.connect()
        self.addCleanup(flood.close)
        flood.reply()
        flood.command("HELO client.example")
        self.assertTrue(flood.command("MAIL FROM:<f@remote.example>")[-1].startswith("250"))
        flood.send(b"".join(b"RCPT TO:<f%d@example.test>\r\n" % i for i in range(300)))
        for _ in range(300):
            self.assertTrue(flood.reply()[-1].startswith("450 "))
        self.assertTrue(flood.command("QUIT")[-1].startswith("221"))
        wait_recorded(300)
        srv.wait_log(r"greylist full: dropped", timeout=60)

        self.assertEqual(rcpt("p@remote.example"), 250)
        self.assertEqual(rcpt("t@remote.example"), 250)
        self.assertEqual(rcpt("o@remote.example", source="127.0.1.1"), 250)
        self.assertEqual(srv.stop(), 0)
        with open(srv.path("knownhosts")) as f:
            self.assertLessEqual(len(f.read().splitlines()), 100)

    def test_session_ended_by_the_stop_is_recorded(self):
        srv = mail_server(self, config={"Greylisting": 1})
        smtp = smtp_client(self, srv)
        smtp.mail("joe@remote.example")
        self.assertEqual(smtp.rcpt("alice@example.test")[0], 450)
        self.assertEqual(srv.stop(), 0)
        with open(srv.path("knownhosts")) as f:
            self.assertIn("127.0.0.1,joe@remote.example,alice@example.test: ", f.read())

    def test_strict_records_only_at_quit(self):
        srv = mail_server(self, config={"Greylisting": 1, "Greylisting.Delay": 0, "Greylisting.Strict": 1})
        self.assertEqual(self.transaction(srv, quit=False)[0], 450)
        self.assertEqual(self.transaction(srv)[0], 450)
        # QUIT records after its reply: the retry waits until the entry is there.
        srv.wait_log(r"unseen host will be greylisted, shall retry in 0 seconds")
        self.assertEqual(self.transaction(srv)[0], 250)


class SrsReturnAddresses(unittest.TestCase):
    def make(self, address):
        out = subprocess.run([os.path.join(BIN, "test_srs_rewrite"), address, "example.test", "a long srs secret"],
                             capture_output=True, text=True, check=True)
        return out.stdout.strip()

    def test_own_address_resolves_to_the_sender_and_a_forged_one_is_refused(self):
        srv = mail_server(self, config={"SRS.Domain": "example.test", "SRS.Challenge": "a long srs secret"})
        srs = self.make("joe@remote.example")
        self.assertTrue(srs.startswith("SRS0+"))
        smtp = smtp_client(self, srv)
        self.assertEqual(smtp.mail("")[0], 250)
        self.assertEqual(smtp.rcpt(srs), (250, ("2.1.5 recipient <%s> ok" % srs).encode()))
        srv.wait_log(r"translating SRS address from <%s> to <joe@remote\.example>" % re.escape(srs))
        self.assertEqual(smtp.data(MESSAGE)[0], 250)
        blocks = stored(srv, "queue")
        self.assertEqual(len(blocks), 1)
        self.assertRegex(blocks[0], r"X-Envelope-To: <?joe@remote\.example>?\r\n")

        local, domain = srs.split("@")
        forged = local[:5] + ("A" if local[5] != "A" else "B") + local[6:] + "@" + domain
        smtp.mail("")
        self.assertEqual(smtp.rcpt(forged), (550, (
            "5.1.1 SRS check of address <%s> failed, not produced by this system" % forged).encode()))
        other_key = subprocess.run([os.path.join(BIN, "test_srs_rewrite"), "joe@remote.example", "example.test",
                                    "another secret"], capture_output=True, text=True, check=True).stdout.strip()
        self.assertEqual(smtp.rcpt(other_key)[0], 550)


if __name__ == "__main__":
    unittest.main()
