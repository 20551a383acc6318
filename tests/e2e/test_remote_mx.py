"""Remote delivery by MX records end to end: the delivery agent asks the test DNS responder,
tries the exchanges in preference order (sinks listening on port 25 of loopback addresses),
and falls back to the domain's own address when it has no MX records."""

import os
import sys
import unittest

from remotehelpers import HELPERS, RemoteRoot, can_bind, has_usable_ipv4, outgoing_mail
from smtpsink import SmtpSink

sys.path.insert(0, HELPERS)
from dnsresponder import DnsResponder  # noqa: E402

# Loopback addresses of this test run (port 25 is fixed for mail exchangers).
NET = "127.77.%d" % (os.getpid() % 250 + 1)


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
@unittest.skipUnless(can_bind(NET + ".10", 25), "needs to listen on port 25 of loopback addresses (root)")
class MXDeliveryTest(unittest.TestCase):
    def setUp(self):
        self.dns = DnsResponder()
        self.dns.__enter__()
        self.addCleanup(self.dns.__exit__, None, None, None)
        self.old_env = {k: os.environ.get(k) for k in ("MAILDNSSERVER", "RES_OPTIONS")}
        os.environ["MAILDNSSERVER"] = self.dns.address
        os.environ["RES_OPTIONS"] = "timeout:1 attempts:1"
        self.addCleanup(self.restore_env)

    def restore_env(self):
        for key, value in self.old_env.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value

    def sink(self, last, **kwargs):
        s = SmtpSink(host="%s.%d" % (NET, last), port=25, **kwargs)
        self.addCleanup(s.close)
        return s

    def root(self):
        root = RemoteRoot()
        self.addCleanup(root.cleanup)
        return root

    def test_exchanges_in_preference_order(self):
        busy = self.sink(10, greeting="421 4.3.2 busy")
        accepting = self.sink(11)
        self.dns.add("mxorder.test", "MX", "20 mx2.mxorder.test")
        self.dns.add("mxorder.test", "MX", "10 mx1.mxorder.test")
        self.dns.add("mx1.mxorder.test", "A", NET + ".10")
        self.dns.add("mx2.mxorder.test", "A", NET + ".11")
        root = self.root()
        root.place_outgoing("x.eml", outgoing_mail("alice@example.test", "bob@mxorder.test", "x1@example.test"))
        root.start()
        root.wait_for(lambda: accepting.mails() and not root.files("outgoing"), "delivery to the second exchange")
        self.assertEqual(len(busy.sessions), 1)  # the preferred exchange was tried first and refused
        root.wait_log("connection to mx1.mxorder.test established")
        root.wait_log("mx2.mxorder.test")
        self.assertIn("RCPT To:<bob@mxorder.test>", accepting.all_commands())
        self.assertLess([i for i, l in enumerate(root.output) if "mx1.mxorder.test" in l][0],
                        [i for i, l in enumerate(root.output) if "mx2.mxorder.test" in l][0])

    def test_domain_without_mx_takes_its_own_address(self):
        sink = self.sink(12)
        self.dns.add("noexchange.test", "A", NET + ".12")
        root = self.root()
        root.place_outgoing("a.eml", outgoing_mail("alice@example.test", "carol@noexchange.test", "a1@example.test"))
        root.start()
        root.wait_for(lambda: sink.mails() and not root.files("outgoing"), "delivery to the domain's address")
        root.wait_log("successfully delivered mail from <alice@example.test> to <carol@noexchange.test>")

    def test_null_mx_bounces_at_once(self):
        self.dns.add("nomail.test", "MX", "0 .")
        root = self.root()
        path = root.place_outgoing("z.eml", outgoing_mail("alice@example.test", "dan@nomail.test", "z1@example.test"))
        root.start()
        root.wait_for(lambda: root.duviz_runs(), "the bounce")
        [run] = root.duviz_runs()
        run_path = path + ".sender-report"
        self.assertEqual(run["args"][:3], [run_path, "-t", run_path + ".err"])
        self.assertIn("-----\r\ndomain 'nomail.test' is not used for mail communication (NULL MX)", run["template"])
        self.assertNotIn("while talking to", run["template"])


if __name__ == "__main__":
    unittest.main()
