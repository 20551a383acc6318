"""The SMTP server's anti-abuse checks seen by clients: DNS block lists and right-hand-side
lists at admission and for the HELO name, with their refusal, quarantine and score
outcomes, and the greylisting table kept across a run."""
import os
import time
import unittest

from suite import ServerRun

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


if __name__ == "__main__":
    unittest.main()
