"""A temporary data root for the delivery agent (and, later, the other servers): the
configuration folder, the queue, spool, error, outgoing, filter and intercept folders, and a
running `feltrane -debug` over them. Used by the end-to-end tests and the benchmarks."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

BIN = os.environ.get("TOLVANE_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
FELTRANE = os.path.join(BIN, "feltrane")
SRC = os.environ.get("TOLVANE_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "helpers"))

from dnsresponder import DnsResponder  # noqa: E402
import testworld  # noqa: E402
from programfiles import copy_program, write_program  # noqa: E402

testworld.enter()

FOLDERS = ("queue", "spool", "error", "outgoing", "filtered", "intercepted")


def mail_bytes(sender, recipients, message_id, subject="test", body="hello", headers=()):
    """A queue file as the SMTP server writes it: the envelope first, CR LF line ends."""
    lines = ["X-Envelope-From: <%s>" % sender, "X-Envelope-To: <%s>" % ">,<".join(recipients),
             "Message-ID: <%s>" % message_id, "From: %s" % (sender or "MAILER-DAEMON@remote.test"),
             "Subject: %s" % subject]
    lines += list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n" + body + "\r\n").encode()


class MailRoot:
    """Folders and configuration under one temporary folder. The delivery agent's binary is
    copied into root/bin, so that test programs put beside it (kelvoran, duviz) are the ones
    it starts. With own_dns every lookup goes to a DNS responder of its own on loopback
    (self.dns, empty unless a test adds records); otherwise MAILDNSSERVER is inherited."""

    def __init__(self, config=None, domains=("example.test",), aliases=None, accounts=("alice",), own_dns=False):
        self.root = tempfile.mkdtemp(prefix="tolvane-e2e-")
        self.cfg = os.path.join(self.root, "cfg")
        self.bin = os.path.join(self.root, "bin")
        for name in ("cfg", "bin") + FOLDERS:
            os.mkdir(os.path.join(self.root, name))
        copy_program(FELTRANE, self.bin)
        settings = {
            "QueueDir": self.path("queue"), "SpoolDir": self.path("spool"), "ErrorDir": self.path("error"),
            "OutgoingDir": self.path("outgoing"), "FilterDir": self.path("filtered"),
            "InterceptDir": self.path("intercepted"), "LogHost": "127.0.0.1",
        }
        settings.update(config or {})
        self.write_config(settings)
        self.write("cfg/domains", "\n".join(domains) + "\n")
        self.write("cfg/aliases", "".join("%s: %s\n" % kv for kv in (aliases or {}).items()))
        for account in accounts:
            self.add_account(account)
        self.proc = None
        self.output = []
        self.dns = DnsResponder() if own_dns else None
        # (soft, hard) limit of open files for the agent; None: inherited.
        self.open_files = None
        # A command the agent is started under (setpriv ... --); empty: none.
        self.wrapper = []

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, name, text, mode=None):
        """Writes a file below the root; one with an execute bit in mode is a program."""
        if mode is not None and mode & 0o111:
            write_program(self.path(name), text, mode)
            return
        with open(self.path(name), "w") as f:
            f.write(text)
        if mode is not None:
            os.chmod(self.path(name), mode)

    def add_programs(self, *names):
        """Copies the build's programs (the reply program, the sending client) beside the
        delivery agent, which starts them from there."""
        for name in names:
            copy_program(os.path.join(BIN, name), self.bin)

    def write_config(self, settings):
        self.write("cfg/feltrane.cfg", "".join("%s: %s\n" % kv for kv in settings.items()))

    def add_account(self, name, config="NextUID: 1\n"):
        os.mkdir(self.path("spool", name), 0o700)
        self.write("spool/%s/config" % name, config)
        self.write("spool/%s/password" % name, "secret\n", 0o600)

    def env(self):
        env = dict(os.environ)
        env["MAILCONFIGDIR"] = self.cfg
        if self.dns is not None:
            env["MAILDNSSERVER"] = self.dns.address
        return env

    def queue_mail(self, name, data):
        """Places a queue file the way the SMTP server does: written aside, renamed in."""
        temp = self.path("queue", name + ".tmp")
        with open(temp, "wb") as f:
            f.write(data)
        os.rename(temp, self.path("queue", name))

    def start(self):
        command = self.wrapper + [os.path.join(self.bin, "feltrane"), "-debug"]
        if self.open_files is not None:
            command = ["prlimit", "--nofile=%d:%d" % self.open_files] + command
        self.proc = subprocess.Popen(command, env=self.env(),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self._reader = threading.Thread(target=self._read, args=(self.proc,), daemon=True)
        self._reader.start()
        self.wait_for(lambda: any("fully operational" in l for l in self.output) or self.proc.poll() is not None,
                      "start-up")
        if self.proc.poll() is not None:
            raise AssertionError("feltrane ended at start-up: %s" % "\n".join(self.output))

    def _read(self, proc):
        for line in proc.stdout:
            self.output.append(line.rstrip("\n"))

    def stop(self, sig=signal.SIGTERM):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self._reader.join(timeout=30)
        self.proc.stdout.close()
        self.proc = None
        return code

    def cleanup(self):
        self.stop(signal.SIGKILL)
        if self.dns is not None:
            self.dns.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def wait_for(self, condition, what, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if condition():
                return
            time.sleep(0.05)
        raise AssertionError("timed out waiting for %s; log:\n%s" % (what, "\n".join(self.output)))

    def wait_log(self, text, timeout=30):
        """Waits for an output line holding the text. The agent's lines reach self.output
        through a reader thread, so a line may arrive after the file change that followed it."""
        self.wait_for(lambda: any(text in line for line in self.output), "the line %r" % text, timeout)

    def files(self, *folder, suffix=".eml"):
        path = self.path(*folder)
        return sorted(n for n in os.listdir(path) if n.endswith(suffix)) if os.path.isdir(path) else []

    def read(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()

    def account_config(self, name):
        with open(self.path("spool", name, "config")) as f:
            return dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line and not line.startswith("#"))
