"""The delivery agent never cuts or drops a mail it was handed: a queue file still being
written without a lock is taken only once it is whole; an empty file or a folder at a queue
name is told once; an outgoing file naming three recipients reaches all three. Every mail it
parks in the error folder has its reason logged and brings its sender one delivery status
report (none to the null sender)."""

import os
import threading
import time
import unittest

from aiosink import AioSink
from mailroot import MailRoot, mail_bytes
from remotehelpers import RemoteRoot, has_usable_ipv4, outgoing_mail
from smtpsink import SmtpSink


def with_report_sink(test, root):
    """The real reply program and sending client beside the agent; what they send goes to a
    sink standing in for the SMTP server."""
    root.add_programs("duviz", "hobrisk")
    sink = AioSink()
    test.addCleanup(sink.close)
    root.write("cfg/dranmoor.cfg", "Interface: 127.0.0.1:%d\n" % sink.port)
    return sink


def slow_write(path, data, pieces, pause):
    """An administrator's copy: written in place, in pieces, no lock, no rename."""
    with open(path, "wb") as f:
        step = -(-len(data) // pieces)
        for start in range(0, len(data), step):
            f.write(data[start:start + step])
            f.flush()
            time.sleep(pause)


class QueueWriters(unittest.TestCase):
    def make_root(self, **kwargs):
        root = MailRoot(config={"AutoTransport": "0"}, own_dns=True, **kwargs)
        self.addCleanup(root.cleanup)
        return root

    def test_a_queue_file_written_slowly_without_a_lock_is_delivered_whole(self):
        root = self.make_root()
        root.start()
        # Sizes across the reader's buffers; the first piece already holds a whole header.
        body = "".join("line %05d of a mail copied in by hand\r\n" % i for i in range(2000))
        data = mail_bytes("joe@remote.test", ["alice@example.test"], "slow@remote.test", body=body)
        writer = threading.Thread(target=slow_write, args=(root.path("queue", "slow.eml"), data, 12, 0.25))
        writer.start()
        writer.join()
        root.wait_for(lambda: not root.files("queue") and root.files("spool", "alice"), "the delivery")
        [stored] = root.files("spool", "alice")
        mail = root.read("spool", "alice", stored)
        self.assertTrue(mail.endswith(data.split(b"\r\n\r\n", 1)[1]), mail[-200:])
        self.assertEqual(root.files("error"), [])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give the file away and drop the lease capability")
    def test_a_file_dated_after_the_clock_is_taken_once_still_without_the_writer_test(self):
        # Without the lease capability the agent cannot see the writers of a file it does not
        # own; a copy that kept a time ahead of the clock (or a clock set back) has no age.
        root = self.make_root()
        root.wrapper = ["setpriv", "--bounding-set=-lease", "--"]
        root.start()
        path = root.path("queue", "ahead.eml")
        with open(path, "wb") as f:
            f.write(mail_bytes("joe@remote.test", ["alice@example.test"], "ahead@remote.test"))
        os.chown(path, 65534, 65534)
        ahead = time.time() + 3600
        os.utime(path, (ahead, ahead))
        # Stored, then taken from the queue: two steps, both waited for.
        root.wait_for(lambda: root.files("spool", "alice") == ["1.eml"] and not root.files("queue"), "the delivery",
                      20)
        self.assertEqual(root.files("error"), [])

    def test_an_empty_file_is_parked_and_a_folder_is_told_once(self):
        root = self.make_root()
        os.mkdir(root.path("queue", "folder.eml"))
        root.start()
        open(root.path("queue", "empty.eml"), "wb").close()
        root.wait_for(lambda: root.files("error") == ["empty.eml"], "the empty file in the error folder")
        root.wait_log("queue file '%s' is empty, placing in error" % root.path("queue", "empty.eml"))
        # More listings of the queue: the folder stays and is told of once.
        root.queue_mail("a.eml", mail_bytes("joe@remote.test", ["alice@example.test"], "a@remote.test"))
        root.wait_for(lambda: root.files("spool", "alice"), "a delivery")
        root.queue_mail("b.eml", mail_bytes("joe@remote.test", ["alice@example.test"], "b@remote.test"))
        root.wait_for(lambda: len(root.files("spool", "alice")) == 2, "a second delivery")
        self.assertTrue(os.path.isdir(root.path("queue", "folder.eml")))
        root.stop()
        told = [l for l in root.output if "folder.eml" in l]
        self.assertEqual(len(told), 1, told)
        self.assertIn('queue entry "%s" is a folder, skipped' % root.path("queue", "folder.eml"), told[0])


class ParkedMailReports(unittest.TestCase):
    def test_a_parked_mail_brings_its_sender_one_report(self):
        root = MailRoot(config={"AutoTransport": "0"}, own_dns=True, accounts=("alice", "bob"))
        self.addCleanup(root.cleanup)
        sink = with_report_sink(self, root)
        root.start()
        head = b"Message-ID: <%s>\r\nFrom: x@remote.test\r\nSubject: parked\r\n\r\nbody\r\n"
        # (queue name, file, envelope sender, reason logged, whether a report goes out)
        cases = [
            ("noenv.eml", b"X-Envelope-From: <joe@remote.test>\r\n" + head % b"noenv@x", "joe@remote.test",
             "the mail names no envelope recipient", True),
            ("nul.eml", b"X-Envelope-From: <ann@remote.test>\r\nX-Envelope-To: <alice@example.test\0>, "
                        b"<bob@example.test>\r\n" + head % b"nul@x", "ann@remote.test",
             "its envelope (X-Envelope-To or X-Envelope-From) holds a control byte", True),
            ("unknown.eml", mail_bytes("kim@remote.test", ["nobody@example.test"], "unknown@x"), "kim@remote.test",
             "no mailbox here for <nobody@example.test>", True),
            ("nullnoenv.eml", b"X-Envelope-From: <>\r\n" + head % b"nullnoenv@x", "",
             "the mail names no envelope recipient", False),
            ("bounce.eml", mail_bytes("", ["nobody@example.test"], "bounce@x"), "",
             "no mailbox here for <nobody@example.test>", False),
        ]
        for name, data, _, _, _ in cases:
            root.queue_mail(name, data)
        open(root.path("queue", "empty.eml"), "wb").close()
        names = sorted([c[0] for c in cases] + ["empty.eml"])
        root.wait_for(lambda: root.files("error") == names, "every mail in the error folder")
        for name, _, sender, reason, _ in cases:
            with self.subTest(name=name):
                root.wait_log("delivering mail '%s' failed, placing in error: %s" % (root.path("queue", name), reason))
        expected = sorted(c[2] for c in cases if c[4])
        root.wait_for(lambda: sorted(m.rcpt_tos[0] for m in sink.mails()) == expected, "the reports")
        for name, _, sender, _, reported in cases:
            if not reported:
                root.wait_log('Delivering "%s" failed; a mail from the null sender is not bounced'
                              % root.path("error", name))
        root.stop()
        reports = sink.mails()
        self.assertEqual(sorted(m.rcpt_tos[0] for m in reports), expected)  # one each, none more
        for m in reports:
            self.assertEqual((m.mail_from, len(m.rcpt_tos)), ("<>", 1))
            self.assertIn(b"report-type=delivery-status", m.data)
        self.assertEqual(root.files("spool", "alice") + root.files("spool", "bob"), [])

    def test_a_mail_parked_under_a_taken_name_keeps_the_first(self):
        root = MailRoot(config={"AutoTransport": "0"}, own_dns=True)
        self.addCleanup(root.cleanup)
        sink = with_report_sink(self, root)
        root.start()
        head = b"Message-ID: <%s>\r\nFrom: x@remote.test\r\nSubject: parked\r\n\r\nbody\r\n"
        root.queue_mail("same.eml", b"X-Envelope-From: <first@remote.test>\r\n" + head % b"first@x")
        root.wait_for(lambda: root.files("error") == ["same.eml"], "the first mail parked")
        # The same name again, also while the first is still in hand.
        root.queue_mail("same.eml", b"X-Envelope-From: <second@remote.test>\r\n" + head % b"second@x")
        root.wait_for(lambda: root.files("error") == ["same-2.eml", "same.eml"], "the second mail parked")
        root.wait_log('placed in error as "%s"' % root.path("error", "same-2.eml"))
        self.assertIn(b"<first@x>", root.read("error", "same.eml"))
        self.assertIn(b"<second@x>", root.read("error", "same-2.eml"))
        root.wait_for(lambda: sorted(m.rcpt_tos[0] for m in sink.mails()) == ["first@remote.test",
                                                                              "second@remote.test"], "two reports")

    def test_ten_thousand_unknown_recipients_are_logged_in_one_line(self):
        root = MailRoot(config={"AutoTransport": "0", "Bounce.Disable": "1"}, own_dns=True)
        self.addCleanup(root.cleanup)
        root.start()
        unknown = ["nobody%05d@example.test" % i for i in range(10000)]
        root.queue_mail("many.eml", mail_bytes("joe@remote.test", ["alice@example.test"] + unknown, "many@x"))
        root.wait_for(lambda: root.files("error") == ["many.eml"], "the refused part in the error folder",
                      timeout=60)
        root.wait_log("placing in error")
        root.stop()
        lines = [l for l in root.output if "nobody" in l]
        self.assertEqual(len(lines), 2, [l[:200] for l in lines])  # not valid; placing in error
        self.assertTrue(all(len(l) < 1000 for l in lines), [len(l) for l in lines])
        self.assertIn("10000 recipients in mail <many@x> from <joe@remote.test> not valid: <nobody00000@example.test,"
                      " nobody00001@example.test, nobody00002@example.test and 9997 more>", lines[0])
        self.assertEqual(root.files("spool", "alice"), ["1.eml"])


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class OutgoingRecipients(unittest.TestCase):
    def test_three_recipients_each_get_the_mail(self):
        sink = SmtpSink()
        self.addCleanup(sink.close)
        root = RemoteRoot()
        self.addCleanup(root.cleanup)
        root.smarthosts(">: 127.0.0.1:%d\n" % sink.port)
        root.place_outgoing("three.eml", outgoing_mail("alice@example.test",
                                                       "a@remote.test, <b@remote.test>,c@remote.test",
                                                       "three@example.test"))
        root.start()
        root.wait_for(lambda: len(sink.mails()) == 3 and not root.files("outgoing"), "three deliveries")
        rcpts = sorted(c for c in sink.all_commands() if c.startswith("RCPT"))
        self.assertEqual(rcpts, ["RCPT To:<a@remote.test>", "RCPT To:<b@remote.test>", "RCPT To:<c@remote.test>"])
        for data in sink.mails():
            self.assertIn(b"Message-ID: <three@example.test>", data)
        self.assertEqual(root.files("error"), [])
        self.assertEqual(root.duviz_runs(), [])

    def test_an_empty_outgoing_file_is_parked(self):
        root = RemoteRoot()
        self.addCleanup(root.cleanup)
        root.place_outgoing("empty.eml", b"")
        root.start()
        root.wait_for(lambda: root.files("error") == ["empty.eml"] and not root.files("outgoing"), "the parked file")
        root.wait_log("outgoing file '%s' is empty, placing in error" % root.path("outgoing", "empty.eml"))
        self.assertEqual(root.duviz_runs(), [])

    def test_a_nul_in_the_envelope_parks_the_file_with_a_report(self):
        sink = SmtpSink()
        self.addCleanup(sink.close)
        root = RemoteRoot()
        self.addCleanup(root.cleanup)
        root.smarthosts(">: 127.0.0.1:%d\n" % sink.port)
        root.place_outgoing("nul.eml", outgoing_mail("alice@example.test", "a@remote.test\0, b@remote.test",
                                                     "nul@example.test"))
        root.start()
        root.wait_for(lambda: root.files("error") == ["nul.eml"] and root.duviz_runs(), "the parked file")
        root.wait_log("holds a control byte")
        self.assertEqual(sink.mails(), [])
        [run] = root.duviz_runs()
        path = root.path("error", "nul.eml.sender-report")
        self.assertEqual(run["args"], [path, "-t", path + ".err", "-b", "header", "-ib", "-s", "-o"])
        self.assertIn("X-Report-Status: 5.6.0\r\n", run["template"])


if __name__ == "__main__":
    unittest.main()
