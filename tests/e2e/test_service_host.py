"""The program host end to end: a demo service run with -debug and as systemd runs it,
signals turned into controls, -install/-uninstall of its unit, the crash handler's line and
report, and a program without a program object."""

import os
import queue
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import suite  # noqa: F401  (puts tests/helpers on the path and the process into a world)
from programfiles import copy_program

BIN = os.environ.get("TOLVANE_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
SERVICE = os.path.join(BIN, "test_demo_service")
PROBE = os.path.join(BIN, "test_crash_probe")
NO_PROGRAM = os.path.join(BIN, "test_no_program")
TIMEOUT = 20


def no_core_files():
    """Crashing children leave no core file and have a bounded stack to overflow."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
    limit = 8 * 1024 * 1024
    if hard == resource.RLIM_INFINITY or hard >= limit:
        resource.setrlimit(resource.RLIMIT_STACK, (limit, hard))


class RunningProgram:
    """A started program whose merged output is read line by line on a thread."""

    def __init__(self, args, env=None):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        self.lines = []
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def expect(self, text):
        """Waits for a line containing text and returns it."""
        for line in self.lines:
            if text in line:
                return line
        while True:
            try:
                line = self._queue.get(timeout=TIMEOUT)
            except queue.Empty:
                raise AssertionError("no line with %r; got %r" % (text, self.lines))
            if line is None:
                raise AssertionError("program ended without a line with %r; got %r" % (text, self.lines))
            self.lines.append(line)
            if text in line:
                return line

    def send(self, sig):
        self.proc.send_signal(sig)

    def wait(self):
        code = self.proc.wait(timeout=TIMEOUT)
        self._reader.join(timeout=TIMEOUT)
        self.proc.stdout.close()
        while not self._queue.empty():
            line = self._queue.get()
            if line is not None:
                self.lines.append(line)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(timeout=TIMEOUT)
        self.proc.stdout.close()


class ServiceHostTest(unittest.TestCase):
    def start(self, *args, env=None):
        if env is None:
            # Never report to a service manager that runs the tests.
            env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
        program = RunningProgram([SERVICE] + list(args), env=env)
        self.addCleanup(program.kill)
        return program

    def test_debug_run_turns_signals_into_controls_and_stops_on_term(self):
        service = self.start("-debug", "-c", "other.cfg")
        # Started with -debug, the service logs to the console.
        service.expect("notice: demo service starting (console)")
        service.expect("demo service started, config other.cfg")
        service.send(signal.SIGHUP)
        service.expect("demo service control 129")
        service.send(signal.SIGUSR1)
        service.expect("demo service paused")
        service.send(signal.SIGUSR2)
        service.expect("demo service continued")
        service.send(signal.SIGTERM)
        self.assertEqual(service.wait(), 0)
        service.expect("demo service stopping")

    def test_interrupt_stops_like_term(self):
        service = self.start("-DEBUG")
        service.expect("demo service started")
        service.send(signal.SIGINT)
        self.assertEqual(service.wait(), 0)
        service.expect("demo service stopping")

    def test_stop_during_start_up_is_carried_out_afterwards(self):
        service = self.start("-debug", "-slowinit")
        service.expect("demo service starting")
        service.send(signal.SIGTERM)
        self.assertEqual(service.wait(), 0)
        service.expect("demo service started")
        service.expect("demo service stopping")

    def test_failed_start_up_exits_non_zero(self):
        for args in (["-debug", "-failinit"], ["-failinit"]):
            with self.subTest(args=args):
                service = self.start(*args)
                self.assertNotEqual(service.wait(), 0)
                service.expect("demo service start-up failed")
                self.assertFalse(any("demo service started" in line for line in service.lines))

    def test_usage(self):
        result = subprocess.run([SERVICE, "-?"], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0)
        self.assertIn("Usage: test_demo_service", result.stdout)

    def test_service_mode_reports_to_the_notify_socket(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "notify")
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.addCleanup(listener.close)
            listener.bind(path)
            listener.settimeout(TIMEOUT)
            service = self.start(env=dict(os.environ, NOTIFY_SOCKET=path))
            messages = []
            while not any("READY=1" in m for m in messages):
                messages.append(listener.recv(4096).decode())
            service.expect("demo service starting (service)")
            service.send(signal.SIGTERM)
            while not any("STOPPING=1" in m for m in messages):
                messages.append(listener.recv(4096).decode())
            self.assertEqual(service.wait(), 0)


class UnitInstallTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.env = dict(os.environ, MAILUNITDIR=self.folder, MAILCONFIGDIR="/etc/tolvane test")
        self.env.pop("NOTIFY_SOCKET", None)

    def run_service(self, *args):
        return subprocess.run([SERVICE] + list(args), capture_output=True, text=True, timeout=TIMEOUT, env=self.env)

    def test_install_writes_a_unit_naming_the_program_and_uninstall_removes_it(self):
        result = self.run_service("-install")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "Tolvane demo service installed.\n")
        unit_path = os.path.join(self.folder, "tolvanedemo.service")
        with open(unit_path) as f:
            unit = f.read()
        self.assertIn("Description=Tolvane demo service\n", unit)
        self.assertIn("ExecStart=%s\n" % os.path.realpath(SERVICE), unit)
        self.assertIn("Type=notify\n", unit)
        self.assertIn("ExecReload=/bin/kill -HUP $MAINPID\n", unit)
        self.assertIn('Environment="MAILCONFIGDIR=/etc/tolvane test"\n', unit)
        self.assertEqual(stat.S_IMODE(os.stat(unit_path).st_mode), 0o644)

        again = self.run_service("-install")
        self.assertNotEqual(again.returncode, 0)
        self.assertIn("Service is already installed", again.stderr)

        removed = self.run_service("-UNINSTALL")
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertEqual(removed.stdout, "Tolvane demo service removed.\n")
        self.assertFalse(os.path.exists(unit_path))

        missing = self.run_service("-uninstall")
        self.assertNotEqual(missing.returncode, 0)
        self.assertIn("Unable to remove Tolvane demo service", missing.stderr)
        self.assertEqual(os.listdir(self.folder), [])

    def test_install_needs_the_configuration_folder_and_a_whole_name(self):
        for env_change, args in (({"MAILCONFIGDIR": ""}, ["-install"]), ({}, ["-install", "Second"]),
                                 ({}, ["-install", "Second", "Second server"])):
            with self.subTest(args=args, env=env_change):
                saved = dict(self.env)
                self.env.update(env_change)
                result = self.run_service(*args)
                self.env = saved
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn("Unable to install Tolvane demo service", result.stderr)
                self.assertEqual(os.listdir(self.folder), [])
        result = self.run_service("-install")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.folder, os.listdir(self.folder)[0])) as f:
            unit = f.read()
        self.assertIn("Restart=on-failure\n", unit)
        if shutil.which("systemd-analyze"):
            check = subprocess.run(["systemd-analyze", "verify", os.path.join(self.folder, os.listdir(self.folder)[0])],
                                   capture_output=True, text=True, timeout=60)
            self.assertNotIn("Unknown", check.stderr)

    def test_install_with_own_names_and_parameters(self):
        result = self.run_service("-install", "Second", "Second 100% server", "-c second.cfg")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.folder, "second.service")) as f:
            unit = f.read()
        self.assertIn("Description=Second 100%% server\n", unit)
        self.assertIn("ExecStart=%s -c second.cfg\n" % os.path.realpath(SERVICE), unit)
        self.assertEqual(self.run_service("-uninstall", "Second").returncode, 0)

    def test_parameters_a_run_would_refuse_install_nothing(self):
        # The unit would start the program with them at every boot, each start ending with
        # the usage: they are read as a run reads its switches, before anything is written.
        for parameters, named in (("-c second.cfg -debugg", '"-debugg" is no option'), ("-c", "-c needs a value"),
                                  ("-c a.cfg -c b.cfg", "more than once"), ("second.cfg", '"second.cfg"'),
                                  ("-c -debug", "not the option"), ("-install", '"-install" is no option')):
            with self.subTest(parameters=parameters):
                result = self.run_service("-install", "Second", "Second server", parameters)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn("Unable to install Tolvane demo service", result.stderr)
                self.assertIn(named, result.stderr)
                self.assertEqual(os.listdir(self.folder), [])
        # What a run takes is taken: its own switches, any letter case, a quoted file name.
        result = self.run_service("-install", "Second", "Second server", "-SLOWINIT -c 'my second.cfg'")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.listdir(self.folder), ["second.service"])

    def test_bad_names_and_missing_folder_fail(self):
        for args in (["-install", "../evil", "x", ""], ["-install", "a b", "x", ""],
                     ["-install", "ok", "two\nlines", ""], ["-uninstall", "../evil"]):
            with self.subTest(args=args):
                result = self.run_service(*args)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("Unable to", result.stderr)
        self.assertEqual(os.listdir(self.folder), [])
        self.env["MAILUNITDIR"] = os.path.join(self.folder, "missing")
        result = self.run_service("-install")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("Unable to install Tolvane demo service", result.stderr)


class CrashHandlerTest(unittest.TestCase):
    CASES = [
        # (how, the name in the crash line, the signal the process dies of)
        ("segv", "EXCEPTION_ACCESS_VIOLATION", signal.SIGSEGV),
        ("write", "EXCEPTION_ACCESS_VIOLATION", signal.SIGSEGV),
        ("ill", "EXCEPTION_ILLEGAL_INSTRUCTION", signal.SIGILL),
        ("abort", "UNKNOWN EXCEPTION: Code=0x00000006", signal.SIGABRT),
        ("throw", "UNHANDLED_CPP_EXCEPTION", signal.SIGABRT),
        ("stack", "EXCEPTION_STACK_OVERFLOW", signal.SIGSEGV),
        ("thread", "EXCEPTION_ACCESS_VIOLATION", signal.SIGSEGV),
    ]
    if os.uname().machine in ("x86_64", "i686"):
        CASES.append(("fpe", "EXCEPTION_INT_DIVIDE_BY_ZERO", signal.SIGFPE))

    def test_crash_writes_the_line_and_a_private_report(self):
        for how, name, sig in self.CASES:
            with self.subTest(how=how), tempfile.TemporaryDirectory() as folder:
                # A copy of its own, so the report lands next to it in the temporary folder.
                probe = copy_program(PROBE, os.path.join(folder, "probe"))
                result = subprocess.run([probe, how], capture_output=True, text=True, timeout=TIMEOUT, cwd=folder,
                                        preexec_fn=no_core_files)
                self.assertEqual(result.returncode, -sig, result.stderr)
                line = re.search(r"^%s:? .*Thread=0x[0-9A-F]{4,} Flags=\d+ Addr=\S+.*$" % re.escape(name),
                                 result.stderr, re.M)
                self.assertIsNotNone(line, result.stderr)
                # Logged as well (the probe logs to the console).
                self.assertIn("error: " + line.group(0), result.stderr)

                reports = [f for f in os.listdir(folder) if re.fullmatch(r"probe\.\d+\.dmp", f)]
                self.assertEqual(len(reports), 1, os.listdir(folder))
                report = os.path.join(folder, reports[0])
                self.assertEqual(stat.S_IMODE(os.stat(report).st_mode), 0o600)
                self.assertIn('Created crash report "%s"' % report, result.stderr)
                with open(report) as f:
                    text = f.read()
                self.assertIn(line.group(0) + "\n", text)
                self.assertIn("Call stack:", text)
                if how == "throw":
                    self.assertIn("Exception: CFileException", text)

    def test_report_that_cannot_be_written_is_reported_and_the_process_still_dies(self):
        with tempfile.TemporaryDirectory() as folder:
            probe = copy_program(PROBE, os.path.join(folder, "probe"))
            # Folders in the way of every report name of the next minute (even root cannot
            # open a folder for writing).
            now = int(time.time())
            for second in range(now - 1, now + 60):
                os.mkdir("%s.%d.dmp" % (probe, second))
            result = subprocess.run([probe, "segv"], capture_output=True, text=True, timeout=TIMEOUT, cwd=folder,
                                    preexec_fn=no_core_files)
            self.assertEqual(result.returncode, -signal.SIGSEGV)
            self.assertRegex(result.stderr, r'Creating crash report "%s\.\d+\.dmp" failed \(0x[0-9A-F]{8}\)'
                             % re.escape(probe))


class EntryPointTest(unittest.TestCase):
    def test_program_without_a_program_object(self):
        result = subprocess.run([NO_PROGRAM], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 255)
        self.assertEqual(result.stderr,
                         "neither an instance of KVL::CService nor of KVL::CConsoleApplication found, cannot call Run\n")


if __name__ == "__main__":
    unittest.main()
