"""Shared helpers of the end-to-end tests of the servers: start a program with a temporary
MAILCONFIGDIR on a free loopback port, wait until it serves, read its log, stop it.

    from suite import ServerRun
    with ServerRun("dranmoor", config={"Error.Limit": 3}) as srv:
        smtp = smtplib.SMTP("127.0.0.1", srv.port)
        ...
        srv.wait_log("connection from .* terminated")

Every run has its own configuration folder with queue, spool and filtered folders below
it, an access.allow that lets loopback in, a domains file naming example.test, an empty
aliases file, and a DNS responder on loopback (MAILDNSSERVER)
that names 127.0.0.1 "localhost" and answers nothing else, so no lookup leaves the machine.
"""
import errno
import os
import re
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("TOLVANE_BIN", "")
SRC = os.environ.get("TOLVANE_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
HELPERS = os.path.join(SRC, "tests", "helpers")
sys.path.insert(0, HELPERS)

from dnsresponder import DnsResponder  # noqa: E402
import testworld  # noqa: E402
from testworld import free_port  # noqa: E402,F401

# Run by hand as well as under CTest, a test owns its HOME, TMPDIR, time zone and locale.
testworld.enter()

# The line a server logs when it has started completely.
READY = {"dranmoor": "launched and fully operational", "gusterly": "launched and fully operational",
         "corvelle": "launched and fully operational",
         "quarnel": "launched and fully operational"}


def silent_listener(test):
    """A loopback listener on a free port that accepts only when asked, closed when test
    ends: a tool that gets as far as connecting waits there. Returns it and its port."""
    listener = socket.socket()
    test.addCleanup(listener.close)
    port = free_port()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    listener.setblocking(False)
    return listener, port


def in_own_network(case, probe=("true",), missing="no network namespace here (as root, with unshare)"):
    """Runs the test class case (skipped unless TOLVANE_OWN_NETWORK is set) in a network of
    its own: only loopback, and the protocols' own ports free to listen on. Skipped with
    missing where probe cannot run in one."""
    if subprocess.run(["unshare", "--net"] + list(probe), capture_output=True).returncode != 0:
        raise unittest.SkipTest(missing)
    run = subprocess.run(["unshare", "--net", sys.executable, "-m", "unittest", "-v",
                          case.__module__ + "." + case.__name__],
                         env=dict(os.environ, TOLVANE_OWN_NETWORK="1"), cwd=os.path.dirname(os.path.abspath(__file__)),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0 or "OK" not in run.stdout.splitlines()[-1:]:
        raise AssertionError("in a network of its own:\n" + run.stdout[-6000:])


def mount_tmpfs(test, folder, options):
    """A tmpfs of its own at folder (made when missing) with the mount options, unmounted
    when test ends; the test is skipped where none can be mounted (not root, no mount rights)."""
    if os.geteuid() != 0:
        test.skipTest("mounting a file system needs root")
    os.makedirs(folder, 0o700, exist_ok=True)
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder], capture_output=True, text=True)
    if result.returncode != 0:
        test.skipTest("no tmpfs: " + result.stderr)
    test.addCleanup(subprocess.run, ["umount", "-l", folder], capture_output=True)


def fill_with_files(folder):
    """Empty files in folder until its file system takes no new one; their paths."""
    made = []
    while True:
        path = os.path.join(folder, "filler-%d" % len(made))
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
            return made
        made.append(path)


def make_certificate(config_dir, name="localhost"):
    """A throw-away certificate in config_dir/certs/<name>.pem; returns the CA file."""
    certs = os.path.join(config_dir, "certs")
    subprocess.run(["sh", os.path.join(HELPERS, "make-test-cert.sh"), certs, name], check=True)
    return os.path.join(certs, "ca.pem")


class ServerRun:
    """One server program run with -debug; its console log goes to self.log_path."""

    def __init__(self, program, config=None, files=None, allow="127.0.0.0/8\n::1\n", start=True,
                 interface=None, args=(), debug=True, wrapper=(), bin_dir=None):
        """wrapper: a command line the program is started by (it must exec the program
        with its arguments, so that the process is the program's). bin_dir: the folder of
        the program when not the build's own (a benchmark beside another build)."""
        self.program = program
        # The folder the program is started from (a test may put a copy of its own there).
        self.bin = bin_dir or BIN
        self.wrapper = list(wrapper)
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.port = free_port()
        self.cfg_name = program + ".cfg"
        self.proc = None
        self.dns = DnsResponder()
        self.dns.add("1.0.0.127.in-addr.arpa", "PTR", "localhost")
        for sub in ("queue", "spool", "filtered"):
            os.mkdir(os.path.join(self.dir, sub))
        settings = {
            "Interface": interface or "127.0.0.1:%d" % self.port,
            "QueueDir": os.path.join(self.dir, "queue"),
            "SpoolDir": os.path.join(self.dir, "spool"),
            "FilterDir": os.path.join(self.dir, "filtered"),
            "Error.Delay": 0,
        }
        settings.update(config or {})
        self.write_config(settings)
        self.write("access.allow", allow)
        # The lists a mail server cannot start without: one local domain, no aliases.
        self.write("domains", "example.test\n")
        self.write("aliases", "")
        for name, text in (files or {}).items():
            self.write(name, text)
        self.log_path = os.path.join(self.dir, "console.log")
        self.args = list(args)
        # Without -debug a server logs to its syslog destination (LogHost), not to the console.
        self.debug = debug
        if start:
            self.start()

    # Files of the configuration folder

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)

    def write_config(self, settings):
        self.settings = dict(settings)
        self.write(self.cfg_name, "".join("%s: %s\n" % (k, v) for k, v in settings.items()))

    def update_config(self, **changes):
        settings = dict(self.settings)
        settings.update(changes)
        self.write_config(settings)

    # The process

    def start(self):
        env = dict(os.environ, MAILCONFIGDIR=self.dir, MAILDNSSERVER=self.dns.address)
        self.log_file = open(self.log_path, "wb")
        switch = ["-debug"] if self.debug else []
        self.proc = subprocess.Popen(self.wrapper + [os.path.join(self.bin, self.program)] + switch + self.args, env=env,
                                     stdout=self.log_file, stderr=subprocess.STDOUT, cwd=self.dir)
        if self.debug:
            self.wait_log(READY[self.program], timeout=30)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, pattern, timeout=30, start=0):
        """Waits for a log line matching the regular expression; returns the match."""
        deadline = time.time() + timeout
        while True:
            m = re.search(pattern, self.log()[start:])
            if m:
                return m
            if self.proc is not None and self.proc.poll() is not None:
                raise AssertionError("%s ended (%s) before logging %r:\n%s"
                                     % (self.program, self.proc.returncode, pattern, self.log()))
            if time.time() > deadline:
                raise AssertionError("%s did not log %r:\n%s" % (self.program, pattern, self.log()))
            time.sleep(0.05)

    def wait_for(self, condition, what, timeout=30):
        """Waits for condition(); on the deadline fails with the log."""
        deadline = time.time() + timeout
        while not condition():
            if time.time() > deadline:
                raise AssertionError("timed out waiting for %s:\n%s" % (what, self.log()))
            time.sleep(0.05)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def exit_code_within(self, timeout):
        """Waits for the end by the deadline: the exit code, or None while it still runs."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, timeout=40):
        """SIGTERM, then wait; returns the exit code."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def close(self):
        try:
            self.stop()
        finally:
            if self.proc is not None:
                self.log_file.close()
            self.dns.stop()
            self.tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # Raw connections

    def connect(self, timeout=30):
        return LineClient(socket.create_connection(("127.0.0.1", self.port), timeout=timeout))


class AgentRun:
    """The delivery agent (feltrane -debug) beside a server run, over its configuration
    folder (feltrane.cfg written there first) and its DNS responder; its console lines
    gather in self.log."""

    def __init__(self, srv):
        self.srv = srv
        self.log = []
        env = dict(os.environ, MAILCONFIGDIR=srv.dir, MAILDNSSERVER=srv.dns.address)
        self.proc = subprocess.Popen([os.path.join(BIN, "feltrane"), "-debug"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=lambda: self.log.extend(l.rstrip("\n") for l in self.proc.stdout),
                         daemon=True).start()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()

    def wait_for(self, condition, what, timeout=30):
        """Waits for condition(); on the deadline fails with both logs."""
        deadline = time.time() + timeout
        while not condition():
            if time.time() > deadline:
                raise AssertionError("timed out waiting for %s:\n%s\n%s" % (what, "\n".join(self.log), self.srv.log()))
            time.sleep(0.05)


class LineClient:
    """A raw protocol client: send lines, read CR LF ended replies."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def line(self, timeout=30):
        self.sock.settimeout(timeout)
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("connection closed; got %r" % self.buffer)
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("utf-8", "replace")

    def reply(self, timeout=30):
        """A whole (multi-line) SMTP reply as a list of lines."""
        lines = [self.line(timeout)]
        while len(lines[-1]) > 3 and lines[-1][3] == "-":
            lines.append(self.line(timeout))
        return lines

    def command(self, text, timeout=30):
        self.send(text + "\r\n")
        return self.reply(timeout)

    def closed(self, timeout=30):
        """True when the server closed the connection without sending more."""
        self.sock.settimeout(timeout)
        try:
            return self.buffer == b"" and self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


def tree(folder):
    """Every file below folder with its bytes, by its path relative to folder."""
    found = {}
    for base, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


def bound_socket_inode(port, proto="tcp"):
    """The inode of the socket bound to 127.0.0.1:port (TCP: listening), or None. The same
    inode before and after a reload shows that the socket was never closed and bound again."""
    wanted = "0100007F:%04X" % port
    with open("/proc/net/" + proto) as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[1] == wanted and (proto != "tcp" or fields[3] == "0A"):
                return fields[9]
    return None


def process_kib(pid, field="VmRSS"):
    """A memory figure of a process from /proc (VmRSS, VmHWM ...) in KiB; 0 when not there."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def ehlo_session(test, srv):
    """A raw SMTP session past its banner and EHLO, closed when the test ends."""
    c = srv.connect()
    test.addCleanup(c.close)
    c.reply()
    c.command("EHLO client.example")
    return c


def rcpt_code(test, port, sender, source="127.0.0.1", recipient="alice@example.test"):
    """The SMTP reply code to RCPT TO:<recipient> in a session of its own from source."""
    smtp = smtplib.SMTP("127.0.0.1", port, local_hostname="client.example", source_address=(source, 0))
    test.addCleanup(smtp.close)
    smtp.ehlo()
    test.assertEqual(smtp.mail(sender)[0], 250)
    code = smtp.rcpt(recipient)[0]
    smtp.quit()
    return code
