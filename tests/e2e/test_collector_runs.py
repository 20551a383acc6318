"""One collector run per account and server at a time. Two runs started together, each in a
working folder of its own, against a server that serves sessions side by side and holds
its greeting until one of the runs has ended: the second says so and ends with exit code 7
before it logs in, and every mail is stored once, in delete mode and with -k; so it is when
the two name the server or the user in another spelling. A run killed while it holds the
account leaves it free; a link planted at the lock's name is not followed."""
import os
import re
import signal
import socketserver
import subprocess
import tempfile
import threading
import time
import unittest

import suite
from collectorworld import TO, make_world
from scriptedpeers import Imap4Peer, Pop3Peer, mail

MAILS = [mail(n) for n in range(1, 6)]
BUSY = 7


class SideBySide(socketserver.ThreadingMixIn):
    """Sessions side by side, each reading its own lines; the greeting of each waits until
    release() (or 30 s, which only bounds a failure)."""
    daemon_threads = True

    def setup_hold(self):
        self.local = threading.local()
        self.connected = threading.Event()
        self.released = threading.Event()

    @property
    def buf(self):
        return getattr(self.local, "buf", b"")

    @buf.setter
    def buf(self, value):
        self.local.buf = value

    def release(self):
        self.released.set()

    def session(self, conn):
        self.connected.set()
        self.released.wait(30)
        super().session(conn)


class HeldPop3(SideBySide, Pop3Peer):
    def __init__(self, mails):
        self.setup_hold()
        super().__init__(mails)


class HeldImap4(SideBySide, Imap4Peer):
    def __init__(self, mails):
        self.setup_hold()
        super().__init__(mails)


PEERS = {"jastmere": lambda: HeldPop3(MAILS), "lintrove": lambda: HeldImap4(dict(enumerate(MAILS, 1)))}


class Runs:
    """Working folders and runs of one collector for bob@example.test; MAILCONFIGDIR of their
    own (the lock folder)."""

    def __init__(self, test):
        tmp = tempfile.TemporaryDirectory()
        test.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.config = make_world(os.path.join(self.tmp, "world"))

    def folder(self, name):
        path = os.path.join(self.tmp, name)
        os.makedirs(path, exist_ok=True)
        return path

    def start(self, program, port, folder, *options, server="127.0.0.1", user="bob"):
        env = dict(os.environ, HOME=self.tmp, MAILCONFIGDIR=self.config)
        return subprocess.Popen([os.path.join(suite.BIN, program), server, user, "secret", "-p", str(port),
                                 "-s", "-v"] + list(options) + TO, cwd=self.folder(folder), env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def stored(self):
        ids = []
        for folder, _, names in os.walk(self.tmp):
            for name in names:
                if name.endswith(".eml"):
                    with open(os.path.join(folder, name), "rb") as f:
                        ids += re.findall(rb"Message-ID: <([^>]*)>", f.read())
        return sorted(ids)


def first_to_end(runs):
    while True:
        for run in runs:
            if run.poll() is not None:
                return run
        time.sleep(0.02)


# How the two runs name the server and the user: the same, or one of them in another
# spelling that reaches the same account.
SPELLINGS = [
    (("127.0.0.1", "bob"), ("127.0.0.1", "bob")),
    (("127.0.0.1", "bob"), ("localhost", "bob")),
    (("127.0.0.1", "Bob"), ("127.0.0.1", "bob")),
]


class OneRunAtATime(unittest.TestCase):
    def test_two_runs_at_once_store_each_mail_once(self):
        for program in PEERS:
            for options in ([], ["-k"]):
                for spellings in SPELLINGS:
                    with self.subTest(program=program, options=options, spellings=spellings), \
                            PEERS[program]() as server:
                        self.check_two_runs(program, options, spellings, server)

    def check_two_runs(self, program, options, spellings, server):
        runs = Runs(self)
        both = [runs.start(program, server.port, folder, *options, server=name, user=user)
                for folder, (name, user) in zip(("one", "two"), spellings)]
        loser = first_to_end(both)
        server.release()
        [winner] = [run for run in both if run is not loser]
        out, err = loser.communicate(timeout=60)
        self.assertEqual(loser.returncode, BUSY, err)
        (name, user), = [spelling for run, spelling in zip(both, spellings) if run is loser]
        mailbox = b' mailbox "INBOX"' if program == "lintrove" else b""
        self.assertIn(b"error: another run is collecting %s@%s port %d%s now; this one ends without logging in\n" % (
            user.encode(), name.encode(), server.port, mailbox), err)
        # Logged (-v: on the console) without the line end of the console's text.
        self.assertNotIn(b"\\n", err)
        self.assertEqual(winner.wait(timeout=120), 0, winner.communicate()[1])
        self.assertEqual(runs.stored(), sorted(b"m%d@remote.test" % n for n in range(1, 6)))
        # The second run never logged in: one login in all.
        logins = [c for c in server.commands if c.startswith(("USER", "PASS")) or " LOGIN " in c]
        self.assertEqual(len(logins), 2 if program == "jastmere" else 1, server.commands)
        self.assertEqual(len(server.mails), 5 if options else 0)

    def test_killed_run_frees_the_account(self):
        with HeldPop3(MAILS) as server:
            runs = Runs(self)
            killed = runs.start("jastmere", server.port, "one")
            self.assertTrue(server.connected.wait(30))
            killed.send_signal(signal.SIGKILL)
            killed.wait(timeout=30)
            server.release()
            again = runs.start("jastmere", server.port, "one")
            _, err = again.communicate(timeout=120)
            self.assertEqual(again.returncode, 0, err)
            self.assertEqual(len(runs.stored()), 5)

    def test_link_at_the_lock_is_not_followed(self):
        with Pop3Peer(MAILS) as server:
            runs = Runs(self)
            target = os.path.join(runs.tmp, "target")
            with open(target, "w") as f:
                f.write("keep\n")
            locks = os.path.join(runs.config, "locks")
            os.mkdir(locks, 0o700)
            lock = os.path.join(locks, "collector-bob%%40127.0.0.1%%3A%d.lock" % server.port)
            os.symlink(target, lock)
            run = runs.start("jastmere", server.port, "one")
            _, err = run.communicate(timeout=120)
            self.assertEqual(run.returncode, 6, err)
            self.assertIn(b"error: lock file '%s' cannot be used: it is a symbolic link" % lock.encode(), err)
            with open(target) as f:
                self.assertEqual(f.read(), "keep\n")
            self.assertEqual((server.commands, len(server.mails), runs.stored()), ([], 5, []))


if __name__ == "__main__":
    unittest.main()
