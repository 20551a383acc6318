"""The syslog server end to end: util-linux logger and raw datagrams sent to quarnel on a
loopback UDP port; the lines it files, by facility and severity, with escaped control bytes;
senders outside AllowAccess dropped; a reload on SIGHUP that reads the routing and the access
list again.

logger numbers facilities as RFC 5424 does; quarnel reads the suite's own table, shifted by
one below "syslog": logger's daemon is the suite's mail, user is kern, auth is daemon."""

import os
import re
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from suite import BIN, bound_socket_inode
from syslogrun import QuarnelRun, logger, send

LINE = re.compile(r"^[A-Z][a-z]{2} \d{1,2} \d\d:\d\d:\d\d 127\.0\.0\.1 (.*)\r\n$")


def other_local_address():
    """A non-loopback IPv4 address of this machine, or None (no packet is sent)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))
        except OSError:
            return None
        address = s.getsockname()[0]
    return None if address.startswith("127.") else address


class Routing(unittest.TestCase):
    ROUTES = {
        "*.*": "all_%Y%m%d.log",
        "mail.*": "mail.log",
        "*.warning": "warnings.log",
        "local2.notice": "traffic-notice.log",
    }

    def test_most_specific_key_chooses_the_file(self):
        # (logger priority, the suite's facility.severity, the file it must land in)
        cases = [
            ("daemon.info", "mail.info: mail.*", "mail.log"),
            ("daemon.warning", "mail.warning: *.warning over mail.*", "warnings.log"),
            ("user.warning", "kern.warning: *.warning", "warnings.log"),
            ("local2.notice", "local2.notice: facility and severity", "traffic-notice.log"),
            ("local2.info", "local2.info: *.*", "all_*.log"),
            ("auth.err", "daemon.error: *.*", "all_*.log"),
        ]
        day_before = time.strftime("%Y%m%d")
        with QuarnelRun(self.ROUTES) as srv:
            for priority, text, _ in cases:
                logger(srv.port, priority, "route " + text)
            for priority, text, name in cases:
                with self.subTest(priority=priority):
                    line = srv.wait_line(name, "route " + text)
                    self.assertRegex(line, LINE)
            # Every line went to one file only.
            everything = srv.lines("*.log")
            for _, text, _ in cases:
                self.assertEqual(sum(("route " + text) in line for line in everything), 1, text)
            # The datagram is written as received, its priority first: 30 is daemon.info for
            # logger and mail.info here.
            self.assertIn("<30>", srv.wait_line("mail.log", "route mail.info"))
            # The pattern names one file a day.
            names = [name for name in os.listdir(srv.dir) if name.startswith("all_")]
            self.assertIn(names[0], ("all_%s.log" % day_before, "all_%s.log" % time.strftime("%Y%m%d")))
            # Log files are the owner's only.
            self.assertEqual(stat.S_IMODE(os.stat(srv.path("mail.log")).st_mode), 0o600)

    def test_datagram_without_priority_and_beyond_the_table(self):
        routes = {".*": "no-facility.log", "*.*": "rest.log", "*.emergency": "emergency.log",
                  ".emergency": "no-facility-emergency.log"}
        with QuarnelRun(routes) as srv:
            send(srv.port, b"hello without priority")
            send(srv.port, b"<13>kern notice")
            send(srv.port, b"<5>no facility, notice")
            send(srv.port, b"<200>beyond the table")
            send(srv.port, b"<196>beyond, warning")
            srv.wait_line("no-facility-emergency.log", "hello without priority")
            srv.wait_line("rest.log", "<13>kern notice")
            srv.wait_line("no-facility.log", "<5>no facility, notice")
            srv.wait_line("emergency.log", "<200>beyond the table")
            srv.wait_line("rest.log", "<196>beyond, warning")


class DatagramText(unittest.TestCase):
    def test_control_bytes_are_escaped_and_cut_datagrams_marked(self):
        with QuarnelRun({"*.*": "all.log"}) as srv:
            forged = b"<30>one\r\nFeb 3 14:05:09 10.9.9.9 <27> [0A1C] Dranmoor: forged"
            send(srv.port, forged)
            send(srv.port, b"<30>nul ends\x00 hidden")
            send(srv.port, b"<30>esc\x1b[31m bell\x07 tab\tend  \r\n")
            send(srv.port, b"<30>long " + b"x" * 591)  # 600 bytes, more than the 512 read
            send(srv.port, b"<30>last")
            srv.wait_line("all.log", "<30>last")
            lines = srv.lines("all.log")
            self.assertEqual(len(lines), 5, lines)
            for line in lines:
                self.assertRegex(line, LINE)
            texts = [LINE.match(line).group(1) for line in lines]
            self.assertEqual(texts[0], r"<30>one\r\nFeb 3 14:05:09 10.9.9.9 <27> [0A1C] Dranmoor: forged")
            self.assertEqual(texts[1], "<30>nul ends")
            self.assertEqual(texts[2], r"<30>esc\x1B[31m bell\x07 tab\tend")
            self.assertEqual(texts[3], "<30>long " + "x" * (512 - 9) + " [cut at 512 of 600 bytes]")

    def test_planted_log_name_is_refused_not_written_or_waited_on(self):
        # (planted, make it at path from target, errno in the log line)
        cases = [
            ("symbolic link", lambda target, path: os.symlink(target, path), 40),
            ("hard link", lambda target, path: os.link(target, path), 31),
            ("FIFO", lambda target, path: os.mkfifo(path), 6),
            ("folder", lambda target, path: os.mkdir(path), 21),
        ]
        for planted, plant, errno in cases:
            with self.subTest(planted), QuarnelRun({"*.*": "all.log"}) as srv:
                target = srv.path("target")
                with open(target, "w") as f:
                    f.write("kept\n")
                plant(target, srv.path("all.log"))
                send(srv.port, b"<30>through the name")
                srv.wait_log(r"could not open logfile all\.log, errno=%d: " % errno)
                # Still taking datagrams: a second one is refused the same way.
                send(srv.port, b"<30>once more")
                srv.wait_log(r"(?s)could not open logfile all\.log.*could not open logfile all\.log")
                with open(target) as f:
                    self.assertEqual(f.read(), "kept\n")
                self.assertEqual(srv.stop(), 0)


class Access(unittest.TestCase):
    def test_sender_outside_allow_access_is_dropped(self):
        config = {"AllowAccess": "127.0.0.2,10.0.0.0/255.0.0.0,no.such/address"}
        with QuarnelRun({"*.*": "all.log"}, config) as srv:
            srv.wait_log(r'could not add "no\.such/address" from "" to ACL')
            logger(srv.port, "daemon.info", "from 127.0.0.1, refused")
            send(srv.port, b"<30>from 127.0.0.2, allowed", source="127.0.0.2")
            line = srv.wait_line("all.log", "from 127.0.0.2, allowed")
            self.assertIn(" 127.0.0.2 <30>", line)
            self.assertFalse([l for l in srv.lines("all.log") if "refused" in l])
            self.assertNotIn("refused", srv.log())  # dropped without a word

    def test_default_accepts_loopback_only(self):
        other = other_local_address()
        with QuarnelRun({"*.*": "all.log"}, {"Interface6": "[::1]"}) as srv:
            if other is not None:
                send(srv.port, b"<30>from another address of this host", source=other)
            send(srv.port, b"<30>from ::1", source="::1", host="::1", family=socket.AF_INET6)
            logger(srv.port, "daemon.info", "from loopback")
            line = srv.wait_line("all.log", "from ::1")
            self.assertIn(" ::1 <30>", line)
            srv.wait_line("all.log", "from loopback")
            self.assertFalse([l for l in srv.lines("all.log") if "another address" in l])


class Reload(unittest.TestCase):
    def test_sighup_reads_routing_access_and_time_stamps_again(self):
        with QuarnelRun({"*.*": "before.log"}, {"AllowAccess": "127.0.0.2"}) as srv:
            logger(srv.port, "daemon.info", "r1 refused before")
            send(srv.port, b"<30>r2 allowed before", source="127.0.0.2")
            srv.wait_line("before.log", "r2 allowed before")
            srv.update_config(**{"*.*": "after.log", "AllowAccess": "127.0.0.1", "WithMilliseconds": 1})
            srv.signal(signal.SIGHUP)
            srv.wait_log("Tolvane SYSLOG server restarted")
            send(srv.port, b"<30>r3 refused after", source="127.0.0.2")
            logger(srv.port, "daemon.info", "r4 allowed after")
            line = srv.wait_line("after.log", "r4 allowed after")
            self.assertRegex(line, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} 127\.0\.0\.1 <30>")
            everything = "".join(srv.lines("*.log"))
            self.assertNotIn("r1 refused", everything)
            self.assertNotIn("r3 refused", everything)
            self.assertNotIn("r4", "".join(srv.lines("before.log")))


    def test_reload_keeps_its_socket_and_a_failed_one_keeps_the_settings(self):
        with QuarnelRun({"*.*": "all.log"}) as srv, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as busy:
            receiver = bound_socket_inode(srv.port, "udp")
            self.assertIsNotNone(receiver)
            busy.bind(("127.0.0.1", 0))
            original = dict(srv.settings)
            cases = [
                ({"IdlePause": "soon", "*.*": "other.log"}, r'quarnel\.cfg: IdlePause: "soon" is not a number'),
                ({"Interface": "127.0.0.1,127.0.0.1:%d" % busy.getsockname()[1], "*.*": "other.log"},
                 r"could not setup IPv4-socket on '127\.0\.0\.1:\d+': 10048 \(address already in use\)"),
                ({}, r"Tolvane SYSLOG server restarted"),
            ]
            for number, (changes, reason) in enumerate(cases):
                with self.subTest(changes=changes):
                    start = len(srv.log())
                    srv.update_config(**changes)
                    srv.signal(signal.SIGHUP)
                    srv.wait_log(reason, start=start)
                    if changes:
                        srv.wait_log(r"not restarted, it keeps running with its settings", start=start)
                        self.assertNotIn("server restarted", srv.log()[start:])
                    # The old routing still files, on the socket that was never closed.
                    logger(srv.port, "daemon.info", "after reload %d" % number)
                    srv.wait_line("all.log", "after reload %d" % number)
                    self.assertEqual(bound_socket_inode(srv.port, "udp"), receiver)
                    srv.write_config(original)


class IdleWait(unittest.TestCase):
    # IdlePause is only the longest wait for a datagram: one that comes while the loop
    # waits is filed at once, and a reload or stop is not held up by the wait.
    IDLE_PAUSE = 600000  # ten minutes, far beyond every deadline of the test

    def test_a_waiting_loop_wakes_for_datagrams_reload_and_stop(self):
        with QuarnelRun({"*.*": "all.log"}, {"IdlePause": self.IDLE_PAUSE}) as srv:
            send(srv.port, b"<30>first")
            srv.wait_line("all.log", "first")
            for n in range(3):
                # The loop has found its socket empty and waits (not a timed check: the
                # pause only makes sure the wait has begun).
                time.sleep(0.5)
                send(srv.port, b"<30>after idle %d" % n)
                srv.wait_line("all.log", "after idle %d" % n)
            time.sleep(0.5)
            srv.signal(signal.SIGHUP)
            srv.wait_log("Tolvane SYSLOG server restarted")
            send(srv.port, b"<30>after reload")
            srv.wait_line("all.log", "after reload")
            # SIGUSR1 during the wait: what comes meanwhile waits until SIGUSR2.
            time.sleep(0.5)
            srv.signal(signal.SIGUSR1)
            time.sleep(0.5)
            send(srv.port, b"<30>while paused")
            time.sleep(1)
            self.assertNotIn("while paused", "".join(srv.lines("all.log")))
            srv.signal(signal.SIGUSR2)
            srv.wait_line("all.log", "while paused")
            time.sleep(0.5)
            self.assertEqual(srv.stop(timeout=30), 0)


class StartUp(unittest.TestCase):
    def run_quarnel(self, folder):
        return subprocess.run([os.path.join(BIN, "quarnel"), "-debug"], env=dict(os.environ, MAILCONFIGDIR=folder),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)

    def test_start_fails_without_configuration_or_port(self):
        with tempfile.TemporaryDirectory() as folder:
            result = self.run_quarnel(folder)
            self.assertEqual(result.returncode, 1)
            self.assertIn("could not load configuration", result.stdout)
            # A port that stays taken: ten attempts a second apart, then the start fails.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
                taken.bind(("127.0.0.1", 0))
                port = taken.getsockname()[1]
                with open(os.path.join(folder, "quarnel.cfg"), "w") as f:
                    f.write("Interface: 127.0.0.1:%d\n" % port)
                result = self.run_quarnel(folder)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stdout.count(
                "could not setup IPv4-socket due to socket error 10048 (address already in use), retrying"), 9)
            self.assertIn("could not setup IPv4-socket on '127.0.0.1:%d': 10048 (address already in use)" % port,
                          result.stdout)


if __name__ == "__main__":
    unittest.main()
