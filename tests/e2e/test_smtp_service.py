"""The SMTP server as a service: start-up checks, the pid file, SIGHUP restart with a
changed dranmoor.cfg, SIGTERM stop, the late answer to denied clients, and the queue
thread's newmail.cmd runs."""
import glob
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from suite import BIN, ServerRun
from programfiles import write_program  # after suite, which puts tests/helpers on the path
from test_report_retries import processes

FAKETIME = (glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1") + [None])[0]


def set_clock(path, offset):
    with open(path + ".tmp", "w") as f:
        f.write(offset + "\n")
    os.rename(path + ".tmp", path)


# Runs a program where no inotify instance can be had.
NO_INOTIFY = ["unshare", "-Ur", "sh", "-c", 'echo 0 > /proc/sys/user/max_inotify_instances && exec "$0" "$@"']

SHUTDOWN_LINES = [
    "Tolvane ESMTP server 5.00.6003.1 shutting down...",
    "stopping accept threads...",
    "closing listeners...",
    "cleaning known hosts...",
    "stopping sessions...",
    "queue-subprocess-thread stopped",
    "Tolvane ESMTP server shut down",
]


class Lifecycle(unittest.TestCase):
    def test_sighup_restarts_with_the_changed_configuration_while_a_session_stays(self):
        with ServerRun("dranmoor") as srv:
            old = srv.connect()
            self.addCleanup(old.close)
            self.assertEqual(old.reply(), ["220 localhost Tolvane ESMTP server 5.00.6003.1"])
            old.command("EHLO client.example")
            srv.update_config(**{"Banner.Custom": "restarted", "Mail.Size.Max": 2})
            srv.signal(signal.SIGHUP)
            srv.wait_log("Tolvane ESMTP server restarted and fully operational")
            # The running session keeps its settings and goes on.
            self.assertEqual(old.command("NOOP"), ["250 2.0.0 server ready"])
            self.assertIn("250-SIZE 1048576", old.command("EHLO client.example"))
            new = srv.connect()
            self.addCleanup(new.close)
            self.assertEqual(new.reply(), ["220-localhost Tolvane ESMTP server 5.00.6003.1", "220 restarted"])
            self.assertIn("250-SIZE 2048", new.command("EHLO client.example"))
            self.assertEqual(old.command("QUIT"), ["221 2.0.0 goodbye"])

    def test_sighup_ignored_when_restarts_are_not_allowed(self):
        with ServerRun("dranmoor", config={"AllowConfigRestart": 0}) as srv:
            srv.signal(signal.SIGHUP)
            c = srv.connect()
            self.addCleanup(c.close)
            c.reply()
            self.assertEqual(c.command("NOOP"), ["250 2.0.0 server ready"])
            self.assertNotIn("restarting", srv.log())

    def test_sigterm_stops_with_shutdown_lines_and_removes_the_pid_file(self):
        with ServerRun("dranmoor") as srv:
            pid_file = srv.path("Dranmoor.pid")
            with open(pid_file) as f:
                self.assertEqual(int(f.read().strip()), srv.proc.pid)
            c = srv.connect()
            self.addCleanup(c.close)
            c.reply()
            c.command("EHLO client.example")
            self.assertEqual(srv.stop(), 0)
            self.assertEqual(c.reply(), ["421 4.3.2 service is shut down"])
            log = srv.log()
            positions = [log.find(line) for line in SHUTDOWN_LINES]
            self.assertNotIn(-1, positions, log)
            self.assertEqual(positions, sorted(positions))
            self.assertFalse(os.path.exists(pid_file))

    def test_start_up_failures(self):
        cases = [
            ("QueueDir", 'invalid QueueDir, ".*/nowhere" is missing or no directory'),
            ("SpoolDir", 'invalid SpoolDir, ".*/nowhere" is missing or no directory'),
        ]
        for key, message in cases:
            with self.subTest(key=key), ServerRun("dranmoor", start=False) as srv:
                srv.update_config(**{key: srv.path("nowhere")})
                with self.assertRaises(AssertionError):
                    srv.start()
                self.assertNotEqual(srv.proc.wait(10), 0)
                srv.wait_log(message)

    def test_missing_filter_folder_only_warns_and_c_option_picks_the_file(self):
        with ServerRun("dranmoor", start=False, args=["-C", "other.cfg"]) as srv:
            settings = dict(srv.settings, FilterDir=srv.path("nowhere"))
            srv.write("other.cfg", "".join("%s: %s\n" % kv for kv in settings.items()))
            os.remove(srv.path("dranmoor.cfg"))
            srv.start()
            srv.wait_log('loading configuration file .*/other.cfg')
            srv.wait_log('warning: invalid FilterDir, ".*/nowhere" is missing or no directory')

    def test_missing_configuration_or_domains_file_stops_the_start(self):
        for name, message in [("dranmoor.cfg", "could not load configuration"),
                              ("domains", "could not load 'domains'-file")]:
            with self.subTest(name=name), ServerRun("dranmoor", start=False) as srv:
                os.remove(srv.path(name))
                with self.assertRaises(AssertionError):
                    srv.start()
                srv.wait_log(message)


class Admission(unittest.TestCase):
    def test_client_in_deny_list_is_answered_late(self):
        # With libfaketime the server's clock is set back an hour once the client waits: the
        # wait keeps its length (the monotonic clock is left alone, as a real step leaves it).
        clock = os.path.join(tempfile.mkdtemp(prefix="tolvane-clock-"), "faketime")
        self.addCleanup(shutil.rmtree, os.path.dirname(clock))
        set_clock(clock, "+0")
        wrapper = ["env", "LD_PRELOAD=" + FAKETIME, "FAKETIME_TIMESTAMP_FILE=" + clock, "FAKETIME_NO_CACHE=1",
                   "FAKETIME_DONT_FAKE_MONOTONIC=1"] if FAKETIME else []
        with ServerRun("dranmoor", files={"deny.connect": "127.0.0.1\n"}, wrapper=wrapper) as srv:
            c = srv.connect(timeout=90)
            self.addCleanup(c.close)
            started = time.time()
            srv.wait_log(r"connection from \[127\.0\.0\.1\]:\d+ will be rejected: explicit deny")
            set_clock(clock, "-1h")
            self.assertEqual(c.reply(timeout=90), ["451 4.7.1 service not available for you"])
            self.assertGreater(time.time() - started, 55)
            self.assertTrue(c.closed())


class Blocklist(unittest.TestCase):
    def test_blocklist_refuses_clients_and_helo_names_and_is_reloaded(self):
        with ServerRun("dranmoor", config={"Helo.Name.Filter": 1},
                       files={"blocklist": "*.spam.example\n"}) as srv:
            c = srv.connect()
            self.addCleanup(c.close)
            c.reply()
            self.assertEqual(c.command("HELO relay.spam.example"),
                             ["550 5.5.4 sorry, you have no access: HELO NAME explicitly blocked"])
            srv.wait_log(r'not allowed, HELO matches blocklist-entry "\*\.spam\.example"')
            self.assertEqual(c.command("HELO mx.client.example")[0][:4], "250 ")
            # A changed list is read again by the run loop.
            srv.write("blocklist", "*.spam.example\n127.0.0.1\n")
            deadline = time.time() + 30
            while True:
                late = srv.connect()
                self.addCleanup(late.close)
                first = late.reply()
                if first[0].startswith("553") or time.time() > deadline:
                    break
                time.sleep(0.3)
            self.assertEqual(first, ["553 5.3.0 sorry, you have no access: FQDN or IP-address explicitly blocked"])
            self.assertTrue(late.closed())
            # The connection already admitted goes on.
            self.assertEqual(c.command("NOOP"), ["250 2.0.0 server ready"])

    def test_lists_are_reloaded_when_no_watch_can_be_made(self):
        # In a user namespace of its own the server may have no inotify instance at all, as
        # when the machine's watch limits are spent: it polls the file times instead, says so
        # once per folder, and still takes up an edited aliases file and a new account.
        if subprocess.run(NO_INOTIFY + ["true"], capture_output=True).returncode != 0:
            self.skipTest("no user namespaces here")
        with ServerRun("dranmoor", files={"aliases": "old@example.test: alice\n"}, wrapper=NO_INOTIFY) as srv:
            os.mkdir(os.path.join(srv.dir, "spool", "alice"))
            srv.wait_log(r"polling its file times instead")

            def rcpt(address):
                c = srv.connect()
                try:
                    c.reply()
                    c.command("EHLO client.example")
                    c.command("MAIL FROM:<a@remote.example>")
                    return c.command("RCPT TO:<%s>" % address)[0][:3]
                finally:
                    c.close()

            def wait_accepted(address):
                deadline = time.time() + 30
                while rcpt(address) != "250":
                    self.assertLess(time.time(), deadline, "%s still refused:\n%s" % (address, srv.log()))
                    time.sleep(0.3)

            wait_accepted("old@example.test")
            self.assertEqual(rcpt("new@example.test"), "550")
            # Written in place, as an editor may: the folder's times stay the same.
            with open(srv.path("aliases"), "a") as f:
                f.write("new@example.test: alice\n")
            wait_accepted("new@example.test")
            os.mkdir(os.path.join(srv.dir, "spool", "bob"))
            wait_accepted("bob@example.test")
            srv.stop()
            log = srv.log()
            self.assertEqual(log.count("polling its file times instead"), 2, log)  # configuration, spool
            # No error line for the missing watches, at start or at each pass.
            self.assertFalse([line for line in log.splitlines() if "error:" in line and "KVL/" in line], log)

    def test_trusted_client_skips_the_admission_checks(self):
        with ServerRun("dranmoor", files={"blocklist": "127.0.0.1\n", "access.trusted": "127.0.0.1\n"}) as srv:
            c = srv.connect()
            self.addCleanup(c.close)
            self.assertEqual(c.reply(), ["220 localhost Tolvane ESMTP server 5.00.6003.1"])

    def test_client_without_reverse_name_when_one_is_required(self):
        with ServerRun("dranmoor", config={"Connect.Lookup.Require": 1}) as srv:
            srv.dns.clear()
            c = srv.connect()
            self.addCleanup(c.close)
            self.assertEqual(c.reply(), ["553 5.3.0 sorry, please configure reverse lookup"])
            self.assertTrue(c.closed())
            srv.wait_log(r"\*SPAM\* connection from \[127\.0\.0\.1\] \[127\.0\.0\.1\]:\d+ not allowed: "
                         r"reverse lookup failed")


class QueueThread(unittest.TestCase):
    def test_waiting_mails_go_to_newmail_cmd_of_their_folder(self):
        with ServerRun("dranmoor", start=False) as srv:
            queue = srv.path("queue")
            out = srv.path("hook.out")
            script = os.path.join(queue, "newmail.cmd")
            write_program(script, '#!/bin/sh\necho "$1 $(pwd)" >> %s\n' % out)
            with open(os.path.join(queue, "waiting.eml"), "w") as f:
                f.write("Subject: waiting\r\n\r\nbody\r\n")
            open(os.path.join(queue, "empty.eml"), "w").close()
            srv.start()
            srv.wait_log(r'postprocessing-script for ".*/waiting\.eml" finished')
            with open(out) as f:
                self.assertEqual(f.read().split(), [os.path.join(queue, "waiting.eml"), queue])
            self.assertNotIn("empty.eml", srv.log())

    def test_a_reload_or_stop_never_waits_for_the_script_in_hand(self):
        # The script is waited for (Scripts.Execution.Parallel 0) and does not end: it is cut
        # off at once, no thread is terminated (a minute later), and the scan of the next start
        # hands the file to it again.
        for sig in (signal.SIGHUP, signal.SIGTERM):
            with self.subTest(signal=sig.name), ServerRun("dranmoor", start=False) as srv:
                queue, go, runs = srv.path("queue"), srv.path("go"), srv.path("runs")
                script = os.path.join(queue, "newmail.cmd")
                write_program(script, '#!/bin/sh\necho "$1" >> %s\nwhile [ ! -e %s ]; do sleep 0.1; done\n' % (runs, go))
                self.addCleanup(lambda go=go: os.path.isdir(os.path.dirname(go)) and open(go, "w").close())
                with open(os.path.join(queue, "waiting.eml"), "w") as f:
                    f.write("Subject: waiting\r\n\r\nbody\r\n")
                srv.start()
                srv.wait_for(lambda: processes(script), "the script running")
                srv.signal(sig)
                if sig == signal.SIGTERM:
                    self.assertEqual(srv.exit_code_within(20), 0, "the stop waited for the script")
                    ended = srv.log()
                    srv.start()
                srv.wait_for(lambda: len(read_lines(runs)) == 2, "the script started again")
                if sig == signal.SIGHUP:
                    ended = srv.log()
                self.assertIn("killed: its caller stops", ended)
                self.assertNotIn("terminating", ended)
                open(go, "w").close()
                srv.wait_log(r'postprocessing-script for ".*/waiting\.eml" finished')
                self.assertEqual(read_lines(runs), [os.path.join(queue, "waiting.eml")] * 2)


def read_lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


if __name__ == "__main__":
    unittest.main()
