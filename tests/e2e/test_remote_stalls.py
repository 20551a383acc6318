"""Remote delivery around exchangers that hold a delivery thread for a whole time-out: one
that greets and then falls silent, serving two domains, two domains whose five exchangers
each never greet, and one that stalls first in line for ten domains whose next exchanger
takes mail. Mail for a working domain must not wait for them to be walked, with the usual
retry time and with AutoTransRetry 1, and nothing is given up.

Every stall costs the shortest time-out there is (TimeOut 60), so the worlds run side by
side and each is checked as it gets there."""

import resource
import threading
import unittest

from remotehelpers import RemoteRoot, has_usable_ipv4, outgoing_mail, spell_of, tries_within_a_spell
from scriptedpeers import SilentPeer
from smtpsink import SmtpSink

STALL = 60        # TimeOut of the worlds: the time one stall holds a thread
WAIT = 3 * STALL  # deadline for what must come after about one stall


class World:
    """A delivery agent with two threads, a backlog for the stalling domains and a sink for
    the working one. exchangers: {domain: [peer, ...]} in the order they are tried."""

    def __init__(self, test, exchangers, retry, backlog):
        self.exchangers = exchangers
        self.sink = SmtpSink()
        test.addCleanup(self.sink.close)
        self.root = RemoteRoot(config={"AutoTransport.Threads": "2", "TimeOut": str(STALL),
                                       "AutoTransRetry": str(retry)})
        test.addCleanup(self.root.cleanup)
        self.root.smarthosts("".join(">%s: %s\n" % (domain, ",".join("127.0.0.1:%d" % p.port for p in peers))
                                     for domain, peers in exchangers.items()) +
                             ">working.test: 127.0.0.1:%d\n" % self.sink.port)
        for i in range(backlog):
            for domain in exchangers:
                self.root.place_outgoing("%s-%03d.eml" % (domain, i), outgoing_mail(
                    "alice@example.test", "bob%d@%s" % (i, domain), "%s%d@example.test" % (domain, i)))
        self.backlog = backlog * len(exchangers)

    def tries(self):
        return {domain: [p.count() for p in peers] for domain, peers in self.exchangers.items()}

    def send_working(self, n):
        self.root.place_outgoing("w%d.eml" % n, outgoing_mail("alice@example.test", "carol@working.test",
                                                              "w%d@example.test" % n))

    def wait_working(self, n):
        self.root.wait_for(lambda: len(self.sink.mails()) >= n, "working mail %d" % n, WAIT)


def peers(test, count, greeting=None):
    made = [SilentPeer(greeting) for _ in range(count)]
    for peer in made:
        test.addCleanup(peer.close)
    return made


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class StallingExchangerTest(unittest.TestCase):
    def run_side_by_side(self, checks):
        """Runs check(retry) for both retry times at once; each failure is reported."""
        failures = []

        def run(check, retry):
            try:
                check(retry)
            except BaseException as e:  # reported below, with the world it came from
                failures.append("%s, AutoTransRetry %s: %r" % (check.__name__, retry, e))

        threads = [threading.Thread(target=run, args=(check, retry)) for check in checks for retry in (60, 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])

    def test_working_domain_goes_around_stalling_exchangers(self):
        self.run_side_by_side([self.greet_then_stall_serving_two_domains, self.five_silent_exchangers_each,
                               self.stalling_first_exchanger_of_many_domains])

    def greet_then_stall_serving_two_domains(self, retry):
        [stalling] = peers(self, 1, greeting=b"220 stall.test ESMTP\r\n")
        world = World(self, {"first.test": [stalling], "second.test": [stalling]}, retry, 25)
        world.root.start()
        world.root.wait_for(lambda: stalling.count() >= 1, "a try on the stalling exchanger")
        world.send_working(1)
        world.wait_working(1)
        # The exchanger holds one thread at most, whichever of its domains a mail names: no
        # try begins while one holds it.
        self.assertEqual(tries_within_a_spell(stalling, STALL, 0), [], world.tries())

        # After its time-out it is remembered: the mails behind it wait without a try until
        # its spell ends (a slow run may see that end, and the try after it).
        world.root.wait_log("did not answer, its other mails wait", WAIT)
        world.send_working(2)
        world.wait_working(2)
        self.assertEqual(tries_within_a_spell(stalling, STALL, spell_of(retry)), [], world.tries())
        self.assert_nothing_given_up(world)

    def five_silent_exchangers_each(self, retry):
        world = World(self, {"left.test": peers(self, 5), "right.test": peers(self, 5)}, retry, 10)
        world.root.start()
        world.root.wait_for(lambda: all(t[0] for t in world.tries().values()), "a try on both domains")
        world.send_working(1)
        world.wait_working(1)
        # It went after about one time-out, not after each domain's exchangers were walked.
        for domain, tries in world.tries().items():
            self.assertEqual(tries[2:], [0, 0, 0], "%s was walked first: %s" % (domain, world.tries()))
        world.send_working(2)
        world.wait_working(2)
        self.assert_nothing_given_up(world)

    def stalling_first_exchanger_of_many_domains(self, retry):
        # The mail held back for the stalling exchanger while it stalled goes on to the next
        # one once it is remembered: no send to it comes to let the mail go one by one.
        [stalling] = peers(self, 1, greeting=b"220 stall.test ESMTP\r\n")
        taking = SmtpSink()
        self.addCleanup(taking.close)
        root = RemoteRoot(config={"AutoTransport.Threads": "2", "TimeOut": str(STALL), "AutoTransRetry": str(retry)})
        self.addCleanup(root.cleanup)
        domains = ["many%d.test" % i for i in range(10)]
        root.smarthosts("".join(">%s: 127.0.0.1:%d,127.0.0.1:%d\n" % (domain, stalling.port, taking.port)
                                for domain in domains))
        for i in range(3):
            for domain in domains:
                root.place_outgoing("%s-%d.eml" % (domain, i), outgoing_mail(
                    "alice@example.test", "bob%d@%s" % (i, domain), "%s%d@example.test" % (domain, i)))
        root.start()
        root.wait_for(lambda: len(taking.mails()) == 30, "every mail on the exchanger after the stalling one", WAIT)
        # None tries it again within its spell; a slow run may see the spell end first, and a
        # try after it is right.
        self.assertEqual(tries_within_a_spell(stalling, STALL, spell_of(retry)), [])
        root.wait_for(lambda: not root.files("outgoing"), "the sent files removed")
        self.assertEqual(root.duviz_runs(), [])

    def assert_nothing_given_up(self, world):
        self.assertEqual(world.root.duviz_runs(), [])
        self.assertEqual(len([n for n in world.root.files("outgoing") if not n.startswith("w")]), world.backlog)
        self.assertEqual(world.root.files("error"), [])


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class OpenFilesTest(unittest.TestCase):
    def test_threads_fit_the_limit_of_open_files(self):
        # AutoTransport.Grace 1 with TimeOut 60 asks for 256 threads standing by beside 60,
        # each holding descriptors of its own, over a soft limit of 200 open files: the
        # agent raises it as far as the hard limit lets it, or, where that is 200 too,
        # starts fewer threads. Either way every mail goes and none is parked.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        for limits in [(200, hard), (200, 200)]:
            with self.subTest(limits=limits):
                [stalling] = peers(self, 1, greeting=b"220 stall.test ESMTP\r\n")
                sink = SmtpSink()
                self.addCleanup(sink.close)
                root = RemoteRoot(config={"AutoTransport.Threads": "60", "AutoTransport.Grace": "1",
                                          "TimeOut": str(STALL)})
                self.addCleanup(root.cleanup)
                root.open_files = limits
                root.smarthosts(">stall.test: 127.0.0.1:%d\n>working.test: 127.0.0.1:%d\n" % (stalling.port, sink.port))
                for i in range(30):
                    root.place_outgoing("s%d.eml" % i, outgoing_mail("alice@example.test", "bob@stall.test", "s%d@x" % i))
                    root.place_outgoing("w%d.eml" % i, outgoing_mail("alice@example.test", "carol@working.test",
                                                                     "w%d@x" % i))
                root.start()
                root.wait_for(lambda: len(sink.mails()) == 30, "every working mail", WAIT)
                log = "\n".join(root.output)
                self.assertIsNone(root.proc.poll(), log)
                self.assertEqual(root.files("error"), [], log)
                self.assertEqual(root.duviz_runs(), [], log)
                self.assertEqual(root.log_has("the limit of open files leaves room"), limits[1] == 200, log)


if __name__ == "__main__":
    unittest.main()
