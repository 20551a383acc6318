"""The collectors and the mails they cannot take: a mail whose header block is larger than
the suite's servers take in, and one whose answer holds a line over the reader's limit, stay
on the server in every mode, never deleted; the mails between them are collected. Each
mail left is told of once, not in every run, and is not fetched again while the limit
holds; every run that leaves one ends with exit code 3. Lines of a mail may be as long as
the mail: a header line of 1.5 MB is collected. A header block of exactly the limit is
collected, and the delivery agent puts the mail file into a mailbox."""
import imaplib
import os
import poplib
import time
import unittest

import suite  # noqa: F401  (puts tests/helpers on the path)
from dovecotpeer import Dovecot, available
from scriptedpeers import Imap4Peer, Pop3Peer, mail, message_ids
from test_collectors import CollectorRun, without_received
from mailroot import MailRoot
from test_collectors_hostile import Folder
from collectorworld import state_name

# The most of a mail's own header block that the suite's servers take in.
HEADER_LIMIT = 4 << 20


def with_header_block(number, size, line=998, first=b""):
    """A mail whose header block, its empty line counted, is size bytes, in lines of at
    most line bytes; first: lines on top."""
    head = first + b"From: a%d@remote.test\r\nMessage-ID: <m%d@remote.test>\r\n" % (number, number)
    rest = size - len(head) - 2
    lines = []
    while rest > 0:
        take = min(line, rest)
        if 0 < rest - take < 12:  # a last line too short for a field: this one is shorter
            take = rest - 12
        lines.append(b"X-Fill: " + b"y" * (take - 10) + b"\r\n")
        rest -= take
    data = head + b"".join(lines) + b"\r\nbody %d\r\n" % number
    assert data.index(b"\r\n\r\n") + 4 == size
    return data


def long_flags_fetch(uid, data):
    """The FETCH answer of a mail with a FLAGS list on a line of 1.5 MB before the mail."""
    flags = b" ".join(b"$k%d" % i for i in range(200000))[:1500000]
    return (b"* %d FETCH (UID %d FLAGS (%s) RFC822 {%d}\r\n" % (uid, uid, flags, len(data)) + data +
            b")\r\n{tag} OK done\r\n")


TOLD = b" left on the server\n"


def renumber(server):
    """A POP3 session numbers the mails from 1 on: the scripted server as a new session finds it."""
    numbers = sorted(server.mails)
    server.uids = {n: server.uids[old] for n, old in enumerate(numbers, 1)}
    server.mails = {n: server.mails[old] for n, old in enumerate(numbers, 1)}


@unittest.skipUnless(available(), "Dovecot (dovecot-pop3d, dovecot-imapd) is not installed")
class AgainstDovecot(unittest.TestCase):
    """Between normal mails: a header line of 1.5 MB (collected), header blocks of 4 MiB + 1
    in short lines and of 6 MiB in one line (left), and one of 4 MiB, the most the suite's
    own servers take in (collected)."""

    def setUp(self):
        self.mails = [with_header_block(1, 300), with_header_block(2, 1500000, line=1500000),
                      with_header_block(3, HEADER_LIMIT + 1), with_header_block(4, 6 << 20, line=6 << 20),
                      with_header_block(5, HEADER_LIMIT), with_header_block(6, 300)]
        self.dovecot = Dovecot({"bob": "secret"})
        # Arrived three days ago, for --delete-after.
        old = time.time() - 3 * 86400
        for i, data in enumerate(self.mails):
            path = self.dovecot.add_mail("bob", data, name="%d.tolvane" % (1000 + i))
            os.utime(path, (old, old))
        self.dovecot.start()
        self.addCleanup(self.dovecot.close)
        self.taken = sorted(self.mails[i] for i in (0, 1, 4, 5))

    def run_twice(self, program, port, *options):
        run = CollectorRun(program)
        self.addCleanup(run.close)
        first = run.run("127.0.0.1", "bob", "secret", "-p", port, *options)
        self.assertEqual(first.returncode, 3, first.stderr)
        self.assertEqual(sorted(without_received(run.read(f)) for f in run.files()), self.taken)
        # Told of once; the next run says only that they stay.
        again = run.run("127.0.0.1", "bob", "secret", "-p", port, *options)
        self.assertEqual(again.returncode, 3, again.stderr)
        self.assertNotIn(TOLD, again.stderr)
        self.assertEqual(len(run.files()), 4)
        return first, again

    def server_sizes(self):
        """The sizes of the mails on the server (its lines are too long for poplib to read)."""
        pop = poplib.POP3("127.0.0.1", self.dovecot.pop3_port)
        pop.user("bob")
        pop.pass_("secret")
        sizes = sorted(int(line.split()[1]) for line in pop.list()[1])
        pop.quit()
        return sizes

    def assert_left_on_server(self):
        self.assertEqual(self.server_sizes(), [len(self.mails[2]), len(self.mails[3])])

    def test_pop3_delete_mode(self):
        first, again = self.run_twice("jastmere", self.dovecot.pop3_port)
        for number, block in ((3, HEADER_LIMIT + 1), (4, 6 << 20)):
            self.assertIn(b"warning: mail %d has a header block of %d bytes, more than the %d a mail may have; left "
                          b"on the server\n" % (number, block, HEADER_LIMIT), first.stderr)
        self.assertIn(b"2 mails the server listed were not collected and stay on it: mail 3, 4\n", first.stderr)
        self.assertIn(b"fetched 4 of 6 mails", first.stderr)
        self.assertIn(b"2 mails the server listed were not collected and stay on it: mail 1, 2\n", again.stderr)
        self.assertIn(b"fetched 0 of 2 mails", again.stderr)
        self.assert_left_on_server()

    def test_imap4_keep_and_delete_after(self):
        first, again = self.run_twice("lintrove", self.dovecot.imap_port, "-k", "--delete-after", "1")
        for uid in (3, 4):
            self.assertRegex(first.stderr, rb"warning: the mail of UID %d has a header block of \d+ bytes" % uid)
        self.assertIn(b"stay on it: UID 3, 4\n", again.stderr)
        self.assert_left_on_server()
        imap = imaplib.IMAP4("127.0.0.1", self.dovecot.imap_port)
        imap.login("bob", "secret")
        imap.select("INBOX")
        _, flags = imap.uid("FETCH", "1:*", "(FLAGS)")
        imap.logout()
        self.assertFalse([f for f in flags if b"\\Deleted" in f], flags)


class EveryMode(unittest.TestCase):
    """The same against scripted servers, in each mode: delete, -k (with --delete-after),
    -r command; the servers' transcripts show what was fetched and deleted."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.tmp.cleanup)

    def test_pop3(self):
        mails = [mail(1), with_header_block(2, HEADER_LIMIT + 1), mail(3)]
        piped = os.path.join(self.folder.dir, "piped")
        # name, options, the mails left on the server after a run
        cases = [("delete", [], ["u2"]), ("keep", ["-k"], ["u1", "u2", "u3"]),
                 ("command", ["-r", "/bin/sh -c 'cat >> \"$0\"' " + piped], ["u2"])]
        for name, options, left in cases:
            self.folder.clear()
            with self.subTest(name), Pop3Peer(mails) as server:
                for first in (True, False):
                    before = len(server.commands)
                    run = self.folder.run("jastmere", server.port, *options)
                    self.assertEqual(run.returncode, 3, run.stderr)
                    self.assertEqual(TOLD in run.stderr, first, run.stderr)
                    self.assertIn(b"1 mail the server listed was not collected and stays on it: mail ", run.stderr)
                    self.assertEqual(sorted(server.uids[n] for n in server.mails), left)
                    if not first:
                        # Not fetched again while the limit holds.
                        self.assertFalse([c for c in server.commands[before:] if c.startswith("RETR")])
                    renumber(server)
                if name == "command":
                    with open(piped, "rb") as f:
                        self.assertEqual(message_ids(f.read()), [b"m1@remote.test", b"m3@remote.test"])
                else:
                    self.assertEqual(self.folder.saved_ids(), [b"m1@remote.test", b"m3@remote.test"])
                if name == "keep":
                    with open(os.path.join(self.folder.dir, state_name(server.port, ".uidl"))) as f:
                        # The port it is for first, then the IDs.
                        self.assertEqual(f.read().split(), ["%%:%d" % server.port, "u1", "u3"])

    def test_header_block_at_the_limit_is_delivered(self):
        """Exactly the limit of its own header block: collected, its envelope rebuilt from its
        Received line, and put by the delivery agent into the account's mailbox; one byte
        more stays on the server."""
        received = b"Received: from a by b.remote.test for <alice@example.test>; Mon, 1 Jan 2024 00:00:00 +0000\r\n"
        mails = [with_header_block(n, HEADER_LIMIT + n - 1, first=received) for n in (1, 2)]
        root = MailRoot(own_dns=True)
        self.addCleanup(root.cleanup)
        with Pop3Peer(mails) as server:
            # The delivery agent's configuration tells the collector that alice is local.
            run = self.folder.run("jastmere", server.port, "-re", env={"MAILCONFIGDIR": root.cfg}, to=())
            self.assertEqual(run.returncode, 3, run.stderr)
            self.assertEqual(sorted(server.mails), [2])
        [name] = [f for f in os.listdir(self.folder.dir) if f.endswith(".eml")]
        root.start()
        with open(os.path.join(self.folder.dir, name), "rb") as f:
            root.queue_mail(name, f.read())
        root.wait_for(lambda: root.files("spool", "alice") or root.files("error"), "the delivery", 120)
        self.assertEqual(root.files("error"), [])
        [delivered] = root.files("spool", "alice")
        # Its known fields are written in the agent's order, the rest as they came.
        fill = mails[0][mails[0].index(b"X-Fill: "):]
        self.assertTrue(root.read("spool", "alice", delivered).endswith(fill))

    def test_pop3_id_given_to_another_mail(self):
        """A server may give the unique ID of a mail that is gone to a new one, or (against
        the rules) of one still there: the record of the mail left keeps no other mail from
        being collected, even one of its size."""
        big = with_header_block(1, HEADER_LIMIT + 1)
        twin = mail(3, b"x" * (len(big) - len(mail(3, b""))))
        self.assertEqual(len(twin), len(big))
        for name, after in (("gone", {1: (mail(3), "x")}), ("there", {1: (big, "x"), 2: (twin, "x")})):
            self.folder.clear()
            with self.subTest(name), Pop3Peer([big, mail(2)], uids=["x", "y"]) as server:
                self.assertEqual(self.folder.run("jastmere", server.port).returncode, 3)
                server.mails = {n: data for n, (data, _) in after.items()}
                server.uids = {n: uid for n, (_, uid) in after.items()}
                run = self.folder.run("jastmere", server.port)
                self.assertEqual(run.returncode, 0 if name == "gone" else 3, run.stderr)
                self.assertEqual(self.folder.saved_ids(), [b"m2@remote.test", b"m3@remote.test"])
                self.assertEqual(list(server.mails), [] if name == "gone" else [1])
                if name == "gone":
                    self.assertEqual(self.folder.leftovers(), [])

    def test_imap4_uid_given_to_another_mail(self):
        """A mailbox restored under its old UIDVALIDITY holds other mails under the UIDs: the
        record of a mail left keeps no other mail from being collected."""
        with Imap4Peer({1: with_header_block(1, HEADER_LIMIT + 1), 2: mail(2)}) as server:
            self.assertEqual(self.folder.run("lintrove", server.port).returncode, 3)
            server.mails = {1: mail(3)}
            run = self.folder.run("lintrove", server.port)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(self.folder.saved_ids(), [b"m2@remote.test", b"m3@remote.test"])
            self.assertEqual(server.mails, {})

    def test_pop3_over_max_is_noted_once(self):
        """-max is a choice: noted once, the run ends with 0, and without -max the mail comes."""
        with Pop3Peer([mail(1), mail(2, b"x" * 3000 + b"\r\n")]) as server:
            for first in (True, False):
                run = self.folder.run("jastmere", server.port, "-k", "-max", "1000")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(b"note: mail 2 is larger than -max 1000 (" in run.stdout, first, run.stdout)
            run = self.folder.run("jastmere", server.port, "-k")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(self.folder.saved_ids(), [b"m1@remote.test", b"m2@remote.test"])

    def test_imap4(self):
        """UID 2: a header block larger than a mail may have; UID 3: a FLAGS line of
        1.5 MB in the answer to its FETCH."""
        mails = {1: mail(1), 2: with_header_block(2, HEADER_LIMIT + 1), 3: mail(3), 4: mail(4)}
        cases = [("delete", [], [2, 3]), ("keep", ["-k"], [1, 2, 3, 4]),
                 ("keep, delete after a day", ["-k", "--delete-after", "1"], [2, 3])]
        for name, options, left in cases:
            self.folder.clear()
            with self.subTest(name), Imap4Peer(mails, replies={"FETCH 3": long_flags_fetch(3, mails[3])}, found=True,
                                               capabilities=("IMAP4rev1", "UIDPLUS")) as server:
                for first in (True, False):
                    before = len(server.commands)
                    run = self.folder.run("lintrove", server.port, *options)
                    self.assertEqual(run.returncode, 3, run.stderr)
                    self.assertEqual(b"warning: the mail of UID 2 has a header block of " in run.stderr, first)
                    self.assertEqual(b"warning: the mail of UID 3 came with a line longer than 1048576 bytes; left on "
                                     b"the server\n" in run.stderr, first, run.stderr)
                    self.assertIn(b"2 mails the server listed were not collected and stay on it: UID 2, 3\n",
                                  run.stderr)
                    self.assertEqual(sorted(server.mails), left)
                    self.assertFalse({2, 3} & server.flagged)
                    if not first:
                        self.assertFalse([c for c in server.commands[before:] if c.endswith("(RFC822)")])
                self.assertEqual(self.folder.saved_ids(), [b"m1@remote.test", b"m4@remote.test"])
