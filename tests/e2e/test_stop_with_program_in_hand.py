"""A reload or a stop of the delivery agent never waits on a program its threads wait for: a
parked mail's report the SMTP server keeps waiting (it accepts and says nothing), a
newmail.cmd run with Scripts.Execution.Parallel 0 or a spam filter that does not end. The
program is cut off at once, no thread is terminated, and what it was doing is done again
once: the report from its run on disk (after a stop and start too), the mail whose filter was
cut off from the queue."""
import os
import signal
import subprocess
import unittest

from mailroot import mail_bytes
from test_report_retries import held_reports, processes, run_files

# How long the next local mail may take after a reload, and a stop, with a program in hand
# (63 s when the stop waited for it).
PROMPT = 5

# A program that ends once the file named exists.
WAITER = "#!/bin/sh\nwhile [ ! -e %s ]; do sleep 0.1; done\nexit 0\n"


class ProgramInHand:
    """A delivery agent whose parked mails' reports go to an SMTP server of the test's own that
    accepts and is silent until answer is set; bob runs a hook or a spam filter that waits
    until the file go exists."""

    def __init__(self, test, program):
        self.test = test
        self.program = program
        config = {"Delivery.Local.Retry": "1"}
        if program == "hook":
            config["Scripts.Execution.Parallel"] = "0"
        self.root, self.answer, self.server = held_reports(test, config, "hold_greeting")
        root = self.root
        self.go = root.path("go")
        # Before the agent's end: a program it left running ends too.
        test.addCleanup(self.let_go)
        if program == "hook":
            root.add_account("bob")
            root.write("spool/bob/newmail.cmd", WAITER % self.go, 0o755)
        elif program == "filter":
            root.add_account("bob", "NextUID: 1\nRunKelvoran: 1\n")
            root.write("bin/kelvoran", WAITER % self.go, 0o755)

    def put_in_hand(self):
        """Starts the agent and has one of its workers wait for the program."""
        root = self.root
        root.start()
        if self.program == "report":
            root.queue_mail("p.eml", mail_bytes("alice@example.test", ["nobody@example.test"], "lost@example.test"))
            root.wait_for(lambda: root.files("error") == ["p.eml"], "the parked mail")
            root.wait_for(lambda: self.server.sessions, "the report's connection at the server", timeout=60)
        else:
            root.queue_mail("b.eml", mail_bytes("alice@example.test", ["bob@example.test"], "held@example.test"))
            path = root.path("spool", "bob", "newmail.cmd") if self.program == "hook" else root.path("bin", "kelvoran")
            root.wait_for(lambda: processes(path), "the program running", timeout=60)

    def let_go(self):
        """The server answers, the program ends."""
        self.answer.set()
        if os.path.isdir(self.root.root):
            open(self.go, "w").close()

    def assert_done_once(self):
        """The report taken once by the server, or bob's mail stored once; nothing of it left."""
        root, test = self.root, self.test
        if self.program == "report":
            root.wait_for(lambda: not run_files(root, "error"), "the runs gone", timeout=60)
            with self.server.lock:
                taken = [s for s in self.server.sessions if s.data]
            test.assertEqual(len(taken), 1)
            test.assertIn(b"nobody@example.test", taken[0].data[0])
            test.assertEqual(sorted(os.listdir(root.path("error"))), ["p.eml", "p.eml.err"])
        else:
            root.wait_for(lambda: root.files("spool", "bob") and not root.files("queue"), "bob's mail", timeout=60)
            test.assertEqual(len(root.files("spool", "bob")), 1)
            test.assertEqual(os.listdir(root.path("error")), [])

    def assert_nothing_terminated(self):
        """Read once the agent has stopped: no thread was cut off."""
        terminated = [l for l in self.root.output if "terminating " in l]
        self.test.assertEqual(terminated, [])


class TestReloadAndStopWithAProgramInHand(unittest.TestCase):
    def test_a_reload_stores_the_next_local_mail_at_once(self):
        for program in ("report", "hook", "filter"):
            with self.subTest(program=program):
                world = ProgramInHand(self, program)
                root = world.root
                world.put_in_hand()
                root.proc.send_signal(signal.SIGHUP)
                root.wait_log("restarting...")
                root.queue_mail("n.eml", mail_bytes("carol@remote.test", ["alice@example.test"], "next@example.test"))
                try:
                    root.wait_for(lambda: root.files("spool", "alice"), "the next mail stored", timeout=PROMPT)
                except AssertionError:
                    pass
                self.assertEqual(len(root.files("spool", "alice")), 1, "the next local mail not stored at once")
                root.wait_log("restarted and fully operational")
                if program == "hook":
                    root.wait_log("killed: its caller stops")
                world.let_go()
                world.assert_done_once()
                root.stop()
                world.assert_nothing_terminated()

    def test_a_stop_ends_at_once_and_the_next_start_does_it_once(self):
        for program in ("report", "filter"):
            with self.subTest(program=program):
                world = ProgramInHand(self, program)
                root = world.root
                world.put_in_hand()
                root.proc.send_signal(signal.SIGTERM)
                try:
                    code = root.proc.wait(timeout=PROMPT)
                except subprocess.TimeoutExpired:
                    code = None
                self.assertEqual(code, 0, "the stop did not end at once")
                root.stop()
                world.assert_nothing_terminated()
                # What was cut off stays on disk: the report's run, or bob's mail in the queue.
                if program == "report":
                    self.assertEqual(run_files(root, "error"), ["p.eml.sender-report", "p.eml.sender-report.err"])
                else:
                    self.assertEqual(root.files("queue"), ["b.eml"])
                    self.assertEqual(root.files("spool", "bob"), [])
                world.let_go()
                root.start()
                world.assert_done_once()
                root.stop()


if __name__ == "__main__":
    unittest.main()
