"""The syslog server (quarnel) for the end-to-end tests and the benchmark: a run on a loopback
UDP port with routing keys naming files in its configuration folder, senders (util-linux
`logger` and raw datagrams), and waits for the lines it files."""

import glob
import os
import socket
import subprocess
import time

from suite import ServerRun, free_port

TIMEOUT = 30


class QuarnelRun(ServerRun):
    """quarnel -debug listening on 127.0.0.1:<self.port> (UDP). Relative file patterns name
    files in the configuration folder, which is the server's working folder."""

    def __init__(self, routes=None, config=None, start=True, **kw):
        # Port is the port of every Interface and Interface6 item that names none.
        port = free_port()
        settings = {"Port": port}
        settings.update(routes or {})
        settings.update(config or {})
        super().__init__("quarnel", config=settings, interface="127.0.0.1", start=False, **kw)
        self.port = port
        if start:
            self.start()

    def lines(self, pattern):
        """Every line of the files matching the glob pattern (CR LF ends kept)."""
        out = []
        for path in sorted(glob.glob(self.path(pattern))):
            with open(path, "rb") as f:
                out += f.read().decode("utf-8", "replace").splitlines(keepends=True)
        return out

    def wait_line(self, pattern, text, timeout=TIMEOUT):
        """Waits for a line containing text in a file matching pattern; returns the line."""
        deadline = time.time() + timeout
        while True:
            for line in self.lines(pattern):
                if text in line:
                    return line
            if self.proc.poll() is not None:
                raise AssertionError("quarnel ended (%s):\n%s" % (self.proc.returncode, self.log()))
            if time.time() > deadline:
                raise AssertionError("no line with %r in %s; files: %r\n%s"
                                     % (text, pattern, os.listdir(self.dir), self.log()))
            time.sleep(0.05)


def logger(port, priority, message, host="127.0.0.1"):
    """One message through util-linux logger over UDP; the priority is logger's (RFC)
    name, which quarnel reads in the suite's own facility numbering."""
    subprocess.run(["logger", "--udp", "--server", host, "--port", str(port), "-p", priority, "--", message],
                   check=True, timeout=TIMEOUT)


def send(port, data, source="127.0.0.1", host="127.0.0.1", family=socket.AF_INET):
    """One raw datagram from the given source address."""
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.sendto(data, (host, port))
