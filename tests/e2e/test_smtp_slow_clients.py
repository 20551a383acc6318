"""Slow clients cannot hold an SMTP session for ever: a command line must arrive whole
within the time-out, and mail data must keep up a least average rate; a client too slow
gets 421 and the connection ends, while others are served as usual. Over TLS the same
holds for a record sent a byte at a time, and the handshake must end within the time-out."""
import os
import smtplib
import socket
import ssl
import threading
import unittest

from suite import LineClient, ServerRun, free_port, make_certificate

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


class TlsOverMemory:
    """A TLS client on a plain connection whose records a test can send a byte at a time."""

    def __init__(self, client):
        self.client = client
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        self.engine = context.wrap_bio(self.incoming, self.outgoing)
        while True:
            try:
                self.engine.do_handshake()
                break
            except ssl.SSLWantReadError:
                client.send(self.outgoing.read())
                self.incoming.write(client.sock.recv(65536))
        client.send(self.outgoing.read())
        self.buffer = b""

    def record(self, data):
        """The bytes on the wire that carry data."""
        self.engine.write(data)
        return self.outgoing.read()

    def line(self, timeout):
        self.client.sock.settimeout(timeout)
        while b"\r\n" not in self.buffer:
            try:
                self.buffer += self.engine.read(65536)
            except ssl.SSLWantReadError:
                chunk = self.client.sock.recv(65536)
                if not chunk:
                    raise EOFError("connection closed; got %r" % self.buffer)
                self.incoming.write(chunk)
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode()


def ends(client, timeout):
    """True when the server closes the connection within timeout seconds."""
    client.sock.settimeout(timeout)
    try:
        while client.sock.recv(4096):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return False
    return True


class SlowClients(unittest.TestCase):
    def test_trickling_clients_get_421(self):
        srv = ServerRun("dranmoor", config={"TimeOut": TIMEOUT}, start=False)
        self.addCleanup(srv.close)
        os.mkdir(os.path.join(srv.dir, "spool", "alice"))
        tls_port = free_port()
        make_certificate(srv.dir)
        srv.update_config(Certificate="localhost", Interface="127.0.0.1:%d,127.0.0.1:%ds" % (srv.port, tls_port))
        srv.start()
        stop = threading.Event()
        self.addCleanup(stop.set)

        def connect_tls():
            client = LineClient(socket.create_connection(("127.0.0.1", tls_port), timeout=TIMEOUT * 3))
            self.addCleanup(client.close)
            return client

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
        # A handshake record one byte a second.
        handshake = connect_tls()
        # A TLS record carrying a command line one byte a second.
        record = connect_tls()
        tls = TlsOverMemory(record)
        self.assertEqual(tls.line(TIMEOUT)[:4], "220 ")

        threads = [threading.Thread(target=trickle, args=(line, b"NOOP" + b" " * 4000, 1.0, stop)),
                   threading.Thread(target=trickle, args=(data, b"x" * 4000, 0.125, stop)),
                   threading.Thread(target=trickle, args=(handshake, b"\x16\x03\x01\x40\x00" + bytes(16384), 1.0,
                                                          stop)),
                   threading.Thread(target=trickle, args=(record, tls.record(b"NOOP" + b" " * 4000), 1.0, stop))]
        for t in threads:
            t.start()
        # Meanwhile a client that keeps up is served.
        with smtplib.SMTP("127.0.0.1", srv.port, local_hostname="client.example") as smtp:
            self.assertEqual(smtp.noop()[0], 250)

        for client in (line, data):
            self.assertEqual(client.reply(TIMEOUT * 3), ["421 4.4.2 timeout exceeded, closing connection"])
            self.assertTrue(client.closed(TIMEOUT))
        self.assertEqual(tls.line(TIMEOUT * 3), "421 4.4.2 timeout exceeded, closing connection")
        self.assertTrue(ends(handshake, TIMEOUT * 3))
        stop.set()
        for t in threads:
            t.join()
        srv.wait_log(r"connection from \[127\.0\.0\.1\]:\d+ timed out")


if __name__ == "__main__":
    unittest.main()
