"""An account is removed whole or not at all: by rostavin or the address page while its
owner's IMAP4 client keeps making mailboxes, the account is gone afterwards (no folder, no
leftover, a login refused, the name free to be made again) or, when its lock stays held
past Account.Lock.Wait, the tool and the page say so and leave the account and its address
as they were. A mail on its way to the account meanwhile is refused, never stored into half
an account."""

import ctypes
import fcntl
import imaplib
import os
import poplib
import shutil
import subprocess
import sys
import threading
import time
import unittest

from imap4spool import Imap4Server, mail
from mailroot import MailRoot, mail_bytes
from pop3spool import Pop3Server
from suite import BIN, tree
from webroot import WebRoot, WebUser

ALIASES = "erin@example.org: erin\n"
EX = {"domain": "example.org"}
ROUNDS = 4


def rostavin(cfg, *args):
    return subprocess.run([os.path.join(BIN, "rostavin")] + list(args) + ["-s"], capture_output=True, timeout=120,
                          env=dict(os.environ, MAILCONFIGDIR=cfg))


class RemovalWhileMailboxesAreMade(unittest.TestCase):
    def setUp(self):
        self.server = Imap4Server()
        self.addCleanup(self.server.close)
        self.web = WebRoot(config=self.server.dir, accounts=(), aliases=ALIASES)
        self.addCleanup(self.web.close)
        self.server.start()
        self.admin = WebUser(self.web, "admin", "secret")

    def make_erin(self):
        self.server.add_account("erin", "pw", {1: mail(["Subject: hello"], "mail of erin\r\n")})
        self.web.write("aliases", ALIASES)

    def login(self):
        """erin's session, once the server has seen the new account."""
        deadline = time.time() + 30
        while True:
            imap = imaplib.IMAP4("127.0.0.1", self.server.port, timeout=60)
            try:
                imap.login("erin", "pw")
                return imap
            except imaplib.IMAP4.error:
                imap.shutdown()
                if time.time() > deadline:
                    raise
                time.sleep(0.1)

    def creating(self, stop):
        """erin's client making Box0, Box1, ... until told to stop or refused."""
        imap = self.login()
        made = threading.Event()
        answers = []

        def run():
            n = 0
            try:
                while not stop.is_set():
                    typ = imap.create("Box%d" % n)[0]
                    answers.append(typ)
                    made.set()
                    if typ != "OK":
                        break
                    n += 1
            except (imaplib.IMAP4.error, OSError) as e:
                answers.append("failed: %r" % e)
            made.set()

        thread = threading.Thread(target=run)
        thread.start()
        self.assertTrue(made.wait(60))
        return imap, thread, answers

    def check_gone(self, imap):
        self.assertEqual(sorted(os.listdir(self.server.spool)), [])  # no folder, no leftover of it
        # The session of the removed account makes nothing any more, anywhere.
        self.assertEqual(imap.create("After")[0], "NO")
        with self.assertRaises(imaplib.IMAP4.error):
            imaplib.IMAP4("127.0.0.1", self.server.port, timeout=60).login("erin", "pw")
        imap.logout()

    def test_rostavin_and_the_page_remove_an_account_in_use_whole(self):
        removers = [("rostavin", lambda: rostavin(self.server.dir, "-r", "erin").returncode == 0),
                    ("page", lambda: self.admin.post("vorq_account_del", dict(EX, address="erin@example.org"))[0]
                     == 302)]
        for name, remove in removers:
            for n in range(ROUNDS):
                with self.subTest(remover=name, round=n):
                    self.make_erin()
                    stop = threading.Event()
                    imap, thread, answers = self.creating(stop)
                    removed = remove()
                    stop.set()
                    thread.join(60)
                    self.assertTrue(removed)
                    self.assertNotIn("failed", " ".join(answers))
                    self.check_gone(imap)
                    if name == "page":
                        self.assertEqual(self.web.read("aliases"), "")
                    # The name is free: the account is made again and takes mail as new.
                    made = rostavin(self.server.dir, "-c", "erin", "-p", "pw")
                    self.assertEqual(made.returncode, 0, made.stderr)
                    self.assertEqual(sorted(os.listdir(os.path.join(self.server.spool, "erin"))), ["config", "password"])
                    self.assertEqual(rostavin(self.server.dir, "-r", "erin").returncode, 0)


class RemovalOfAnAccountInUse(unittest.TestCase):
    """The account's lock held (a delivery that does not end): the tools and the page give up
    after Account.Lock.Wait and change nothing."""

    def setUp(self):
        self.web = WebRoot(accounts=("erin",), aliases=ALIASES)
        self.addCleanup(self.web.close)
        self.web.write("feltrane.cfg", self.web.read("feltrane.cfg") + "Account.Lock.Wait: 1\n")
        self.folder = os.path.join(self.web.spool, "erin")
        with open(os.path.join(self.folder, "1.eml"), "w") as f:
            f.write("Subject: kept\r\n\r\nmail of erin\r\n")
        self.admin = WebUser(self.web, "admin", "secret")

    def hold(self):
        holder = subprocess.Popen([os.path.join(BIN, "test_mail_lock"), "-account", self.folder],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  env=dict(os.environ, MAILCONFIGDIR=self.web.config))
        self.addCleanup(holder.wait, 30)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline().strip(), "locked")
        return holder

    def test_the_tools_and_the_page_give_up_and_leave_everything(self):
        holder = self.hold()
        before = tree(self.folder)
        cases = [
            ("rostavin -r", lambda: rostavin(self.web.config, "-r", "erin"),
             b'error: failed to delete account "erin": it is in use'),
            ("rostavin -m", lambda: rostavin(self.web.config, "-m", "erin", "-q", "5"),
             b'error: failed to modify account "erin": it is in use'),
            ("page", lambda: self.admin.post("vorq_account_del", dict(EX, address="erin@example.org")),
             "Fehler: Das Konto <b>erin</b> wird gerade benutzt"),
        ]
        for name, run, said in cases:
            with self.subTest(name):
                result = run()
                if name == "page":
                    self.assertEqual(result[0], 200)
                    self.assertIn(said, result[2])
                else:
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(said, result.stderr)
                self.assertEqual(tree(self.folder), before)
                self.assertEqual(self.web.read("aliases"), ALIASES)
                self.assertEqual(sorted(os.listdir(self.web.spool)), ["erin"])
        holder.stdin.close()
        self.assertEqual(holder.wait(30), 0)
        # Once it is free, the page removes address and account together.
        self.assertEqual(self.admin.post("vorq_account_del", dict(EX, address="erin@example.org"))[0], 302)
        self.assertEqual(os.listdir(self.web.spool), [])
        self.assertEqual(self.web.read("aliases"), "")


class RemovalWhileAMailIsOnItsWay(unittest.TestCase):
    """The account is removed while the delivery agent's spam filter looks at a mail for it
    (without the account lock): the mail is refused as for an unknown account, never stored
    into a half-removed folder; the other recipient gets it."""

    def test_the_mail_finds_the_account_gone(self):
        root = MailRoot(accounts=("alice", "bob"))
        self.addCleanup(root.cleanup)
        root.write("spool/alice/config", "NextUID: 1\nRunKelvoran: 1\n")
        # The filter stand-in: the administrator removes alice meanwhile.
        root.write("bin/kelvoran", "#!%s\nimport os, subprocess, sys\n"
                   "done = subprocess.run([%r, '-r', 'alice', '-s'], env=dict(os.environ, MAILCONFIGDIR=%r))\n"
                   "sys.exit(0 if done.returncode == 0 else 3)\n"
                   % (sys.executable, os.path.join(BIN, "rostavin"), root.cfg), 0o755)
        root.start()
        root.queue_mail("late.eml", mail_bytes("", ["alice@example.test", "bob@example.test"], "late@remote.test"))
        root.wait_for(lambda: root.files("error") and root.files("spool", "bob") and not root.files("queue"),
                      "the delivery")
        root.wait_log("no mailbox here for <alice@example.test>")
        self.assertEqual(sorted(os.listdir(root.path("spool"))), ["bob"])
        self.assertIn(b"X-Envelope-To: alice@example.test", root.read("error", root.files("error")[0]))


class RemovalAndMakingAgainWhileAMailIsOnItsWay(unittest.TestCase):
    """alice is removed and made again while a mail for her is on its way: the mail is refused
    as for an unknown account (parked and reported as any refused recipient), never stored
    into the new account, at once or at a later try."""

    def start(self, spam_filter):
        root = MailRoot(accounts=("alice", "bob"))
        self.addCleanup(root.cleanup)
        if spam_filter:
            root.write("spool/alice/config", "NextUID: 1\nRunKelvoran: 1\n")
            # The filter stand-in: the administrator removes alice and makes her again meanwhile.
            root.write("bin/kelvoran", "#!%s\nimport os, subprocess, sys\n"
                       "env = dict(os.environ, MAILCONFIGDIR=%r)\n"
                       "done = [subprocess.run([%r] + args + ['-s'], env=env).returncode\n"
                       "        for args in (['-r', 'alice'], ['-c', 'alice', '-p', 'pw'])]\n"
                       "sys.exit(3 if any(done) else 0)\n"
                       % (sys.executable, root.cfg, os.path.join(BIN, "rostavin")), 0o755)
        root.start()
        return root

    def remove_and_make_again_while_locked(self, root, queue):
        """Holds alice's account lock as a removal does, until the agent waits for it; then
        renames her folder away, makes her again and lets go."""
        folder = root.path("spool", "alice")
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            queue()
            waiter = ":%d " % os.fstat(fd).st_ino
            root.wait_for(lambda: any("->" in line and waiter in line
                                      for line in open("/proc/locks")), "the delivery waiting for the lock")
            hidden = root.path("spool", ".removed-test-1")
            os.rename(folder, hidden)
            made = rostavin(root.cfg, "-c", "alice", "-p", "pw")
            self.assertEqual(made.returncode, 0, made.stderr)
            shutil.rmtree(hidden)
        finally:
            os.close(fd)

    def test_the_mail_never_reaches_the_new_account(self):
        for way in ("waits for the account lock", "is looked at by the spam filter"):
            with self.subTest(way):
                spam_filter = way.endswith("filter")
                root = self.start(spam_filter)

                def queue():
                    root.queue_mail("late.eml", mail_bytes("bob@example.test", ["alice@example.test"], "late@x"))

                if spam_filter:
                    queue()
                else:
                    self.remove_and_make_again_while_locked(root, queue)
                root.wait_for(lambda: root.files("error") and not root.files("queue"), "the refusal")
                root.wait_log("no mailbox here for <alice@example.test>")
                self.assertEqual(sorted(os.listdir(root.path("spool", "alice"))), ["config", "password"])
                self.assertIn(b"alice@example.test", root.read("error", root.files("error")[0]))


class MailboxesOfAnAccountMadeAgain(unittest.TestCase):
    """An account removed and made again at once (within one second, as a script does it):
    its INBOX starts with a new, greater UIDVALIDITY, so that a client that kept the old
    INBOX's mails by UID takes none of the new mails for them (RFC 3501, 2.3.1.1)."""

    ROUNDS = 3

    def uid_validity(self, server):
        deadline = time.time() + 30
        while True:
            imap = imaplib.IMAP4("127.0.0.1", server.port, timeout=60)
            try:
                imap.login("erin", "pw")
                break
            except imaplib.IMAP4.error:
                imap.shutdown()
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        self.assertEqual(imap.select("INBOX")[0], "OK")
        value = int(imap.response("UIDVALIDITY")[1][0])
        imap.logout()
        return value

    def test_its_inbox_takes_a_greater_uid_validity(self):
        server = Imap4Server()
        self.addCleanup(server.close)
        server.write("feltrane.cfg", "SpoolDir: %s\nQueueDir: %s\n" % (server.spool, server.path("queue")))
        server.start()
        self.assertEqual(rostavin(server.dir, "-c", "erin", "-p", "pw").returncode, 0)
        seen = [self.uid_validity(server)]
        for _ in range(self.ROUNDS):
            self.assertEqual(rostavin(server.dir, "-r", "erin").returncode, 0)
            self.assertEqual(rostavin(server.dir, "-c", "erin", "-p", "pw").returncode, 0)
            seen.append(self.uid_validity(server))
        self.assertEqual(seen, sorted(set(seen)))


READONLY = os.path.join(BIN, "test_readonly_folder.so")


class SpoolMarkOutOfReach(unittest.TestCase):
    """The spool's UIDVALIDITY mark cannot be locked or written (a folder, a link or a FIFO
    in its place, the spool folder read-only): a new account's INBOX and a mailbox made by
    CREATE open all the same, above the account's own mark, and the log names the file."""

    CASES = [
        ("a folder", lambda path: os.mkdir(path)),
        ("a link", lambda path: os.symlink(path + ".elsewhere", path)),
        ("a FIFO", lambda path: os.mkfifo(path)),
        ("a read-only spool", None),
    ]

    def select(self, imap, name):
        typ, data = imap.select(name)
        self.assertEqual(typ, "OK", data)
        return int(imap.response("UIDVALIDITY")[1][0])

    def test_mailboxes_open_and_the_log_says_why_the_mark_was_not_used(self):
        for case, put in self.CASES:
            with self.subTest(case):
                if put is None and not os.path.exists(READONLY):
                    continue
                server = Imap4Server()
                self.addCleanup(server.close)
                server.add_account("erin", "pw")
                if put:
                    put(os.path.join(server.spool, ".uidvalidity"))
                else:
                    server.wrapper = ["env", "LD_PRELOAD=" + READONLY, "TOLVANE_READONLY_SWITCH=/",
                                      "TOLVANE_READONLY_FOLDER=" + server.spool]
                server.start()
                imap = imaplib.IMAP4("127.0.0.1", server.port, timeout=60)
                self.addCleanup(imap.socket().close)
                imap.login("erin", "pw")
                inbox = self.select(imap, "INBOX")
                self.assertEqual(imap.create("Later")[0], "OK")
                self.assertGreater(self.select(imap, "Later"), inbox)
                imap.logout()
                self.assertIn(b'without the mark "%s' % os.path.join(server.spool, ".uidvalidity").encode(),
                              open(server.log_path, "rb").read())


class SessionsOfAnAccountMadeAgain(unittest.TestCase):
    """erin is removed and made again (by the administrator, for someone else perhaps) while
    her old POP3 and IMAP4 sessions are still open: they neither read nor remove a mail of
    the new account, and the new account keeps all of its mail."""

    OLD = {uid: mail(["Subject: old %d" % uid], "old mail %d\r\n" % uid) for uid in (1, 2, 3)}
    NEW = {uid: mail(["Subject: new %d" % uid], "new mail %d\r\n" % uid) for uid in (1, 2, 3)}

    def serve(self, server):
        self.addCleanup(server.close)
        server.write("feltrane.cfg", "SpoolDir: %s\nQueueDir: %s\n" % (server.spool, server.path("queue")))
        server.add_account("erin", "pw", self.OLD)
        server.start()
        return server

    def make_again(self, server):
        removed = rostavin(server.dir, "-r", "erin")
        self.assertEqual(removed.returncode, 0, removed.stderr)
        server.add_account("erin", "new-pw", self.NEW)
        self.folder = os.path.join(server.spool, "erin")

    def assert_new_mail_whole(self):
        self.assertEqual({int(name[:-4]): open(os.path.join(self.folder, name), "rb").read()
                          for name in os.listdir(self.folder) if name.endswith(".eml")}, self.NEW)

    def test_an_old_pop3_session(self):
        # Its first command after the account was made again: RETR and TOP find nothing,
        # QUIT removes its marked mails, not the new account's.
        commands = [("RETR", lambda pop: b"\n".join(pop.retr(3)[1])), ("TOP", lambda pop: b"\n".join(pop.top(3, 0)[1])),
                    ("QUIT", lambda pop: pop.quit())]
        for name, command in commands:
            with self.subTest(name):
                server = self.serve(Pop3Server())
                pop = poplib.POP3("127.0.0.1", server.port, timeout=60)
                pop.user("erin")
                pop.pass_("pw")
                pop.dele(1)
                pop.dele(2)
                self.make_again(server)
                try:
                    text = command(pop)
                except poplib.error_proto as e:
                    text = str(e).encode()
                self.assertNotIn(b"new mail", text)
                pop.close()
                self.assert_new_mail_whole()

    def test_an_old_imap4_session(self):
        server = self.serve(Imap4Server())
        imap = imaplib.IMAP4("127.0.0.1", server.port, timeout=60)
        imap.login("erin", "pw")
        imap.select("INBOX")
        self.make_again(server)
        os.mkdir(os.path.join(self.folder, "Private"))
        commands = [("FETCH", lambda: imap.fetch("1:3", "(BODY.PEEK[])")),
                    ("SEARCH", lambda: imap.uid("SEARCH", "TEXT", "new")),
                    ("LIST", lambda: imap.list()),
                    ("STATUS", lambda: imap.status("Private", "(MESSAGES)")),
                    ("STORE", lambda: imap.store("1:3", "+FLAGS", r"(\Deleted)")),
                    ("APPEND", lambda: imap.append("INBOX", None, None, mail(["Subject: late"], "late\r\n")))]
        for name, command in commands:
            with self.subTest(name):
                typ, data = command()
                self.assertEqual(typ, "NO", data)
        self.assertEqual(imap.noop(), ("NO", [b"[UNAVAILABLE] the account is gone"]))  # in step
        imap.logout()
        self.assert_new_mail_whole()
        self.assertEqual(sorted(os.listdir(self.folder)), ["1.eml", "2.eml", "3.eml", "Private", "config", "password"])

    def test_an_imap4_session_reads_nothing_of_another_folder_put_at_its_name(self):
        # Another folder is swapped in and out at the name of the selected mailbox (the
        # account folder, or one below it) as fast as the machine goes: FETCH, SEARCH and
        # COPY read the mailbox's own folder or answer NO, never the other one's mail.
        exchange = ctypes.CDLL(None, use_errno=True).renameat2
        for mailbox in ("INBOX", "Sub"):
            with self.subTest(mailbox):
                server = self.serve(Imap4Server())
                imap = imaplib.IMAP4("127.0.0.1", server.port, timeout=60)
                imap.login("erin", "pw")
                folder = os.path.join(server.spool, "erin")
                imap.create("Copies")
                if mailbox == "Sub":
                    imap.create("Sub")
                    imap.append("Sub", None, None, self.OLD[1])
                    folder = os.path.join(folder, "Sub")
                other = server.add_account("other", "pw", self.NEW)
                imap.select(mailbox)
                stop = threading.Event()

                def swap():
                    while not stop.is_set():
                        for _ in range(2):
                            exchange(-100, folder.encode(), -100, other.encode(), 2)  # AT_FDCWD, RENAME_EXCHANGE

                swapper = threading.Thread(target=swap)
                swapper.start()
                fetched, found = [], []
                try:
                    deadline = time.time() + 2
                    while time.time() < deadline:
                        typ, data = imap.fetch("1", "(BODY.PEEK[])")
                        if typ == "OK":
                            fetched += [part[1] for part in data if isinstance(part, tuple)]
                        typ, data = imap.search(None, "TEXT", "new")
                        if typ == "OK":
                            found += data[0].split()
                        imap.copy("1", "Copies")
                finally:
                    stop.set()
                    swapper.join()
                self.assertEqual([text for text in fetched if b"new mail" in text], [])
                self.assertEqual(found, [])
                self.assertEqual(imap.fetch("1", "(BODY.PEEK[])")[0], "OK")  # in step
                imap.select("Copies")
                self.assertEqual(imap.search(None, "TEXT", "new"), ("OK", [b""]))
                imap.logout()

    def login_new(self, server):
        """A POP3 login of the new erin, once the server has seen the account made again."""
        deadline = time.time() + 30
        while True:
            pop = poplib.POP3("127.0.0.1", server.port, timeout=60)
            try:
                pop.user("erin")
                pop.pass_("new-pw")
                return pop
            except poplib.error_proto as e:
                pop.close()
                if b"[IN-USE]" in str(e).encode() or time.time() > deadline:
                    raise
                time.sleep(0.1)

    def test_an_old_pop3_session_lets_go_of_the_maildrop(self):
        # Its next command ends it: the new owner is not kept out for as long as it goes on.
        server = self.serve(Pop3Server())
        pop = poplib.POP3("127.0.0.1", server.port, timeout=60)
        pop.user("erin")
        pop.pass_("pw")
        self.make_again(server)
        with self.assertRaisesRegex(poplib.error_proto, r"\[SYS/PERM\] the account is gone"):
            pop.noop()
        self.assertEqual(pop.sock.recv(1), b"")  # closed
        pop.close()
        new = self.login_new(server)
        self.assertEqual(len(new.list()[1]), 3)
        new.quit()
        self.assert_new_mail_whole()

    def test_a_login_whose_account_is_made_again_while_it_reads_the_password(self):
        # The old password file is a FIFO the test feeds: the server is held inside the read
        # while erin is removed and made again with a new password.
        for server in (Pop3Server(), Imap4Server()):
            with self.subTest(server.program):
                self.serve(server)
                old = os.path.join(server.spool, "erin", "password")
                os.unlink(old)
                os.mkfifo(old, 0o600)
                feed = os.open(old, os.O_RDWR)
                self.addCleanup(os.close, feed)
                answer = {}
                thread = threading.Thread(target=self.log_in_old, args=(server, answer))
                thread.start()
                self.wait_reading(server, old)
                self.make_again(server)
                os.write(feed, b"pw\n")
                thread.join(90)
                self.assertIn("refused", answer)
                self.assertNotIn(b"new mail", answer.get("mail", b""))
                self.assert_new_mail_whole()

    @staticmethod
    def log_in_old(server, answer):
        try:
            if server.program == "gusterly":
                pop = poplib.POP3("127.0.0.1", server.port, timeout=60)
                pop.user("erin")
                pop.pass_("pw")
                answer["mail"] = b"\n".join(pop.retr(1)[1])
                pop.quit()
            else:
                imap = imaplib.IMAP4("127.0.0.1", server.port, timeout=60)
                imap.login("erin", "pw")
                imap.select("INBOX")
                answer["mail"] = imap.fetch("1", "(BODY.PEEK[])")[1][0][1]
                imap.logout()
        except (poplib.error_proto, imaplib.IMAP4.error) as e:
            answer["refused"] = e

    def wait_reading(self, server, path):
        """Until the server has the file open."""
        fds = "/proc/%d/fd" % server.proc.pid
        deadline = time.time() + 30
        while True:
            for fd in os.listdir(fds):
                try:
                    if os.readlink(os.path.join(fds, fd)) == path:
                        return
                except OSError:
                    pass
            self.assertLess(time.time(), deadline, "the server never read the password")
            time.sleep(0.01)


if __name__ == "__main__":
    unittest.main()
