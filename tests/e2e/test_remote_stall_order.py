"""Remote delivery when dozens of domains never tried, each behind its own exchanger that
greets and then falls silent, are queued before the next mail of a domain that took a mail
moments ago: that mail goes at the next send that frees, before most of them were tried
(in line first in, first out it would wait for every one of them), and each of them still
gets its try. Nothing is given up, parked or sent twice.

Two delivery threads, AutoTransport.Grace 2 (a try stops counting after two seconds
without an answer) and TimeOut 60 (each stalling try holds its thread a minute)."""

import unittest

from remotehelpers import RemoteRoot, has_usable_ipv4, outgoing_mail
from scriptedpeers import SilentPeer
from smtpsink import SmtpSink

STALLING = 40  # domains never tried, queued first
STALL = 60     # TimeOut: what each of their tries holds a thread


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class StallOrderTest(unittest.TestCase):
    def closing(self, thing):
        self.addCleanup(thing.close)
        return thing

    def test_mail_for_a_domain_that_took_mail_goes_before_first_tries(self):
        peers = {"stall%02d.test" % i: self.closing(SilentPeer(b"220 stall.test ESMTP\r\n")) for i in range(STALLING)}
        sink = self.closing(SmtpSink())
        root = RemoteRoot(config={"AutoTransport.Threads": "2", "AutoTransport.Grace": "2", "TimeOut": str(STALL),
                                  "AutoTransRetry": "60"})
        self.addCleanup(root.cleanup)
        root.smarthosts("".join(">%s: 127.0.0.1:%d\n" % (d, p.port) for d, p in peers.items()) +
                        ">working.test: 127.0.0.1:%d\n" % sink.port)

        def working(n):
            root.place_outgoing("w%d.eml" % n, outgoing_mail("alice@example.test", "carol@working.test",
                                                             "w%d@example.test" % n))

        def tried():
            return sum(1 for p in peers.values() if p.count())

        working(1)
        root.start()
        root.wait_for(lambda: len(sink.mails()) == 1, "the first mail of the working domain")
        for domain in peers:
            root.place_outgoing("%s.eml" % domain, outgoing_mail("alice@example.test", "bob@" + domain,
                                                                "%s@example.test" % domain))
        # They are listed once one of them is tried: the next working mail comes behind them.
        root.wait_for(lambda: tried() >= 1, "a first try")
        before = tried()
        working(2)
        root.wait_for(lambda: len(sink.mails()) == 2, "the next mail of the working domain", STALL)
        during = tried() - before
        self.assertLess(during, STALLING // 2, "first tries that went before it: %d" % during)

        # Every one of them is tried all the same.
        root.wait_for(lambda: tried() == STALLING, "a try on every stalling exchanger", 5 * STALL)
        root.stop()
        self.assertEqual(root.duviz_runs(), [])
        self.assertEqual(root.files("error"), [])
        self.assertEqual(root.files("outgoing"), sorted("%s.eml" % d for d in peers))
        self.assertEqual(len(sink.mails()), 2, "a working mail sent twice")
        self.assertTrue(all(p.count() == 1 for p in peers.values()), {d: p.count() for d, p in peers.items()})


if __name__ == "__main__":
    unittest.main()
