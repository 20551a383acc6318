"""A command that waits for its account's lock while the account is removed (renamed away,
as rostavin and the account page do) and made again under its name answers that the account
is gone and writes nothing: not into the removed account's files, not into the new account,
and it tells no untagged news (no FETCH of flags it did not store). A read answers so too,
without what it read (no SEARCH result, listing or mail of the account that went). A POP3 session's QUIT
after the removal answers the same way and removes nothing, and so do rostavin -m and -r
that waited for the lock: neither changes nor removes the account made again."""

import fcntl
import imaplib
import os
import poplib
import subprocess
import tempfile
import threading
import time
import unittest

from imap4spool import Imap4Server, mail
from pop3spool import Pop3Server
from suite import BIN, tree

GONE = [b"[UNAVAILABLE] the account is gone"]
MAILS = {uid: mail(["Subject: old %d" % uid], "old mail %d\r\n" % uid) for uid in (1, 2, 3)}
NEW = {1: mail(["Subject: new"], "new mail\r\n")}


def wait_for(condition, what):
    deadline = time.time() + 60
    while not condition():
        if time.time() > deadline:
            raise AssertionError("never came: " + what)
        time.sleep(0.01)


def deleted(server, name, imap):
    imap.store("1", "+FLAGS", r"(\Deleted)")


def subscribed(server, name, imap):
    imap.subscribe("Sub")


def delivered(server, name, imap):
    # A mail stored behind the session's back: the next look at INBOX takes the lock.
    server.add_mail(name, 10, NEW[1])


def idle(server, name, imap):
    """IDLE, then DONE: the tagged answer; any other line goes to untagged_responses."""
    tag = imap._new_tag().decode()
    imap.send(("%s IDLE\r\n" % tag).encode())
    assert imap.readline().startswith(b"+ ")
    imap.send(b"DONE\r\n")
    lines = []
    while True:
        line = imap.readline().decode().rstrip("\r\n")
        if line.startswith(tag + " "):
            typ, _, text = line[len(tag) + 1:].partition(" ")
            if lines:
                imap.untagged_responses["IDLE"] = lines
            return typ, [text.encode()]
        lines.append(line)


# Each command with what goes before it; INBOX is selected, "Sub" holds one mail.
COMMANDS = [
    ("STORE", None, lambda server, user, imap: imap.store("1:*", "+FLAGS", r"(\Flagged)")),
    ("UID STORE", None, lambda server, user, imap: imap.uid("STORE", "1:*", "+FLAGS", r"(\Flagged)")),
    ("FETCH setting \\Seen", None, lambda server, user, imap: imap.fetch("1:*", "(BODY[])")),
    ("UID FETCH setting \\Seen", None, lambda server, user, imap: imap.uid("FETCH", "1:*", "(BODY[])")),
    ("EXPUNGE", deleted, lambda server, user, imap: imap.expunge()),
    ("UID EXPUNGE", deleted, lambda server, user, imap: imap.uid("EXPUNGE", "1:*")),
    ("CLOSE", deleted, lambda server, user, imap: imap.close()),
    ("COPY", None, lambda server, user, imap: imap.copy("1:*", "Sub")),
    ("UID COPY", None, lambda server, user, imap: imap.uid("COPY", "1:*", "Sub")),
    ("APPEND", None, lambda server, user, imap: imap.append("Sub", None, None, NEW[1])),
    ("CREATE", None, lambda server, user, imap: imap.create("Made")),
    ("DELETE", None, lambda server, user, imap: imap.delete("Sub")),
    ("RENAME", None, lambda server, user, imap: imap.rename("Sub", "Moved")),
    ("SUBSCRIBE", None, lambda server, user, imap: imap.subscribe("Sub")),
    ("UNSUBSCRIBE", subscribed, lambda server, user, imap: imap.unsubscribe("Sub")),
    ("LSUB", None, lambda server, user, imap: imap.lsub()),
    ("SELECT", None, lambda server, user, imap: imap.select("Sub")),
    ("EXAMINE", None, lambda server, user, imap: imap.select("Sub", readonly=True)),
    ("STATUS", None, lambda server, user, imap: imap.status("Sub", "(MESSAGES)")),
    ("CHECK", delivered, lambda server, user, imap: imap.check()),
    ("IDLE", delivered, idle),
    # Reads: the mail delivered before them has the news of INBOX wait for the lock, after
    # what they read; their OK would be of the account that went.
    ("SEARCH", delivered, lambda server, user, imap: imap.search(None, "ALL")),
    ("UID SEARCH", delivered, lambda server, user, imap: imap.uid("SEARCH", "TEXT", "old")),
    ("FETCH BODY.PEEK", delivered, lambda server, user, imap: imap.fetch("1:*", "(FLAGS BODY.PEEK[])")),
    ("UID FETCH BODY.PEEK", delivered, lambda server, user, imap: imap.uid("FETCH", "1:*", "(BODY.PEEK[HEADER])")),
    ("LIST", delivered, lambda server, user, imap: imap.list()),
    ("LSUB after mail", delivered, lambda server, user, imap: imap.lsub()),
    ("STATUS of INBOX", delivered, lambda server, user, imap: imap.status("INBOX", "(MESSAGES UIDNEXT)")),
    ("STATUS after mail", delivered, lambda server, user, imap: imap.status("Sub", "(MESSAGES)")),
    ("GETQUOTAROOT", delivered, lambda server, user, imap: imap._simple_command("GETQUOTAROOT", "INBOX")),
    ("GETQUOTA", delivered, lambda server, user, imap: imap._simple_command("GETQUOTA", '""')),
    ("NAMESPACE", delivered, lambda server, user, imap: imap.namespace()),
    ("EXAMINE after mail", delivered, lambda server, user, imap: imap.select("INBOX", readonly=True)),
    ("NOOP", delivered, lambda server, user, imap: imap.noop()),
]


class CommandsHeldWhileTheAccountGoes(unittest.TestCase):
    def setUp(self):
        self.server = Imap4Server()
        self.addCleanup(self.server.close)
        for n in range(len(COMMANDS) + 1):
            self.server.add_account("user%d" % n, "pw", MAILS)
        self.server.start()

    def session(self, name):
        imap = imaplib.IMAP4("127.0.0.1", self.server.port, timeout=120)
        imap.login(name, "pw")
        self.assertEqual(imap.create("Sub")[0], "OK")
        self.assertEqual(imap.append("Sub", None, None, MAILS[1])[0], "OK")
        self.assertEqual(imap.select("INBOX")[0], "OK")
        return imap

    def run_held(self, name, run):
        """Runs the command while the test holds the account's lock; once the command waits
        for it, the account is renamed away and made again. The answer, the removed
        account's folder and the new account's files before the lock is let go."""
        folder = os.path.join(self.server.spool, name)
        hidden = os.path.join(self.server.spool, ".removed-test-" + name)
        answer = {}

        def command():
            try:
                answer["reply"] = run()
            except (imaplib.IMAP4.error, OSError) as e:
                answer["reply"] = ("raised", [repr(e).encode()])

        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            thread = threading.Thread(target=command)
            thread.start()
            waiter = ":%d " % os.fstat(fd).st_ino
            wait_for(lambda: any("->" in line and waiter in line for line in open("/proc/locks")),
                     "the command waiting for the account lock")
            os.rename(folder, hidden)
            self.server.add_account(name, "new-pw", NEW)
            made = tree(folder)
        finally:
            os.close(fd)
        thread.join(120)
        self.assertFalse(thread.is_alive())
        return answer["reply"], hidden, made

    def test_each_command_answers_the_account_is_gone_and_writes_nothing(self):
        for n, (name, prepare, run) in enumerate(COMMANDS):
            with self.subTest(name):
                user = "user%d" % n
                imap = self.session(user)
                if prepare:
                    prepare(self.server, user, imap)
                folder = os.path.join(self.server.spool, user)
                before = tree(folder)
                imap.untagged_responses = {}
                reply, hidden, made = self.run_held(user, lambda: run(self.server, user, imap))
                self.assertEqual(reply, ("NO", GONE))
                imap.untagged_responses.pop("UNAVAILABLE", None)  # imaplib's note of the reply's code
                self.assertEqual(imap.untagged_responses, {})
                self.assertEqual(tree(hidden), before)
                self.assertEqual(tree(folder), made)
                self.assertEqual(imap.noop(), ("NO", GONE))  # in step, and still gone
                imap.logout()
                self.assertEqual(tree(folder), made)

    def test_capability_tells_no_news_and_writes_nothing(self):
        # CAPABILITY answers as ever (it is of the server, not of the account); the mail
        # delivered before it is not told, and \Recent stays in no file.
        user = "user%d" % len(COMMANDS)
        imap = self.session(user)
        delivered(self.server, user, imap)
        before = tree(os.path.join(self.server.spool, user))
        imap.untagged_responses = {}
        reply, hidden, made = self.run_held(user, lambda: imap._simple_command("CAPABILITY"))
        self.assertEqual(reply[0], "OK")
        self.assertIn(b"IMAP4rev1", imap.untagged_responses.pop("CAPABILITY")[0])
        self.assertEqual(imap.untagged_responses, {})
        self.assertEqual(tree(hidden), before)
        self.assertEqual(tree(os.path.join(self.server.spool, user)), made)
        imap.logout()


class Pop3OfAnAccountGone(unittest.TestCase):
    # QUIT and the reads after the removal: the gone reply, which ends the session; no mail
    # of either account is sent, none removed.
    COMMANDS = [("QUIT", lambda pop: pop.quit()), ("RETR", lambda pop: pop.retr(3)),
                ("TOP", lambda pop: pop.top(3, 0)), ("LIST", lambda pop: pop.list()),
                ("LIST 3", lambda pop: pop.list(3)), ("UIDL", lambda pop: pop.uidl()),
                ("UIDL 3", lambda pop: pop.uidl(3)), ("STAT", lambda pop: pop.stat())]

    def test_quit_and_reads_remove_nothing_and_say_so(self):
        server = Pop3Server()
        self.addCleanup(server.close)
        for n in range(len(self.COMMANDS)):
            server.add_account("erin%d" % n, "pw", MAILS)
        server.start()
        for n, (name, run) in enumerate(self.COMMANDS):
            with self.subTest(name):
                user = "erin%d" % n
                pop = poplib.POP3("127.0.0.1", server.port, timeout=60)
                pop.user(user)
                pop.pass_("pw")
                pop.dele(1)
                pop.dele(2)
                folder = os.path.join(server.spool, user)
                hidden = os.path.join(server.spool, ".removed-test-" + user)
                before = tree(folder)
                os.rename(folder, hidden)
                server.add_account(user, "new-pw", NEW)
                made = tree(folder)
                with self.assertRaisesRegex(poplib.error_proto, r"\[SYS/PERM\] the account is gone"):
                    run(pop)
                self.assertEqual(pop.sock.recv(1), b"")  # ended
                pop.close()
                self.assertEqual(tree(hidden), before)
                self.assertEqual(tree(folder), made)


class RostavinOfAnAccountGone(unittest.TestCase):
    # -m and -r waiting for the lock of an account removed and made again meanwhile: the
    # account made again is neither changed nor removed (its lock is not the one waited for).
    CASES = [(["-m", "erin", "-q", "5", "-p", "new"], b'error: failed to modify account "erin": it is gone'),
             (["-r", "erin"], b'error: failed to delete account "erin": it is gone')]

    def test_waiting_for_the_lock_changes_nothing_and_says_so(self):
        for args, said in self.CASES:
            with self.subTest(args=args):
                self.check(args, said)

    def check(self, args, said):
        root = tempfile.TemporaryDirectory()
        self.addCleanup(root.cleanup)
        spool = os.path.join(root.name, "spool")
        folder = os.path.join(spool, "erin")
        os.makedirs(folder)
        with open(os.path.join(root.name, "feltrane.cfg"), "w") as f:
            f.write("SpoolDir: %s\n" % spool)
        for name, text in (("config", "Password: plain\nNextUID: 1\n"), ("password", "pw\n")):
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
        before = tree(folder)
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            tool = subprocess.Popen([os.path.join(BIN, "rostavin")] + args + ["-s"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=dict(os.environ, MAILCONFIGDIR=root.name))
            self.addCleanup(tool.wait, 60)

            def waiting():
                # Its lock's open folder: it tries the lock over and over until it is free.
                fds = "/proc/%d/fd" % tool.pid
                try:
                    return any(os.readlink(os.path.join(fds, n)) == folder for n in os.listdir(fds))
                except OSError:
                    return False

            wait_for(waiting, "rostavin waiting for the account lock")
            os.rename(folder, os.path.join(spool, ".removed-test"))
            os.mkdir(folder)
            with open(os.path.join(folder, "config"), "w") as f:
                f.write("Password: plain\n")
        finally:
            os.close(fd)
        out, err = tool.communicate(timeout=60)
        self.assertEqual(tool.returncode, 1, out)
        self.assertIn(said, err)
        self.assertEqual(tree(os.path.join(spool, ".removed-test")), before)
        self.assertEqual(tree(folder), {"config": b"Password: plain\n"})


if __name__ == "__main__":
    unittest.main()
