"""The greylisting table under a flood of new triples from one client: the SMTP server, held
to one processor, answers every RCPT, keeps its table and file within
Greylisting.Entries.Max, and keeps what other clients and the flooding client's own passed
and pending triples hold; a file far over the bound (an earlier version's) is read within it."""
import os
import threading
import time
import unittest

from suite import ServerRun, rcpt_code

BOUND = 2000
GREYLISTED = "450 4.2.0 unknown host: you will be greylisted, please retry later"


def server(test, files=None):
    """dranmoor with greylisting without delay, the account alice, on one processor."""
    config = {"Greylisting": 1, "Greylisting.Delay": 0, "Greylisting.Entries.Max": BOUND,
              "Connect.Limit.PerHost": 0, "MaxThreads": 64}
    one = min(os.sched_getaffinity(0))
    srv = ServerRun("dranmoor", config=config, files=files, start=False, wrapper=["taskset", "-c", str(one)])
    test.addCleanup(srv.close)
    os.mkdir(os.path.join(srv.dir, "spool", "alice"))
    srv.start()
    return srv


def rcpt(test, srv, sender, source="127.0.0.1"):
    return rcpt_code(test, srv.port, sender, source)


def wait_recorded(test, srv, count):
    # A session records at its end, after its reply to QUIT.
    deadline = time.time() + 120
    while srv.log().count("unseen host will be greylisted") < count and time.time() < deadline:
        time.sleep(0.2)
    test.assertEqual(srv.log().count("unseen host will be greylisted"), count)


def entries(srv):
    with open(srv.path("knownhosts")) as f:
        return [line for line in f.read().splitlines() if line.strip() and not line.startswith("#")]


class GreylistFlood(unittest.TestCase):
    def test_flood_of_ten_times_the_bound_from_one_client(self):
        srv = server(self)
        self.assertEqual(rcpt(self, srv, "p@remote.example"), 450)
        wait_recorded(self, srv, 1)
        self.assertEqual(rcpt(self, srv, "p@remote.example"), 250)
        self.assertEqual(rcpt(self, srv, "t@remote.example"), 450)
        self.assertEqual(rcpt(self, srv, "o@remote.example", source="127.0.1.1"), 450)
        wait_recorded(self, srv, 3)

        # Twenty sessions of a thousand pipelined RCPTs at once, each a new triple.
        sessions, per_session = 10 * BOUND // 1000, 1000
        answers = [None] * sessions

        def flood(n):
            c = srv.connect(timeout=120)
            try:
                c.reply()
                c.command("HELO flood.example")
                c.command("MAIL FROM:<flood@remote.example>")
                c.send(b"".join(b"RCPT TO:<f%d-%d@example.test>\r\n" % (n, i) for i in range(per_session)))
                answers[n] = [c.reply(timeout=120)[-1] for _ in range(per_session)]
                c.command("QUIT")
            finally:
                c.close()

        threads = [threading.Thread(target=flood, args=(n,)) for n in range(sessions)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for n in range(sessions):
            self.assertEqual(answers[n], [GREYLISTED] * per_session)
        wait_recorded(self, srv, 3 + sessions * per_session)
        srv.wait_log(r"greylist full: dropped \d+ entries")

        self.assertEqual(rcpt(self, srv, "p@remote.example"), 250)
        self.assertEqual(rcpt(self, srv, "t@remote.example"), 250)
        self.assertEqual(rcpt(self, srv, "o@remote.example", source="127.0.1.1"), 250)
        self.assertEqual(srv.stop(), 0)
        self.assertLessEqual(len(entries(srv)), BOUND)

    def test_file_far_over_the_bound_is_read_within_it(self):
        now = int(time.time())
        known = ["# greylisting table", "203.0.113.9: -1",
                 "127.0.0.1,p@remote.example,alice@example.test: %d passed" % (now - 60),
                 "127.0.1.1,o@remote.example,alice@example.test: %d" % (now - 60)]
        known += ["127.0.0.1,flood@remote.example,f%d@example.test: %d" % (i, now - 30) for i in range(10 * BOUND)]
        srv = server(self, files={"knownhosts": "\n".join(known) + "\n"})
        srv.wait_log(r"greylist-size: %d\b" % BOUND)
        self.assertEqual(rcpt(self, srv, "p@remote.example"), 250)
        self.assertEqual(rcpt(self, srv, "o@remote.example", source="127.0.1.1"), 250)
        self.assertEqual(srv.stop(), 0)
        with open(srv.path("knownhosts")) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[:2], ["# greylisting table", "203.0.113.9: -1"])
        self.assertEqual(len(entries(srv)), BOUND)


if __name__ == "__main__":
    unittest.main()
