"""The numbers of the tools' command lines: a value that is no number (an option typed where
it was left out among them), out of the option's range, or missing is refused with an
error line naming the option and the value and the tool's usage exit code, and the run does
nothing: no connection to the server it names, no file written, kept or removed."""
import os
import subprocess
import tempfile
import unittest

from collectorworld import make_world
from suite import BIN, silent_listener, tree
from test_option_words import option_as_value

MAIL = (b"X-Envelope-From: <bob@remote.test>\r\nX-Envelope-To: <alice@example.test>\r\n"
        b"From: bob@remote.test\r\nTo: alice@example.test\r\nSubject: hello\r\n"
        b"Message-ID: <m1@remote.test>\r\n\r\nhello\r\n")


def refused(option, value, low, high):
    return b'error: %s needs a whole number from %d to %d, not "%s", use -? for help\n' % (
        option.encode(), low, high, value.encode())


def missing(option):
    return b"error: %s needs a value after it, use -? for help\n" % option.encode()


# A port that no number wraps into: "65536" and the like were port 0 or taken as others.
PORT_CASES = [(["-p", value], refused("-p", value, 1, 65535))
              for value in ("0", "65536", "99999999999", "4294967321", "-1", "+110", "110x", " 110", "", "0x6e")]


class World(unittest.TestCase):
    """A folder of its own, and a listening socket that must accept no connection."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        self.listener, self.port = silent_listener(self)

    def run_tool(self, program, args, env=None):
        return subprocess.run([os.path.join(BIN, program)] + [str(a) for a in args], cwd=self.dir,
                              env=dict(os.environ, **(env or {})), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120)

    def check_refused(self, program, args, code, text, env=None):
        """Runs program with args; it must end with code, say text and change nothing."""
        before = tree(self.dir)
        r = self.run_tool(program, args, env)
        self.assertEqual((r.returncode, r.stderr), (code, text), args)
        # The program has ended: a connection it made would wait in the queue now.
        with self.assertRaises(BlockingIOError, msg=args):
            self.listener.accept()[0].close()
        self.assertEqual(tree(self.dir), before, args)


class Collectors(World):
    def test_bad_numbers_are_refused_before_any_connection(self):
        cfg = make_world(os.path.join(self.dir, "world"))
        for program in ("jastmere", "lintrove"):
            cases = PORT_CASES + [
                (["-p", "-u"], refused("-p", "-u", 1, 65535)),
                (["-p", self.port, "-max", "-k"], option_as_value("-max", "-k", program)),
                (["-p", self.port, "-max", "-1"], refused("-max", "-1", 0, 9223372036854775807)),
                (["-p", self.port, "-max", "9223372036854775808"],
                 refused("-max", "9223372036854775808", 0, 9223372036854775807)),
                (["-p", self.port, "-max", "10k"], refused("-max", "10k", 0, 9223372036854775807)),
            ]
            if program == "lintrove":
                cases += [(["-p", self.port, "-k", "--delete-after", value], refused("--delete-after", value, 0, 36500))
                          for value in ("36501", "-1", "4294967296", "7d")]
            for options, text in cases:
                with self.subTest(program=program, options=options):
                    args = ["127.0.0.1", "bob", "secret"] + options + ["-s", "-to", "bob@example.test"]
                    self.check_refused(program, args, 2, text, {"MAILCONFIGDIR": cfg})

    def test_valid_numbers_still_reach_the_server(self):
        # The edges of the ranges are taken: the run connects (and ends, no server answering).
        cfg = make_world(os.path.join(self.dir, "world"))
        for program, options in (("jastmere", ["-max", "0"]), ("lintrove", ["-max", "007", "-k", "--delete-after", "0"])):
            with self.subTest(program=program):
                self.listener.setblocking(True)
                self.listener.settimeout(60)
                args = ["127.0.0.1", "bob", "secret", "-p", self.port] + options + ["-s", "-to", "bob@example.test"]
                proc = subprocess.Popen([os.path.join(BIN, program)] + [str(a) for a in args], cwd=self.dir,
                                        env=dict(os.environ, MAILCONFIGDIR=cfg), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                try:
                    self.listener.accept()[0].close()
                finally:
                    proc.wait(timeout=120)


class Hobrisk(World):
    def test_bad_numbers_are_refused_before_any_file_or_connection(self):
        mails = os.path.join(self.dir, "mails")
        os.mkdir(mails)
        with open(os.path.join(mails, "m.eml"), "wb") as f:
            f.write(MAIL)
        os.mkdir(os.path.join(self.dir, "cfg"))
        cases = PORT_CASES + [
            (["-p", "-au", "bob"], option_as_value("-p", "-au", "hobrisk")),
            (["-tout", "0"], refused("-tout", "0", 1, 86400)),
            (["-tout", "-1"], refused("-tout", "-1", 1, 86400)),
            (["-tout", "86401"], refused("-tout", "86401", 1, 86400)),
            (["-tout", "4294967596"], refused("-tout", "4294967596", 1, 86400)),
            (["-tout", "-k"], option_as_value("-tout", "-k", "hobrisk")),
            (["-sz", "10k"], refused("-sz", "10k", -9007199254740991, 9007199254740991)),
            (["-sz", "9007199254740992"], refused("-sz", "9007199254740992", -9007199254740991, 9007199254740991)),
            (["-sz", "--10"], refused("-sz", "--10", -9007199254740991, 9007199254740991)),
            (["-tout"], missing("-tout")),
        ]
        # -q is the mails -mx sends at once: the server is "-mx" then, and no port goes with it.
        mx_cases = [(["-q", "-1"], refused("-q", "-1", 0, 2147483647)),
                    (["-q", "4294967301"], refused("-q", "4294967301", 0, 2147483647)),
                    (["-q", "-k"], option_as_value("-q", "-k", "hobrisk"))]
        env = {"MAILCONFIGDIR": os.path.join(self.dir, "cfg")}
        for options, text in cases:
            with self.subTest(options=options):
                port = [] if "-p" in options else ["-p", self.port]
                # No Hobrisk.pid, no copy of standard input, the mail not sent nor removed.
                for source in (os.path.join(mails, "*.eml"), "-"):
                    args = ["127.0.0.1", source, "-s"] + port + options
                    self.check_refused("hobrisk", args, 21, text, env)
        for options, text in mx_cases:
            with self.subTest(options=options):
                for source in (os.path.join(mails, "*.eml"), "-"):
                    self.check_refused("hobrisk", ["-mx", source, "-s"] + options, 21, text, env)


class OtherTools(World):
    def test_bad_numbers_are_refused_before_anything_is_written(self):
        cfg = os.path.join(self.dir, "cfg")
        spool = os.path.join(self.dir, "spool")
        os.makedirs(os.path.join(spool, "bob"))
        os.mkdir(cfg)
        with open(os.path.join(cfg, "feltrane.cfg"), "w") as f:
            f.write("SpoolDir: %s\n" % spool)
        for name, data in (("m.eml", MAIL), ("t.eml", b"From: alice@example.test\r\nSubject: away\r\n\r\nBack.\r\n"),
                           (os.path.join("spool", "bob", "old.eml"), MAIL)):
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(data)
        old = os.path.join(spool, "bob", "old.eml")
        os.utime(old, (1, 1))
        limit = 9223372036854775807
        duviz = ["m.eml", "-t", "t.eml", "-o", "out.eml", "-k", "-s"]
        cases = [("duviz", duviz + ["-q", value], 1, refused("-q", value, -limit, limit))
                 for value in ("9223372036854775808", "-9223372036854775808", "5x", "")]
        cases += [("duviz", duviz + ["-q", "-k"], 1, option_as_value("-q", "-k", "duviz"))]
        cases += [("sevrock", ["-d", value, "-s"], 1, refused("-d", value, 1, 36500))
                  for value in ("0", "36501", "4294967297", "-1", "30d")]
        cases += [("sevrock", ["-d", "-a", "-s"], 1, option_as_value("-d", "-a", "sevrock"))]
        cases += [("sevrock", ["-s", "-d"], 1, missing("-d"))]
        # -expire's number may be left out (an option follows): any other word must be one.
        cases += [("orbelline", ["-l", "-s", "-rebuild", "-expire", value], 1, refused("-expire", value, 0, 65535))
                  for value in ("65536", "4294967326", "30d", "")]
        for program, args, code, text in cases:
            with self.subTest(program=program, args=args):
                self.check_refused(program, args, code, text, {"MAILCONFIGDIR": cfg})
        self.assertTrue(os.path.exists(old))


if __name__ == "__main__":
    unittest.main()
