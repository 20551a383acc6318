"""A list distribution (and the answers to one list command) reaches the queue whole or not at
all. A run whose queue fills midway leaves no copy behind, and running it again once there is
room sends each member one copy. A run killed midway leaves nothing the delivery agent would
take; the next run of a list program undoes what it left (the post may then run again), or
queues it whole when every copy had been written."""
import os
import re
import subprocess
import unittest

from mailroot import BIN
from test_lists import ListRoot, list_mail

# Kills a program at the n-th naming of a mail file (tests/preload/kill_at_naming.c).
KILL_AT_NAMING = os.path.join(BIN, "test_kill_at_naming.so")
# Turns a folder read-only midway (tests/preload/readonly_folder.c).
READONLY_FOLDER = os.path.join(BIN, "test_readonly_folder.so")
# Loses a written file before the sync that tells it (tests/preload/writeback_error.c).
WRITEBACK_ERROR = os.path.join(BIN, "test_writeback_error.so")
MEMBERS = ("ann@example.test", "bob@example.test", "carl@example.test", "dan@remote.test", "eve@remote.test")
BATCHES = ".batches"


class ListBatches(unittest.TestCase):
    def root(self):
        root = ListRoot(members=MEMBERS, settings="Owner: owner@example.test\n")
        self.addCleanup(root.cleanup)
        return root

    def run_killed(self, root, program, args, at, moving=False, ending=None, after=False):
        """Runs a list program that is killed at the at-th naming of a mail file: the at-th copy
        whole under its temporary name, or with moving the at-th copy moved into the queue; with
        ending, at the at-th rename of a file of that ending (right after it with after)."""
        env = dict(root.env(), LD_PRELOAD=KILL_AT_NAMING, TOLVANE_KILL_AT_NAMING=str(at))
        if moving:
            env["TOLVANE_KILL_NAMING_FROM"] = ".eml"
        if ending:
            env["TOLVANE_KILL_NAMING_FROM"] = ending
        if after:
            env["TOLVANE_KILL_AFTER_NAMING"] = "1"
        r = subprocess.run([os.path.join(BIN, program)] + args, capture_output=True, env=env, cwd=root.root,
                           timeout=120)
        self.assertEqual(r.returncode, -9, r.stdout + r.stderr)
        return r

    def recipients(self, root):
        return sorted(re.search(rb"X-Envelope-To: (.*)\r\n", data).group(1).decode() for _, data in root.queued())

    def batches(self, root):
        folder = root.path("queue", BATCHES)
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def small_queue(self, root, free):
        """The queue on a file system of its own, filled up to free bytes."""
        if os.geteuid() != 0:
            self.skipTest("mounting a file system needs root")
        queue = root.path("queue")
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", queue],
                                capture_output=True, text=True)
        if result.returncode != 0:
            self.skipTest("no tmpfs: " + result.stderr)
        self.addCleanup(subprocess.run, ["umount", "-l", queue], capture_output=True)
        filler = os.path.join(queue, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            room = os.statvfs(queue)
            os.posix_fallocate(fd, 0, room.f_bavail * room.f_frsize - free)
        finally:
            os.close(fd)
        return filler

    def test_a_queue_that_fills_midway_gets_no_copy_and_the_next_run_sends_each_one(self):
        root = self.root()
        # Room for about two copies of the five.
        filler = self.small_queue(root, 32 * 1024)
        mail = root.place(list_mail(body="x" * 10000 + "\r\n"))
        r = root.run("morvassy", "news", mail, "-s")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn(b"error: couldn't write <l1@t>", r.stderr)
        self.assertGreater(r.stdout.count(b"saving file as"), 1, "the queue filled midway")
        self.assertIn(b"error: no copy of <l1@t> was queued; the mail may be distributed again.\n", r.stderr)
        self.assertNotIn(b" accepted\n", r.stdout)
        self.assertEqual(root.queued(), [])
        self.assertEqual(self.batches(root), [])
        self.assertTrue(os.path.exists(mail))
        # Room again: the same mail goes to every member once.
        os.unlink(filler)
        r = root.run("morvassy", "news", mail, "-s")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.recipients(root), sorted(MEMBERS))
        self.assertEqual(r.stdout.count(b" accepted\n"), len(MEMBERS))
        self.assertFalse(os.path.exists(mail))
        self.assertEqual(self.batches(root), [])

    def test_a_run_killed_while_writing_leaves_nothing_and_the_post_runs_again(self):
        root = self.root()
        mail = root.place(list_mail())
        # Every copy written, the batch not yet marked whole.
        self.run_killed(root, "morvassy", ["news", mail, "-s"], 1, ending="job.new")
        self.assertEqual(root.queued(), [])
        self.assertEqual(len(self.batches(root)), 1)
        # The next run undoes the batch, and the Message-ID it took counts for nothing.
        r = root.run("morvassy", "news", mail, "-s")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.recipients(root), sorted(MEMBERS))
        self.assertEqual(self.batches(root), [])
        self.assertFalse(os.path.exists(mail))

    def test_a_run_killed_while_queueing_is_finished_by_the_next_run(self):
        root = self.root()
        mail = root.place(list_mail())
        self.run_killed(root, "morvassy", ["news", mail, "-s"], 3, moving=True)
        self.assertEqual(len(root.queued()), 2)
        # The same mail run again: its copies are queued, none twice, and its file goes.
        r = root.run("morvassy", "news", mail, "-s")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(b"note: mail <l1@t> was distributed by a run that stopped midway: its copies are queued now",
                      r.stdout)
        self.assertEqual(self.recipients(root), sorted(MEMBERS))
        self.assertEqual(self.batches(root), [])
        self.assertFalse(os.path.exists(mail))
        # Another mail's run finishes such a batch as well, and then does its own work.
        mail = root.place(list_mail(message_id="l2@t"), "m2.eml")
        self.run_killed(root, "morvassy", ["news", mail, "-s"], 1, moving=True)
        r = root.run("morvassy", "news", root.place(list_mail(message_id="l3@t"), "m3.eml"), "-s")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(len(root.queued()), 3 * len(MEMBERS))
        self.assertEqual(self.batches(root), [])
        # Its own file stays: run again, it is known as distributed.
        r = root.run("morvassy", "news", mail, "-s")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"was distributed to the list within the last 7 days", r.stderr)

    def assert_each_member_gets_one_copy_from_a_run_again(self, root, mail):
        """The same mail run again: every member has exactly one copy in the queue, and the
        batches are all finished."""
        r = root.run("morvassy", "news", mail, "-s")
        self.assertEqual(self.recipients(root), sorted(MEMBERS), r.stdout + r.stderr)
        self.assertEqual(self.batches(root), [])

    def test_a_run_killed_right_after_its_record_took_the_post_leaves_it_free(self):
        root = self.root()
        mail = root.place(list_mail())
        self.run_killed(root, "morvassy", ["news", mail, "-s"], 1, ending=".posted.tmp", after=True)
        self.assertEqual(root.queued(), [])
        self.assert_each_member_gets_one_copy_from_a_run_again(root, mail)
        self.assertFalse(os.path.exists(mail))

    def test_a_run_killed_midway_leaves_a_post_with_a_long_message_id_as_one_without(self):
        # A Message-ID past any note buffer, killed before the batch is whole and while queueing.
        for length in (70000, 1000000):
            for kill in (dict(ending="job.new"), dict(moving=True)):
                with self.subTest(length=length, kill=kill):
                    root = self.root()
                    mail = root.place(list_mail(message_id="a" * length + "@t"))
                    self.run_killed(root, "morvassy", ["news", mail, "-s"], 1, **kill)
                    self.assert_each_member_gets_one_copy_from_a_run_again(root, mail)
                    self.assertFalse(os.path.exists(mail))

    def test_a_copy_the_disk_lost_before_the_sync_keeps_the_whole_post_out_of_the_queue(self):
        for lost in (1, len(MEMBERS)):
            with self.subTest(lost=lost):
                root = self.root()
                mail = root.place(list_mail())
                env = dict(root.env(), LD_PRELOAD=WRITEBACK_ERROR, TOLVANE_WRITEBACK_ERROR_AT=str(lost))
                r = subprocess.run([os.path.join(BIN, "morvassy"), "news", mail, "-s"], capture_output=True, env=env,
                                   cwd=root.root, timeout=120)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(b"error: no copy of <l1@t> was queued", r.stderr)
                self.assertEqual(root.queued(), [])
                self.assertEqual(self.batches(root), [])
                self.assert_each_member_gets_one_copy_from_a_run_again(root, mail)

    def test_a_batch_another_user_planted_is_left_alone(self):
        if os.geteuid() != 0:
            self.skipTest("files of another user need root")
        other = 65534
        # Batches another user could write: one of theirs in the program's folder, or the
        # folder itself theirs.
        for owned_folder in (False, True):
            with self.subTest(owned_folder=owned_folder):
                root = self.root()
                victim = root.path("victim")
                root.write("victim", "kept as it is\n")
                batches = root.path("queue", BATCHES)
                os.mkdir(batches, 0o700)
                for name, note in (("1.1.0", "job.whole"), ("2.2.0", "job.new")):
                    folder = os.path.join(batches, name)
                    os.mkdir(folder, 0o777)
                    root.write(os.path.join("queue", BATCHES, name, note),
                               "record: %s\nmessage-id: planted@t\nmail: /nowhere\n" % victim)
                    root.write(os.path.join("queue", BATCHES, name, "planted.eml"),
                               "X-Envelope-From: <x@remote.test>\r\nX-Envelope-To: <ann@example.test>\r\n\r\nhi\r\n")
                    for path in [folder] + [os.path.join(folder, f) for f in os.listdir(folder)]:
                        os.chown(path, other, other)
                if owned_folder:
                    os.chmod(batches, 0o777)
                    os.chown(batches, other, other)
                mail = root.place(list_mail())
                r = root.run("morvassy", "news", mail, "-s")
                self.assertNotIn("planted.eml", root.files("queue"), r.stdout + r.stderr)
                self.assertEqual(root.read("victim"), b"kept as it is\n")
                self.assertEqual(sorted(os.listdir(batches)), ["1.1.0", "2.2.0"])
                if owned_folder:
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertEqual(root.queued(), [])
                else:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(self.recipients(root), sorted(MEMBERS))

    def test_a_lock_folder_failing_midway_distributes_the_post_once(self):
        root = self.root()
        mail = root.place(list_mail())
        locks = root.path("cfg", "locks")
        os.makedirs(locks, exist_ok=True)
        # The mail's own lock is taken; the folder fails after it.
        env = dict(root.env(), LD_PRELOAD=READONLY_FOLDER, TOLVANE_READONLY_FOLDER=locks, TOLVANE_READONLY_AFTER="1")
        r = subprocess.run([os.path.join(BIN, "morvassy"), "news", mail, "-s"], capture_output=True, env=env,
                           cwd=root.root, timeout=120)
        self.assertIn(r.returncode, (0, 1), r.stdout + r.stderr)
        self.assert_each_member_gets_one_copy_from_a_run_again(root, mail)

    def test_the_answers_to_a_refused_command_go_together(self):
        """The asker's answer and the owner's notice: a run killed before they are queued queues neither."""
        root = self.root()
        root.write("lists/news.cfg", "PublicControl: 0\nOwner: owner@example.test\n")
        mail = root.place(b"X-Envelope-From: <zoe@example.test>\r\nX-Envelope-To: <news-request@example.test>\r\n"
                          b"From: zoe@example.test\r\nSubject: x\r\n\r\nwho news\r\n")
        self.run_killed(root, "nettlor", [mail, "-s"], 1, ending="job.new")
        self.assertEqual(root.queued(), [])
        os.remove(root.path("lists", "news.answered"))
        r = root.run("nettlor", mail, "-s")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.recipients(root), ["owner@example.test", "zoe@example.test"])
        self.assertEqual(self.batches(root), [])


if __name__ == "__main__":
    unittest.main()
