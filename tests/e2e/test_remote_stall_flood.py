"""Remote delivery behind many exchangers never tried before that keep their tries waiting,
each at its own address, with their mails queued first (what anyone can set up by making the
server mail domains they control): mail for a working domain, whose exchanger was never
tried either, goes within about two time-outs, the first mail and one placed later; nothing
is given up, parked or sent twice. The exchangers stall in every way there is: no answer to
the connect, no greeting, no reply to EHLO, MAIL, RCPT or DATA, a reply dripped a byte at a
time, no answer to the mail data, or every answer just within the time-out.

Four worlds run side by side, each with TimeOut 60 (the shortest there is): two delivery
threads (the default) with two exchangers of each kind that never answer, one thread with
one of each, one thread behind exchangers that answer every step late, so that more of
their tries wait at once than threads stand by, and one thread behind exchangers that take
each mail and answer it late, with more of their mails queued than the threads can hold at
once (such a try cannot be cut, and each takes its mail)."""

import re
import threading
import unittest

from remotehelpers import RemoteRoot, has_usable_ipv4, outgoing_mail
from scriptedpeers import StallingPeer
from smtpsink import SmtpSink

STALL = 60             # TimeOut of the worlds: the time one stall holds a try
WAIT = 5 * STALL // 2  # deadline for each working mail (a time-out per stalling exchanger takes far longer)
SILENT = ("connect", "greeting", "EHLO", "MAIL", "RCPT", "DATA", "drip", "dot")
MAILS_EACH = 2         # queued for each stalling exchanger (by default)


class Flood:
    """A delivery agent with `threads` threads, `each` exchangers of every kind with their
    mails queued before it starts, and a working domain on a sink of its own."""

    def __init__(self, test, threads, each, kinds=SILENT, mails_each=MAILS_EACH):
        self.peers = {"%s%d.test" % (kind.replace(" ", ""), i): StallingPeer(kind, every=40 if "late" in kind else 2)
                      for kind in kinds for i in range(each)}
        self.mails_each = mails_each
        for peer in self.peers.values():
            test.addCleanup(peer.close)
        self.sink = SmtpSink()
        test.addCleanup(self.sink.close)
        self.root = RemoteRoot(config={"AutoTransport.Threads": str(threads), "TimeOut": str(STALL),
                                       "AutoTransRetry": "60"})
        test.addCleanup(self.root.cleanup)
        self.root.smarthosts("".join(">%s: 127.0.0.1:%d\n" % (d, p.port) for d, p in self.peers.items()) +
                             ">working.test: 127.0.0.1:%d\n" % self.sink.port)
        for i in range(mails_each):
            for domain in self.peers:
                self.root.place_outgoing("%s-%d.eml" % (domain, i), outgoing_mail(
                    "alice@example.test", "bob%d@%s" % (i, domain), "%s%d@example.test" % (domain, i)))

    def run(self):
        root = self.root
        root.start()
        # The flood is listed once a try began: what comes now is queued behind it.
        root.wait_log("trying to connect to")
        for n in (1, 2):
            root.place_outgoing("w%d.eml" % n, outgoing_mail("alice@example.test", "carol@working.test",
                                                             "w%d@example.test" % n))
            root.wait_for(lambda: len(self.sink.mails()) >= n, "working mail %d" % n, WAIT)

    def check_nothing_lost(self, test):
        root = self.root
        test.assertEqual(root.duviz_runs(), [], "given up")
        test.assertEqual(root.files("error"), [], "parked")
        test.assertEqual(len(self.sink.mails()), 2, "a working mail sent twice")
        # Every mail still waits in the folder or went to its exchanger, and none went twice.
        waiting = set(n[:-len(".eml")] for n in root.files("outgoing"))
        for domain, peer in self.peers.items():
            taken = [m.decode() for d in peer.data for m in re.findall(rb"Message-ID: <([^@]*)@", d)]
            test.assertEqual(len(taken), len(set(taken)), "%s took a mail twice" % domain)
            for i in range(self.mails_each):
                test.assertTrue("%s-%d" % (domain, i) in waiting or "%s%d" % (domain, i) in taken,
                                "%s-%d lost" % (domain, i))


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class StallFloodTest(unittest.TestCase):
    def test_working_domain_goes_within_two_time_outs_behind_a_flood_of_new_stalling_exchangers(self):
        # Built before any of them starts a program: no copy of the agent is open for writing
        # while another world forks.
        floods = {"two threads": Flood(self, 2, 2), "one thread": Flood(self, 1, 1),
                  "late answers": Flood(self, 1, 9, kinds=("late",)),
                  "late answers to the data": Flood(self, 1, 6, kinds=("late dot",), mails_each=10)}
        failures = []

        def run(name, flood):
            try:
                flood.run()
            except BaseException as e:  # reported below, with the world it came from
                failures.append("%s: %r" % (name, e))

        threads = [threading.Thread(target=run, args=item) for item in floods.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        for flood in floods.values():
            flood.check_nothing_lost(self)


if __name__ == "__main__":
    unittest.main()
