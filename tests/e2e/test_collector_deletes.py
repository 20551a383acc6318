"""Collectors in delete mode (without -k) whose delete does not go through: a refused DELE,
STORE \\Deleted or EXPUNGE, a connection gone before QUIT or at EXPUNGE, a collector killed
between storing a mail and deleting it. The next run deletes what the failed one stored
without storing it again: every mail is stored once and gone from the server in the end,
and no state is left behind."""
import os
import signal
import subprocess
import unittest

from scriptedpeers import Imap4Peer, Pop3Peer, hang_up, mail, on_port
from suite import BIN, in_own_network
from test_collectors_hostile import Folder, kill_at_naming

ALL = [b"m%d@remote.test" % i for i in (1, 2, 3)]

# The n-th naming of a mail file fails; with the state too, the state cannot be written
# again after it (tests/preload/failed_naming.c).
FAILED_NAMING = os.path.join(BIN, "test_failed_naming.so")


def pop3(replies=None, uids=None, port=0):
    return on_port(Pop3Peer, port)([mail(1), mail(2), mail(3)], uids=uids, replies=replies)


def imap4(replies=None, uidplus=True, port=0):
    return on_port(Imap4Peer, port)({1: mail(1), 2: mail(2), 3: mail(3)}, replies=replies,
                                    capabilities=("IMAP4rev1", "UIDPLUS") if uidplus else ("IMAP4rev1",))


class DeleteFails(unittest.TestCase):
    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.tmp.cleanup)

    def states(self):
        return sorted(f for f in os.listdir(self.folder.dir) if f.endswith((".uidl", ".uid", ".bak")))

    def assert_stored_once_and_gone(self, server, runs):
        self.assertEqual(sorted(self.folder.saved_ids()), ALL, [r.stdout + r.stderr for r in runs])
        self.assertEqual(server.mails, {})
        self.assertEqual(self.states(), [])
        self.assertEqual(self.folder.leftovers(), [])

    def killed_before_naming(self, program, server):
        """A run killed before it names its second mail: the run and the temporary name left."""
        killed = self.folder.run(program, server.port, env=kill_at_naming(2, False))
        self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
        [temp] = [f for f in os.listdir(self.folder.dir) if f.endswith(".eml.tmp")]
        return killed, temp

    def test_refused_or_cut_once_then_working(self):
        no = b"{tag} NO not now\r\n"
        # program, the server, its failing answers for the first run
        cases = [("jastmere", pop3, {"DELE 2": b"-ERR locked\r\n"}),
                 ("jastmere", pop3, {"QUIT": hang_up}),
                 ("jastmere", pop3, {"QUIT": b"-ERR some deleted messages not removed\r\n"}),
                 ("lintrove", imap4, {"STORE 2": no}),
                 ("lintrove", imap4, {"EXPUNGE": no}),
                 ("lintrove", lambda r: imap4(r, uidplus=False), {"EXPUNGE": no}),
                 ("lintrove", imap4, {"EXPUNGE": hang_up})]
        for program, peer, failing in cases:
            self.folder.clear()
            with self.subTest(program=program, failing=sorted(failing)), peer(dict(failing)) as server:
                first = self.folder.run(program, server.port)
                self.assertEqual(first.returncode, 6, first.stderr)
                self.assertIn(b"error: ", first.stderr)
                self.assertTrue(server.mails, "the failure removed every mail")
                server.replies.clear()
                runs = [first]
                for _ in range(2):
                    runs.append(self.folder.run(program, server.port))
                    self.assertEqual(runs[-1].returncode, 0, runs[-1].stderr)
                self.assert_stored_once_and_gone(server, runs)

    def test_killed_between_storing_and_deleting(self):
        """SIGKILL at the second mail's naming, before it or right after: the mails stored
        are on the server still (no QUIT, nothing flagged); the next run names the file
        where needed and deletes them without storing them again."""
        for program, peer in [("jastmere", pop3), ("lintrove", imap4)]:
            for after in (False, True):
                self.folder.clear()
                with self.subTest(program=program, after=after), peer() as server:
                    killed = self.folder.run(program, server.port, env=kill_at_naming(2, after))
                    self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
                    self.assertEqual(len(server.mails), 3)
                    again = self.folder.run(program, server.port)
                    self.assertEqual(again.returncode, 0, again.stderr)
                    self.assertIn(b"fetched 1 of 3", again.stderr)
                    self.assertEqual(b"stored by an earlier run that ended before it named it" in again.stdout,
                                     not after, again.stdout)
                    self.assert_stored_once_and_gone(server, [killed, again])

    def test_a_left_mail_that_cannot_be_named_stops_the_run_before_any_delete(self):
        """The file a killed run left under its temporary name has a second link (a backup
        tool's): the next run cannot name it, says so and ends with 6 before it asks the
        server for anything, so the mail the state counts is not deleted unstored. Once the
        link is gone the mail is named and every mail stored once."""
        for program, peer in [("jastmere", pop3), ("lintrove", imap4)]:
            self.folder.clear()
            with self.subTest(program), peer() as server:
                killed, temp = self.killed_before_naming(program, server)
                backup = os.path.join(self.folder.tmp.name, "backup.eml")
                os.link(os.path.join(self.folder.dir, temp), backup)
                stuck = self.folder.run(program, server.port)
                self.assertEqual(stuck.returncode, 6, stuck.stderr)
                self.assertIn(b"cannot be named \"%s\" (it has a second name (a hard link))" % temp[:-4].encode(),
                              stuck.stdout + stuck.stderr)
                self.assertEqual(len(server.mails), 3)
                os.unlink(backup)
                again = self.folder.run(program, server.port)
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assert_stored_once_and_gone(server, [killed, stuck, again])

    def test_a_rename_by_link_cut_short_is_finished(self):
        """Where a file system renames by link and unlink, a run killed between the two
        leaves the mail under both names: the next run drops the temporary one and goes on."""
        for program, peer in [("jastmere", pop3), ("lintrove", imap4)]:
            self.folder.clear()
            with self.subTest(program), peer() as server:
                killed, temp = self.killed_before_naming(program, server)
                os.link(os.path.join(self.folder.dir, temp), os.path.join(self.folder.dir, temp[:-4]))
                again = self.folder.run(program, server.port)
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertFalse([f for f in os.listdir(self.folder.dir) if f.endswith(".tmp")])
                self.assert_stored_once_and_gone(server, [killed, again])

    def test_a_naming_that_fails_after_the_state_took_the_mail(self):
        """The rename of a mail the state counts fails: the run takes the mail out of its
        state again and the next run removes the file and stores the mail anew, or, where
        the state cannot be written either, the file stays and the next run names it. Either
        way the mail is stored once, in delete mode and with -k."""
        for program, peer in [("jastmere", pop3), ("lintrove", imap4)]:
            for mode in ((), ("-k",)):
                for state_too in (False, True):
                    self.folder.clear()
                    env = {"LD_PRELOAD": FAILED_NAMING, "TOLVANE_FAIL_AT_NAMING": "2"}
                    if state_too:
                        env["TOLVANE_FAIL_STATE_TOO"] = "1"
                    with self.subTest(program=program, mode=mode, state_too=state_too), peer() as server:
                        failed = self.folder.run(program, server.port, *mode, env=env)
                        self.assertNotEqual(failed.returncode, 0, failed.stderr)
                        again = self.folder.run(program, server.port, *mode)
                        self.assertEqual(again.returncode, 0, again.stderr)
                        self.assertEqual(b"stored by an earlier run that ended before it named it" in again.stdout,
                                         state_too, again.stdout)
                        if mode:
                            self.assertEqual(sorted(self.folder.saved_ids()), ALL)
                            self.assertEqual(self.folder.leftovers(), [])
                        else:
                            self.assert_stored_once_and_gone(server, [failed, again])

    def test_a_plain_state_of_no_account_is_not_read(self):
        in_own_network(PlainStateOfNoAccount)

    def test_an_earlier_account_state_of_the_mailbox_goes_with_it(self):
        """A mailbox's state still in the account's one file of earlier versions: once a
        run in delete mode has deleted what it names, that file is gone with its backup,
        so that no later run takes either for a mailbox's state. A file that names another
        mailbox stays, and so does its backup, whatever that names."""
        # mailbox the file names, the one its backup names (None: none), mails fetched, files left
        cases = [("Work", None, 1, False), ("Work", "Other", 1, False), ("Other", "Work", 3, True)]
        for named, backup, fetched, left in cases:
            self.folder.clear()
            with self.subTest(named=named, backup=backup), imap4() as server:
                account = os.path.join(self.folder.dir, "bob@127.0.0.1%%:%d.uid" % server.port)
                for path, mailbox in [(account, named), (account + ".bak", backup)]:
                    if mailbox:
                        with open(path, "w") as f:
                            f.write("Mailbox: %s\nNextUID: 3\nUIDValidity: 1\nPort: %d\n" % (mailbox, server.port))
                before = self.states()
                run = self.folder.run("lintrove", server.port, "-mailbox", "Work")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(b"fetched %d of 3" % fetched, run.stderr)
                self.assertEqual(server.mails, {})
                self.assertEqual(self.states(), before if left else [])

    def test_after_keep_mode(self):
        """Mails kept by -k runs are stored already: a run without -k deletes them and
        stores only the new one."""
        for program, peer in [("jastmere", pop3), ("lintrove", imap4)]:
            self.folder.clear()
            with self.subTest(program), peer() as server:
                kept = server.mails.pop(3)
                keep = self.folder.run(program, server.port, "-k")
                self.assertEqual(keep.returncode, 0, keep.stderr)
                server.mails[3] = kept
                run = self.folder.run(program, server.port)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(b"fetched 1 of 3", run.stderr)
                self.assert_stored_once_and_gone(server, [keep, run])

    def test_pop3_server_without_unique_ids(self):
        """Nothing tells a mail stored but not deleted from a new one: it is stored again
        rather than lost."""
        with pop3({"UIDL": b"-ERR not here\r\n", "DELE 2": b"-ERR locked\r\n"}) as server:
            first = self.folder.run("jastmere", server.port)
            self.assertEqual(first.returncode, 6, first.stderr)
            del server.replies["DELE 2"]
            again = self.folder.run("jastmere", server.port)
            self.assertEqual(again.returncode, 0, again.stderr)
            self.assertEqual(sorted(self.folder.saved_ids()), sorted(ALL + [b"m2@remote.test"]))
            self.assertEqual(server.mails, {})
            self.assertEqual(self.states(), [])


@unittest.skipUnless(os.environ.get("TOLVANE_OWN_NETWORK"), "started by in_own_network")
class PlainStateOfNoAccount(unittest.TestCase):
    """On the protocols' own ports earlier versions' -k kept its state as plain "uidl" or
    "uid", which names no account: in a folder several accounts collect into it may be
    another's. Delete mode neither reads it (it would delete mails unstored) nor removes it."""

    def test_delete_mode_leaves_it_alone(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        for program, peer, port, plain, text in [("jastmere", pop3, 110, "uidl", "u1\nu2\n"),
                                                 ("lintrove", imap4, 143, "uid", "NextUID: 3\n")]:
            folder = Folder()
            self.addCleanup(folder.tmp.cleanup)
            with self.subTest(program), peer(port=port) as server:
                with open(os.path.join(folder.dir, plain), "w") as f:
                    f.write(text)
                run = folder.run(program, port)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(sorted(folder.saved_ids()), ALL)
                self.assertEqual(server.mails, {})
                with open(os.path.join(folder.dir, plain)) as f:
                    self.assertEqual(f.read(), text)


if __name__ == "__main__":
    unittest.main()
