"""What an administrator meets when a setting is wrong: a number setting that is no
number or out of range stops the start-up with a message naming file, key and value,
and a reload that cannot be applied keeps the server serving with its old settings.
A reload keeps the listeners whose address did not change open throughout."""
import imaplib
import os
import signal
import smtplib
import socket
import subprocess
import threading
import unittest

from suite import BIN, ServerRun, bound_socket_inode, free_port

# (program, settings, the message that must name the fault)
BAD_SETTINGS = [
    ("dranmoor", {"Port": "abc", "Interface": "127.0.0.1"}, r'dranmoor\.cfg: Port: "abc" is not a number'),
    ("dranmoor", {"Port": "99999", "Interface": "127.0.0.1"}, r"dranmoor\.cfg: Port: 99999 is out of range \(1 to 65535\)"),
    ("dranmoor", {"MaxThreads": "-1"}, r"dranmoor\.cfg: MaxThreads: -1 is out of range"),
    ("dranmoor", {"Mail.Size.Max": "10MB"}, r'dranmoor\.cfg: Mail\.Size\.Max: "10MB" is not a number'),
    ("gusterly", {"Port": "abc", "Interface": "127.0.0.1"}, r'gusterly\.cfg: Port: "abc" is not a number'),
    ("gusterly", {"AcceptThreads": "0"}, r"gusterly\.cfg: AcceptThreads: 0 is out of range"),
    ("feltrane", {"AutoTransRetry": "abc"}, r'feltrane\.cfg: AutoTransRetry: "abc" is not a number'),
    ("feltrane", {"AutoTransRetry": "-5"}, r"feltrane\.cfg: AutoTransRetry: -5 is out of range"),
    ("feltrane", {"Delivery.Local.MaxAge": "abc"}, r'feltrane\.cfg: Delivery\.Local\.MaxAge: "abc" is not a number'),
    ("corvelle", {"Port": "abc", "Interface": "127.0.0.1"}, r'corvelle\.cfg: Port: "abc" is not a number'),
    ("corvelle", {"MaxThreads": "0"}, r"corvelle\.cfg: MaxThreads: 0 is out of range"),
    ("corvelle", {"MailCache.Count": "-1"}, r"corvelle\.cfg: MailCache\.Count: -1 is out of range"),
    ("quarnel", {"Port": "99999"}, r"quarnel\.cfg: Port: 99999 is out of range \(1 to 65535\)"),
    ("quarnel", {"IdlePause": "1s"}, r'quarnel\.cfg: IdlePause: "1s" is not a number'),
]


def prepared(program, settings):
    srv = ServerRun(program, config=settings, start=False)
    for sub in ("error", "outgoing"):
        os.makedirs(os.path.join(srv.dir, sub), exist_ok=True)
    srv.update_config(ErrorDir=os.path.join(srv.dir, "error"), OutgoingDir=os.path.join(srv.dir, "outgoing"))
    return srv


class BadNumbers(unittest.TestCase):
    def test_bad_numbers_stop_the_start(self):
        for program, settings, message in BAD_SETTINGS:
            with self.subTest(program=program, settings=settings):
                srv = prepared(program, settings)
                self.addCleanup(srv.close)
                env = dict(os.environ, MAILCONFIGDIR=srv.dir, MAILDNSSERVER=srv.dns.address)
                run = subprocess.run([os.path.join(BIN, program), "-debug"], env=env, cwd=srv.dir,
                                     capture_output=True, text=True, timeout=60)
                output = run.stdout + run.stderr
                self.assertNotEqual(run.returncode, 0, output)
                self.assertRegex(output, message)
                self.assertNotIn("fully operational", output)

    def test_an_empty_value_still_reads_as_zero(self):
        srv = ServerRun("dranmoor", config={"Connect.Limit": ""})
        self.addCleanup(srv.close)
        with smtplib.SMTP("127.0.0.1", srv.port) as smtp:
            self.assertEqual(smtp.noop()[0], 250)


def smtp_answers(port):
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as smtp:
        return smtp.noop()[0] == 250


def imap_answers(port):
    with imaplib.IMAP4("127.0.0.1", port, timeout=30) as imap:
        return imap.noop()[0] == "OK"


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=30).close()
    except ConnectionRefusedError:
        return True
    return False


class FailedReload(unittest.TestCase):
    def reload_and_check(self, srv, changes, reason, answers):
        start = len(srv.log())
        srv.update_config(**changes)
        srv.signal(signal.SIGHUP)
        srv.wait_log(reason, start=start)
        srv.wait_log(r"not restarted, it keeps running with its settings", start=start)
        self.assertNotIn("restarted and fully operational", srv.log()[start:])
        self.assertTrue(answers(srv.port))

    def busy_port(self):
        busy = socket.socket()
        self.addCleanup(busy.close)
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        return busy.getsockname()[1]

    def check_failed_reloads(self, srv, cases, answers):
        listener = bound_socket_inode(srv.port)
        original = dict(srv.settings)
        for changes, reason in cases:
            with self.subTest(program=srv.program, changes=changes):
                self.reload_and_check(srv, changes, reason, answers)
                srv.write_config(original)
        # The running listener was never closed and bound again.
        self.assertEqual(bound_socket_inode(srv.port), listener)

    def test_a_failed_reload_keeps_serving_on_the_old_port(self):
        srv = ServerRun("dranmoor")
        self.addCleanup(srv.close)
        busy = self.busy_port()
        added = free_port()
        listen_failed = r"could not listen with the new settings, going back to the running ones"
        self.check_failed_reloads(srv, [
            ({"MaxThreads": "abc"}, r'MaxThreads: "abc" is not a number'),
            ({"QueueDir": os.path.join(srv.dir, "no-such-folder")}, r"invalid QueueDir"),
            ({"Interface": "127.0.0.1:%d" % busy}, listen_failed),
            # Beside the running port, a free one (bound first) and one in use.
            ({"Interface": "127.0.0.1:%d,127.0.0.1:%d,127.0.0.1:%d" % (srv.port, added, busy)}, listen_failed),
        ], smtp_answers)
        # What the failed reload had bound is closed again.
        self.assertTrue(refused(added))
        # The reason carries the Linux text beside the Windows number.
        self.assertRegex(srv.log(), r"socket error 10048 \(address already in use\)")
        # A good reload still works afterwards.
        start = len(srv.log())
        srv.signal(signal.SIGHUP)
        srv.wait_log(r"restarted and fully operational", start=start)
        self.assertTrue(smtp_answers(srv.port))

    def test_the_imap4_server_keeps_its_settings_too(self):
        srv = ServerRun("corvelle")
        self.addCleanup(srv.close)
        busy = self.busy_port()
        self.check_failed_reloads(srv, [
            ({"MailCache.Count": "many"}, r'corvelle\.cfg: MailCache\.Count: "many" is not a number'),
            ({"SpoolDir": os.path.join(srv.dir, "no-such-folder")}, r"invalid SpoolDir"),
            ({"Interface": "127.0.0.1:%d,127.0.0.1:%d" % (srv.port, busy)},
             r"could not listen with the new settings, going back to the running ones"),
        ], imap_answers)


class SafeReload(unittest.TestCase):
    def test_a_reload_keeps_the_listeners_whose_address_did_not_change(self):
        # The knocks below open many short sessions: none may be held back by the limit.
        srv = ServerRun("dranmoor", config={"MaxThreads": 1000})
        self.addCleanup(srv.close)
        listener = bound_socket_inode(srv.port)
        self.assertIsNotNone(listener)
        session = smtplib.SMTP("127.0.0.1", srv.port, timeout=30)
        self.addCleanup(session.close)
        # New connections all through the reload: none may be refused.
        stop, connected, refusals = threading.Event(), [], []

        def knock():
            while not stop.is_set():
                try:
                    socket.create_connection(("127.0.0.1", srv.port), timeout=30).close()
                    connected.append(1)
                except ConnectionRefusedError as e:
                    refusals.append(e)
                stop.wait(0.02)

        knocker = threading.Thread(target=knock)
        added = free_port()
        start = len(srv.log())
        knocker.start()
        try:
            srv.update_config(Interface="127.0.0.1:%d,127.0.0.1:%d" % (srv.port, added))
            srv.signal(signal.SIGHUP)
            srv.wait_log(r"restarted and fully operational", start=start)
        finally:
            stop.set()
            knocker.join()
        self.assertEqual(refusals, [])
        self.assertTrue(connected)
        self.assertEqual(bound_socket_inode(srv.port), listener)
        self.assertTrue(smtp_answers(srv.port))
        self.assertTrue(smtp_answers(added))
        # The session from before the reload goes on.
        self.assertEqual(session.noop()[0], 250)

        # An address left out closes; the one that stays keeps its socket.
        kept = bound_socket_inode(added)
        start = len(srv.log())
        srv.update_config(Interface="127.0.0.1:%d" % added)
        srv.signal(signal.SIGHUP)
        srv.wait_log(r"restarted and fully operational", start=start)
        self.assertTrue(refused(srv.port))
        self.assertEqual(bound_socket_inode(added), kept)
        self.assertTrue(smtp_answers(added))


class Logs(unittest.TestCase):
    def test_under_systemd_each_line_also_goes_to_standard_error(self):
        srv = ServerRun("dranmoor", start=False)
        self.addCleanup(srv.close)
        env = dict(os.environ, MAILCONFIGDIR=srv.dir, MAILDNSSERVER=srv.dns.address, INVOCATION_ID="0123456789abcdef")
        env.pop("NOTIFY_SOCKET", None)
        proc = subprocess.Popen([os.path.join(BIN, "dranmoor")], env=env, cwd=srv.dir, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        try:
            lines = []
            for line in proc.stderr:
                lines.append(line)
                if "fully operational" in line:
                    break
            self.assertIn("<5>dranmoor: Tolvane ESMTP server launched and fully operational\n", lines)
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=60)

    def test_console_lines_name_their_program(self):
        srv = ServerRun("gusterly")
        self.addCleanup(srv.close)
        self.assertRegex(srv.log(), r"\d\d:\d\d:\d\d gusterly \[[0-9A-F]+\] notice: .* launched and fully operational")


class CommandLine(unittest.TestCase):
    def run_program(self, program, *args):
        env = dict(os.environ, MAILCONFIGDIR=os.path.join(BIN, "no-such-folder"))
        return subprocess.run([os.path.join(BIN, program)] + list(args), env=env, capture_output=True, text=True,
                              timeout=30)

    def test_help_and_unknown_switches(self):
        for program in ("dranmoor", "gusterly", "feltrane", "corvelle", "quarnel"):
            for args in (["--help"], ["-h"], ["-?"]):
                with self.subTest(program=program, args=args):
                    run = self.run_program(program, *args)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertIn("Usage: %s [-debug] [-c <file>]" % program, run.stdout)
                    self.assertIn("-c %s2.cfg" % program, run.stdout)
                    self.assertNotIn(".EXE", run.stdout)
            # A slip never starts a service: what is wrong is named, then the usage.
            for args, said in ((["--version"], 'unknown switch "--version"'), (["-x"], 'unknown switch "-x"'),
                               (["-debug", "-x"], 'unknown switch "-x"'),
                               (["-debug", "-c", "a.cfg", "extra"], 'unknown switch "extra"'),
                               (["-c"], "-c needs a value after it"),
                               (["-c", "-debug"], '-c needs a value after it, not the option "-debug"'),
                               (["-c", "a.cfg", "-debug", "-c", "b.cfg"],
                                '-c is given more than once, with different values ("a.cfg" and "b.cfg")'),
                               (["-uninstall", "a", "b"], "-uninstall takes one service name at most")):
                with self.subTest(program=program, args=args):
                    run = self.run_program(program, *args)
                    self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                    self.assertIn("%s: %s" % (program, said), run.stderr)
                    self.assertIn("Usage: %s" % program, run.stdout)


if __name__ == "__main__":
    unittest.main()
