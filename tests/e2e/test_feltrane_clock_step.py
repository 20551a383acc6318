"""The delivery agent's waits kept in memory when the clock is set back (a correction after
boot that ran it an hour ahead): the next retry round, the spell of an exchanger that did not
answer, a local delivery's next try and the next look for an IPv4 address (none when the
agent started, one up once the network came) each come after their own length, not an hour
later; and a clock stepped forward past AutoTransTime while a mail waits gives up no mail.

Each world runs the agent under libfaketime an hour ahead until its wait is set, then puts
its clock back; the monotonic clock is left alone, as a real clock step leaves it."""

import glob
import os
import subprocess
import threading
import time
import unittest

from mailroot import mail_bytes
from remotehelpers import RemoteRoot, has_usable_ipv4, outgoing_mail
from scriptedpeers import SmtpPeer
from smtpsink import SmtpSink
from suite import in_own_network
from testworld import free_port

FAKETIME = (glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1") + [None])[0]
WAIT = 150  # deadline for each wait of a minute or less; set back, it would be an hour more


class LaterOnce:
    """RCPT answered 451 the first time, 250 after."""

    def __init__(self):
        self.asked = 0

    def __call__(self, conn):
        self.asked += 1
        conn.sendall(b"451 later\r\n" if self.asked == 1 else b"250 ok\r\n")


class World:
    def __init__(self, test, config):
        self.root = RemoteRoot(config=dict({"AutoTransport.Threads": "2", "AutoTransRetry": "1",
                                            "AutoTransTime": "100000", "TimeOut": "60"}, **config))
        test.addCleanup(self.root.cleanup)
        self.stamp = self.root.path("faketime")
        self.set_clock("+1h")
        plain_env = self.root.env

        def env():
            e = plain_env()
            e.update(LD_PRELOAD=FAKETIME, FAKETIME_TIMESTAMP_FILE=self.stamp, FAKETIME_NO_CACHE="1",
                     FAKETIME_DONT_FAKE_MONOTONIC="1")
            return e
        self.root.env = env

    def set_clock(self, offset):
        with open(self.stamp + ".tmp", "w") as f:
            f.write(offset + "\n")
        os.rename(self.stamp + ".tmp", self.stamp)


def retry_round(test):
    """A remote mail deferred once is retried at the next round."""
    peer = SmtpPeer({"RCPT": LaterOnce()})
    test.addCleanup(peer.__exit__)
    world = World(test, {})
    root = world.root
    root.smarthosts(">later.test: 127.0.0.1:%d\n" % peer.port)
    root.place_outgoing("a.eml", outgoing_mail("alice@example.test", "bob@later.test", "a@example.test"))
    root.start()
    root.wait_log("I will retry later")
    world.set_clock("+0")
    root.wait_for(lambda: peer.receipts == 1, "the retry", WAIT)
    root.wait_for(lambda: not root.files("outgoing"), "the sent mail removed")


def exchanger_spell(test):
    """An exchanger that did not answer is tried again once its spell of a minute is over."""
    port = free_port()  # reserved and not listening: connections are refused
    world = World(test, {})
    root = world.root
    root.smarthosts(">dead.test: 127.0.0.1:%d\n" % port)
    root.place_outgoing("a.eml", outgoing_mail("alice@example.test", "bob@dead.test", "a@example.test"))
    root.start()
    root.wait_log("did not answer, its other mails wait 60 seconds")
    world.set_clock("+0")
    sink = SmtpSink(port=port)
    test.addCleanup(sink.close)
    root.place_outgoing("b.eml", outgoing_mail("alice@example.test", "bob@dead.test", "b@example.test"))
    root.wait_for(lambda: len(sink.mails()) == 2, "both mails sent", WAIT)


def local_retry(test):
    """A local delivery deferred for a missing account configuration is tried again."""
    world = World(test, {"Delivery.Local.Retry": "5"})
    root = world.root
    config = root.path("spool", "alice", "config")
    os.rename(config, config + ".aside")
    root.start()
    root.queue_mail("q.eml", mail_bytes("joe@remote.test", ["alice@example.test"], "q@remote.test"))
    root.wait_log("next try in 5 seconds")
    world.set_clock("+0")
    os.rename(config + ".aside", config)
    root.wait_for(lambda: root.files("spool", "alice") == ["1.eml"], "the delivery", WAIT)


def ip(*args):
    subprocess.run(("ip",) + args, check=True, capture_output=True)


def address_came(test):
    """Runs AddressCameTest in a network of its own, which has no address but loopback's."""
    in_own_network(AddressCameTest, probe=("ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"),
                   missing="no network namespace with a veth pair here (as root, with unshare)")


@unittest.skipUnless(FAKETIME and os.environ.get("TOLVANE_OWN_NETWORK"), "started by address_came")
class AddressCameTest(unittest.TestCase):
    def test_an_address_that_came_is_used_after_the_clock_was_set_back(self):
        ip("link", "set", "lo", "up")
        self.assertFalse(has_usable_ipv4())
        sink = SmtpSink()
        self.addCleanup(sink.close)
        world = World(self, {})
        root = world.root
        root.smarthosts(">: 127.0.0.1:%d\n" % sink.port)
        root.place_outgoing("a.eml", outgoing_mail("alice@example.test", "bob@remote.test", "a@example.test"))
        root.start()
        root.wait_log("I will retry later")  # no IPv4 address to send from
        world.set_clock("+0")
        ip("link", "add", "v0", "type", "veth", "peer", "name", "v1")
        ip("addr", "add", "192.0.2.1/24", "dev", "v0")
        ip("link", "set", "v0", "up")
        ip("link", "set", "v1", "up")
        root.wait_for(lambda: len(sink.mails()) == 1, "the mail sent once an address is up", 2 * WAIT)


@unittest.skipUnless(FAKETIME, "libfaketime (Debian faketime) is not installed")
@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class ClockStepTest(unittest.TestCase):
    def test_waits_in_memory_keep_their_length_when_the_clock_is_set_back(self):
        worlds = (retry_round, exchanger_spell, local_retry, address_came)
        errors = {}

        def run(world):
            try:
                world(self)
            except BaseException as e:  # reported below, with the world's name
                errors[world.__name__] = e

        threads = [threading.Thread(target=run, args=(w,)) for w in worlds]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for world in worlds:
            with self.subTest(world=world.__name__):
                error = errors.get(world.__name__)
                if isinstance(error, unittest.SkipTest):
                    self.skipTest(str(error))
                if error is not None:
                    raise error


class LaterTwice:
    """RCPT answered 451 twice, 250 after; the clock is stepped during the second try."""

    def __init__(self, step):
        self.asked = 0
        self.step = step

    def __call__(self, conn):
        self.asked += 1
        if self.asked == 2:
            self.step()
        conn.sendall(b"451 greylisted\r\n" if self.asked <= 2 else b"250 ok\r\n")


@unittest.skipUnless(FAKETIME, "libfaketime (Debian faketime) is not installed")
@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class ClockStepForwardTest(unittest.TestCase):
    """A host hours behind is corrected while a mail waits for a greylisting domain: the
    clock steps forward past AutoTransTime between two temporary failures, and the mail
    still goes when the domain takes it, not bounced."""

    def test_a_clock_stepped_forward_ages_no_waiting_mail(self):
        for step in ("+3h", "+1d"):
            with self.subTest(step=step):
                world = World(self, {"AutoTransTime": "120", "AutoTransRetry": "0"})
                world.set_clock("+0")
                root = world.root
                peer = SmtpPeer({"RCPT": LaterTwice(lambda: world.set_clock(step))})
                self.addCleanup(peer.__exit__)
                root.smarthosts(">grey.test: 127.0.0.1:%d\n" % peer.port)
                root.place_outgoing("a.eml", outgoing_mail("alice@example.test", "bob@grey.test", "a@example.test"))
                root.start()
                root.wait_for(lambda: peer.receipts == 1, "the mail taken at the third try", WAIT)
                root.wait_for(lambda: not root.files("outgoing"), "the sent mail removed")
                self.assertEqual(root.duviz_runs(), [])  # no bounce
                self.assertFalse(any("giving up" in line for line in root.output), "\n".join(root.output))

    def test_a_clock_stepped_forward_while_the_agent_is_stopped_ages_no_waiting_mail(self):
        """The correction comes while the agent is stopped (an update, a restart): the
        remote mail waiting for a greylisting domain and the local mail waiting for its
        account are neither given up nor parked at their next try."""
        def remote(world):
            peer = SmtpPeer({"RCPT": LaterTwice(lambda: None)})
            self.addCleanup(peer.__exit__)
            world.root.smarthosts(">grey.test: 127.0.0.1:%d\n" % peer.port)
            world.root.place_outgoing("a.eml", outgoing_mail("alice@example.test", "bob@grey.test", "a@example.test"))
            return "I will retry later", lambda: None, lambda: peer.receipts == 1 and not world.root.files("outgoing")

        def local(world):
            config = world.root.path("spool", "alice", "config")
            os.rename(config, config + ".aside")
            world.root.queue_mail("q.eml", mail_bytes("joe@remote.test", ["alice@example.test"], "q@remote.test"))
            return ("next try in 5 seconds", lambda: os.rename(config + ".aside", config),
                    lambda: world.root.files("spool", "alice") == ["1.eml"])

        rows = ((remote, {"AutoTransTime": "120", "AutoTransRetry": "0"}),
                (local, {"Delivery.Local.Retry": "5", "Delivery.Local.MaxAge": "3600"}))
        for make, config in rows:
            with self.subTest(make.__name__):
                world = World(self, config)
                world.set_clock("+0")
                root = world.root
                deferred, mend, delivered = make(world)
                root.start()
                root.wait_log(deferred, WAIT)
                root.stop()
                world.set_clock("+3h")
                root.output.clear()
                root.start()
                root.wait_log(deferred, WAIT)
                mend()
                root.wait_for(delivered, "the delivery", WAIT)
                self.assertEqual(root.files("error"), [])
                self.assertEqual(root.duviz_runs(), [])  # no bounce
                self.assertFalse(any("giving up" in line or "placing in error" in line for line in root.output),
                                 "\n".join(root.output))

    def test_a_mail_dated_while_the_clock_was_back_is_not_aged_by_its_correction_over_a_restart(self):
        """The clock is set back 3 hours while the agent runs, and a mail is queued then (its
        file dated by that clock) for an account whose configuration is missing; the agent is
        stopped, the clock set right and the agent started: the mail is not parked at its next
        try, and goes once the account is whole."""
        world = World(self, {"Delivery.Local.Retry": "5", "Delivery.Local.MaxAge": "3600"})
        world.set_clock("+0")
        root = world.root
        config = root.path("spool", "alice", "config")
        os.rename(config, config + ".aside")
        root.start()
        world.set_clock("-3h")
        temp = root.path("queue", "q.eml.tmp")
        with open(temp, "wb") as f:
            f.write(mail_bytes("joe@remote.test", ["alice@example.test"], "q@remote.test"))
        back = time.time() - 3 * 3600
        os.utime(temp, (back, back))
        os.rename(temp, root.path("queue", "q.eml"))
        root.wait_log("next try in 5 seconds", WAIT)
        root.stop()
        world.set_clock("+0")
        root.output.clear()
        root.start()
        root.wait_for(lambda: any("next try in 5 seconds" in line or "placing in error" in line for line in root.output),
                      "the next try", WAIT)
        os.rename(config + ".aside", config)
        root.wait_for(lambda: root.files("spool", "alice") == ["1.eml"] or root.files("error"), "the delivery", WAIT)
        self.assertEqual(root.files("error"), [])
        self.assertEqual(root.files("spool", "alice"), ["1.eml"])


if __name__ == "__main__":
    unittest.main()
