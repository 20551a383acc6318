"""When the mail store fails on the server's side (a full disk, no inodes left, no
descriptors left, a folder the server may not read), every command gets one tagged NO that
names the cause with its RFC 5530 code (POP3: RFC 3206), a literal on its way is read to its
end first, the session stays in step and nothing is lost. Nothing is blamed on the client or
another session: no TRYCREATE for a mailbox that is there, no wrong password, no lock held."""

import base64
import os
import resource
import socket
import subprocess
import time
import unittest

from imap4spool import Imap4Server, mail
from pop3spool import Pop3Server
from test_imap4 import Transcript
from test_imap4_literals import INJECTED

# Crosses the server's receive buffers (8192 bytes) several times.
BIG = INJECTED * (3 * 8192 // len(INJECTED) + 2)
NO_SPACE = b"failed, no space left on the server\r\n"
SHORT = b"failed, server short of resources, try again later\r\n"
UNUSABLE = b"failed, mail store unavailable\r\n"


class StoreFailureTest(unittest.TestCase):
    def start_server(self, server):
        self.addCleanup(server.close)
        server.start()
        return server

    def login(self, port, user="alice"):
        t = Transcript(port)
        self.addCleanup(t.close)
        self.assertIn(b" OK ", t.command('LOGIN %s "secret word"' % user))
        return t

    def answer(self, t, tag):
        """The tagged reply to tag; any other line must be untagged, so a command of a
        literal that ran (its own tagged reply) fails the test."""
        while True:
            line = t.file.readline()
            self.assertTrue(line, "connection closed before the reply to %r" % tag)
            if line.startswith(tag + b" "):
                return line
            self.assertTrue(line.startswith(b"* "), line)

    def send(self, t, tag, command, literal=None):
        """Sends a command; a literal (synchronizing) only once the server asks for it."""
        if literal is None:
            t.send(tag + b" " + command + b"\r\n")
            return self.answer(t, tag)
        t.send(b"%s %s {%d}\r\n" % (tag, command, len(literal)))
        line = t.file.readline()
        if not line.startswith(b"+ "):
            return line
        t.send(literal + b"\r\n")
        return self.answer(t, tag)

    def run_cases(self, t, cases):
        """cases: (command, literal or None, the tagged reply's start, its end)."""
        for n, (command, literal, start, end) in enumerate(cases):
            tag = b"c%d" % n
            with self.subTest(command.decode()):
                reply = self.send(t, tag, command, literal)
                self.assertTrue(reply.startswith(tag + b" " + start) and reply.endswith(end), reply)
        # In step: the next command gets its own answer.
        self.assertEqual(self.send(t, b"z1", b"NOOP"), b"z1 OK NOOP completed\r\n")

    def assert_kept(self, folder, mails):
        for uid, data in mails.items():
            with open(os.path.join(folder, "%d.eml" % uid), "rb") as f:
                self.assertEqual(f.read(), data)
        left = [name for _, _, names in os.walk(folder) for name in names if name.startswith(".append")]
        self.assertEqual(left, [])
        self.assertFalse(os.path.exists(os.path.join(folder, "Injected")))


class DescriptorShortageTest(StoreFailureTest):
    """The server process is held at its open descriptors: every new one fails (EMFILE)."""

    def starve(self, server, left=0):
        """Holds the server at its open descriptors but left more (the lowest free numbers)."""
        pid = server.proc.pid
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        used = {int(n) for n in os.listdir("/proc/%d/fd" % pid)}
        free = [n for n in range(len(used) + left + 1) if n not in used]
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (free[left - 1] + 1 if left else 3, hard))
        self.addCleanup(lambda: server.proc.poll() is None and resource.prlimit(pid, resource.RLIMIT_NOFILE,
                                                                                (soft, hard)))
        return lambda: resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))

    def test_imap4_commands_and_logins(self):
        server = Imap4Server()
        mails = {uid: mail(["From: x@example.org", "Subject: kept %d" % uid], "body\r\n") for uid in (1, 2)}
        folder = server.add_account("alice", "secret word", mails)
        self.start_server(server)
        t = self.login(server.port)
        self.assertIn(b" OK ", t.command("CREATE Box"))
        other = Transcript(server.port)
        self.addCleanup(other.close)
        restore = self.starve(server)
        self.run_cases(t, [
            (b"SELECT INBOX", None, b"NO [UNAVAILABLE] SELECT ", SHORT),
            (b"STATUS Box (MESSAGES)", None, b"NO [UNAVAILABLE] STATUS ", SHORT),
            (b"APPEND Box", INJECTED, b"NO [UNAVAILABLE] APPEND ", SHORT),
            (b"APPEND INBOX {%d+}\r\n%s" % (len(INJECTED), INJECTED), None, b"NO [UNAVAILABLE] APPEND ", SHORT),
            (b"CREATE Other", None, b"NO [UNAVAILABLE] CREATE ", SHORT),
            (b'LIST "" *', None, b"NO [UNAVAILABLE] LIST ", SHORT),
        ])
        # Neither the password nor another session is to blame; and a name that is no
        # account hears the same, so the shortage tells no one which names are accounts.
        for user in (b"alice", b"nosuch"):
            reply = self.send(other, b"l1", b'LOGIN %s "secret word"' % user)
            self.assertEqual(reply, b"l1 NO [UNAVAILABLE] LOGIN " + SHORT)
        other.send(b"l2 AUTHENTICATE CRAM-MD5\r\n")
        self.assertTrue(other.file.readline().startswith(b"+ "))
        other.send(base64.b64encode(b"alice 0123456789abcdef0123456789abcdef") + b"\r\n")
        self.assertEqual(self.answer(other, b"l2"), b"l2 NO [UNAVAILABLE] AUTHENTICATE " + SHORT)
        restore()
        self.assertIn(b"* 2 EXISTS", t.command("SELECT INBOX"))
        self.assertIn(b" OK ", other.command('LOGIN alice "secret word"'))
        self.assert_kept(folder, mails)

    def test_connection_waits_out_the_shortage(self):
        """A connection that finds no descriptor left waits in the listener's queue: the
        accept is neither retried in a loop nor logged once a try."""
        server = Imap4Server()
        server.add_account("alice", "secret word")
        self.start_server(server)
        restore = self.starve(server)
        c = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        self.addCleanup(c.close)
        server.wait_log(r"socket error 10024")
        time.sleep(1)  # a loop of tries would log thousands of lines meanwhile
        restore()
        self.assertTrue(c.makefile("rb").readline().startswith(b"* OK "))
        self.assertEqual(server.log().count("socket error 10024"), 1)

    def test_logins_with_one_descriptor_left(self):
        """A known name would take its last descriptor for its folder and find none for its
        password file: a name that is no account must run short alike."""
        imap, pop3 = Imap4Server(), Pop3Server()
        imap.add_account("alice", "secret word")
        pop3.add_account("alice", "secret word")
        for server in (imap, pop3):
            self.start_server(server)
        t = Transcript(imap.port)
        self.addCleanup(t.close)
        c = pop3.connect()
        self.addCleanup(c.sock.close)
        self.assertTrue(c.line().startswith("+OK"))
        for user in (b"alice", b"nosuch"):
            with self.subTest(user=user):
                restore = self.starve(imap, left=1)
                self.assertEqual(self.send(t, b"l1", b'LOGIN %s "wrong"' % user), b"l1 NO [UNAVAILABLE] LOGIN " + SHORT)
                restore()
                restore = self.starve(pop3, left=1)
                c.send("USER %s\r\nPASS wrong\r\n" % user.decode())
                self.assertTrue(c.line().startswith("+OK"))
                self.assertEqual(c.line(), "-ERR [SYS/TEMP] account cannot be opened now, try again later")
                restore()

    def test_pop3_logins(self):
        server = Pop3Server()
        mails = {1: mail(["Subject: kept"], "body\r\n")}
        server.add_account("bob", "secret word", mails)
        self.start_server(server)
        c = server.connect()
        self.addCleanup(c.sock.close)
        self.assertTrue(c.line().startswith("+OK"))
        restore = self.starve(server)
        cases = []
        for user in ("bob", "nosuch"):
            cram = base64.b64encode(b"%s 0123456789abcdef0123456789abcdef" % user.encode()).decode()
            cases += [["USER " + user, "PASS secret word"], ["APOP %s 0123456789abcdef0123456789abcdef" % user],
                      ["AUTH CRAM-MD5", cram]]
        for lines in cases:
            with self.subTest(lines[0], answer=lines[-1]):
                for line in lines[:-1]:
                    c.send(line + "\r\n")
                    self.assertTrue(c.line().startswith("+"))
                c.send(lines[-1] + "\r\n")
                self.assertEqual(c.line(), "-ERR [SYS/TEMP] account cannot be opened now, try again later")
        restore()
        c.send("USER bob\r\nPASS secret word\r\nSTAT\r\n")
        self.assertTrue(c.line().startswith("+OK"))
        self.assertEqual(c.line(), "+OK account locked")
        self.assertEqual(c.line(), "+OK 1 %d" % len(mails[1]))


class FullDiskTest(StoreFailureTest):
    """The spool on a small file system of its own, filled with data or with files."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a file system needs root")
        self.server = Imap4Server()
        self.addCleanup(self.server.close)
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=64,mode=0700", "tmpfs",
                                 self.server.spool], capture_output=True, text=True)
        if result.returncode != 0:
            self.skipTest("no tmpfs: " + result.stderr)
        self.addCleanup(subprocess.run, ["umount", "-l", self.server.spool], capture_output=True)
        self.mails = {uid: mail(["From: x@example.org", "Subject: kept %d" % uid], "body\r\n") for uid in (1, 2)}
        self.folder = self.server.add_account("alice", "secret word", self.mails)
        # An account that has never been used: its first login makes its files.
        self.server.add_account("carol", "secret word")
        self.server.start()
        self.addCleanup(self.server.stop)

    def fill(self, with_files):
        """Fills the file system; the fillers are removed at the end of the test."""
        fillers = os.path.join(self.folder, "fillers")
        os.mkdir(fillers)
        try:
            if with_files:
                for n in range(1000):
                    open(os.path.join(fillers, str(n)), "w").close()
            else:
                with open(os.path.join(fillers, "data"), "wb") as f:
                    while True:
                        f.write(b"x" * 4096)
                        f.flush()
        except OSError:
            pass
        return lambda: subprocess.run(["rm", "-rf", fillers], check=True)

    def test_no_space_and_no_inodes(self):
        t = self.login(self.server.port)
        for command in ("SELECT Box", "CREATE Box", "SELECT Box", "CREATE Fresh", "SELECT INBOX"):
            t.command(command)
        free = self.fill(with_files=False)
        self.run_cases(t, [
            # The literal arrives, finds no room, and is read to its end before the answer.
            (b"APPEND INBOX", BIG, b"NO [UNAVAILABLE] APPEND ", NO_SPACE),
            # A mailbox that is there is never one to make.
            (b"APPEND Fresh", INJECTED, b"NO [UNAVAILABLE] APPEND ", NO_SPACE),
            (b"COPY 1:2 Box", None, b"NO [UNAVAILABLE] COPY ", NO_SPACE),
            (b"STORE 1 +FLAGS.SILENT (\\Flagged)", None, b"NO [UNAVAILABLE] STORE ", NO_SPACE),
            (b"SUBSCRIBE Box", None, b"NO [UNAVAILABLE] SUBSCRIBE ", NO_SPACE),
        ])
        free()
        free = self.fill(with_files=True)
        other = Transcript(self.server.port)
        self.addCleanup(other.close)
        self.assertEqual(self.send(other, b"l1", b'LOGIN carol "secret word"'),
                         b"l1 NO [UNAVAILABLE] LOGIN " + NO_SPACE)
        free()
        self.assertIn(b" OK ", other.command('LOGIN carol "secret word"'))
        self.assertRegex(self.send(t, b"a1", b"APPEND INBOX", b"Subject: now\r\n\r\nroom\r\n"), rb"^a1 OK \[APPENDUID")
        self.assertIn(b" 0 EXISTS", t.command("SELECT Box"))
        self.assert_kept(self.folder, self.mails)


class UnreadableFolderTest(StoreFailureTest):
    """A mailbox folder the server may not enter (mode 000), and a file at a mailbox's name."""

    def test_commands_on_a_folder_the_server_cannot_read(self):
        server = Imap4Server()
        mails = {1: mail(["From: x@example.org", "Subject: kept"], "body\r\n")}
        folder = server.add_account("alice", "secret word", mails)
        os.makedirs(os.path.join(folder, "Box", "Sub"))
        os.mkdir(os.path.join(folder, "Closed"))
        server.add_mail("alice", 1, mails[1], os.path.join("Box", "Sub"))
        with open(os.path.join(folder, "subscriptions"), "w") as f:
            f.write("Box/Sub\n")
        with open(os.path.join(folder, "pop3.sizes"), "w") as f:
            f.write("not a mailbox\n")
        if os.geteuid() == 0:
            # Root enters any folder: the server runs as nobody.
            subprocess.run(["chown", "-R", "65534:65534", server.dir], check=True)
            server.wrapper = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
        self.start_server(server)
        t = self.login(server.port)
        self.assertIn(b" OK ", t.command("SELECT INBOX"))
        box = os.path.join(folder, "Box")
        os.chmod(box, 0)
        self.addCleanup(os.chmod, box, 0o700)
        # A mailbox folder that is there but may not be read, as the one above it.
        closed = os.path.join(folder, "Closed")
        os.chmod(closed, 0)
        self.addCleanup(os.chmod, closed, 0o700)
        self.run_cases(t, [
            (b"APPEND Closed", INJECTED, b"NO [UNAVAILABLE] APPEND ", UNUSABLE),
            (b"COPY 1 Closed", None, b"NO [UNAVAILABLE] COPY ", UNUSABLE),
            (b"STATUS Closed (MESSAGES)", None, b"NO [UNAVAILABLE] STATUS ", UNUSABLE),
            (b"COPY 1 Box/Sub", None, b"NO [UNAVAILABLE] COPY ", UNUSABLE),
            # A failed SELECT leaves no mailbox selected.
            (b"SELECT Box/Sub", None, b"NO [UNAVAILABLE] SELECT ", UNUSABLE),
            (b"STATUS Box/Sub (MESSAGES)", None, b"NO [UNAVAILABLE] STATUS ", UNUSABLE),
            (b"APPEND Box/Sub", INJECTED, b"NO [UNAVAILABLE] APPEND ", UNUSABLE),
            (b"CREATE Box/New", None, b"NO [UNAVAILABLE] CREATE ", UNUSABLE),
            (b"DELETE Box/Sub", None, b"NO [UNAVAILABLE] DELETE ", UNUSABLE),
            (b"RENAME Box/Sub Moved", None, b"NO [UNAVAILABLE] RENAME ", UNUSABLE),
            (b'LIST "" *', None, b"NO [UNAVAILABLE] LIST ", UNUSABLE),
            (b'LSUB "" *', None, b"OK LSUB ", b"completed\r\n"),
            # A file of the account is no mailbox.
            (b"DELETE pop3.sizes", None, b"NO [NONEXISTENT] DELETE ", b"no such mailbox\r\n"),
            (b"RENAME pop3.sizes Moved", None, b"NO [NONEXISTENT] RENAME ", b"no such mailbox\r\n"),
        ])
        os.chmod(box, 0o700)
        os.chmod(closed, 0o700)
        self.assertIn(b"* 1 EXISTS", t.command("SELECT Box/Sub"))
        self.assertIn(b"Box/Sub", t.command('LIST "" *'))
        self.assert_kept(os.path.join(box, "Sub"), mails)
        self.assert_kept(folder, {})


class PlantedMailFileTest(StoreFailureTest):
    """A link or a FIFO under a mail's name is no mail: neither read nor copied, never waited on."""

    def test_fetch_and_copy_refuse_it(self):
        server = Imap4Server()
        mails = {1: mail(["From: x@example.org", "Subject: kept"], "body\r\n")}
        folder = server.add_account("alice", "secret word", mails)
        os.mkdir(os.path.join(folder, "Box"))
        outside = server.path("outside.eml")
        with open(outside, "wb") as f:
            f.write(b"Subject: not of this account\r\n\r\nsecret\r\n")
        os.symlink(outside, os.path.join(folder, "2.eml"))
        os.mkfifo(os.path.join(folder, "3.eml"))
        self.start_server(server)
        t = self.login(server.port)
        self.assertIn(b"* 3 EXISTS", t.command("SELECT INBOX"))
        self.run_cases(t, [
            (b"UID FETCH 2 BODY.PEEK[]", None, b"NO FETCH ", b"can't load mail\r\n"),
            (b"UID COPY 2 Box", None, b"NO UID COPY ", b"can't copy mail 2\r\n"),
            (b"UID COPY 3 Box", None, b"NO UID COPY ", b"can't copy mail 3\r\n"),
            (b"UID COPY 1:3 Box", None, b"NO UID COPY ", b"can't copy mail 2\r\n"),
            (b"UID COPY 1 Box", None, b"OK [COPYUID ", b"UID COPY completed\r\n"),
        ])
        self.assertIn(b"* 1 EXISTS", t.command("SELECT Box"))
        self.assert_kept(os.path.join(folder, "Box"), mails)


if __name__ == "__main__":
    unittest.main()
