"""The collectors against servers that drip: an answer that never ends, a line or a byte now
and then, ends the run with the collectors' time-out of 120 seconds (a reply whole within
it, mail data and listings at 256 bytes a second over each period of it) and a non-zero exit
code, and the mail stays on the server. Over TLS the same holds for the bytes of one record
and for the handshake. The drips run side by side, so the test takes the time-out once (and
once more where a run says goodbye to a server that answered an earlier step)."""
import contextlib
import os
import subprocess
import tempfile
import unittest

import suite
from scriptedpeers import Imap4Peer, Pop3Peer, TlsDripPeer, drip, mail, message_ids
from test_collectors_hostile import Folder

LATE = b"error: the server did not complete its answer within 120 seconds"
SLOW = b"error: the server sent less than 30720 bytes within 120 seconds"
TIMED_OUT = b"(10053)"
NO_GREETING = b"error: no response from 127.0.0.1"


class DrippingServers(unittest.TestCase):
    def test_drips_end_with_the_time_out(self):
        files = tempfile.TemporaryDirectory()
        self.addCleanup(files.cleanup)
        subprocess.run(["sh", os.path.join(suite.HELPERS, "make-test-cert.sh"), files.name, "peer", "127.0.0.1"],
                       check=True, capture_output=True)
        certfile = os.path.join(files.name, "peer.pem")
        tls = (["-tls"], {"SSL_CERT_FILE": os.path.join(files.name, "ca.pem")})
        # An address with 8-bit bytes goes to UID SEARCH as a literal, after the go-ahead.
        deletefile = os.path.join(files.name, "deletefile")
        with open(deletefile, "wb") as f:
            f.write("jos\u00e9@remote.test\n".encode())
        plain = ([], {})
        # program, what drips, the server, the error on standard error, options and environment
        cases = [
            ("jastmere", "blank lines of a mail", Pop3Peer([mail(1)], replies={"RETR 1": drip(b"+OK\r\n", b"\r\n")}),
             SLOW, plain),
            ("jastmere", "a status line a byte at a time", Pop3Peer([mail(1)], replies={"STAT": drip(b"+OK", b" ")}),
             LATE, plain),
            ("lintrove", "blank lines of a literal",
             Imap4Peer({1: mail(1)}, replies={"FETCH 1": drip(b"* 1 FETCH (UID 1 RFC822 {100000}\r\n", b"\r\n")}),
             SLOW, plain),
            ("lintrove", "untagged lines to SELECT",
             Imap4Peer({1: mail(1)}, replies={"SELECT": drip(b"", b"* OK still here\r\n")}), LATE, plain),
            # A status answer is no mail data, however fast its lines come (1000 bytes a second).
            ("jastmere", "lines of CAPA",
             Pop3Peer([mail(1)], replies={"CAPA": drip(b"+OK\r\n", b"X" * 98 + b"\r\n", every=0.1)}), LATE, plain),
            ("lintrove", "untagged lines instead of the go-ahead for a search literal",
             Imap4Peer({1: mail(1)}, replies={"SEARCH": drip(b"", b"* OK " + b"x" * 93 + b"\r\n", every=0.1)}),
             LATE, (["-k", "-deletefile", deletefile], {})),
            # Over TLS, a byte of a record now and then: the handshake, and the greeting.
            ("jastmere", "the TLS handshake", TlsDripPeer(certfile, b"+OK ready\r\n", handshake=True), TIMED_OUT,
             tls),
            ("lintrove", "the TLS handshake", TlsDripPeer(certfile, b"* OK ready\r\n", handshake=True), TIMED_OUT,
             tls),
            ("jastmere", "a greeting in one TLS record", TlsDripPeer(certfile, b"+OK " + b"r" * 300 + b"\r\n"),
             NO_GREETING, tls),
            ("lintrove", "a greeting in one TLS record", TlsDripPeer(certfile, b"* OK " + b"r" * 300 + b"\r\n"),
             NO_GREETING, tls),
        ]
        with contextlib.ExitStack() as stack:
            runs = []
            for program, name, server, error, (args, env) in cases:
                stack.enter_context(server)
                folder = Folder()
                stack.callback(folder.tmp.cleanup)
                process = subprocess.Popen(stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           **folder.command(program, server.port, *args, env=env))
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
