"""Shared pieces of the remote delivery tests: a data root whose delivery agent sends through
loopback sinks, mail files placed into the outgoing folder, and a stand-in for the reply
program that records how it was started."""

import json
import os
import socket
import subprocess

from mailroot import MailRoot

SRC = os.environ.get("TOLVANE_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
HELPERS = os.path.join(SRC, "tests", "helpers")

DUVIZ = """#!/usr/bin/env python3
import json, os, sys
args = sys.argv[1:]
template = args[args.index("-t") + 1] if "-t" in args else ""
try:
    with open(template, "rb") as f:
        text = f.read().decode("latin-1")
except OSError:
    text = None
with open(%(record)r, "a") as f:
    f.write(json.dumps({"args": args, "cwd": os.getcwd(), "template": text}) + "\\n")
code = int(open(%(exit)r).read()) if os.path.exists(%(exit)r) else 0
if code == 0 and "-k" not in args:
    for path in (args[0], template):
        try:
            os.remove(path)
        except OSError:
            pass
sys.exit(code)
"""


def has_usable_ipv4():
    """Mirrors the delivery agent's rule: an address outside 127/8 and 169.254/16 on an
    interface that is up (routing skips IPv4 hosts without one)."""
    try:
        out = subprocess.run(["ip", "-o", "-4", "addr", "show", "up"], capture_output=True, text=True).stdout
    except OSError:
        return True
    for line in out.splitlines():
        parts = line.split()
        if "inet" in parts:
            address = parts[parts.index("inet") + 1].split("/")[0]
            if not address.startswith("127.") and not address.startswith("169.254."):
                return True
    return False


class RemoteRoot(MailRoot):
    def __init__(self, config=None, **kwargs):
        settings = {"AutoTransRetry": "0", "TrafficLogging": "1"}
        settings.update(config or {})
        super().__init__(config=settings, **kwargs)
        self.duviz_record = self.path("duviz.log")
        self.duviz_exit = self.path("duviz.exit")
        self.write("bin/duviz", DUVIZ % {"record": self.duviz_record, "exit": self.duviz_exit}, 0o700)

    def smarthosts(self, text):
        self.write("cfg/smarthosts", text)

    def place_outgoing(self, name, data):
        """An outgoing mail file as the local agent leaves it: written aside, renamed in."""
        temp = self.path("outgoing", name + ".tmp")
        with open(temp, "wb") as f:
            f.write(data)
        os.rename(temp, self.path("outgoing", name))
        return self.path("outgoing", name)

    def duviz_runs(self):
        if not os.path.exists(self.duviz_record):
            return []
        with open(self.duviz_record) as f:
            # A line still being written has no line end yet.
            return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]

    def log_has(self, text):
        return any(text in line for line in self.output)

    def make_certificate(self, name="localhost"):
        folder = self.path("cfg", "certs")
        subprocess.run(["sh", os.path.join(HELPERS, "make-test-cert.sh"), folder, name], check=True)
        return os.path.join(folder, name + ".pem")


def spell_of(retry):
    """How long an exchanger found silent is remembered with AutoTransRetry retry (minutes):
    the shortest retry time, at least a minute and at most ten."""
    return min(max(retry * 60, 60), 600)


def tries_within_a_spell(peer, hold, spell):
    """The tries of a stalling exchanger (a SilentPeer) that came while it was remembered as
    silent. Each try holds its thread hold seconds (the time-out) before the exchanger is
    remembered for spell seconds, so the next try begins no sooner than hold + spell after
    the one before; two seconds of slack for the agent's whole-second clock. A slow run only
    makes the gaps longer: empty whenever every try waited for the end of its spell."""
    times = peer.try_times()
    return ["try %d began %.1f s after the one before" % (i + 2, later - earlier)
            for i, (earlier, later) in enumerate(zip(times, times[1:])) if later - earlier < hold + spell - 2]


def outgoing_mail(sender, recipient, message_id, body="hello", headers=()):
    lines = ["X-Envelope-From: %s" % sender, "X-Envelope-To: %s" % recipient, "Message-ID: <%s>" % message_id,
             "From: %s" % (sender or "MAILER-DAEMON@example.test"), "To: %s" % recipient, "Subject: remote"]
    lines += list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n" + body).encode()


def can_bind(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((host, port))
        return True
    except OSError:
        return False
    finally:
        s.close()
