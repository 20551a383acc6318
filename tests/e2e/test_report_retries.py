"""A delivery report or an automatic reply that cannot be handed over for a reason that passes
(the SMTP server down or answering 452, a full disk) waits and is tried again, also after a
stop and start of the delivery agent; it reaches its recipient once, and the error folder
holds nothing of it. A report the server refuses for good (relaying not allowed) is logged
as the configuration fault it is. A report goes once when the agent is killed while its reply
program hands it over, and when its run cannot be removed after it went."""
import os
import signal
import threading
import unittest

from mailroot import BIN, MailRoot, mail_bytes
from remotehelpers import has_usable_ipv4
from smtpsink import SmtpSink
from suite import free_port
from test_duviz import dranmoor_config, start_dranmoor, with_programs
from test_served_once import READONLY, readonly_on_demand, served_record

# Fills the disk under some files on demand (tests/preload/full_disk.c).
FULL_DISK = os.path.join(BIN, "test_full_disk.so")


def run_files(root, folder):
    """The report runs waiting in a folder: "<mail>.sender-report" and the rest."""
    return sorted(n for n in os.listdir(root.path(folder)) if "-report" in n)


def processes(path):
    """The process ids running the program or script at path (as given, or resolved)."""
    names = {path.encode(), os.path.realpath(path).encode()}
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        # A script runs with its interpreter first.
        if names & set(argv[:2]):
            found.append(int(pid))
    return found


def programs(root, name):
    """The process ids of the program name run from root's bin folder."""
    return processes(os.path.join(root.bin, name))


def held_reports(test, config, hold):
    """A delivery agent (settings config) whose reports go to an SMTP sink of the test's own
    that holds them (hold: "hold_eom", "hold_greeting") until the event returned is set.
    Returns the agent's MailRoot, the event and the sink."""
    root = MailRoot(config=config)
    test.addCleanup(root.cleanup)
    with_programs(root)
    answer = threading.Event()
    test.addCleanup(answer.set)
    server = SmtpSink(**{hold: answer})
    test.addCleanup(server.close)
    dranmoor_config(root, server.port)
    return root, answer, server


class ReportWorld:
    """alice's mail the sink refuses for good, or one for a mailbox that does not exist, with
    the SMTP server that takes the report not there (or answering 452) when it is made."""

    def __init__(self, test, sink=None):
        self.test = test
        # Reports are tried again at once at first, the wait doubling from a second.
        self.root = root = MailRoot(config={"AutoTransRetry": "0", "Delivery.Local.Retry": "1"})
        test.addCleanup(root.cleanup)
        with_programs(root)
        self.refusing = SmtpSink(replies={"RCPT": "550 5.1.1 no such user"})
        test.addCleanup(self.refusing.close)
        root.write("cfg/smarthosts", ">remote.test: 127.0.0.1:%d\n" % self.refusing.port)
        self.port = free_port()
        dranmoor_config(root, self.port)
        self.busy = None
        if sink == "452":
            # Where the SMTP server will listen, one that has no room answers first.
            self.busy = SmtpSink(port=self.port, replies={"MAIL": "452 4.3.1 insufficient system storage"})
            test.addCleanup(self.busy.close)

    def server_back(self):
        if self.busy is not None:
            self.busy.close()
        self.test.addCleanup(start_dranmoor(self.root, self.port))

    def reports(self):
        """alice's mails: the reports that reached her."""
        return [self.root.read("spool", "alice", n) for n in self.root.files("spool", "alice")]

    def wait_all_sent(self, folder):
        """The report reached alice, and nothing is left that could send another."""
        root = self.root
        root.wait_for(lambda: self.reports(), "the report in alice's mailbox", timeout=90)
        root.wait_for(lambda: not run_files(root, folder) and not root.files("queue"), "the runs gone")
        [report] = self.reports()
        self.test.assertIn(b"Return-Path: <>", report)
        self.test.assertIn(b"multipart/report; report-type=delivery-status;", report)
        return report


class TestReportsPutOff(unittest.TestCase):
    @unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
    def test_a_given_up_mail_is_reported_once_the_smtp_server_takes_it(self):
        # (the SMTP server when the mail is given up, whether the agent stops and starts
        # while the report waits)
        for server, restart in [("not running", True), ("452", False)]:
            with self.subTest(server=server):
                world = ReportWorld(self, server)
                root = world.root
                root.start()
                root.queue_mail("q.eml", mail_bytes("alice@example.test", ["nobody@remote.test"], "gone@example.test",
                                                    subject="will fail"))
                root.wait_log("delivery report for mail <gone@example.test> from <alice@example.test> to "
                              "<nobody@remote.test> not handed over for now", timeout=60)
                # The mail waits in its runs, neither sent again nor parked.
                self.assertEqual([n[n.index(".eml") + 4:] for n in run_files(root, "outgoing")],
                                 [".sender-report", ".sender-report.err"])
                self.assertEqual(root.files("outgoing"), [])
                self.assertEqual(os.listdir(root.path("error")), [])
                if world.busy is not None:
                    self.assertTrue(world.busy.sessions, "the report was offered to the busy server")
                if restart:
                    root.stop()
                world.server_back()
                if restart:
                    root.start()
                    root.wait_log("1 delivery reports and 0 automatic replies wait from before")
                report = world.wait_all_sent("outgoing")
                self.assertIn(b"<<< 550 5.1.1 no such user", report)
                self.assertIn(b"Subject: will fail", report)
                self.assertEqual(len(world.refusing.mails()), 0)
                self.assertEqual(os.listdir(root.path("error")), [])
                self.assertEqual(os.listdir(root.path("outgoing")), [])
                root.stop()

    def test_a_parked_mail_is_reported_once_the_smtp_server_takes_it(self):
        world = ReportWorld(self)
        root = world.root
        root.start()
        root.queue_mail("p.eml", mail_bytes("alice@example.test", ["nobody@example.test"], "lost@example.test"))
        root.wait_for(lambda: root.files("error") == ["p.eml"], "the parked mail")
        root.wait_log("delivery report for mail <lost@example.test> from <alice@example.test> to "
                      "<nobody@example.test> not handed over for now", timeout=60)
        self.assertEqual(run_files(root, "error"), ["p.eml.sender-report", "p.eml.sender-report.err"])
        world.server_back()
        report = world.wait_all_sent("error")
        self.assertIn(b"nobody@example.test", report)
        root.wait_log("delivery report for mail <lost@example.test> from <alice@example.test> to "
                      "<nobody@example.test> sent")
        # The parked mail and its transcript stay for the administrator; nothing else does.
        self.assertEqual(sorted(os.listdir(root.path("error"))), ["p.eml", "p.eml.err"])

    def test_a_report_refused_for_relaying_is_a_configuration_fault(self):
        # joe's mail for a mailbox that does not exist is parked; his report goes to another
        # domain, which an SMTP server that does not let its own host relay refuses for good.
        world = ReportWorld(self)
        root = world.root
        root.write("cfg/access.relay", "")
        world.server_back()
        root.start()
        root.queue_mail("r.eml", mail_bytes("joe@remote.test", ["nobody@example.test"], "far@remote.test"))
        root.wait_log("does not let this host relay the answer to <joe@remote.test>", timeout=60)
        root.wait_log("a configuration fault, the server must let its own host relay (dranmoor: list 127.0.0.1 in "
                      "access.relay, the file AccessRelayFile names)")
        root.wait_log("delivery report for mail <far@remote.test> from <joe@remote.test> to <nobody@example.test> "
                      "not sent: refused for good")
        root.wait_for(lambda: not run_files(root, "error"), "the refused run gone")
        self.assertEqual(sorted(os.listdir(root.path("error"))), ["r.eml", "r.eml.err"])


class TestReportHandedOverOnce(unittest.TestCase):
    """A parked mail's report whose data the SMTP server holds unanswered until the test
    lets it answer."""

    def setUp(self):
        self.root, self.answer, self.server = held_reports(self, {"Delivery.Local.Retry": "1"}, "hold_eom")

    def park_and_hand_over(self):
        root = self.root
        root.start()
        root.queue_mail("p.eml", mail_bytes("alice@example.test", ["nobody@example.test"], "lost@example.test"))
        root.wait_for(lambda: self.server.mails(), "the report's data at the server", timeout=60)

    def wait_tried_again(self, line):
        """The run found at the second start tried: the line logged, or the report sent again."""
        self.root.wait_for(lambda: len(self.server.mails()) > 1 or any(line in l for l in self.root.output),
                           "the run found again tried", timeout=60)

    def taken(self):
        """The reports the server took: their client went on after the answer to the data."""
        with self.server.lock:
            return [s for s in self.server.sessions if s.data and s.commands()[-1] == "QUIT"]

    def assert_sent_once(self):
        root = self.root
        root.wait_for(lambda: not run_files(root, "error"), "the runs gone", timeout=60)
        root.wait_for(lambda: self.taken(), "the report taken")
        self.assertEqual(len(self.taken()), 1)
        self.assertEqual(sorted(os.listdir(root.path("error"))), ["p.eml", "p.eml.err"])

    def test_a_report_being_handed_over_when_the_agent_is_killed_goes_once(self):
        # The agent is killed and started again while the reply program of its first start
        # still hands the report over.
        root = self.root
        self.park_and_hand_over()
        # The agent alone is killed (its output stays open while its children run).
        killed, reader = root.proc, root._reader
        killed.send_signal(signal.SIGKILL)
        killed.wait()
        root.proc = None
        root.start()
        self.wait_tried_again("another run answers with")
        self.answer.set()
        self.assert_sent_once()
        reader.join(timeout=30)
        killed.stdout.close()

    def test_a_reply_program_killed_with_its_group_ends_its_hand_over(self):
        # The agent kills the reply program's process group (its time limit, a stop's end)
        # while the SMTP server holds the report: the sending client it started ends too,
        # and the report goes once, from the run tried again.
        root = self.root
        self.park_and_hand_over()
        [group] = {os.getpgid(pid) for pid in programs(root, "duviz")}
        os.killpg(group, signal.SIGKILL)
        root.wait_log("reply program")
        root.wait_for(lambda: len(self.server.mails()) > 1, "the report handed over again", timeout=60)
        self.answer.set()
        self.assert_sent_once()

    @unittest.skipUnless(os.path.exists(READONLY), "no preload library in this build")
    def test_a_report_sent_whose_run_cannot_be_removed_is_not_sent_again_after_a_restart(self):
        # The error folder turns read-only while the SMTP server takes the report: its run
        # stays over a stop and start, and goes once the folder can be changed again.
        root = self.root
        switch = readonly_on_demand(root, "error")
        os.remove(switch)
        self.park_and_hand_over()
        open(switch, "w").close()
        self.answer.set()
        root.wait_log("sent, but its transcript could not be removed")
        self.assertEqual(run_files(root, "error"), ["p.eml.sender-report", "p.eml.sender-report.err"])
        root.stop()
        root.start()
        self.wait_tried_again("was sent before")
        self.assertIn("p.eml.sender-report.err", served_record(root))
        os.remove(switch)
        self.assert_sent_once()
        root.wait_for(lambda: served_record(root) == "", "the record cleared")


@unittest.skipUnless(os.path.exists(FULL_DISK), "no preload library in this build")
class TestRepliesPutOff(unittest.TestCase):
    def test_a_reply_not_written_for_a_full_disk_goes_once_there_is_room(self):
        # The queue's disk is full when bob's responder writes its reply to alice, and the
        # agent stops and starts before there is room again.
        root = MailRoot(accounts=("alice",), config={"Delivery.Local.Retry": "1"})
        self.addCleanup(root.cleanup)
        with_programs(root)
        root.add_account("bob", "NextUID: 1\nRunDuviz: 1\nRunDuvizTemplate: away.txt\n")
        root.write("spool/bob/away.txt", "From: bob@example.test\r\nSubject: bob is away\r\n\r\naway\r\n")
        full = root.path("disk-full")
        root.write("disk-full", "")
        root.wrapper = ["env", "LD_PRELOAD=" + FULL_DISK, "TOLVANE_FULL_DISK=" + full,
                        "TOLVANE_FULL_DISK_FILES=%s/r_*.eml.[0-9]*.tmp" % os.path.realpath(root.path("queue"))]
        root.start()
        root.queue_mail("a.eml", mail_bytes("alice@example.test", ["bob@example.test"], "hi@example.test"))
        root.wait_log("could not answer for now")
        root.wait_for(lambda: root.files("queue", suffix=".reply"), "the note of the reply that waits")
        self.assertEqual(root.files("spool", "alice"), [])
        root.stop()
        os.remove(full)
        root.start()
        root.wait_log("0 delivery reports and 1 automatic replies wait from before")
        root.wait_for(lambda: root.files("spool", "alice") and not root.files("queue", suffix=".reply")
                      and not root.files("queue"), "the reply in alice's mailbox", timeout=60)
        [reply] = root.files("spool", "alice")
        self.assertIn(b"Subject: bob is away", root.read("spool", "alice", reply))
        # The try that failed counts for nothing in the record of replies (the one made after
        # it went out), the reply that went for one.
        root.queue_mail("b.eml", mail_bytes("alice@example.test", ["bob@example.test"], "again@example.test"))
        root.wait_log("<alice@example.test> was answered within the last days, reply not necessary")
        self.assertEqual(len(root.files("spool", "alice")), 1)


if __name__ == "__main__":
    unittest.main()
