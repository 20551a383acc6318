"""Temporary files are made new, never opened through what somebody planted at their
names: a symbolic link (also one to a file not yet there), a hard link or a FIFO at the
"-k" state file's temporary name of both collectors and at the sending client's transcript
"<mail>.err.tmp". Each run ends as it would without the plant, the file a link named keeps
its bytes, the planted name is reported, and a FIFO does not make a run hang."""
import os
import re
import subprocess
import tempfile
import unittest

import suite
from collectorworld import TO, make_world, state_name
from scriptedpeers import Imap4Peer, Pop3Peer, mail

PRECIOUS = b"precious\n"


def plant_symlink(at, victim):
    os.symlink(victim, at)


def plant_dangling(at, victim):
    os.symlink(victim + ".new", at)


def plant_hard_link(at, victim):
    os.link(victim, at)


def plant_fifo(at, victim):
    os.mkfifo(at, 0o666)


# (kind, plant(at, victim), the words of the warning)
PLANTS = [
    ("symbolic link", plant_symlink, "a symbolic link"),
    ("dangling link", plant_dangling, "a symbolic link"),
    ("hard link", plant_hard_link, "a hard link"),
    ("fifo", plant_fifo, "a FIFO"),
]


class PlantedTemporaryNames(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = tmp.name
        self.victim = os.path.join(self.root, "victim")
        # The collectors take every mail for a local account (-to).
        self.env = dict(os.environ, HOME=self.root, MAILCONFIGDIR=make_world(self.root),
                        MAILDNSSERVER="127.0.0.1:%d" % suite.free_port())

    def fresh_folder(self, name):
        folder = os.path.join(self.root, name)
        os.mkdir(folder)
        with open(self.victim, "wb") as f:
            f.write(PRECIOUS)
        return folder

    def run_program(self, folder, program, *args):
        # A run that opened the FIFO would wait for a reader for ever: the time-out ends it.
        return subprocess.run([os.path.join(suite.BIN, program)] + [str(a) for a in args], cwd=folder, env=self.env,
                              capture_output=True, timeout=120)

    def assert_untouched(self, at, warning, run):
        out = (run.stdout + run.stderr).decode("latin-1")
        with open(self.victim, "rb") as f:
            self.assertEqual(f.read(), PRECIOUS)
        self.assertEqual(os.stat(self.victim).st_nlink, 1)
        self.assertFalse(os.path.lexists(self.victim + ".new"))
        self.assertRegex(out, r"removed %s at '([^']*/)?%s' where a new file should be made; what it named is untouched"
                         % (warning, re.escape(os.path.basename(at))))

    def test_collector_state(self):
        # (program, the server, its state file's name)
        collectors = [
            ("jastmere", lambda: Pop3Peer([mail(1), mail(2)]), ".uidl"),
            ("lintrove", lambda: Imap4Peer({1: mail(1), 2: mail(2)}), ".uid"),
        ]
        for program, peer, suffix in collectors:
            for kind, plant, warning in PLANTS:
                with self.subTest(program=program, plant=kind), peer() as server:
                    state = state_name(server.port, suffix)
                    folder = self.fresh_folder("%s-%s" % (program, kind.replace(" ", "-")))
                    plant(os.path.join(folder, state + ".tmp"), self.victim)
                    args = ["127.0.0.1", "bob", "secret", "-p", server.port, "-s", "-v", "-k"] + TO
                    run = self.run_program(folder, program, *args)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertIn(b"fetched 2 of 2", run.stderr)
                    self.assert_untouched(state + ".tmp", warning, run)
                    path = os.path.join(folder, state)
                    self.assertFalse(os.path.islink(path))
                    self.assertEqual(os.stat(path).st_nlink, 1)
                    self.assertFalse(os.path.lexists(path + ".tmp"))
                    # The state was saved: nothing is collected twice.
                    again = self.run_program(folder, program, *args)
                    self.assertIn(b"fetched 0 of 2", again.stderr)

    def test_sending_client_transcript(self):
        closed = suite.free_port()
        message = (b"X-Envelope-From: <s@example.test>\r\nX-Envelope-To: <r@remote.example>\r\n"
                   b"Message-ID: <x@t>\r\nFrom: s@example.test\r\nTo: r@remote.example\r\n\r\nhello\r\n")
        for kind, plant, warning in PLANTS:
            with self.subTest(plant=kind):
                folder = self.fresh_folder("hobrisk-" + kind.replace(" ", "-"))
                with open(os.path.join(folder, "x.eml"), "wb") as f:
                    f.write(message)
                plant(os.path.join(folder, "x.eml.err.tmp"), self.victim)
                run = self.run_program(folder, "hobrisk", "127.0.0.1", "*.eml", "-p", closed, "-s", "-v")
                self.assertEqual(run.returncode, 9, run.stderr)
                self.assert_untouched("x.eml.err.tmp", warning, run)
                self.assertEqual(sorted(os.listdir(folder)), ["x.eml", "x.eml.err"])
                with open(os.path.join(folder, "x.eml.err"), "rb") as f:
                    self.assertIn(b"Transcript of session follows", f.read())


if __name__ == "__main__":
    unittest.main()
