"""Stop and reload of every server and the delivery agent, as an administrator sends them
by hand or by script: a reload right after a stop starts nothing again and the program
ends cleanly; a stream of reloads does not hold off a stop; and one queue is served by one
delivery agent, whatever the environment of each."""

import fcntl
import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from mailroot import MailRoot, mail_bytes
from programfiles import copy_program
from suite import BIN, ServerRun
from syslogrun import QuarnelRun

TIMEOUT = 30
SERVERS = ["dranmoor", "gusterly", "corvelle", "quarnel", "feltrane"]


class Program:
    """One server run with -debug from a copy of its executable in the test's own folder,
    so that a crash report would land there."""

    def __init__(self, program, bin_folder):
        self.program = program
        if program == "feltrane":
            self.run = MailRoot()  # runs a copy of its own in run.bin
            self.bin = self.run.bin
        else:
            self.run = QuarnelRun(start=False) if program == "quarnel" else ServerRun(program, start=False)
            self.run.bin = self.bin = bin_folder
        self.run.start()
        self.proc = self.run.proc

    def finish(self):
        """Waits for the end (SIGTERM only when it still runs); returns the exit code."""
        return self.run.stop()

    def log(self):
        return "\n".join(self.run.output) if self.program == "feltrane" else self.run.log()

    def close(self):
        if self.program == "feltrane":
            self.run.cleanup()
        else:
            self.run.close()


class StopAndReload(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = tempfile.mkdtemp(prefix="tolvane-bin-")
        for program in SERVERS:
            if program != "feltrane":
                copy_program(os.path.join(BIN, program), cls.bin)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.bin, ignore_errors=True)

    def start(self, program):
        run = Program(program, self.bin)
        self.addCleanup(run.close)
        return run

    def assert_clean_end(self, run, code):
        log = run.log()
        self.assertEqual(code, 0, log)
        self.assertNotRegex(log, r"crash report|EXCEPTION_")
        self.assertEqual(glob.glob(os.path.join(run.bin, "*.dmp")), [], log)
        lines = log.splitlines()
        stop = next((i for i, line in enumerate(lines) if "shutting down" in line), None)
        self.assertIsNotNone(stop, log)
        self.assertEqual([line for line in lines[stop:] if "restart" in line], [], log)
        self.assertLessEqual(log.count("reload ignored"), 1, log)

    def test_reload_right_after_a_stop_restarts_nothing(self):
        for program in SERVERS:
            for _ in range(2):
                for delay in (0, 0.005, 0.01, 0.02):
                    with self.subTest(program=program, delay=delay):
                        run = self.start(program)
                        run.proc.send_signal(signal.SIGTERM)
                        time.sleep(delay)
                        run.proc.send_signal(signal.SIGHUP)
                        self.assert_clean_end(run, run.finish())
                        run.close()

    def test_stream_of_reloads_does_not_hold_off_a_stop(self):
        for program in SERVERS:
            with self.subTest(program=program):
                run = self.start(program)
                proc = run.proc
                stream_end = time.monotonic() + 2 * TIMEOUT

                def reloads():
                    # About 200 a second until the program has ended (or a bound).
                    while proc.poll() is None and time.monotonic() < stream_end:
                        proc.send_signal(signal.SIGHUP)
                        time.sleep(0.005)

                sender = threading.Thread(target=reloads)
                sender.start()
                try:
                    # Reloads under way before the stop comes.
                    deadline = time.monotonic() + TIMEOUT
                    while run.log().count("restart") < 6 and time.monotonic() < deadline:
                        time.sleep(0.05)
                    asked = time.monotonic()
                    proc.send_signal(signal.SIGTERM)
                    while proc.poll() is None and time.monotonic() < stream_end:
                        time.sleep(0.01)
                    took = time.monotonic() - asked
                finally:
                    sender.join()
                print("%s: stopped %.2f s after SIGTERM amid reloads" % (program, took))
                self.assertIsNotNone(proc.poll(), "%s still runs amid reloads" % program)
                self.assertLess(took, 10, run.log())
                self.assert_clean_end(run, run.finish())


def place_mails(queue, count):
    """Renames count mails for alice into the queue; returns their Message-IDs."""
    return place_at_once([queue], count)


def place_at_once(queues, count):
    """Writes count mails for alice aside in each queue, then renames them in, taking turns
    between the queues, so that their agents deliver at the same time; returns the IDs."""
    ids, renames = [], []
    for q, queue in enumerate(queues):
        for i in range(count):
            ids.append("m%d%s@stop-reload.test" % (i, "-%d" % q if q else ""))
            path = os.path.join(queue, "m%04d.eml" % i)
            with open(path + ".tmp", "wb") as f:
                f.write(mail_bytes("bob@remote.test", ["alice@example.test"], ids[-1]))
            renames.append((i, path))
    for _, path in sorted(renames, key=lambda r: r[0]):
        os.rename(path + ".tmp", path)
    return ids


def message_ids(folder):
    ids = []
    for path in glob.glob(os.path.join(folder, "*.eml")):
        with open(path, "rb") as f:
            m = re.search(rb"^Message-ID: <([^>]*)>", f.read(), re.M)
        ids.append(m.group(1).decode() if m else None)
    return ids


def all_threads_stopped(pid):
    """True once every thread of the process has taken its SIGSTOP."""
    states = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                states.append(f.read().rpartition(")")[2].split()[0])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return bool(states) and all(state == "T" for state in states)


def claimed(folder):
    """True when a delivery agent holds the folder."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def change_config(folder, **changes):
    path = os.path.join(folder, "feltrane.cfg")
    with open(path) as f:
        settings = dict(line.split(": ", 1) for line in f.read().splitlines())
    settings.update(changes)
    with open(path, "w") as f:
        f.write("".join("%s: %s\n" % kv for kv in settings.items()))


class Agent:
    """A feltrane -debug with the given environment; its output goes to a file."""

    def __init__(self, binary, env, log):
        self.log_path = log
        with open(log, "wb") as out:
            self.proc = subprocess.Popen([binary, "-debug"], env=env, stdout=out, stderr=subprocess.STDOUT)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def settled(self):
        """Started completely or ended."""
        return "fully operational" in self.log() or self.proc.poll() is not None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


class OneAgentPerQueue(unittest.TestCase):
    def setUp(self):
        self.root = MailRoot(own_dns=True)
        self.addCleanup(self.root.cleanup)
        self.agents = []

    def tearDown(self):
        for agent in self.agents:
            agent.stop()

    def agent(self, env, name):
        agent = Agent(os.path.join(self.root.bin, "feltrane"), env, self.root.path(name + ".log"))
        self.agents.append(agent)
        return agent

    def wait_for(self, condition, what, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                self.fail("timed out waiting for %s:\n%s" % (what, "\n\n".join(a.log()[-3000:] for a in self.agents)))
            time.sleep(0.05)

    def config_folder(self, name, **changes):
        """A configuration folder of its own, a copy of the root's with changes."""
        folder = self.root.path(name)
        shutil.copytree(self.root.cfg, folder)
        change_config(folder, **changes)
        return folder

    def test_two_agents_on_one_queue_deliver_each_mail_once(self):
        # Without MAILCONFIGDIR both read the configuration beside the executable; with two
        # configuration folders each has a pid file of its own. Either way one queue.
        base = self.root.env()
        base.pop("MAILCONFIGDIR")
        for name in ("feltrane.cfg", "domains", "aliases"):
            shutil.copy2(self.root.path("cfg", name), self.root.bin)
        # The second configuration names the queue through a link: another spelling, one folder.
        link = self.root.path("queue-link")
        os.symlink(self.root.path("queue"), link)
        cases = [
            ("without MAILCONFIGDIR", [base, base]),
            ("two configuration folders", [dict(base, MAILCONFIGDIR=self.config_folder("cfg1")),
                                           dict(base, MAILCONFIGDIR=self.config_folder("cfg2", QueueDir=link))]),
        ]
        queue, spool = self.root.path("queue"), self.root.path("spool", "alice")
        for case, envs in cases:
            with self.subTest(case=case):
                for path in glob.glob(os.path.join(spool, "*.eml")):
                    os.unlink(path)
                agents = [self.agent(env, "%s-%d" % (case.replace(" ", "-"), i)) for i, env in enumerate(envs)]
                self.wait_for(lambda: all(a.settled() for a in agents), "both agents to start or end")
                ids = place_mails(queue, 300)
                self.wait_for(lambda: not self.root.files("queue"), "an empty queue")
                running = [a for a in agents if a.proc.poll() is None]
                self.assertEqual(len(running), 1, "\n\n".join(a.log()[-3000:] for a in agents))
                self.assertTrue(claimed(queue))
                codes = [a.stop() for a in agents]

                self.assertEqual(sorted(message_ids(spool)), sorted(ids))
                self.assertEqual(sorted(codes), [0, 1])
                refused = agents[codes.index(1)].log()
                self.assertRegex(refused, r'the queue folder "(%s|%s)" is served by another delivery agent'
                                 % (re.escape(queue), re.escape(link)))
                self.assertNotIn("fully operational", refused)
                self.assertFalse(claimed(queue))
                self.assertEqual(os.listdir(queue), [])

    def test_outgoing_folder_is_claimed_and_a_reload_never_takes_a_held_queue(self):
        root = self.root
        for name in ("queue2", "outgoing2"):
            os.mkdir(root.path(name))
        env = root.env()
        first = self.agent(env, "first")
        self.wait_for(first.settled, "the first agent")
        # Another queue but the same outgoing folder: both would send every outgoing mail.
        other = self.config_folder("cfg2", QueueDir=root.path("queue2"))
        refused = self.agent(dict(env, MAILCONFIGDIR=other), "refused")
        self.assertEqual(refused.proc.wait(TIMEOUT), 1, refused.log())
        self.assertIn("the outgoing folder \"%s\" is served by another delivery agent" % root.path("outgoing"),
                      refused.log())

        other = self.config_folder("cfg3", QueueDir=root.path("queue2"), OutgoingDir=root.path("outgoing2"))
        second = self.agent(dict(env, MAILCONFIGDIR=other), "second")
        self.wait_for(second.settled, "the second agent")
        self.assertIsNone(second.proc.poll(), second.log())

        # Both agents serve one spool, each with its own lock folder: every mail is stored
        # once under a UID of its own, and nothing is left anywhere.
        spool = root.path("spool", "alice")
        ids = place_at_once([root.path("queue"), root.path("queue2")], 300)
        self.wait_for(lambda: not root.files("queue") and not root.files("queue2"), "both queues to be emptied",
                      timeout=6 * TIMEOUT)
        logs = first.log() + "\n\n" + second.log()
        self.assertEqual(sorted(message_ids(spool)), sorted(ids), logs)
        for folder in ("queue", "queue2", "error", "outgoing", "outgoing2", "spool/alice"):
            self.assertEqual([n for n in os.listdir(root.path(folder)) if not n.endswith(".eml") and
                              n not in ("config", "password")], [], folder)
        self.assertEqual(root.account_config("alice")["NextUID"].strip(), str(len(ids) + 1))

        # A reload of the first agent onto the second's queue is refused; it goes on with its own.
        change_config(root.cfg, QueueDir=root.path("queue2"))
        first.proc.send_signal(signal.SIGHUP)
        self.wait_for(lambda: "not restarted, it keeps running with its settings" in first.log(), "the refusal")
        self.assertIn("the queue folder \"%s\" is served by another delivery agent" % root.path("queue2"),
                      first.log())
        place_mails(root.path("queue"), 1)
        self.wait_for(lambda: not root.files("queue"), "the first agent's delivery")

        # Once the second has gone, the reload moves the first agent and its claim.
        self.assertEqual(second.stop(), 0)
        first.proc.send_signal(signal.SIGHUP)
        self.wait_for(lambda: "restarted and fully operational" in first.log(), "the restart")
        self.assertFalse(claimed(root.path("queue")))
        self.assertTrue(claimed(root.path("queue2")))
        place_mails(root.path("queue2"), 1)
        self.wait_for(lambda: not root.files("queue2"), "the delivery from the new queue")
        self.assertEqual(len(message_ids(spool)), len(ids) + 2)
        self.assertEqual(first.stop(), 0)

    def test_a_queue_put_in_place_of_the_served_one_is_not_served_twice(self):
        root = self.root
        env = root.env()
        first = self.agent(env, "first")
        self.wait_for(first.settled, "the first agent")
        # The administrator puts a new queue folder in place, and starts a second agent on it.
        # The first agent is held still meanwhile: had it listed the new folder first, it
        # would hold it and rightly turn the second away, which is not the case tried here.
        first.proc.send_signal(signal.SIGSTOP)
        self.addCleanup(first.proc.send_signal, signal.SIGCONT)
        self.wait_for(lambda: all_threads_stopped(first.proc.pid), "the first agent to be held")
        queue, old = root.path("queue"), root.path("queue.old")
        os.rename(queue, old)
        os.mkdir(queue)
        os.mkdir(root.path("outgoing2"))
        second = self.agent(dict(env, MAILCONFIGDIR=self.config_folder("cfg2", OutgoingDir=root.path("outgoing2"))),
                            "second")
        self.wait_for(second.settled, "the second agent")
        self.assertIsNone(second.proc.poll(), first.log() + "\n\n" + second.log())
        self.assertTrue(claimed(queue))
        second.proc.send_signal(signal.SIGUSR1)  # paused: the mails wait in the new queue
        ids = place_mails(queue, 100)
        first.proc.send_signal(signal.SIGCONT)
        # The first agent still watches the folder it holds: a mail there makes it list the
        # queue's name again, now the second agent's folder.
        place_mails(old, 1)
        self.wait_for(lambda: 'the queue folder "%s" is served by another delivery agent' % queue in first.log(),
                      "the first agent to leave the new queue alone")
        second.proc.send_signal(signal.SIGUSR2)
        self.wait_for(lambda: not root.files("queue"), "the second agent's deliveries")
        spool = root.path("spool", "alice")
        self.assertEqual(sorted(message_ids(spool)), sorted(ids))
        self.assertNotRegex(first.log(), r"saved in <alice>")

        # With the second agent gone, the first takes the new queue over and lets the old go.
        self.assertEqual(second.stop(), 0)
        ids += place_mails(queue, 1)
        os.unlink(os.path.join(old, "m0000.eml"))
        place_mails(old, 1)
        self.wait_for(lambda: not root.files("queue"), "the first agent's delivery from the new queue")
        self.assertEqual(sorted(message_ids(spool)), sorted(ids))
        self.assertTrue(claimed(queue))
        self.assertFalse(claimed(old))
        self.assertEqual(first.stop(), 0)


# Preloaded to make thread creation fail on demand (tests/preload/thread_limit.c).
THREAD_LIMIT = os.path.join(BIN, "test_thread_limit.so")


class AgentsThatCannotStart(unittest.TestCase):
    """Threads that cannot be created (a machine out of memory or processes): the delivery
    agent never crashes, stops what it started before it ends, and tells a reload that
    could not start everything from one that could."""

    def setUp(self):
        self.root = MailRoot()
        self.addCleanup(self.root.cleanup)
        self.limit = self.root.path("threads-left")
        self.env = dict(self.root.env(), LD_PRELOAD=THREAD_LIMIT, TOLVANE_THREAD_LIMIT=self.limit)
        self.agent = None

    def tearDown(self):
        if self.agent is not None:
            self.agent.stop()

    def allow(self, count):
        """From now on only count more threads can be created; None: any number."""
        if count is None:
            if os.path.exists(self.limit):
                os.unlink(self.limit)
            return
        with open(self.limit, "w") as f:
            f.write("%d\n" % count)

    def wait_for(self, condition, what):
        deadline = time.monotonic() + TIMEOUT
        while not condition():
            if time.monotonic() > deadline:
                self.fail("timed out waiting for %s:\n%s" % (what, self.agent.log()))
            time.sleep(0.05)

    def assert_clean(self, log):
        self.assertNotRegex(log, r"crash report|EXCEPTION_")
        self.assertEqual(glob.glob(os.path.join(self.root.bin, "*.dmp")), [], log)
        # Every worker that was started has been stopped before the end.
        started = set(re.findall(r"\(id ([0-9A-F]+)\) started", log))
        stopped = set(re.findall(r"\(id ([0-9A-F]+)\) stopped", log))
        self.assertTrue(started <= stopped, "left running: %s\n%s" % (sorted(started - stopped), log))

    def start(self, name):
        self.agent = Agent(os.path.join(self.root.bin, "feltrane"), self.env, self.root.path(name + ".log"))
        return self.agent

    def test_start_up_without_threads_ends_cleanly(self):
        # The service thread and then the local agent come first; the threads the local agent
        # starts race with the remote agent for what is left.
        for allowed in (1, 2, 4, 6):
            with self.subTest(allowed=allowed):
                self.allow(allowed)
                agent = self.start("start-%d" % allowed)
                self.wait_for(agent.settled, "the start-up to end")
                code = agent.stop()
                log = agent.log()
                self.assertEqual(code, 0 if "fully operational" in log else 1, log)
                if allowed <= 2:
                    self.assertNotIn("fully operational", log)
                self.assert_clean(log)

    def test_reload_without_threads_keeps_running_and_a_later_reload_mends_it(self):
        for allowed in (0, 1, 3):
            with self.subTest(allowed=allowed):
                self.allow(None)
                agent = self.start("reload-%d" % allowed)
                self.wait_for(agent.settled, "the start-up")
                self.allow(allowed)
                agent.proc.send_signal(signal.SIGHUP)
                self.wait_for(lambda: "restarted without all of its agents" in agent.log() or
                              agent.proc.poll() is not None, "the reload")
                self.assertIsNone(agent.proc.poll(), agent.log())
                self.assertNotIn("restarted and fully operational", agent.log())
                self.allow(None)
                agent.proc.send_signal(signal.SIGHUP)
                self.wait_for(lambda: "restarted and fully operational" in agent.log(), "the second reload")
                ids = place_mails(self.root.path("queue"), 1)
                self.wait_for(lambda: not self.root.files("queue"), "the delivery")
                self.assertEqual(message_ids(self.root.path("spool", "alice")), ids)
                for path in glob.glob(self.root.path("spool", "alice", "*.eml")):
                    os.unlink(path)
                self.assertEqual(agent.stop(), 0, agent.log())
                self.assert_clean(agent.log())



class ServersThatCannotStartThreads(unittest.TestCase):
    """A server whose threads cannot all be created ends its start-up with 1 at once and
    leaves nothing behind (or starts, when enough could be created)."""

    @classmethod
    def setUpClass(cls):
        cls.bin = tempfile.mkdtemp(prefix="tolvane-bin-")
        for program in ("dranmoor", "gusterly", "corvelle"):
            copy_program(os.path.join(BIN, program), cls.bin)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.bin, ignore_errors=True)

    def test_start_up_ends_at_once(self):
        limit = os.path.join(self.bin, "threads-left")
        for program in ("dranmoor", "gusterly", "corvelle"):
            for allowed in (1, 2, 3):
                with self.subTest(program=program, allowed=allowed):
                    with open(limit, "w") as f:
                        f.write("%d\n" % allowed)
                    run = ServerRun(program, start=False,
                                    wrapper=["env", "LD_PRELOAD=" + THREAD_LIMIT, "TOLVANE_THREAD_LIMIT=" + limit])
                    run.bin = self.bin
                    self.addCleanup(run.close)
                    try:
                        run.start()
                    except AssertionError:
                        pass  # ended during start-up
                    if "fully operational" in run.log():
                        self.assertEqual(run.stop(), 0, run.log())
                    else:
                        self.assertEqual(run.proc.wait(TIMEOUT), 1, run.log())
                    self.assertNotRegex(run.log(), r"crash report|EXCEPTION_|terminating")
                    self.assertEqual(glob.glob(os.path.join(self.bin, "*.dmp")), [], run.log())
                    run.close()

    def test_reload_without_threads_says_so_and_the_next_reload_mends_it(self):
        limit = os.path.join(self.bin, "threads-left")
        for program in ("dranmoor", "gusterly", "corvelle"):
            with self.subTest(program=program):
                if os.path.exists(limit):
                    os.unlink(limit)
                run = ServerRun(program, start=False, config={"AcceptThreads": 1},
                                wrapper=["env", "LD_PRELOAD=" + THREAD_LIMIT, "TOLVANE_THREAD_LIMIT=" + limit])
                run.bin = self.bin
                self.addCleanup(run.close)
                run.start()
                # New accept threads (and the SMTP server's queue thread) that cannot start.
                run.update_config(AcceptThreads=2)
                with open(limit, "w") as f:
                    f.write("0\n")
                run.signal(signal.SIGHUP)
                run.wait_log(r"restarted without all of its threads; the next reload starts them again")
                self.assertNotIn("restarted and fully operational", run.log())
                os.unlink(limit)
                run.signal(signal.SIGHUP)
                run.wait_log(r"restarted and fully operational")
                client = run.connect()
                self.assertRegex(client.line(), r"^(220|\+OK|\* OK)")
                client.sock.close()
                self.assertEqual(run.stop(), 0, run.log())
                self.assertNotRegex(run.log(), r"crash report|EXCEPTION_")
                run.close()


if __name__ == "__main__":
    unittest.main()
