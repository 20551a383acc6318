"""Remote delivery of a mail whose first exchanger stalls and whose next one takes mail, when
other mail goes first after the stall for longer than the stalled exchanger is remembered:
the mail's next turn goes on with its next exchanger, it does not walk its route from the
start again (which would repeat for as long as other mail keeps the thread that long).

One delivery thread and none standing by (AutoTransport.Grace 0), so that the order is the
line's; TimeOut 60 and AutoTransRetry 1 (the shortest time-out, and the shortest spell an
exchanger is remembered for)."""

import unittest

from remotehelpers import RemoteRoot, has_usable_ipv4, outgoing_mail
from scriptedpeers import SilentPeer
from smtpsink import SmtpSink

STALL = 60  # TimeOut: what each stall holds the thread


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class StallWalkTest(unittest.TestCase):
    def closing(self, thing):
        self.addCleanup(thing.close)
        return thing

    def test_walk_goes_on_behind_its_stalled_exchanger_after_other_mail_went_first(self):
        stalling = self.closing(SilentPeer(b"220 stall.test ESMTP\r\n"))
        taking = self.closing(SmtpSink())
        # Three domains whose only exchanger never greets: each holds the thread a time-out,
        # together longer than the stalled exchanger's spell of two.
        dead = {"dead%d.test" % i: self.closing(SilentPeer()) for i in range(3)}
        root = RemoteRoot(config={"AutoTransport.Threads": "1", "AutoTransport.Grace": "0", "TimeOut": str(STALL),
                                  "AutoTransRetry": "1"})
        self.addCleanup(root.cleanup)
        root.smarthosts(">walk.test: 127.0.0.1:%d,127.0.0.1:%d\n" % (stalling.port, taking.port) +
                        "".join(">%s: 127.0.0.1:%d\n" % (domain, peer.port) for domain, peer in dead.items()))
        root.place_outgoing("walk.eml", outgoing_mail("alice@example.test", "bob@walk.test", "walk@example.test"))
        root.start()
        root.wait_for(lambda: stalling.count() == 1, "the try on the stalling exchanger")
        # Queued while it stalls: they go first when it yields.
        for domain in dead:
            root.place_outgoing("%s.eml" % domain, outgoing_mail("alice@example.test", "bob@" + domain,
                                                                "%s@example.test" % domain))
        root.wait_for(lambda: taking.mails(), "the mail on its second exchanger", 8 * STALL)
        self.assertEqual(stalling.count(), 1, "the walk began again at the exchanger that stalled it")
        root.stop()
        self.assertEqual(root.duviz_runs(), [])
        self.assertEqual(root.files("outgoing"), sorted("%s.eml" % domain for domain in dead))
        self.assertEqual(root.files("error"), [])


if __name__ == "__main__":
    unittest.main()
