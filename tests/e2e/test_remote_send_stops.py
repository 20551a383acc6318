"""A reload or a stop of the delivery agent while an exchanger that has a mail whole holds
its answer to the end of the data (as a content-scanning server does): the mail is sent
once, and the agent records the answer. A send not yet past its data is still ended at once
and tried again later."""

import os
import signal
import subprocess
import tempfile
import time
import unittest

from mailroot import FELTRANE
from remotehelpers import RemoteRoot, has_usable_ipv4, outgoing_mail
from scriptedpeers import Held, SmtpPeer

HUP, TERM = signal.SIGHUP, signal.SIGTERM


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class SignalDuringSendTest(unittest.TestCase):
    def test_mail_past_its_data_is_sent_once(self):
        # (the answer the exchanger holds: "EOM" after the whole mail, "RCPT" before its
        # data; the signals, each sent once the one before is being carried out)
        for hold, signals in [("EOM", [HUP]), ("EOM", [TERM]), ("EOM", [HUP, TERM]), ("RCPT", [TERM])]:
            with self.subTest(hold=hold, signals=[s.name for s in signals]):
                self.run_round(hold, signals)

    def run_round(self, hold, signals):
        held = Held(b"250 taken\r\n" if hold == "EOM" else b"250 ok\r\n")
        peer = SmtpPeer({hold: held})
        self.addCleanup(peer.__exit__)
        # A reply time-out far beyond anything the round waits for.
        root = RemoteRoot(config={"TimeOut": "600"})
        self.addCleanup(root.cleanup)
        root.smarthosts(">: 127.0.0.1:%d\n" % peer.port)
        root.place_outgoing("o.eml", outgoing_mail("alice@example.test", "bob@remote.test", "o@example.test"))
        root.start()
        root.wait_for(held.held.is_set, "the exchanger holding its answer")
        if hold == "EOM":
            time.sleep(1)  # the signal comes a second after the final dot
        for n, sig in enumerate(signals):
            if n > 0:
                root.wait_log("restarting" if signals[n - 1] == HUP else "shutting down")
            root.proc.send_signal(sig)
        if hold == "EOM":
            # The send waits for its answer; a send that was cut has left the exchanger.
            root.wait_for(lambda: held.left.is_set() or root.log_has("awaits the answer"), "the send waiting")
            held.release()
        if TERM in signals:
            code = root.stop()
            log = "\n".join(root.output)
            self.assertEqual(code, 0, log)
            self.assertFalse(hold == "RCPT" and root.log_has("awaits the answer"), log)
            root.output = []
            root.start()
        else:
            root.wait_log("restarted and fully operational")
        root.wait_for(lambda: not root.files("outgoing"), "the outgoing folder empty")
        log = "\n".join(root.output)
        self.assertEqual(peer.receipts, 1, log)
        self.assertEqual(held.left.is_set(), hold == "RCPT", log)
        self.assertEqual(root.files("outgoing", suffix=""), [], log)
        self.assertEqual(root.files("error", suffix=""), [], log)
        self.assertEqual(root.duviz_runs(), [], log)

    def test_answer_after_the_stops_minute_is_handled_whole(self):
        # The exchanger refuses the mail it has whole a little more than a minute after the
        # stop, within TimeOut: the bounce that follows is made whole, the stop waiting for
        # no reply program, and the mail is neither left for another try nor bounced twice:
        # its report waits in its run and goes once at the next start.
        held = Held(b"554 5.7.1 refused by the content scan\r\n")
        peer = SmtpPeer({"EOM": held})
        self.addCleanup(peer.__exit__)
        root = RemoteRoot(config={"TimeOut": "90"})
        self.addCleanup(root.cleanup)
        root.smarthosts(">: 127.0.0.1:%d\n" % peer.port)
        root.place_outgoing("o.eml", outgoing_mail("alice@example.test", "bob@remote.test", "o@example.test"))
        root.start()
        root.wait_for(held.held.is_set, "the exchanger holding its answer")
        root.proc.send_signal(TERM)
        root.wait_log("awaits the answer")
        time.sleep(62)  # the stop was asked before that line: its minute is over
        held.release()
        code = root.proc.wait(timeout=120)
        root.stop()
        log = "\n".join(root.output)
        self.assertEqual(code, 0, log)
        self.assertFalse(root.log_has("terminating"), log)
        self.assertEqual(peer.receipts, 1, log)
        self.assertEqual(root.duviz_runs(), [], log)
        self.assertEqual(root.files("outgoing", suffix=""), ["o.eml.sender-report", "o.eml.sender-report.err"], log)
        root.start()
        root.wait_for(lambda: not root.files("outgoing", suffix=""), "the report sent")
        root.stop()
        log = "\n".join(root.output)
        self.assertEqual(peer.receipts, 1, log)
        self.assertEqual(len(root.duviz_runs()), 1, log)


class UnitTest(unittest.TestCase):
    def test_unit_lets_a_stop_wait_for_the_longest_answer(self):
        with tempfile.TemporaryDirectory() as folder:
            env = dict(os.environ, MAILUNITDIR=folder, MAILCONFIGDIR=folder)
            result = subprocess.run([FELTRANE, "-install"], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(os.path.join(folder, "feltrane.service")) as f:
                unit = f.read()
        # The longest TimeOut (1200 s) and two minutes for the agents.
        self.assertIn("\nTimeoutStopSec=1320\n", unit)


if __name__ == "__main__":
    unittest.main()
