"""A mail that went where it had to go is never served again, whatever its file's fate: the
outgoing folder (or the queue) turns read-only at the moment the agent removes the file
it served, as a file system the kernel remounts read-only after an error, and a stop and
start follows. The agent records the file as served (servedfiles in the configuration
folder), passes it over, leaves the recipients served out of a queue file it could not
rewrite, and removes the file once the folder can be written again."""

import os
import unittest

from mailroot import BIN, MailRoot, mail_bytes
from remotehelpers import RemoteRoot, has_usable_ipv4, outgoing_mail
from smtpsink import SmtpSink

# Turns one folder read-only on demand (tests/preload/readonly_folder.c).
READONLY = os.path.join(BIN, "test_readonly_folder.so")


def readonly_on_demand(root, folder):
    """Starts the agent with folder read-only while root's switch file exists; returns the
    switch's path (created: the folder starts read-only)."""
    switch = root.path("readonly")
    open(switch, "w").close()
    plain_env = root.env

    def env():
        e = plain_env()
        e.update(LD_PRELOAD=READONLY, TOLVANE_READONLY_FOLDER=root.path(folder), TOLVANE_READONLY_SWITCH=switch)
        return e

    root.env = env
    return switch


def served_record(root):
    path = root.path("cfg", "servedfiles")
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


def message_ids(root, account):
    ids = []
    for name in root.files("spool", account):
        for line in root.read("spool", account, name).decode().splitlines():
            if line.startswith("Message-ID:"):
                ids.append(line.split(":", 1)[1].strip())
    return sorted(ids)


@unittest.skipUnless(os.path.exists(READONLY), "no preload library in this build")
class ServedOnceTest(unittest.TestCase):
    @unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
    def test_a_sent_mail_whose_file_stays_is_not_sent_again_after_a_restart(self):
        sink = SmtpSink()
        self.addCleanup(sink.close)
        # One thread: a mail listed at a start would go before any mail placed after it.
        root = RemoteRoot(config={"AutoTransport.Threads": "1", "AutoTransport.Grace": "0"})
        self.addCleanup(root.cleanup)
        root.smarthosts(">: 127.0.0.1:%d\n" % sink.port)
        switch = readonly_on_demand(root, "outgoing")
        root.place_outgoing("out.eml", outgoing_mail("alice@example.test", "bob@remote.test", "out@example.test"))
        root.start()
        root.wait_log("recorded as sent")
        self.assertEqual(len(sink.mails()), 1)
        self.assertEqual(root.files("outgoing"), ["out.eml"])
        self.assertIn("out.eml", served_record(root))

        root.stop()
        root.start()
        root.place_outgoing("later.eml", outgoing_mail("alice@example.test", "dave@remote.test", "later@example.test"))
        root.wait_for(lambda: len(sink.mails()) == 2, "the later mail sent")
        log = "\n".join(root.output)
        self.assertEqual(sorted(c for c in sink.all_commands() if c.startswith("RCPT")),
                         ["RCPT To:<bob@remote.test>", "RCPT To:<dave@remote.test>"], log)
        # The folder is still read-only: the later file stays too.
        self.assertEqual(root.files("outgoing"), ["later.eml", "out.eml"], log)

        # Writable again: the file goes, and its record with it; nothing is sent again.
        os.remove(switch)
        root.wait_for(lambda: not root.files("outgoing") and not served_record(root), "the sent file removed")
        root.stop()
        root.start()
        root.wait_log("remote delivery agent")
        root.stop()
        self.assertEqual(len(sink.mails()), 2, "\n".join(root.output))
        self.assertEqual(root.files("error"), [])

    def test_a_delivered_queue_file_that_stays_is_not_delivered_again(self):
        root = MailRoot(config={"Delivery.Local.Retry": "1"}, accounts=("alice", "bob"))
        self.addCleanup(root.cleanup)
        switch = readonly_on_demand(root, "queue")
        # The whole mail served; and one served to alice, while bob's mailbox cannot be
        # opened for now (its config is missing), so that the queue file should keep bob alone.
        root.queue_mail("a-whole.eml", mail_bytes("joe@remote.test", ["alice@example.test"], "whole@remote.test"))
        root.queue_mail("b-part.eml", mail_bytes("joe@remote.test", ["alice@example.test", "bob@example.test"],
                                                 "part@remote.test"))
        bob_config = root.read("spool", "bob", "config")
        os.remove(root.path("spool", "bob", "config"))
        root.start()
        root.wait_log("recorded as delivered")
        root.wait_log("recorded as served")
        self.assertEqual(message_ids(root, "alice"), ["<part@remote.test>", "<whole@remote.test>"])

        # Both stay in the queue; a stop and start delivers neither to alice again, while
        # a mail queued after the start is delivered in turn.
        root.stop()
        root.start()
        root.queue_mail("c-later.eml", mail_bytes("joe@remote.test", ["alice@example.test"], "later@remote.test"))
        root.wait_for(lambda: len(root.files("spool", "alice")) >= 3, "the later mail delivered")
        root.wait_log("delivering mail '%s' deferred" % root.path("queue", "b-part.eml"))
        log = "\n".join(root.output)
        self.assertEqual(message_ids(root, "alice"), ["<later@remote.test>", "<part@remote.test>",
                                                      "<whole@remote.test>"], log)
        self.assertEqual(root.files("queue"), ["a-whole.eml", "b-part.eml", "c-later.eml"], log)

        # Bob's mailbox and the queue folder work again: bob gets the mail once, alice no
        # more, and the queue and the record empty.
        with open(root.path("spool", "bob", "config"), "wb") as f:
            f.write(bob_config)
        os.remove(switch)
        root.wait_for(lambda: not root.files("queue") and not served_record(root), "the queue emptied")
        root.stop()
        log = "\n".join(root.output)
        self.assertEqual(message_ids(root, "bob"), ["<part@remote.test>"], log)
        self.assertEqual(len(root.files("spool", "alice")), 3, log)
        self.assertEqual(root.files("error"), [], log)


if __name__ == "__main__":
    unittest.main()
