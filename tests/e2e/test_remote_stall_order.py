"""Remote delivery when dozens of domains never tried, each behind its own exchanger that
greets and then falls silent, are queued before the next mail of a domain that took a mail
moments ago: that mail goes at the next send that frees, not behind their first tries
(in line first in, first out it would wait for every one of them), and each of them still
gets its try. Nothing is given up, parked or sent twice.

Two delivery threads, AutoTransport.Grace 2 (a try stops counting after two seconds
without an answer) and TimeOut 60 (each stalling try holds its thread a minute)."""

import signal
import unittest

from remotehelpers import RemoteRoot, has_usable_ipv4, outgoing_mail, spell_of, tries_within_a_spell
from scriptedpeers import SilentPeer
from smtpsink import SmtpSink

STALLING = 40  # domains never tried, queued first
STALL = 60     # TimeOut: what each of their tries holds a thread


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class StallOrderTest(unittest.TestCase):
    def closing(self, thing):
        self.addCleanup(thing.close)
        return thing

    def world(self):
        """The stalling peers, the working domain's sink and the agent, its first working
        mail sent and the stalling domains' mails listed behind it."""
        self.peers = {"stall%02d.test" % i: self.closing(SilentPeer(b"220 stall.test ESMTP\r\n"))
                      for i in range(STALLING)}
        self.sink = self.closing(SmtpSink())
        root = self.root = RemoteRoot(config={"AutoTransport.Threads": "2", "AutoTransport.Grace": "2",
                                              "TimeOut": str(STALL), "AutoTransRetry": "60"})
        self.addCleanup(root.cleanup)
        root.smarthosts("".join(">%s: 127.0.0.1:%d\n" % (d, p.port) for d, p in self.peers.items()) +
                        ">working.test: 127.0.0.1:%d\n" % self.sink.port)
        self.working(1)
        root.start()
        root.wait_for(lambda: len(self.sink.mails()) == 1, "the first mail of the working domain")
        for domain in self.peers:
            root.place_outgoing("%s.eml" % domain, outgoing_mail("alice@example.test", "bob@" + domain,
                                                                "%s@example.test" % domain))
        # They are listed once one of them is tried: the next working mail comes behind them.
        root.wait_for(lambda: self.tried() >= 1, "a first try")

    def working(self, n):
        self.root.place_outgoing("w%d.eml" % n, outgoing_mail("alice@example.test", "carol@working.test",
                                                              "w%d@example.test" % n))

    def tried(self):
        return sum(1 for p in self.peers.values() if p.count())

    def next_working_mail_goes_before_first_tries(self, n):
        """In line first in, first out the mail would wait for a first try on every stalling
        domain not yet tried; it goes at the next send that frees, so some of them are still
        untried when it goes. Told by when each connection was taken, not by counts read
        after the fact, which a slow run changes."""
        untried = [d for d, p in self.peers.items() if not p.count()]
        self.working(n)
        self.root.wait_for(lambda: len(self.sink.mails()) == n, "the next mail of the working domain", STALL)
        sent = self.sink.began(b"w%d@example.test" % n)
        later = [d for d in untried if not self.peers[d].try_times() or self.peers[d].try_times()[0] > sent]
        self.assertTrue(later, "it waited for a first try on each of %d stalling domains" % len(untried))

    def test_mail_for_a_domain_that_took_mail_goes_before_first_tries(self):
        self.world()
        self.next_working_mail_goes_before_first_tries(2)

        # Every one of them is tried all the same.
        root, peers = self.root, self.peers
        root.wait_for(lambda: self.tried() == STALLING, "a try on every stalling exchanger", 5 * STALL)
        root.stop()
        self.assertEqual(root.duviz_runs(), [])
        self.assertEqual(root.files("error"), [])
        self.assertEqual(root.files("outgoing"), sorted("%s.eml" % d for d in peers))
        self.assertEqual(len(self.sink.mails()), 2, "a working mail sent twice")
        # Each was tried, and none again within its spell.
        again = {d: tries_within_a_spell(p, STALL, spell_of(60)) for d, p in peers.items()}
        self.assertEqual({d: t for d, t in again.items() if t}, {})

    def test_a_reload_keeps_the_destinations_that_took_mail(self):
        self.world()
        connections = lambda: sum(p.count() for p in self.peers.values())  # noqa: E731
        before = connections()
        self.root.proc.send_signal(signal.SIGHUP)
        self.root.wait_log("restarted and fully operational")
        # The new agent lists the stalling domains' mails at once; the working mail comes after.
        self.root.wait_for(lambda: connections() > before, "a try after the reload")
        self.next_working_mail_goes_before_first_tries(2)
        self.root.stop()
        self.assertEqual(len(self.sink.mails()), 2, "a working mail sent twice")

if __name__ == "__main__":
    unittest.main()
