"""The delivery agent's waits kept in memory when the clock is set back (a correction after
boot that ran it an hour ahead): the next retry round, the spell of an exchanger that did not
answer and a local delivery's next try each come after their own length, not an hour later.

Each world runs the agent under libfaketime an hour ahead until its wait is set, then puts
its clock back; the monotonic clock is left alone, as a real clock step leaves it."""

import glob
import os
import threading
import unittest

from mailroot import mail_bytes
from remotehelpers import RemoteRoot, has_usable_ipv4, outgoing_mail
from scriptedpeers import SmtpPeer
from smtpsink import SmtpSink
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


@unittest.skipUnless(FAKETIME, "libfaketime (Debian faketime) is not installed")
@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class ClockStepTest(unittest.TestCase):
    def test_waits_in_memory_keep_their_length_when_the_clock_is_set_back(self):
        worlds = (retry_round, exchanger_spell, local_retry)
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
        self.assertEqual(sorted(errors), [], {name: str(e).splitlines()[0] for name, e in errors.items()})


if __name__ == "__main__":
    unittest.main()
