"""The collectors against servers that drip: an answer that never ends, a line or a byte now
and then, ends the run with the collectors' time-out of 120 seconds (a reply whole within
it, mail data and listings at 256 bytes a second over each period of it) and a non-zero exit
code, and the mail stays on the server. The drips run side by side, so the test takes the
time-out once."""
import contextlib
import subprocess
import unittest

from scriptedpeers import Imap4Peer, Pop3Peer, drip, mail, message_ids
from test_collectors_hostile import Folder

LATE = b"error: the server did not complete its answer within 120 seconds"
SLOW = b"error: the server sent less than 30720 bytes within 120 seconds"


class DrippingServers(unittest.TestCase):
    def test_drips_end_with_the_time_out(self):
        # program, what drips, the server, the error on standard error
        cases = [
            ("jastmere", "blank lines of a mail", Pop3Peer([mail(1)], replies={"RETR 1": drip(b"+OK\r\n", b"\r\n")}),
             SLOW),
            ("jastmere", "a status line a byte at a time", Pop3Peer([mail(1)], replies={"STAT": drip(b"+OK", b" ")}),
             LATE),
            ("lintrove", "blank lines of a literal",
             Imap4Peer({1: mail(1)}, replies={"FETCH 1": drip(b"* 1 FETCH (UID 1 RFC822 {100000}\r\n", b"\r\n")}),
             SLOW),
            ("lintrove", "untagged lines to SELECT",
             Imap4Peer({1: mail(1)}, replies={"SELECT": drip(b"", b"* OK still here\r\n")}), LATE),
        ]
        with contextlib.ExitStack() as stack:
            runs = []
            for program, name, server, error in cases:
                stack.enter_context(server)
                folder = Folder()
                stack.callback(folder.tmp.cleanup)
                process = subprocess.Popen(stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           **folder.command(program, server.port))
                stack.callback(process.kill)
                runs.append((program, name, server, error, process))
            for program, name, server, error, process in runs:
                with self.subTest(program=program, drip=name):
                    # A bound for a failure only: a client that waits for ever is killed.
                    out, err = process.communicate(timeout=400)
                    self.assertGreater(process.returncode, 0, err)
                    self.assertIn(error, err)
                    self.assertEqual([i for m in server.mails.values() for i in message_ids(m)], [b"m1@remote.test"])


if __name__ == "__main__":
    unittest.main()
