"""The remote agent's order over reloads and restarts, behind dozens of domains never tried
whose exchangers greet and then fall silent, each with a mail queued: mail for a domain that
took mail goes before most of them, and every one of them is tried, however often the agent
is reloaded (SIGHUP), and after a stop and start, which keeps the domains that took mail in
the configuration folder's `knowndestinations`.

Two delivery threads, AutoTransport.Grace 2 and TimeOut 60: a reload comes long before any
try of a silent exchanger ends by itself, so each try of one is cut by the reload."""

import glob
import os
import signal
import unittest

from remotehelpers import RemoteRoot, has_usable_ipv4, outgoing_mail
from scriptedpeers import SilentPeer
from smtpsink import SmtpSink

STALLING = 30  # domains never tried
GRACE = 2
STALL = 60     # TimeOut
FAKETIME = (glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1") + [None])[0]


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class RemoteOrderRestartTest(unittest.TestCase):
    def setUp(self):
        self.peers = {"stall%02d.test" % i: SilentPeer(b"220 stall.test ESMTP\r\n") for i in range(STALLING)}
        for peer in self.peers.values():
            self.addCleanup(peer.close)
        self.sink = SmtpSink()
        self.addCleanup(self.sink.close)
        self.root = RemoteRoot(config={"AutoTransport.Threads": "2", "AutoTransport.Grace": str(GRACE),
                                       "TimeOut": str(STALL), "AutoTransRetry": "60"})
        self.addCleanup(self.root.cleanup)
        self.root.smarthosts("".join(">%s: 127.0.0.1:%d\n" % (d, p.port) for d, p in self.peers.items()) +
                             ">working.test: 127.0.0.1:%d\n" % self.sink.port)
        # The working domain takes a mail: from then on it is known.
        self.working(1)
        self.root.start()
        self.root.wait_for(lambda: len(self.sink.mails()) == 1, "the first mail of the working domain")

    def working(self, n):
        self.root.place_outgoing("w%d.eml" % n, outgoing_mail("alice@example.test", "carol@working.test",
                                                              "w%d@example.test" % n))

    def queue_stalling(self):
        for domain in self.peers:
            self.root.place_outgoing("%s.eml" % domain, outgoing_mail("alice@example.test", "bob@" + domain,
                                                                     "%s@example.test" % domain))

    def tried(self):
        return sum(1 for p in self.peers.values() if p.count())

    def reload(self):
        done = sum(1 for line in self.root.output if "restarted and fully operational" in line)
        self.root.proc.send_signal(signal.SIGHUP)
        self.root.wait_for(lambda: sum(1 for line in self.root.output
                                       if "restarted and fully operational" in line) > done, "a reload")

    def check_nothing_lost(self, working_mails):
        root = self.root
        root.stop()
        self.assertEqual(root.duviz_runs(), [], "given up")
        self.assertEqual(root.files("error"), [], "parked")
        self.assertEqual(root.files("outgoing"), sorted("%s.eml" % d for d in self.peers))
        self.assertEqual(len(self.sink.mails()), working_mails, "a working mail sent twice")

    def test_reloads_keep_the_turns_and_every_silent_exchanger_is_tried(self):
        root = self.root
        self.queue_stalling()
        root.wait_for(lambda: self.tried() >= 1, "a first try")
        # A reload each time two tries began: in line anew from the folder's start, the same
        # few would be tried after each one.
        n, reloads = 1, 0
        while self.tried() < STALLING:
            before = sum(p.count() for p in self.peers.values())
            root.wait_for(lambda: sum(p.count() for p in self.peers.values()) >= before + 2,
                          "two tries after reload %d (%d of %d exchangers tried)" % (reloads, self.tried(),
                                                                                      STALLING), 10 * GRACE)
            if reloads % 3 == 1:
                # Mail for the domain that took mail goes before most of those that wait.
                n += 1
                waiting = {d for d, p in self.peers.items() if not p.count()}
                self.working(n)
                root.wait_for(lambda: len(self.sink.mails()) == n, "working mail %d" % n, 5 * GRACE)
                during = sum(1 for d in waiting if self.peers[d].count())
                self.assertLessEqual(during, max(4, len(waiting) // 2), "first tries that went before it")
            self.reload()
            reloads += 1
            self.assertLess(reloads, 4 * STALLING, "%d of %d exchangers tried" % (self.tried(), STALLING))
        # A try the reload cut counted as its turn: none was tried again before all had one.
        self.assertLessEqual(max(p.count() for p in self.peers.values()), 3,
                             {d: p.count() for d, p in self.peers.items()})
        self.check_nothing_lost(n)

    def test_a_stop_and_start_keeps_the_domains_that_took_mail(self):
        root = self.root
        self.assertEqual(root.stop(), 0)
        with open(root.path("cfg", "knowndestinations")) as f:
            self.assertIn(" working.test\n", f.read())
        # Queued while it was stopped, the working mail last in the folder's order.
        self.queue_stalling()
        self.working(2)
        root.start()
        root.wait_for(lambda: len(self.sink.mails()) == 2, "the working mail after the start", 3 * GRACE)
        self.assertLessEqual(self.tried(), 4, "first tries that went before it")
        root.wait_for(lambda: self.tried() == STALLING, "a try on every silent exchanger", 3 * STALL)
        self.check_nothing_lost(2)
        with open(root.path("cfg", "knowndestinations")) as f:
            text = f.read()
        self.assertIn(" working.test\n", text)
        self.assertNotIn("stall", text, "none of the silent domains took mail")
        self.assertFalse(os.path.exists(root.path("cfg", "knowndestinations.tmp")))

    @unittest.skipUnless(FAKETIME, "libfaketime (Debian faketime) is not installed")
    def test_a_stop_and_start_keeps_them_whatever_the_system_clock_did(self):
        # The clock set right during a stop (it ran hours behind, or ahead): the domain that
        # took mail minutes ago is still known, its mail goes before the silent ones.
        root = self.root
        plain_env = root.env
        self.queue_stalling()
        for n, offset in enumerate(("+2h", "-2h"), start=2):
            with self.subTest(clock=offset):
                self.assertEqual(root.stop(), 0)
                root.env = lambda: dict(plain_env(), LD_PRELOAD=FAKETIME, FAKETIME=offset,
                                        FAKETIME_DONT_FAKE_MONOTONIC="1")
                tried = self.tried()
                self.working(n)
                root.start()
                root.wait_for(lambda: len(self.sink.mails()) == n, "the working mail after the start", 3 * GRACE)
                self.assertLessEqual(self.tried() - tried, 4, "first tries that went before it")
        self.check_nothing_lost(3)


if __name__ == "__main__":
    unittest.main()
