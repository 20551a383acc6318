"""Passwords on the command line are gone from the process list (/proc/<pid>/cmdline, ps)
while the collectors and the sending client run; pid files and lock folders that somebody
else planted are left alone; smarthosts with a password that others may read is warned
about."""
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import unittest

from suite import BIN, free_port


class SilentServer:
    """A TCP listener on loopback that accepts and never says a word."""

    def __init__(self):
        self.port = free_port()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.listen(4)
        self.sock.settimeout(30)
        self.peers = []

    def accept(self):
        conn, _ = self.sock.accept()
        self.peers.append(conn)

    def close(self):
        for conn in self.peers:
            conn.close()
        self.sock.close()


class World(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.cfg = os.path.join(self.dir, "cfg")
        os.mkdir(self.cfg)
        self.env = dict(os.environ, MAILCONFIGDIR=self.cfg, HOME=self.dir)

    def write(self, name, text, mode=0o600):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path


class ProcessList(World):
    # (program, arguments before the port switch, the password among them)
    CASES = [
        ("jastmere", ["127.0.0.1", "alice", "pop-pw-7f3a"], "pop-pw-7f3a"),
        ("lintrove", ["127.0.0.1", "alice", "imap-pw-9c1e"], "imap-pw-9c1e"),
        ("hobrisk", ["127.0.0.1", "*.eml", "-notls", "-au", "alice", "-ap", "smtp-pw-2b8d"], "smtp-pw-2b8d"),
    ]

    def test_password_is_not_in_the_process_list(self):
        self.write("one.eml", "From: a@example.test\r\nTo: b@example.test\r\n\r\nhi\r\n")
        for program, args, password in self.CASES:
            with self.subTest(program=program):
                server = SilentServer()
                self.addCleanup(server.close)
                proc = subprocess.Popen([os.path.join(BIN, program)] + args + ["-p", str(server.port), "-s"],
                                        cwd=self.dir, env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                try:
                    # Connected: the command line has long been read.
                    server.accept()
                    with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
                        cmdline = f.read()
                    ps = subprocess.run(["ps", "-ww", "-o", "args=", "-p", str(proc.pid)], capture_output=True,
                                        timeout=30).stdout
                finally:
                    proc.kill()
                    proc.wait(timeout=30)
                self.assertIn(program.encode(), cmdline)
                # Neither the password nor its length: the arguments as one text, "x" for it.
                shown = " ".join(args).replace(password, "x")
                self.assertEqual(cmdline, ("%s %s -p %d -s\0" % (os.path.join(BIN, program), shown,
                                                                   server.port)).encode())
                self.assertNotIn(password.encode(), cmdline)
                self.assertNotIn(password[:6].encode(), cmdline)
                self.assertIn(program.encode(), ps)
                self.assertNotIn(password.encode(), ps)


class PlantedNames(World):
    def test_hobrisk_pid_file_link_is_not_followed(self):
        victim = self.write("victim", "precious\n", 0o644)
        pid = os.path.join(self.dir, "Hobrisk.pid")
        # (planted, make it, the message)
        cases = [
            ("symbolic link", os.symlink, b"error: Hobrisk.pid is not a regular file; it is left as it is\n"),
            ("hard link", os.link, b"error: Hobrisk.pid has a second name (a hard link); it is left as it is\n"),
        ]
        for name, plant, message in cases:
            with self.subTest(name):
                plant(victim, pid)
                r = subprocess.run([os.path.join(BIN, "hobrisk"), "127.0.0.1", "*.eml", "-s"], cwd=self.dir,
                                   env=self.env, capture_output=True, timeout=60)
                self.assertEqual((r.returncode, r.stderr), (22, message))
                with open(victim) as f:
                    self.assertEqual(f.read(), "precious\n")
                self.assertTrue(os.path.lexists(pid))
                os.unlink(pid)

    def test_foreign_lock_folder_is_an_error_not_a_crash(self):
        # Without MAILCONFIGDIR the locks live in /tmp/tolvane-locks-<uid>; a private /tmp
        # (its own mount namespace) holds one that others may enter, owned by nobody when
        # the test can arrange that.
        unshare = shutil.which("unshare")
        if unshare is None:
            self.skipTest("unshare is not installed")
        # The program is opened before the new /tmp hides it (the build may lie below /tmp).
        script = ('exec 3<"$0" && mount -t tmpfs tolvane-test /tmp && d=/tmp/tolvane-locks-$(id -u) && '
                  'mkdir -m 0777 "$d" && { chown 65534 "$d" 2>/dev/null; true; } && '
                  'exec /proc/self/fd/3 -s -l -dump')
        switches = ["-m"] if os.geteuid() == 0 else ["-r", "-m"]
        env = dict(self.env)
        env.pop("MAILCONFIGDIR")
        probe = subprocess.run([unshare] + switches + ["true"], capture_output=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace here: %r" % probe.stderr)
        r = subprocess.run([unshare] + switches + ["sh", "-c", script, os.path.join(BIN, "orbelline")],
                           cwd=self.dir, env=env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 1, r)
        self.assertRegex(r.stderr.decode(), r'error: lock folder "/tmp/tolvane-locks-\d+" cannot be used: '
                                            r'it belongs to another user or others may use it; set MAILCONFIGDIR\n')
        self.assertNotIn(b"UNHANDLED", r.stdout + r.stderr)


class PlantedLockFiles(unittest.TestCase):
    """Each tool run once in a fresh world shows the lock files it takes; then a symbolic
    link, a hard link, a FIFO and a folder stand at each of them in turn."""

    MAIL = (b"X-Envelope-From: <ann@example.test>\r\nX-Envelope-To: <news-request@example.test>\r\n"
            b"From: ann@example.test\r\nTo: news@example.test\r\nSubject: hi\r\nMessage-ID: <l1@t>\r\n\r\n"
            b"\r\nsubscribe news\r\n")
    # (tool, arguments; "{mail}" is a fresh copy of MAIL)
    TOOLS = [
        ("orbelline", ["-l", "-s"]),
        ("pryscott", ["{mail}"]),
        ("kelvoran", ["{mail}", "-s"]),
        ("duviz", ["{mail}", "-t", "{template}", "-o", "out.eml", "-s"]),
        ("hobrisk", ["127.0.0.1", "{mail}", "-p", "{port}", "-s"]),
        ("morvassy", ["news", "{mail}", "-s", "-k"]),
        ("nettlor", ["{mail}", "-s", "-k"]),
    ]
    PLANTS = [
        ("symbolic link", lambda victim, path: os.symlink(victim, path)),
        ("hard link", lambda victim, path: os.link(victim, path)),
        ("FIFO", lambda victim, path: os.mkfifo(path)),
        ("folder", lambda victim, path: os.mkdir(path)),
    ]

    def world(self, tool):
        from test_lists import ListRoot
        root = ListRoot()
        self.addCleanup(root.cleanup)
        # The program's own copy: a crash report would land beside it.
        root.add_programs(tool)
        return root

    def run_tool(self, root, tool, args, port):
        # The run may remove both (a mail handled, a reply sent).
        with open(root.path("in", "m.eml"), "wb") as f:
            f.write(self.MAIL)
        root.write("t.eml", "From: ann@example.test\r\nSubject: away\r\n\r\nlater\r\n")
        args = [a.format(mail=root.path("in", "m.eml"), template=root.path("t.eml"), port=port) for a in args]
        return subprocess.run([os.path.join(root.bin, tool)] + args, capture_output=True, env=root.env(),
                              cwd=root.root, stdin=subprocess.DEVNULL, timeout=60)

    def test_planted_lock_file_is_a_clear_error(self):
        port = free_port()  # nobody listens: hobrisk's connection is refused at once
        for tool, args in self.TOOLS:
            root = self.world(tool)
            locks = root.path("cfg", "locks")
            # The locks every run takes; those of new queue files (random names) differ.
            seen = []
            for _ in range(3):
                shutil.rmtree(locks, ignore_errors=True)
                self.run_tool(root, tool, args, port)
                seen.append(set(os.listdir(locks)) if os.path.isdir(locks) else set())
            names = sorted(set.intersection(*seen))
            self.assertTrue(names, tool)
            victim = os.path.join(root.root, "victim")
            for name in names:
                path = os.path.join(locks, name)
                for kind, plant in self.PLANTS:
                    with self.subTest(tool=tool, lock=name, planted=kind):
                        with open(victim, "w") as f:
                            f.write("precious\n")
                        os.unlink(path)
                        plant(victim, path)
                        r = self.run_tool(root, tool, args, port)
                        out = (r.stdout + r.stderr).decode(errors="replace")
                        self.assertIn("lock file '%s' cannot be used: " % path, out)
                        # kelvoran lets a mail pass when it cannot judge it
                        self.assertEqual(r.returncode == 0, tool == "kelvoran", out)
                        self.assertNotIn("UNHANDLED", out)
                        self.assertEqual([n for n in os.listdir(root.bin) if n.endswith(".dmp")], [])
                        with open(victim) as f:
                            self.assertEqual(f.read(), "precious\n")
                        if os.path.isdir(path) and not os.path.islink(path):
                            os.rmdir(path)
                        else:
                            os.unlink(path)
                        open(path, "w").close()


class SecretFiles(World):
    def test_smarthosts_with_a_password_readable_by_others(self):
        # (smarthosts line, mode, warned)
        cases = [
            ("*: alice:relay-pw@192.0.2.1:587\n", 0o644, True),
            ("*: alice:relay-pw@192.0.2.1:587\n", 0o600, False),
            ("*: 192.0.2.1:587\n", 0o644, False),
        ]
        for line, mode, warned in cases:
            with self.subTest(line=line, mode=oct(mode)):
                path = os.path.join(self.cfg, "smarthosts")
                with open(path, "w") as f:
                    f.write(line)
                os.chmod(path, mode)
                r = subprocess.run([os.path.join(BIN, "hobrisk"), "127.0.0.1", "none*.eml", "-s", "-v", "-nolock"],
                                   cwd=self.dir, env=self.env, capture_output=True, timeout=60)
                out = (r.stdout + r.stderr).decode()
                self.assertEqual(r.returncode, 21, out)
                text = "file '%s' holds a password and is readable by others; change its mode (chmod o-rwx)" % path
                self.assertEqual(text in out, warned, out)
                self.assertNotIn("relay-pw", out)


if __name__ == "__main__":
    unittest.main()
