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

from suite import ServerRun, free_port, make_certificate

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

    def test_a_session_whose_connection_is_done_no_longer_counts(self):
        # The threads of ended sessions are held in their clean-up, as on a starved processor.
        # Each limit in turn is filled by clients that have said QUIT and seen the connection
        # closed: the next client is served all the same. Live sessions still count.
        processors = len(os.sched_getaffinity(0))
        limits = [(["MaxThreads: 1"], processors, b"451 too much load\r\n"),
                  (["Connect.Limit: 1", "MaxThreads: 50"], 1, b"453 too many connections from you\r\n")]
        for settings, live, refusal in limits:
            with self.subTest(settings[0]):
                self.start(settings)
                hold = os.path.join(self.cfg, "hold-session-ends")
                open(hold, "w").close()
                # Before the stop, which waits for every session thread to end.
                self.addCleanup(lambda path=hold: os.path.exists(path) and os.unlink(path))
                for _ in range(live + 1):
                    with self.served() as c:
                        c.sendall(b"QUIT\r\n")
                        self.assertEqual(recv_all(c, 30), b"221 bye\r\n")
                held = [self.served() for _ in range(live)]
                try:
                    with self.connect() as extra:
                        self.assertEqual(recv_all(extra, 30), refusal)
                finally:
                    for c in held:
                        c.close()
                os.unlink(hold)
                self.stop()

    def served(self, timeout=30):
        """A connection the server greeted; one refused meanwhile (the session before it may
        not have left the limits yet: it does so right after closing) is tried again."""
        deadline = time.time() + timeout
        while True:
            c = self.connect()
            line = recv_line(c)
            if line == b"220 framework test server ready\r\n":
                return c
            c.close()
            self.assertLess(time.time(), deadline, "never served: %r" % line)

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


def started(program):
    """A run of each server of the suite (not yet started) and its pid file name."""
    if program == "feltrane":
        from mailroot import MailRoot
        root = MailRoot()
        return root, root.cfg, "Feltrane.pid"
    from syslogrun import QuarnelRun
    run = QuarnelRun(start=False) if program == "quarnel" else ServerRun(program, start=False)
    return run, run.dir, program.capitalize() + ".pid"


def stop_run(run):
    if hasattr(run, "cleanup"):
        run.cleanup()
    else:
        run.close()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def signal_blocked(pid, number):
    """True when the process holds the signal blocked (its SigBlk mask)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigBlk:"):
                    return bool(int(line.split()[1], 16) >> (number - 1) & 1)
    except FileNotFoundError:
        pass
    return False


class EveryServer(unittest.TestCase):
    """The pid file is each server's lock on its configuration folder; signals are taken
    from the first code of the program on."""

    SERVERS = ["dranmoor", "gusterly", "corvelle", "quarnel", "feltrane"]

    def second(self, program, folder):
        """A second copy on the same configuration folder; its exit code and output."""
        env = dict(os.environ, MAILCONFIGDIR=folder)
        binary = os.path.join(folder, "..", "bin", "feltrane") if program == "feltrane" else os.path.join(BIN, program)
        r = subprocess.run([binary, "-debug"], env=env, cwd=folder, capture_output=True, timeout=60)
        return r.returncode, (r.stdout + r.stderr).decode(errors="replace")

    def test_second_copy_on_one_configuration_folder_refuses_to_start(self):
        for program in self.SERVERS:
            with self.subTest(program):
                run, folder, pid_name = started(program)
                self.addCleanup(stop_run, run)
                run.start()
                pid_file = os.path.join(folder, pid_name)
                code, out = self.second(program, folder)
                self.assertNotEqual(code, 0, out)
                self.assertIn("pid file '%s' cannot be used: another copy of the program holds it; %s does not start"
                              % (pid_file, program), out)
                self.assertIsNone(run.proc.poll())
                with open(pid_file) as f:
                    self.assertEqual(f.read(), str(run.proc.pid))

    def test_planted_pid_file_stops_the_start(self):
        plants = [
            ("symbolic link", lambda victim, path: os.symlink(victim, path), "it is a symbolic link"),
            ("hard link", lambda victim, path: os.link(victim, path), "it has a second name (a hard link)"),
            ("FIFO", lambda victim, path: os.mkfifo(path), "it is not a regular file"),
            ("folder", lambda victim, path: os.mkdir(path), "it is a folder"),
        ]
        for program in self.SERVERS:
            run, folder, pid_name = started(program)
            self.addCleanup(stop_run, run)
            pid_file = os.path.join(folder, pid_name)
            victim = os.path.join(folder, "victim")
            for planted, plant, reason in plants:
                with self.subTest(program=program, planted=planted):
                    with open(victim, "w") as f:
                        f.write("precious\n")
                    plant(victim, pid_file)
                    code, out = self.second(program, folder)
                    self.assertEqual(code, 1, out)
                    self.assertIn("pid file '%s' cannot be used: %s; %s does not start" % (pid_file, reason, program),
                                  out)
                    with open(victim) as f:
                        self.assertEqual(f.read(), "precious\n")
                    if os.path.isdir(pid_file) and not os.path.islink(pid_file):
                        os.rmdir(pid_file)
                    else:
                        os.unlink(pid_file)

    def test_certificate_that_no_longer_loads_is_not_offered(self):
        def smtp(c):
            c.reply()
            c.command("EHLO client.example")  # never offered on loopback
            return None, c.command("STARTTLS")[0]

        def pop3(c):
            c.line()
            c.send("CAPA\r\n")
            lines = [c.line()]
            while lines[-1] != ".":
                lines.append(c.line())
            c.send("STLS\r\n")
            return "STLS" in lines, c.line()

        def imap4(c):
            c.line()
            c.send("a CAPABILITY\r\n")
            lines = [c.line()]
            while not lines[-1].startswith("a "):
                lines.append(c.line())
            c.send("b STARTTLS\r\n")
            return "STARTTLS" in lines[0].split(), c.line()

        # (server, talk, the answer to the TLS command with and without a certificate that loads)
        cases = [("dranmoor", smtp, "220 2.5.0 ready to start TLS", "454 4.3.3 TLS not available"),
                 ("gusterly", pop3, "+OK ready to start TLS", "-ERR TLS not available"),
                 ("corvelle", imap4, "b OK ready to start TLS", "b BAD TLS not available")]
        for program, talk, ready, refused in cases:
            with self.subTest(program):
                run = ServerRun(program, start=False)
                self.addCleanup(run.close)
                make_certificate(run.dir)
                run.update_config(Certificate="localhost")
                run.start()
                c = run.connect()
                offered, answer = talk(c)
                c.close()
                self.assertIn(offered, (None, True))
                self.assertEqual(answer, ready)
                pem = os.path.join(run.dir, "certs", "localhost.pem")
                with open(pem) as f:
                    good = f.read()
                with open(pem, "w") as f:
                    f.write("not a certificate\n")
                run.proc.send_signal(signal.SIGHUP)
                run.wait_log(r'certificate "localhost" cannot be loaded')
                run.wait_log(r"(?s)cannot be loaded.*fully operational")
                c = run.connect()
                offered, answer = talk(c)
                c.close()
                self.assertIn(offered, (None, False))
                self.assertEqual(answer, refused)
                # The certificate mended, a reload offers TLS again.
                with open(pem, "w") as f:
                    f.write(good)
                run.proc.send_signal(signal.SIGHUP)
                deadline = time.time() + 30
                while True:
                    c = run.connect()
                    offered, answer = talk(c)
                    c.close()
                    if (answer == ready and offered in (None, True)) or time.time() > deadline:
                        break
                    time.sleep(0.1)
                self.assertIn(offered, (None, True))
                self.assertEqual(answer, ready)

    def test_sighup_and_sigterm_right_after_start(self):
        # The signal goes out as soon as the program's first code has held it (before that
        # the dynamic loader runs, where no program can take a signal).
        for program in self.SERVERS:
            for number in (signal.SIGHUP, signal.SIGTERM):
                with self.subTest(program=program, signal=number.name):
                    run, folder, _ = started(program)
                    self.addCleanup(stop_run, run)
                    env = dict(os.environ, MAILCONFIGDIR=folder)
                    if getattr(run, "dns", None) is not None:
                        env["MAILDNSSERVER"] = run.dns.address
                    binary = (os.path.join(run.bin, "feltrane") if program == "feltrane"
                              else os.path.join(BIN, program))
                    log = os.path.join(folder, "early.log")
                    with open(log, "wb") as out:
                        proc = subprocess.Popen([binary, "-debug"], env=env, cwd=folder, stdout=out,
                                                stderr=subprocess.STDOUT)
                    self.addCleanup(lambda p=proc: (p.poll() is None and p.kill(), p.wait()))
                    deadline = time.time() + 30
                    while not signal_blocked(proc.pid, number) and proc.poll() is None and time.time() < deadline:
                        pass
                    proc.send_signal(number)
                    if number == signal.SIGTERM:
                        # A stop asked for during the start is carried out once started.
                        self.assertEqual(proc.wait(timeout=60), 0)
                        continue
                    while time.time() < deadline and b"fully operational" not in read_bytes(log):
                        self.assertIsNone(proc.poll(), read_bytes(log))
                        time.sleep(0.05)
                    self.assertIn(b"fully operational", read_bytes(log))
                    self.assertIsNone(proc.poll())
                    proc.terminate()
                    self.assertEqual(proc.wait(timeout=60), 0)


if __name__ == "__main__":
    unittest.main()
