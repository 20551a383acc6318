"""The server framework run by a small test server: listeners, pid file, sessions,
access lists with their late answer, limits, and the stop."""
import os
import re
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from suite import free_port

BIN = os.environ.get("TOLVANE_BIN", "")
SERVER = os.path.join(BIN, "framework_test_server")
SRC = os.environ.get("TOLVANE_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
MAKE_CERT = os.path.join(SRC, "tests", "helpers", "make-test-cert.sh")


def recv_line(sock, timeout=30):
    sock.settimeout(timeout)
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = sock.recv(1)
        if not chunk:
            break
        data += chunk
    return data


def recv_all(sock, timeout):
    sock.settimeout(timeout)
    data = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk


class ServerFramework(unittest.TestCase):
    def start(self, config_lines, allow="127.0.0.0/8\n::1\n", deny="", write_interface=True,
              probe_port=None, before_start=None):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.cfg = self.dir.name
        self.port = free_port()
        if before_start:
            before_start()
        with open(os.path.join(self.cfg, "framework_test_server.cfg"), "w") as f:
            if write_interface:
                f.write("Interface: 127.0.0.1:%d\n" % self.port)
            else:
                self.port = probe_port
            for line in config_lines:
                f.write(line + "\n")
        self.write_list("access.allow", allow)
        self.write_list("access.deny", deny)
        env = dict(os.environ, MAILCONFIGDIR=self.cfg)
        self.log_path = os.path.join(self.cfg, "console.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([SERVER, "-debug"], env=env, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop)
        # The accept threads start once every listener listens. Waiting for them, not probing
        # with a connection, leaves no session behind that the limit tests would count.
        self.wait_output(r"accept-thread \(id [0-9A-F]+\) started")

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def wait_output(self, pattern, timeout=30):
        deadline = time.time() + timeout
        while not re.search(pattern.encode(), self.output()):
            self.assertIsNone(self.proc.poll(), "server ended: %r" % self.output())
            if time.time() > deadline:
                self.fail("server did not log %r: %r" % (pattern, self.output()))
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(40)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def write_list(self, name, text):
        path = os.path.join(self.cfg, name)
        with open(path, "w") as f:
            f.write(text)
        # A later time stamp than anything loaded before, whatever the clock's resolution.
        t = time.time() + 2
        os.utime(path, (t, t))

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=30)

    def test_answers_a_line_and_writes_its_pid_file(self):
        self.start([])
        with self.connect() as c:
            self.assertEqual(recv_line(c), b"220 framework test server ready\r\n")
            c.sendall(b"HELLO there\r\n")
            self.assertEqual(recv_line(c), b"250 HELLO there\r\n")
            c.sendall(b"QUIT\r\n")
            self.assertEqual(recv_line(c), b"221 bye\r\n")
        with open(os.path.join(self.cfg, "FrameworkTest.pid")) as f:
            self.assertEqual(f.read(), str(self.proc.pid))
        self.stop()
        self.assertEqual(self.proc.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(self.cfg, "FrameworkTest.pid")))

    def test_client_in_deny_list_gets_the_late_answer(self):
        self.start([], deny="127.0.0.1  # this host\n")
        with self.connect() as c:
            # No greeting: the client waits for its refusal, then the server closes.
            self.assertEqual(recv_all(c, 30), b"550 not available for you\r\n")

    def test_deny_list_change_is_picked_up_while_running(self):
        self.start([])
        with self.connect() as c:
            self.assertEqual(recv_line(c), b"220 framework test server ready\r\n")
        self.write_list("access.deny", "127.0.0.0/24\n")
        # The run loop reads the changed list at one of its next turns; until then clients
        # are still greeted.
        deadline = time.time() + 30
        while True:
            c = self.connect()
            self.addCleanup(c.close)
            answer = recv_line(c, 15)
            if answer != b"220 framework test server ready\r\n" or time.time() > deadline:
                break
            c.close()
            time.sleep(0.2)
        self.assertEqual(answer + recv_all(c, 30), b"550 not available for you\r\n")

    def test_client_outside_the_allow_list_is_refused(self):
        self.start([], allow="192.0.2.0/255.255.255.0\n")
        with self.connect() as c:
            self.assertEqual(recv_all(c, 30), b"550 not available for you\r\n")

    def test_host_limit_parks_the_extra_connection(self):
        self.start(["Connect.Limit: 1", "MaxThreads: 50"])
        with self.connect() as first:
            self.assertEqual(recv_line(first), b"220 framework test server ready\r\n")
            with self.connect() as second:
                self.assertEqual(recv_all(second, 30), b"453 too many connections from you\r\n")

    def test_overall_limit_parks_the_extra_connection(self):
        # One session per processor at most; hold as many as there are processors.
        self.start(["MaxThreads: 1"])
        held = []
        try:
            for _ in range(len(os.sched_getaffinity(0))):
                c = self.connect()
                held.append(c)
                self.assertEqual(recv_line(c), b"220 framework test server ready\r\n")
            with self.connect() as extra:
                self.assertEqual(recv_all(extra, 30), b"451 too much load\r\n")
        finally:
            for c in held:
                c.close()

    def test_stop_sends_the_shutdown_text_to_running_sessions(self):
        self.start([])
        with self.connect() as c:
            self.assertEqual(recv_line(c), b"220 framework test server ready\r\n")
            c.sendall(b"PARTIAL LINE WITHOUT END")
            time.sleep(0.2)
            self.proc.send_signal(signal.SIGTERM)
            self.assertEqual(recv_all(c, 30), b"421 framework test server shut down\r\n")
        self.proc.wait(40)
        self.assertEqual(self.proc.returncode, 0)

    def test_mail_data_with_bare_line_feed_is_refused(self):
        self.start([])
        with self.connect() as c:
            recv_line(c)
            c.sendall(b"DATA\r\n")
            self.assertEqual(recv_line(c), b"354 go ahead\r\n")
            c.sendall(b"line one\r\n.\nMAIL FROM:<smuggled@example.org>\r\n.\r\n")
            self.assertEqual(recv_all(c, 30), b"554 bare line end in mail data\r\n")

    def test_mail_data_and_pipelined_commands(self):
        self.start([])
        with self.connect() as c:
            recv_line(c)
            c.sendall(b"DATA\r\n")
            self.assertEqual(recv_line(c), b"354 go ahead\r\n")
            c.sendall(b"Subject: x\r\n\r\n..dot\r\nend\r\n.\r\nNOOP\r\nQUIT\r\n")
            self.assertEqual(recv_line(c), b"250 mail of 25 bytes\r\n")
            self.assertEqual(recv_line(c), b"250 NOOP\r\n")
            self.assertEqual(recv_line(c), b"221 bye\r\n")

    def make_certificate(self):
        subprocess.run(["sh", MAKE_CERT, os.path.join(self.cfg, "certs")], check=True)

    def tls_context(self):
        return ssl.create_default_context(cafile=os.path.join(self.cfg, "certs", "ca.pem"))

    def test_tls_port_shakes_hands_in_the_session(self):
        tls_port = free_port()
        self.start(["Interface: 127.0.0.1:%d,127.0.0.1:%ds" % (free_port(), tls_port),
                    "Certificate: localhost"], write_interface=False, probe_port=tls_port,
                   before_start=self.make_certificate)
        context = self.tls_context()
        with socket.create_connection(("127.0.0.1", tls_port), timeout=30) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as c:
                self.assertEqual(recv_line(c), b"220 framework test server ready\r\n")
                c.sendall(b"HELLO\r\n")
                self.assertEqual(recv_line(c), b"250 HELLO\r\n")

    def test_starttls_drops_what_was_sent_in_clear_behind_it(self):
        self.start(["Certificate: localhost"], before_start=self.make_certificate)
        context = self.tls_context()
        with self.connect() as raw:
            self.assertEqual(recv_line(raw), b"220 framework test server ready\r\n")
            raw.sendall(b"STARTTLS\r\nINJECTED\r\n")
            self.assertEqual(recv_line(raw), b"220 go ahead\r\n")
            with context.wrap_socket(raw, server_hostname="localhost") as c:
                self.assertEqual(recv_line(c), b"220 secure now\r\n")
                c.sendall(b"NOOP\r\n")
                self.assertEqual(recv_line(c), b"250 NOOP\r\n")

    def test_ipv6_listener(self):
        try:
            port6 = free_port(socket.AF_INET6, "::1")
        except OSError:
            self.skipTest("no IPv6 loopback")
        self.start(["Interface6: [::1]:%d" % port6])
        with socket.create_connection(("::1", port6), timeout=30) as c:
            self.assertEqual(recv_line(c), b"220 framework test server ready\r\n")


if __name__ == "__main__":
    unittest.main()
