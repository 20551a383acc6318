"""The collectors against broken or hostile servers: whatever a server sends, no mail is
lost on it that was not stored here, a broken answer ends the run with an error and a
non-zero exit code, and memory stays within the caps (the runs have an address space
limit, under which unbounded growth would abort the program). Also the "-k" state files:
names from any user, POP3 unique IDs with any printable byte, a rebuilt IMAP4 mailbox."""
import fcntl
import hashlib
import os
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import suite
from collectorworld import TO, make_world, state_name
from scriptedpeers import Imap4Peer, Pop3Peer, arrival, endless, fetch_list, mail, message_ids

# Kills a collector at the naming of a mail file (tests/preload/kill_at_naming.c).
KILL_AT_NAMING = os.path.join(suite.BIN, "test_kill_at_naming.so")


def kill_at_naming(at, after=False):
    """The environment that kills a collector at its at-th naming of a mail file (with
    after: right after it)."""
    env = {"LD_PRELOAD": KILL_AT_NAMING, "TOLVANE_KILL_AT_NAMING": str(at)}
    if after:
        env["TOLVANE_KILL_AFTER_NAMING"] = "1"
    return env


# Fills the disk while a POP3 collector adds to its state (tests/preload/full_state_disk.c).
FULL_STATE_DISK = os.path.join(suite.BIN, "test_full_state_disk.so")

# Room for the 512 MiB cap of one mail, not for a server that never stops.
ADDRESS_SPACE = 1536 << 20


# The collectors' cap on one IMAP4 answer, lines and literals together: a mail of 512 MiB
# and a line of 1 MiB.
ANSWER_CAP = (512 << 20) + (1 << 20)


def literal_after_literal(first):
    """A FETCH answer of the mail and then literals of 256 MiB for ever: the answer passes
    the cap at its third big literal, long before the address space is used up."""
    block = b"y" * (1 << 20)

    def send(conn):
        conn.sendall(b"* 2 FETCH (UID 2 RFC822 {%d}\r\n%s" % (len(first), first))
        while True:
            conn.sendall(b" X-A {%d}\r\n" % (256 << 20))
            for _ in range(256):
                conn.sendall(block)

    return send


def two_items(items, data, more=b"", other=b""):
    """A FETCH answer of message 2: items, the literal of data, then more and other's literal."""
    text = b"* 2 FETCH (%s {%d}\r\n%s" % (items, len(data), data)
    if more:
        text += b" %s {%d}\r\n%s" % (more, len(other), other)
    return text + b")\r\n{tag} OK done\r\n"


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


class Folder:
    """A working folder, and beside it the configuration that makes bob@example.test local
    (the runs collect for it with -to unless told otherwise) and holds the lock files."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = os.path.join(self.tmp.name, "work")
        self.world = os.path.join(self.tmp.name, "world")
        os.mkdir(self.dir)
        self.cfg = make_world(self.world)
        self.dns_port = suite.free_port()

    def clear(self):
        """An empty working folder, and nothing beside it but the configuration."""
        for name in set(os.listdir(self.tmp.name)) - {"world"}:
            path = os.path.join(self.tmp.name, name)
            (shutil.rmtree if os.path.isdir(path) and not os.path.islink(path) else os.unlink)(path)
        os.makedirs(self.dir)

    def command(self, program, port, *args, user="bob", env=None, wrapper=(), to=TO):
        # The Received line's host name lookup fails at once instead of asking the
        # machine's resolver.
        env = dict(dict(os.environ, HOME=self.tmp.name, MAILDNSSERVER="127.0.0.1:%d" % self.dns_port,
                        MAILCONFIGDIR=self.cfg), **(env or {}))
        return dict(args=list(wrapper) + [os.path.join(suite.BIN, program), "127.0.0.1", user, "secret", "-p",
                                          str(port), "-s", "-v"] + list(args) + list(to), cwd=self.dir, env=env,
                    preexec_fn=limited)

    def run(self, program, port, *args, **options):
        return subprocess.run(capture_output=True, timeout=300, **self.command(program, port, *args, **options))

    def leftovers(self):
        """Files of the working folder that are neither mail files nor state files."""
        return sorted(f for f in os.listdir(self.dir) if not f.endswith((".eml", ".uid", ".uidl", ".bak")))

    def saved_ids(self):
        ids = []
        for name in sorted(os.listdir(self.dir)):
            if name.endswith(".eml"):
                with open(os.path.join(self.dir, name), "rb") as f:
                    ids += message_ids(f.read())
        return ids


class HostileServers(unittest.TestCase):
    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.tmp.cleanup)

    def assert_nothing_lost(self, run, before, after):
        """Every mail gone from the server was stored whole, and the run failed clearly."""
        lost = [i for i in before if i not in after]
        saved = self.folder.saved_ids()
        for i in lost:
            self.assertIn(i, saved, (run.stdout, run.stderr))
        self.assertNotEqual(run.returncode, 0, run.stderr)
        self.assertGreater(run.returncode, 0, "killed by a signal: %r" % run.stderr[-300:])
        self.assertIn(b"error: ", run.stderr)

    def test_pop3(self):
        mails = [mail(1), mail(2), mail(3)]
        fake = b"From: fake@evil.test\r\nMessage-ID: <fake@evil.test>\r\n\r\nfake\r\n"
        cases = [
            ("unstuffed dot", {"RETR 1": b"+OK\r\nX\r\n.\r\n+OK\r\n+OK\r\n" + fake + b".\r\n"}),
            ("text after the end", {"RETR 1": b"+OK\r\nbefore\r\n.\r\nafter\r\n.\r\n"}),
            ("extra +OK lines", {"RETR 2": b"+OK\r\n" + mails[1] + b".\r\n+OK\r\n+OK\r\n"}),
            ("garbage instead of a status", {"DELE 2": b"hello\r\n"}),
            ("empty line instead of a status", {"DELE 2": b"\r\n+OK\r\n"}),
            ("status run together with its text", {"DELE 2": b"+OKAY\r\n"}),
            ("refusal run together with its text", {"RETR 2": b"-ERRor\r\n"}),
            ("endless RETR", {"RETR 2": endless(b"x" * 998 + b"\r\n")}),
            ("endless LIST", {"LIST": endless(b"1 100\r\n")}),
            ("endless line", {"STAT": endless(b"+OK" + b" " * 4096)}),
        ]
        for name, replies in cases:
            self.folder.clear()
            with self.subTest(name), Pop3Peer(mails, replies=replies) as server:
                before = [b"m%d@remote.test" % i for i in (1, 2, 3)]
                run = self.folder.run("jastmere", server.port)
                after = [i for n in server.mails.values() for i in message_ids(n)]
                self.assert_nothing_lost(run, before, after)
                self.assertNotIn(b"fake@evil.test", b"".join(self.folder.saved_ids()))

    def test_pop3_mail_announced_larger_than_the_cap_stays(self):
        mails = [mail(1), mail(2)]
        listing = b"+OK\r\n1 99999999999999999999999\r\n2 %d\r\n.\r\n" % len(mails[1])
        with Pop3Peer(mails, replies={"LIST": listing}) as server:
            run = self.folder.run("jastmere", server.port)
            self.assertEqual(run.returncode, 3, run.stderr)
            self.assertIn(b"warning: mail 1 is larger than", run.stderr)
            self.assertEqual(self.folder.saved_ids(), [b"m2@remote.test"])
            self.assertEqual(list(server.mails), [1])
            self.assertNotIn("RETR 1", server.commands)

    def test_imap4_mail_announced_larger_than_the_cap_stays(self):
        """Its download would end every run there: the mails after it are collected, and
        the next runs neither fetch nor delete it. It is told of once, and every run that
        leaves it says so in its closing line and exit code."""
        mails = {1: mail(1), 2: mail(2), 3: mail(3)}
        huge = 600 << 20
        rows = [(1, b"UID 1 ", huge), (2, b"UID 2 ", len(mails[2])), (3, b"UID 3 ", len(mails[3]))]
        with Imap4Peer(mails, replies={"LIST": fetch_list(rows), "FETCH 1": b"* 1 FETCH (UID 1 RFC822 {%d}\r\n" % huge},
                       found=True, capabilities=("IMAP4rev1", "UIDPLUS")) as server:
            for told, left in ((True, rows), (False, rows[:1])):
                server.replies["LIST"] = fetch_list(left)
                run = self.folder.run("lintrove", server.port, "-k", "--delete-after", "1")
                self.assertEqual(run.returncode, 3, run.stderr)
                self.assertEqual(b"warning: the mail of UID 1 is larger than" in run.stderr, told, run.stderr)
                self.assertIn(b"1 mail the server listed was not collected and stays on it: UID 1\n", run.stderr)
            self.assertEqual(sorted(self.folder.saved_ids()), [b"m2@remote.test", b"m3@remote.test"])
            self.assertEqual(list(server.mails), [1])
            asked = ("UID FETCH 1 (RFC822)", "UID STORE 1 +FLAGS (\\Deleted)")
            self.assertFalse([c for c in server.commands if c.endswith(asked)])

    def test_imap4(self):
        mails = {1: mail(1), 2: mail(2), 3: mail(3)}
        fetch_2 = b"* 2 FETCH (UID 3 RFC822 {%d}\r\n%s)\r\n{tag} OK done\r\n" % (len(mails[3]), mails[3])
        # Another item that ends in "UID" holds the UID asked for.
        guid_2 = b"* 2 FETCH (X-GUID 2 UID 3 RFC822 {%d}\r\n%s)\r\n{tag} OK done\r\n" % (len(mails[3]), mails[3])

        def short_literal(conn):
            conn.sendall(b"* 1 FETCH (UID 1 RFC822 {100}\r\n0123456789)\r\nW003 OK done\r\n")
            conn.shutdown(2)

        cases = [
            ("endless untagged", {"SELECT": endless(b"* 1 EXISTS\r\n")}),
            ("literal shorter than announced", {"FETCH 1": short_literal}),
            ("another UID's mail", {"FETCH 2": fetch_2}),
            ("data after the tagged answer", {"FETCH 2": b"* 2 FETCH (UID 2 RFC822 {3}\r\nX\r\n)\r\n{tag} OK done\r\n"
                                                         b"* 3 EXPUNGE\r\n"}),
            ("foreign tag", {"FETCH 2": b"A999 OK done\r\n"}),
            ("X-GUID names the UID asked for", {"FETCH 2": guid_2}),
            ("goodbye, then OK", {"FETCH 2": b"* BYE going down\r\n{tag} OK done\r\n"}),
            ("literal after literal", {"FETCH 2": literal_after_literal(mails[2])}),
            ("two UIDs, the mail of the second", {"FETCH 2": two_items(b"UID 2 UID 3 RFC822", mails[3])}),
            ("two UIDs in other spellings", {"FETCH 2": two_items(b"uid 2 UID 3 RFC822", mails[3])}),
            ("two RFC822 items", {"FETCH 2": two_items(b"UID 2 RFC822", mails[2], b"RFC822", mails[3])}),
            ("RFC822 and BODY[]", {"FETCH 2": two_items(b"UID 2 RFC822", mails[2], b"BODY[]", mails[3])}),
            ("two responses with a mail", {"FETCH 2": two_items(b"UID 2 RFC822", mails[2]).replace(
                b"{tag} OK done\r\n", b"") + two_items(b"UID 2 BODY[]", mails[3])}),
            ("empty line instead of the tagged answer", {"FETCH 2": b"\r\n{tag} OK done\r\n"}),
            ("empty line among the untagged", {"SELECT": b"* 3 EXISTS\r\n\r\n{tag} OK done\r\n"}),
            ("tagged status run together with its text", {"FETCH 2": two_items(b"UID 2 RFC822", mails[2]).replace(
                b"{tag} OK done", b"{tag} OKAY")}),
            ("continuation where none is due", {"FETCH 2": b"+ go on\r\n{tag} OK done\r\n"}),
        ]
        for name, replies in cases:
            self.folder.clear()
            with self.subTest(name), Imap4Peer(mails, replies=replies) as server:
                before = [b"m%d@remote.test" % i for i in (1, 2, 3)]
                run = self.folder.run("lintrove", server.port)
                after = [i for uid, n in server.mails.items() if uid not in server.flagged for i in message_ids(n)]
                self.assert_nothing_lost(run, before, after)
                self.assertNotIn(b"EXPUNGE", "\n".join(server.commands).upper().encode())
                if name == "literal after literal":
                    self.assertIn(b"larger than the limit of %d bytes" % ANSWER_CAP, run.stderr)


class LyingServers(unittest.TestCase):
    """A server whose answers contradict each other is reported, and a run that left mails
    the server listed because of it does not end with 0."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.tmp.cleanup)

    def test_pop3_stat_counts_mails_that_are_not_there(self):
        with Pop3Peer([mail(1), mail(2), mail(3)], replies={"STAT": b"+OK 20000 999\r\n"}) as server:
            run = self.folder.run("jastmere", server.port)
            self.assertEqual(run.returncode, 6, run.stderr)
            self.assertIn(b"warning: the server counts 20000 mails (STAT) but lists 3 (LIST)", run.stderr)
            self.assertEqual(sorted(c for c in server.commands if c.startswith("RETR")), ["RETR 1", "RETR 2", "RETR 3"])
            self.assertEqual(sorted(self.folder.saved_ids()), [b"m1@remote.test", b"m2@remote.test", b"m3@remote.test"])
            self.assertEqual(server.mails, {})

    def test_pop3_one_unique_id_for_two_mails(self):
        with Pop3Peer([mail(1), mail(2), mail(3)], uids=["u1", "u1", "u3"]) as server:
            first = self.folder.run("jastmere", server.port, "-k")
            self.assertIn(b'warning: the server gives mails 1 and 2 the same unique ID "u1"', first.stderr)
            self.assertIn(b"fetched 3 of 3", first.stderr)
            self.assertEqual(len(self.folder.saved_ids()), 3)
            # Whether a mail behind a reused ID is new cannot be told: never a quiet success.
            again = self.folder.run("jastmere", server.port, "-k")
            self.assertIn(b"fetched 0 of 3", again.stderr)
            self.assertEqual(again.returncode, 6, again.stderr)

    def test_imap4_ok_without_the_mail(self):
        with Imap4Peer({1: mail(1), 2: mail(2), 3: mail(3)}, replies={"FETCH 2": b"{tag} OK done\r\n"}) as server:
            run = self.folder.run("lintrove", server.port)
            self.assertEqual(run.returncode, 6, run.stderr)
            self.assertIn(b"warning: the server answered the FETCH of UID 2 without the mail", run.stderr)
            self.assertIn(b"fetched 2 of 3", run.stderr)
            self.assertEqual(sorted(server.mails), [2])


class MailsNotCollected(unittest.TestCase):
    """A mail the server listed but did not hand over whole stays on it: neither deleted nor
    flagged nor expunged nor remembered as collected. The run names it in a warning and ends
    with 6, and with -k a later run of the server, honest again, collects it."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.tmp.cleanup)

    def assert_left(self, run, warning, named):
        """Mails 1 and 3 stored, mail 2 left and named (or counted, where the server did not
        tell its number)."""
        self.assertEqual(run.returncode, 6, run.stderr)
        self.assertIn(b"warning: ", run.stderr)
        self.assertIn(warning, run.stderr)
        self.assertIn(b"1 mail the server listed was not collected and stays on it: %s\n" % named, run.stderr)
        self.assertEqual(sorted(self.folder.saved_ids()), [b"m1@remote.test", b"m3@remote.test"])

    def test_imap4(self):
        mails = {1: mail(1), 2: mail(2), 3: mail(3)}
        size = {uid: len(data) for uid, data in mails.items()}
        every = [(n, b"UID %d " % n, size[n]) for n in (1, 2, 3)]
        cut = b"* 2 FETCH (UID 2 RFC822 {20}\r\n%s)\r\n{tag} OK done\r\n" % mails[2][:20]
        cases = [
            # name, replies, warning, how the summary names mail 2
            ("FETCH refused", {"FETCH 2": b"{tag} NO gone\r\n"}, b'refused the FETCH of UID 2: "W005 NO gone"',
             b"UID 2"),
            ("FETCH answered BAD", {"FETCH 2": b"{tag} BAD what\r\n"}, b"refused the FETCH of UID 2", b"UID 2"),
            ("OK without the mail", {"FETCH 2": b"{tag} OK done\r\n"}, b"answered the FETCH of UID 2 without the mail",
             b"UID 2"),
            ("listed 3, 1, 2 and UID 2 not sent", {"LIST": fetch_list([every[2], every[0], every[1]]),
                                                   "FETCH 2": b"{tag} OK done\r\n"}, b"without the mail", b"UID 2"),
            ("the mail shorter than its RFC822.SIZE", {"FETCH 2": cut},
             b"the mail of UID 2 has 20 bytes, not the %d of its RFC822.SIZE" % size[2], b"UID 2"),
            ("missing from the list", {"LIST": fetch_list([every[0], every[2]])},
             b"it lists 2 of the 3 messages from message 1 on", b"1 more"),
            ("listed without its UID", {"LIST": fetch_list([every[0], (2, b"", size[2]), every[2]])},
             b"it lists 2 of the 3", b"1 more"),
            ("listed as UID 0", {"LIST": fetch_list([every[0], (2, b"UID 0 ", size[2]), every[2]])},
             b"it lists 2 of the 3", b"1 more"),
            ("its UID given to the message before", {"LIST": fetch_list([every[0], (2, b"UID 1 ", size[2]),
                                                                        every[2]])},
             b"it gives UID 1 to messages 1 and 2", None),
        ]
        for keep in (False, True):
            for name, replies, warning, named in cases:
                self.folder.clear()
                with self.subTest(name, keep=keep), Imap4Peer(mails, replies=replies,
                                                              capabilities=("IMAP4rev1", "UIDPLUS")) as server:
                    run = self.folder.run("lintrove", server.port, *(["-k"] if keep else []))
                    if named:
                        self.assert_left(run, warning, named)
                    else:
                        # The list contradicts itself: which mail it left out cannot be told.
                        self.assertEqual(run.returncode, 6, run.stderr)
                        self.assertIn(warning, run.stderr)
                        self.assertEqual(sorted(self.folder.saved_ids()), [b"m1@remote.test", b"m3@remote.test"])
                    self.assertIn(2, server.mails)
                    self.assertNotIn(2, server.flagged)
                    expunges = [c.split(" ", 1)[1] for c in server.commands if "EXPUNGE" in c.upper()]
                    if not keep:
                        self.assertEqual(sorted(server.mails), [2])
                        self.assertEqual(expunges, ["UID EXPUNGE 1,3"])
                        continue
                    self.assertEqual(sorted(server.mails), [1, 2, 3])
                    self.assertEqual(expunges, [])
                    # The server honest again: the mail comes now, and only once.
                    server.replies.clear()
                    again = self.folder.run("lintrove", server.port, "-k")
                    self.assertEqual(again.returncode, 0, again.stderr)
                    self.assertIn(b"fetched 1 of 3", again.stderr)
                    self.assertIn(b"fetched 0 of 3", self.folder.run("lintrove", server.port, "-k").stderr)
                    self.assertEqual(sorted(self.folder.saved_ids()), [b"m%d@remote.test" % i for i in (1, 2, 3)])
                    with open(os.path.join(self.folder.dir, state_name(server.port, ".uid"))) as f:
                        self.assertIn("NextUID: 4\n", f.read())

    def test_pop3_no_sizes_for_max(self):
        with Pop3Peer([mail(1), mail(2)], replies={"LIST": b"-ERR not today\r\n"}) as server:
            run = self.folder.run("jastmere", server.port, "-max", "100000")
            self.assertEqual(run.returncode, 6, run.stderr)
            self.assertIn(b"warning: the server did not answer LIST", run.stderr)
            self.assertIn(b"2 mails the server listed were not collected and stay on it: mail 1, 2\n", run.stderr)
            self.assertFalse([c for c in server.commands if c.startswith(("RETR", "DELE"))])
            self.assertEqual(sorted(server.mails), [1, 2])

    def test_imap4_mail_too_large_is_never_deleted(self):
        big = mail(1, b"x" * 3000 + b"\r\n")
        with Imap4Peer({1: big, 2: mail(2), 3: mail(3)}, found=True, capabilities=("IMAP4rev1", "UIDPLUS")) as server:
            for _ in range(2):
                run = self.folder.run("lintrove", server.port, "-k", "-max", "1000", "--delete-after", "1")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(sorted(server.mails), [1])
                self.assertNotIn(1, server.flagged)
            self.assertFalse([c for c in server.commands if "STORE 1 " in c])
            # Without the limit it is collected, and only then deleted.
            run = self.folder.run("lintrove", server.port, "-k", "--delete-after", "1")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn(b"fetched 1 of 1", run.stderr)
            self.assertEqual(server.mails, {})
            self.assertEqual(sorted(self.folder.saved_ids()), [b"m%d@remote.test" % i for i in (1, 2, 3)])

    def test_imap4_uid_listed_twice_is_stored_once(self):
        mails = {1: mail(1), 2: mail(2), 3: mail(3)}
        rows = [(n, b"UID %d " % n, len(mails[n])) for n in (1, 2, 2, 3)]
        with Imap4Peer(mails, replies={"LIST": fetch_list(rows)}) as server:
            run = self.folder.run("lintrove", server.port)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn(b"fetched 3 of 3", run.stderr)
            self.assertEqual(len([c for c in server.commands if c.endswith("UID FETCH 2 (RFC822)")]), 1)
            self.assertEqual(sorted(self.folder.saved_ids()), [b"m%d@remote.test" % i for i in (1, 2, 3)])

    def test_imap4_expunges_only_what_it_flagged(self):
        """Mail 2 is flagged \\Deleted by another client: it is neither collected nor expunged,
        unless the server offers no UID EXPUNGE and this run flagged mails of its own."""
        uidplus = ("IMAP4rev1", "UIDPLUS")
        # name, options, capabilities, what UID SEARCH finds, the expunges, the mails left
        cases = [
            ("keep", ["-k"], uidplus, (), [], [1, 2, 3]),
            ("keep, nothing new", ["-k"], uidplus, (), [], [1, 2, 3]),
            ("keep and delete old", ["-k", "--delete-after", "1"], uidplus, True, ["UID EXPUNGE 1,3"], [2]),
            ("delete", [], uidplus, (), ["UID EXPUNGE 1,3"], [2]),
            ("delete without UIDPLUS", [], ("IMAP4rev1",), (), ["EXPUNGE"], []),
        ]
        port = None
        for name, options, capabilities, found, expunges, left in cases:
            if name != "keep, nothing new":
                self.folder.clear()
            with self.subTest(name), Imap4Peer({1: mail(1), 2: mail(2), 3: mail(3)}, flagged={2},
                                               capabilities=capabilities, found=found) as server:
                if name == "keep, nothing new":
                    # The same server on another port: its state goes with it.
                    os.rename(os.path.join(self.folder.dir, state_name(port, ".uid")),
                              os.path.join(self.folder.dir, state_name(server.port, ".uid")))
                port = server.port
                run = self.folder.run("lintrove", server.port, *options)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual([c.split(" ", 1)[1] for c in server.commands if "EXPUNGE" in c.upper()], expunges)
                self.assertEqual(sorted(server.mails), left)
                self.assertEqual(sorted(self.folder.saved_ids()), [b"m1@remote.test", b"m3@remote.test"])

    def test_pop3(self):
        mails = [mail(1), mail(2), mail(3)]
        other = mail(2, b"another body, longer than the first\r\n")
        listing = b"".join(b"%d %d\r\n" % (n, len(m)) for n, m in enumerate(mails, 1))
        cases = [
            # name, replies, keep mode only, warning
            ("RETR refused", {"RETR 2": b"-ERR locked\r\n"}, False, b'the server refused RETR 2: "-ERR locked"'),
            ("RETR size not the LIST size", {"RETR 2": b"+OK\r\n" + other + b".\r\n"}, False,
             b"mail 2 has %d bytes, not the %d of its LIST size" % (len(other), len(mails[1]))),
            ("LIST gives two sizes", {"LIST": b"+OK\r\n" + listing + b"2 7\r\n.\r\n"}, False,
             b"mail 2 has two sizes in the server's LIST answer"),
            ("empty unique ID", {"UIDL": b"+OK\r\n1 u1\r\n2 \r\n3 u3\r\n.\r\n"}, True,
             b"mail 2 has an empty unique ID"),
            ("two unique IDs", {"UIDL": b"+OK\r\n1 u1\r\n2 u2\r\n2 u9\r\n3 u3\r\n.\r\n"}, True,
             b"mail 2 has two unique IDs"),
        ]
        for keep in (False, True):
            for name, replies, keep_only, warning in cases:
                if keep_only and not keep:
                    continue
                self.folder.clear()
                with self.subTest(name, keep=keep), Pop3Peer(mails, replies=replies) as server:
                    options = ["-k"] if keep else []
                    run = self.folder.run("jastmere", server.port, *options)
                    self.assert_left(run, warning, b"mail 2")
                    self.assertNotIn("DELE 2", server.commands)
                    self.assertIn(2, server.mails)
                    if not keep:
                        self.assertEqual(sorted(server.mails), [2])
                        continue
                    self.assertEqual(sorted(server.mails), [1, 2, 3])
                    with open(os.path.join(self.folder.dir, state_name(server.port, ".uidl"))) as f:
                        self.assertEqual(f.read().split("\n"), ["%%:%d" % server.port, "u1", "u3", ""])
                    # Not collected again while the server stays as it is, nor quietly.
                    same = self.folder.run("jastmere", server.port, "-k")
                    self.assertEqual(same.returncode, 6, same.stderr)
                    self.assertIn(b"fetched 0 of 3", same.stderr)
                    server.replies.clear()
                    again = self.folder.run("jastmere", server.port, "-k")
                    self.assertEqual(again.returncode, 0, again.stderr)
                    self.assertIn(b"fetched 1 of 3", again.stderr)
                    self.assertEqual(sorted(self.folder.saved_ids()), [b"m%d@remote.test" % i for i in (1, 2, 3)])


    def test_imap4_keep_state_never_passes_a_mail_left_out(self):
        """From a later UID on, a list that leaves out the first new mails is caught by the
        UID of the message below the lowest one listed: NextUID stays below the mail left
        out, --delete-after leaves it, and the next honest run collects it."""
        only_4 = fetch_list([(4, b"UID 4 ", len(mail(4)))])
        uidplus = ("IMAP4rev1", "UIDPLUS")
        # name, the second run's replies, the warning
        cases = [
            ("the lowest new mail left out", {"LIST": only_4}, b"it leaves out message 3, UID 3"),
            ("no mail listed", {"LIST": b"{tag} OK done\r\n"}, b"it leaves out message 4, UID 4"),
            ("the message below untold", {"LIST": only_4, "PROBE": b"{tag} OK done\r\n"},
             b"it does not tell the UID of message 3"),
        ]
        for name, replies, warning in cases:
            self.folder.clear()
            with self.subTest(name), Imap4Peer({1: mail(1), 2: mail(2)}, found=True, capabilities=uidplus) as server:
                first = self.folder.run("lintrove", server.port, "-k")
                self.assertEqual(first.returncode, 0, first.stderr)
                server.mails.update({3: mail(3), 4: mail(4)})
                server.replies.update(replies)
                run = self.folder.run("lintrove", server.port, "-k", "--delete-after", "1")
                self.assertEqual(run.returncode, 6, run.stderr)
                self.assertIn(warning, run.stderr)
                self.assertIn(3, server.mails)
                self.assertNotIn(3, server.flagged)
                saved = self.folder.saved_ids()
                for uid in (1, 2, 4):
                    if uid not in server.mails:
                        self.assertIn(b"m%d@remote.test" % uid, saved)
                server.replies.clear()
                again = self.folder.run("lintrove", server.port, "-k", "--delete-after", "1")
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertEqual(sorted(set(self.folder.saved_ids())), [b"m%d@remote.test" % i for i in (1, 2, 3, 4)])
                self.assertEqual(server.mails, {})

    def test_imap4_uids_that_went_back(self):
        """A mailbox restored without a new UIDVALIDITY gives new mails UIDs below the stored
        NextUID: the state names a UID at or above the server's UIDNEXT, or the last mail it
        stored is no longer the one under its UID, so the run collects from UID 1 again
        instead of taking the new mails for collected (and deleting them). Where SELECT does
        not tell UIDNEXT, STATUS does; where neither does, the UID of the last mail tells the
        least UIDNEXT can be, and where nothing is told the state counts for nothing."""
        went_back = b'the state of "INBOX" names UID 9, but the server\'s next UID is 6:'
        untold = b'the server does not tell the next UID of "INBOX", nor any UID above UID 9 of the state:'
        taken = b'the mail of UID 9 in "INBOX" is not the one collected,'
        unknown = (b'the server does not tell the next UID of "INBOX", and the newest mail of the state is not there '
                   b'to show that its UIDs did not go back:')
        refused = {"STATUS": b"{tag} NO not on the selected mailbox\r\n"}
        # name, restored mails, SELECT tells UIDNEXT, replies, what the run says, the state counts afterwards,
        # the state's LastMail line as the restore finds it (None: as stored)
        cases = [
            ("UIDNEXT in SELECT", 5, True, {}, went_back, True),
            ("UIDNEXT from STATUS", 5, False, {}, went_back, True),
            ("UIDNEXT from STATUS, after a name that looks like it", 5, False,
             {"STATUS": b'* STATUS "INBOX (UIDNEXT 99)" (MESSAGES 5 UIDNEXT 6)\r\n{tag} OK done\r\n'}, went_back, True),
            ("the UID of the last mail", 5, False, refused, untold, True),
            ("nothing told", 5, False, dict(refused, PROBE=b"{tag} OK done\r\n"), untold, False),
            ("more mails than before", 12, True, {}, taken, True),
            ("more mails, no UIDNEXT", 12, False, refused, taken, True),
            ("more mails, no UIDNEXT, a state of older versions", 12, False, refused, unknown, True, ""),
            ("more mails, no UIDNEXT, LastMail spoilt by hand", 12, False, refused, unknown, True, "9 x"),
            # The last run was cut short after storing UID 9: its LastMail is still UID 8, here unchanged.
            ("more mails, no UIDNEXT, LastMail of an older mail", 12, False, refused, unknown, True,
             "8 %d %s" % (len(mail(108)), arrival(mail(108)).decode())),
        ]
        for name, restored, uidnext, replies, said, kept, *last in cases:
            self.folder.clear()
            with self.subTest(name), Imap4Peer({uid: mail(uid) for uid in range(1, 10)}, found=True,
                                                capabilities=("IMAP4rev1", "UIDPLUS"), uidnext=uidnext) as server:
                first = self.folder.run("lintrove", server.port, "-k")
                self.assertIn(b"fetched 9 of 9", first.stderr)
                if last:
                    path = os.path.join(self.folder.dir, state_name(server.port, ".uid"))
                    with open(path) as f:
                        lines = [line for line in f if not line.startswith("LastMail:")]
                    with open(path, "w") as f:
                        f.writelines(lines + (["LastMail: %s\n" % last[0]] if last[0] else []))
                # Restored: other mails under UIDs from 1 on.
                server.mails = {uid: mail(100 + uid) for uid in range(1, restored + 1)}
                server.replies.update(replies)
                run = self.folder.run("lintrove", server.port, "-k", "--delete-after", "1")
                saved = self.folder.saved_ids()
                for uid in range(1, restored + 1):
                    if uid not in server.mails:
                        self.assertIn(b"m%d@remote.test" % (100 + uid), saved, "deleted, never stored")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(said + b" collecting from UID 1 again", run.stdout)
                later = self.folder.run("lintrove", server.port, "-k")
                self.assertEqual(later.returncode, 0, later.stderr)
                self.assertEqual(sorted(set(self.folder.saved_ids())), sorted(
                    b"m%d@remote.test" % i for i in list(range(1, 10)) + list(range(101, 101 + restored))))
                if not kept:
                    continue
                # A state of UIDs the server gave is kept as it is.
                server.mails[restored + 1] = mail(200)
                again = self.folder.run("lintrove", server.port, "-k")
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertNotIn(b"collecting from UID 1", again.stdout)
                self.assertIn(b"fetched 1 of ", again.stderr)

    def test_pop3_sizes_as_honest_servers_count_them(self):
        """A server that keeps mails with LF line ends may count them so in LIST, and a mail
        may hold a CR of its own before a line end: neither is a mail cut short."""
        crs = b"From: c@remote.test\r\nMessage-ID: <m2@remote.test>\r\n\r\ntwo CRs\r\r\nend\r\n"
        mails = [mail(1, b"line\r\n" * 50), crs, mail(3, b"x" * 70000 + b"\r\n")]
        with_lf = [len(mails[0].replace(b"\r\n", b"\n")), len(crs), len(mails[2].replace(b"\r\n", b"\n"))]
        listing = b"+OK\r\n" + b"".join(b"%d %d\r\n" % (n, size) for n, size in enumerate(with_lf, 1)) + b".\r\n"
        with Pop3Peer(mails, replies={"LIST": listing}) as server:
            run = self.folder.run("jastmere", server.port)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn(b"fetched 3 of 3", run.stderr)
            self.assertEqual(server.mails, {})
            self.assertEqual(sorted(self.folder.saved_ids()), [b"m%d@remote.test" % i for i in (1, 2, 3)])


class RefusedCertificates(unittest.TestCase):
    """Only a certificate refused for its name gets the hint at a name mismatch."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.tmp.cleanup)

    def tls_peer(self, certfile):
        """A listener that only shakes hands (or tries to); returns its port."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certfile)
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)

        def serve():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                conn.settimeout(30)
                try:
                    with context.wrap_socket(conn, server_side=True) as tls:
                        tls.sendall(b"+OK ready\r\n")
                        tls.recv(1)
                except OSError:
                    conn.close()

        threading.Thread(target=serve, daemon=True).start()
        return listener.getsockname()[1]

    def test_hint_only_for_a_name_mismatch(self):
        certs = os.path.join(self.folder.tmp.name, "certs")
        for name, alt in (("right", "127.0.0.1"), ("other", "other.test")):
            subprocess.run(["sh", os.path.join(suite.HELPERS, "make-test-cert.sh"), certs, name, alt], check=True)
        trust = {"SSL_CERT_FILE": os.path.join(certs, "ca.pem")}
        hint = b"maybe hostname-certificate-mismatch?"
        # name, certificate, environment, wrapper, hint expected
        cases = [
            ("untrusted issuer", "right", {}, (), False),
            ("expired", "right", trust, ("faketime", "-f", "+5d"), False),
            ("another name", "other", trust, (), True),
        ]
        for name, cert, env, wrapper, expected in cases:
            with self.subTest(name):
                port = self.tls_peer(os.path.join(certs, cert + ".pem"))
                run = self.folder.run("jastmere", port, "-tls", env=env, wrapper=wrapper)
                self.assertEqual(run.returncode, 4, run.stderr)
                self.assertIn(b"error: ", run.stderr)
                self.assertEqual(hint in run.stderr, expected, run.stderr)


class KilledRuns(unittest.TestCase):
    """A "-k" run killed in the middle goes on where it stopped: the next run collects each
    remaining mail once, and what the killed run was writing does not stay behind."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.tmp.cleanup)

    def test_killed_and_run_again(self):
        def stall(conn):
            conn.settimeout(120)
            conn.recv(1)  # until the collector is gone

        # program, its peer, the answer that stalls, the command line that asks for it
        for program, peer, command, line in [
                ("jastmere", lambda r: Pop3Peer([mail(i) for i in range(1, 7)], replies=r), "RETR 4", "RETR 4"),
                ("lintrove", lambda r: Imap4Peer({i: mail(i) for i in range(1, 7)}, replies=r), "FETCH 4",
                 " UID FETCH 4 (RFC822)")]:
            self.folder.clear()
            with self.subTest(program), peer({command: stall}) as server:
                child = subprocess.Popen(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         **self.folder.command(program, server.port, "-k"))
                deadline = time.monotonic() + 30
                while not any(c.endswith(line) for c in server.commands):
                    self.assertLess(time.monotonic(), deadline, "the collector never asked for mail 4")
                    time.sleep(0.05)
                child.send_signal(signal.SIGKILL)
                child.wait(30)
                self.assertEqual(sorted(self.folder.saved_ids()), [b"m%d@remote.test" % i for i in (1, 2, 3)])
                # What a run killed while writing leaves, and a file another collector is
                # writing right now (it holds its lock).
                for name in ("2026010100000099990000.eml.tmp", state_name(
                        server.port, (".uidl" if program == "jastmere" else ".uid") + ".tmp")):
                    with open(os.path.join(self.folder.dir, name), "wb") as f:
                        f.write(b"From: half")
                live = open(os.path.join(self.folder.dir, "2026010100000099980000.eml.tmp"), "wb")
                self.addCleanup(live.close)
                fcntl.flock(live, fcntl.LOCK_EX)
                server.replies.clear()
                again = self.folder.run(program, server.port, "-k")
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertIn(b"fetched 3 of 6", again.stderr)
                self.assertEqual(sorted(self.folder.saved_ids()), [b"m%d@remote.test" % i for i in range(1, 7)])
                self.assertEqual(self.folder.leftovers(), ["2026010100000099980000.eml.tmp"])
                live.close()


class KilledWhileNaming(unittest.TestCase):
    """A "-k" run killed with a mail whole under its temporary name, its state counting it,
    before the file gets its own name or right after: the next run names it where needed
    and collects only the rest, so every mail is stored once."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.tmp.cleanup)

    def test_killed_at_the_third_mail(self):
        for program, peer in [("jastmere", lambda: Pop3Peer([mail(i) for i in range(1, 6)])),
                              ("lintrove", lambda: Imap4Peer({i: mail(i) for i in range(1, 6)}))]:
            for after in (False, True):
                self.folder.clear()
                with self.subTest(program=program, after=after), peer() as server:
                    killed = self.folder.run(program, server.port, "-k", env=kill_at_naming(3, after))
                    self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
                    self.assertEqual(len(self.folder.saved_ids()), 3 if after else 2)
                    again = self.folder.run(program, server.port, "-k")
                    self.assertEqual(again.returncode, 0, again.stderr)
                    self.assertIn(b"fetched 2 of 5", again.stderr)
                    self.assertEqual(b"stored by an earlier run that ended before it named it" in again.stdout,
                                     not after, again.stdout)
                    self.assertEqual(sorted(self.folder.saved_ids()), [b"m%d@remote.test" % i for i in range(1, 6)])
                    self.assertEqual(self.folder.leftovers(), [])


    def test_another_account_runs_in_between(self):
        """The folder is shared (the delivery agent's queue folder): another account's run
        before the killed account's next run leaves the mail its state counts alone."""
        for program, peer in [("jastmere", lambda: Pop3Peer([mail(i) for i in range(1, 4)])),
                              ("lintrove", lambda: Imap4Peer({i: mail(i) for i in range(1, 4)}))]:
            self.folder.clear()
            with self.subTest(program), peer() as server:
                env = {"LD_PRELOAD": KILL_AT_NAMING, "TOLVANE_KILL_AT_NAMING": "2"}
                killed = self.folder.run(program, server.port, "-k", user="alice", env=env)
                self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
                for user in ("bob", "alice"):
                    run = self.folder.run(program, server.port, "-k", user=user)
                    self.assertEqual(run.returncode, 0, run.stderr)
                # Three mails for each account, each once.
                self.assertEqual(sorted(self.folder.saved_ids()),
                                 sorted([b"m%d@remote.test" % i for i in range(1, 4)] * 2))
                self.assertEqual(self.folder.leftovers(), [])


    def test_disk_full_while_adding_to_the_state(self):
        """The disk fills half way through a mail's state line: the run fails, and the part
        written goes, so neither a prefix of that ID (here the next mail's whole ID) counts
        as stored nor is the next line glued to it."""
        whole = "abcdefghijklmnopqrstuvwxyz0123456789ABCD"
        for at in (1, 2):
            self.folder.clear()
            with self.subTest(at=at), Pop3Peer([mail(1), mail(2), mail(3)], uids=["u0", whole, whole[:34]]) as server:
                full = self.folder.run("jastmere", server.port, "-k",
                                       env={"LD_PRELOAD": FULL_STATE_DISK, "TOLVANE_FULL_STATE_AT": str(at)})
                self.assertEqual(full.returncode, 6, full.stderr)
                self.assertIn(b"could not save", full.stderr)
                for _ in range(2):
                    again = self.folder.run("jastmere", server.port, "-k")
                    self.assertEqual(again.returncode, 0, again.stderr)
                self.assertEqual(sorted(self.folder.saved_ids()), [b"m%d@remote.test" % i for i in (1, 2, 3)])


class KeepModeState(unittest.TestCase):
    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.tmp.cleanup)

    def test_one_user_of_two_servers_on_two_ports_by_turns(self):
        """Two servers on one address and two ports (tunnels), one user name, collected by
        turns into one folder, three runs each: each port keeps its own state, so every mail
        is stored once, whether the two give other unique IDs (POP3 here) or the same UIDs
        (IMAP4 here)."""
        for program, make in [
                ("jastmere", lambda first, ids: Pop3Peer([mail(i) for i in range(first, first + 3)], uids=ids)),
                ("lintrove", lambda first, ids: Imap4Peer({i - first + 1: mail(i) for i in range(first, first + 3)}))]:
            self.folder.clear()
            with self.subTest(program), make(1, ["a1", "a2", "a3"]) as one, make(11, ["b1", "b2", "b3"]) as two:
                for _ in range(3):
                    for server in (one, two):
                        run = self.folder.run(program, server.port, "-k")
                        self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(sorted(self.folder.saved_ids()),
                                 sorted(b"m%d@remote.test" % i for i in (1, 2, 3, 11, 12, 13)))

    def test_state_file_names(self):
        # user, the state file name in the working folder
        cases = [("bob", "bob@127.0.0.1%:{port}"), ("dept/alice", "dept%2Falice@127.0.0.1%:{port}"),
                 ("../x", "%2E.%2Fx@127.0.0.1%:{port}"), ("50%", "50%25@127.0.0.1%:{port}"),
                 ("a%2Fb", "a%252Fb@127.0.0.1%:{port}"), ("tab\tme", "tab%09me@127.0.0.1%:{port}"),
                 ("u" * 300, "u" * 100 + "~{hash}")]
        for program, peer, suffix in [("jastmere", lambda: Pop3Peer([mail(1), mail(2)]), ".uidl"),
                                      ("lintrove", lambda: Imap4Peer({1: mail(1), 2: mail(2)}), ".uid")]:
            for user, name in cases:
                self.folder.clear()
                with self.subTest(program=program, user=user), peer() as server:
                    first = self.folder.run(program, server.port, "-k", user=user)
                    self.assertEqual(first.returncode, 0, first.stderr)
                    self.assertIn(b"fetched 2 of 2", first.stderr)
                    again = self.folder.run(program, server.port, "-k", user=user)
                    self.assertEqual(again.returncode, 0, again.stderr)
                    self.assertIn(b"fetched 0 of 2", again.stderr)
                    name = name.format(port=server.port, hash=hashlib.sha256(
                        b"u" * 300 + b"@127.0.0.1\0:%d" % server.port).hexdigest())
                    self.assertEqual(sorted(f for f in os.listdir(self.folder.dir) if not f.endswith(".eml")),
                                     sorted([name + suffix] + ([name + suffix + ".bak"])))
                    self.assertEqual(sorted(os.listdir(self.folder.tmp.name)), ["work", "world"])

    def test_state_files_of_earlier_versions_are_read(self):
        # Earlier versions left the "%" of a user "50%" as it was.
        for program, peer, suffix, text in [
                ("jastmere", lambda: Pop3Peer([mail(1), mail(2), mail(3)]), ".uidl", "u1\nu2\n"),
                ("lintrove", lambda: Imap4Peer({1: mail(1), 2: mail(2), 3: mail(3)}), ".uid", "NextUID: 3\n")]:
            self.folder.clear()
            with self.subTest(program), peer() as server:
                with open(os.path.join(self.folder.dir, "50%@127.0.0.1" + suffix), "w") as f:
                    f.write(text)
                run = self.folder.run(program, server.port, "-k", user="50%")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(b"fetched 1 of 3", run.stderr)
                self.assertEqual(self.folder.saved_ids(), [b"m3@remote.test"])
                # Taken as this port's, as earlier versions named no port.
                self.assertTrue(os.path.exists(os.path.join(self.folder.dir, state_name(server.port, suffix, "50%25"))))
                self.assertFalse(os.path.exists(os.path.join(self.folder.dir, "50%@127.0.0.1" + suffix)))
                again = self.folder.run(program, server.port, "-k", user="50%")
                self.assertIn(b"fetched 0 of 3", again.stderr)

    def test_planted_state_name_stops_the_run_before_anything_is_collected(self):
        # A file of the state's text where the link points: read through it, it would
        # count mails 1 and 2 as collected.
        plants = [
            ("FIFO", lambda victim, path: os.mkfifo(path), "it is not a regular file"),
            ("symbolic link", lambda victim, path: os.symlink(victim, path), "it is a symbolic link"),
            ("hard link", lambda victim, path: os.link(victim, path), "it has a second name (a hard link)"),
            ("folder", lambda victim, path: os.mkdir(path), "it is a folder"),
        ]
        # The record of mails left over a limit as well: read through a link it would keep
        # them from being told.
        for program, peer, suffix, text in [
                ("jastmere", lambda: Pop3Peer([mail(1), mail(2), mail(3)]), ".uidl", "u1\nu2\n"),
                ("lintrove", lambda: Imap4Peer({1: mail(1), 2: mail(2), 3: mail(3)}), ".uid", "NextUID: 3\n"),
                ("jastmere", lambda: Pop3Peer([mail(1), mail(2), mail(3)]), ".pop3-left",
                 "u1 %d header-4194304\n" % len(mail(1))),
                ("lintrove", lambda: Imap4Peer({1: mail(1), 2: mail(2), 3: mail(3)}), ".imap4-left",
                 "INBOX 1/1 %d header-4194304\n" % len(mail(1)))]:
            for planted, plant, reason in plants:
                self.folder.clear()
                with self.subTest(program=program, planted=planted), peer() as server:
                    victim = os.path.join(self.folder.tmp.name, "victim")
                    with open(victim, "w") as f:
                        f.write(text)
                    state = state_name(server.port, suffix)
                    plant(victim, os.path.join(self.folder.dir, state))
                    cleanup = ["--delete-after", "1"] if program == "lintrove" else []
                    run = self.folder.run(program, server.port, "-k", *cleanup)
                    self.assertEqual(run.returncode, 6, run.stderr)
                    self.assertIn(b'error: state file "%s" cannot be used: %s\n' % (state.encode(), reason.encode()),
                                  run.stderr)
                    self.assertEqual(self.folder.saved_ids(), [])
                    self.assertEqual(len(server.mails), 3)
                    with open(victim) as f:
                        self.assertEqual(f.read(), text)

    def test_save_cut_short_after_its_backup_name(self):
        # Killed between linking the old state as ".bak" and renaming the new one in place.
        for program, peer, suffix, text in [
                ("jastmere", lambda: Pop3Peer([mail(1), mail(2), mail(3)]), ".uidl", "u1\nu2\n"),
                ("lintrove", lambda: Imap4Peer({1: mail(1), 2: mail(2), 3: mail(3)}), ".uid", "NextUID: 3\n")]:
            self.folder.clear()
            with self.subTest(program), peer() as server:
                state = os.path.join(self.folder.dir, state_name(server.port, suffix))
                with open(state, "w") as f:
                    f.write(text)
                os.link(state, state + ".bak")
                run = self.folder.run(program, server.port, "-k")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(b"fetched 1 of 3", run.stderr)
                self.assertEqual(os.stat(state).st_nlink, 1)

    def test_pop3_unique_ids_with_any_printable_byte(self):
        uids = ["a#1", "#", "%23", "x%", "!~"]
        with Pop3Peer([mail(i) for i in range(1, 6)], uids=uids) as server:
            first = self.folder.run("jastmere", server.port, "-k")
            self.assertIn(b"fetched 5 of 5", first.stderr)
            again = self.folder.run("jastmere", server.port, "-k")
            self.assertEqual(again.returncode, 0, again.stderr)
            self.assertIn(b"fetched 0 of 5", again.stderr)
            self.assertEqual(len(self.folder.saved_ids()), 5)

    def test_imap4_state_of_another_mailbox(self):
        """Each mailbox keeps a state of its own in the working folder: a run for another
        mailbox of the same UIDVALIDITY starts from UID 1 without taking INBOX's, and
        --delete-after deletes only what it stored; INBOX is one name in any case."""
        with Imap4Peer({uid: mail(uid) for uid in range(1, 4)}, found=True,
                       capabilities=("IMAP4rev1", "UIDPLUS")) as server:
            self.assertIn(b"fetched 3 of 3", self.folder.run("lintrove", server.port, "-k").stderr)
            server.mails = {uid: mail(10 + uid) for uid in range(1, 6)}  # what "#Archive 1" holds
            run = self.folder.run("lintrove", server.port, "-k", "-mailbox", "#Archive 1", "--delete-after", "1")
            self.assertEqual(sorted(self.folder.saved_ids()),
                             sorted(b"m%d@remote.test" % i for i in (1, 2, 3, 11, 12, 13, 14, 15)))
            self.assertEqual(server.mails, {})
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertNotIn(b"collecting from UID 1", run.stdout)
            self.assertTrue(os.path.isfile(os.path.join(self.folder.dir, state_name(server.port, "%+#Archive 1.uid"))))
            # The state of "#Archive 1" is read back as its own, and INBOX's stays INBOX's.
            server.mails = {6: mail(16)}
            again = self.folder.run("lintrove", server.port, "-k", "-mailbox", "#Archive 1")
            self.assertNotIn(b"collecting from UID 1", again.stdout)
            self.assertIn(b"fetched 1 of 1", again.stderr)
            server.mails = {6: mail(16), 7: mail(17)}
            inbox = self.folder.run("lintrove", server.port, "-k", "-mailbox", "inbox")
            self.assertNotIn(b"collecting from UID 1", inbox.stdout)
            self.assertIn(b"fetched 2 of 2", inbox.stderr)
            run = self.folder.run("lintrove", server.port, "-k")
            self.assertNotIn(b"collecting from UID 1", run.stdout)
            self.assertIn(b"fetched 0 of 2", run.stderr)

    def test_imap4_mailbox_rebuilt_with_a_new_uidvalidity(self):
        with Imap4Peer({1: mail(1), 2: mail(2), 3: mail(3)}, validity=1) as server:
            state = os.path.join(self.folder.dir, state_name(server.port, ".uid"))
            self.assertIn(b"fetched 3 of 3", self.folder.run("lintrove", server.port, "-k").stderr)
            self.assertIn(b"fetched 0 of 3", self.folder.run("lintrove", server.port, "-k").stderr)
            # Rebuilt: new mails under the old UIDs.
            server.mails = {1: mail(4), 2: mail(5), 3: mail(6)}
            server.validity = 2
            run = self.folder.run("lintrove", server.port, "-k")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn(b"fetched 3 of 3", run.stderr)
            self.assertIn(b"UIDVALIDITY", run.stdout)
            self.assertIn(b"fetched 0 of 3", self.folder.run("lintrove", server.port, "-k").stderr)
            self.assertEqual(sorted(self.folder.saved_ids()), [b"m%d@remote.test" % i for i in range(1, 7)])
            # A state file of older versions, without UIDVALIDITY, is read as before.
            with open(state, "w") as f:
                f.write("NextUID: 3\n")
            run = self.folder.run("lintrove", server.port, "-k")
            self.assertIn(b"fetched 1 of 3", run.stderr)
            with open(state) as f:
                self.assertIn("UIDValidity: 2", f.read())


if __name__ == "__main__":
    unittest.main()
