"""Slow clients cannot hold an SMTP session for ever: a command line must arrive whole
within the time-out, and mail data must keep up a least average rate; a client too slow
gets 421 and the connection ends, while others are served as usual."""
import os
import smtplib
import threading
import unittest

from suite import ServerRun

TIMEOUT = 60  # the least time-out the server takes


def trickle(client, data, interval, stop):
    """Sends data one byte at a time every interval seconds until stop is set or the
    server closed the connection."""
    for i in range(len(data)):
        if stop.wait(interval):
            return
        try:
            client.send(data[i:i + 1])
        except OSError:
            return


class SlowClients(unittest.TestCase):
    def test_trickling_clients_get_421(self):
        srv = ServerRun("dranmoor", config={"TimeOut": TIMEOUT}, start=False)
        self.addCleanup(srv.close)
        os.mkdir(os.path.join(srv.dir, "spool", "alice"))
        srv.start()
        stop = threading.Event()
        self.addCleanup(stop.set)

        # A command line one byte a second: each byte comes well within the time-out.
        line = srv.connect(timeout=TIMEOUT * 3)
        self.addCleanup(line.close)
        self.assertEqual(line.reply()[0][:4], "220 ")
        # Mail data at 8 bytes a second, far below 256.
        data = srv.connect(timeout=TIMEOUT * 3)
        self.addCleanup(data.close)
        data.reply()
        data.command("EHLO client.example")
        data.command("MAIL FROM:<sender@remote.example>")
        self.assertEqual(data.command("RCPT TO:<alice@example.test>")[0][:4], "250 ")
        self.assertEqual(data.command("DATA")[0][:4], "354 ")

        threads = [threading.Thread(target=trickle, args=(line, b"NOOP" + b" " * 4000, 1.0, stop)),
                   threading.Thread(target=trickle, args=(data, b"x" * 4000, 0.125, stop))]
        for t in threads:
            t.start()
        # Meanwhile a client that keeps up is served.
        with smtplib.SMTP("127.0.0.1", srv.port, local_hostname="client.example") as smtp:
            self.assertEqual(smtp.noop()[0], 250)

        for client in (line, data):
            self.assertEqual(client.reply(TIMEOUT * 3), ["421 4.4.2 timeout exceeded, closing connection"])
            self.assertTrue(client.closed(TIMEOUT))
        stop.set()
        for t in threads:
            t.join()
        srv.wait_log(r"connection from \[127\.0\.0\.1\]:\d+ timed out")


if __name__ == "__main__":
    unittest.main()
