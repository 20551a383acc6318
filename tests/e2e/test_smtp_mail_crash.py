"""The SMTP server killed with SIGKILL while many clients are in the middle of DATA: every
mail that was answered 250 is in the queue folder whole, no incomplete file carries the
.eml name, and the next server start clears what the killed one left half written."""
import glob
import os
import re
import signal
import socket
import threading
import time
import unittest

from suite import ServerRun

SESSIONS = 16
CHUNKS = 8


def body_of(mail_id):
    line = ("%s " % mail_id) + "z" * 70 + "\r\n"
    return ("Subject: %s\r\n\r\n" % mail_id) + line * 300 + "END %s\r\n" % mail_id


class Sender(threading.Thread):
    """Sends mails one after another over one connection, DATA in slow pieces, until the
    server goes away; remembers which mails got their 250."""

    def __init__(self, port, number, limit=None):
        super().__init__(daemon=True)
        self.port = port
        self.number = number
        self.limit = limit
        self.accepted = []
        self.error = None

    def run(self):
        try:
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=20)
            f = sock.makefile("rb")

            def reply():
                line = f.readline()
                if not line:
                    raise EOFError
                return line.decode()

            def command(text):
                sock.sendall(text.encode() + b"\r\n")
                return reply()

            reply()
            command("HELO crash.example")
            n = 0
            while self.limit is None or n < self.limit:
                mail_id = "mail-%02d-%04d" % (self.number, n)
                n += 1
                assert command("MAIL FROM:<sender@remote.example>").startswith("250")
                assert command("RCPT TO:<alice@example.org>").startswith("250")
                assert command("DATA").startswith("354")
                data = (body_of(mail_id) + ".\r\n").encode()
                step = len(data) // CHUNKS + 1
                for i in range(0, len(data), step):
                    sock.sendall(data[i:i + step])
                    time.sleep(0.002)
                if reply().startswith("250"):
                    self.accepted.append(mail_id)
            command("QUIT")
        except (OSError, EOFError, AssertionError) as e:
            self.error = e


class KilledDuringData(unittest.TestCase):
    def test_every_accepted_mail_is_whole_after_sigkill(self):
        # MaxThreads counts per processor: with 16 the sessions all fit on a single core too.
        srv = ServerRun("dranmoor", config={"Mail.Size.Max": 4096, "MaxThreads": SESSIONS},
                        files={"domains": "example.org\n"}, start=False)
        self.addCleanup(srv.close)
        os.mkdir(os.path.join(srv.dir, "spool", "alice"))
        srv.start()
        senders = [Sender(srv.port, i) for i in range(SESSIONS)]
        for s in senders:
            s.start()
        # Let every session get several mails through, then kill the server mid-stream.
        deadline = time.time() + 30
        while time.time() < deadline and min(len(s.accepted) for s in senders) < 3:
            time.sleep(0.05)
        srv.proc.send_signal(signal.SIGKILL)
        srv.proc.wait()
        for s in senders:
            s.join(30)
        accepted = [m for s in senders for m in s.accepted]
        self.assertGreaterEqual(len(accepted), SESSIONS * 3)

        queue = os.path.join(srv.dir, "queue")
        stored = {}
        for path in glob.glob(os.path.join(queue, "*.eml")):
            with open(path, "rb") as f:
                data = f.read()
            head, body = data.split(b"\r\n\r\n", 1)
            mail_id = re.search(rb"Subject: (mail-\d+-\d+)", head).group(1).decode()
            # Whole: the body is exactly what the client sent.
            self.assertEqual(body, body_of(mail_id).split("\r\n\r\n", 1)[1].encode(), path)
            self.assertIn(b"X-Envelope-To: alice@example.org", head)
            self.assertNotIn(mail_id, stored, "stored twice")
            stored[mail_id] = path
        missing = [m for m in accepted if m not in stored]
        self.assertEqual(missing, [])
        # Leftovers of the kill are only staging files, never under a queue name.
        for name in os.listdir(queue):
            self.assertRegex(name, r"\.eml(\.rcv)?$")

        # The next start removes the staging files before its first mail is stored.
        srv.start()
        sender = Sender(srv.port, 99, limit=1)
        sender.start()
        sender.join(30)
        self.assertEqual(sender.accepted, ["mail-99-0000"], sender.error)
        self.assertEqual([n for n in os.listdir(queue) if n.endswith(".rcv")], [])


if __name__ == "__main__":
    unittest.main()
