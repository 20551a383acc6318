"""A sender field with a display name or a comment around one address is that address for
every program that sends the mail on from it or answers it: the delivery agent's remote
delivery and its forwarded copies (their SRS form), hobrisk in batch and -mx mode, the
agent's report of a mail it gives up and an account's automatic reply. A field that names
several addresses goes on from the null sender and is answered by nobody, as before."""
import os
import re
import unittest

from aiosink import AioSink
from remotehelpers import has_usable_ipv4
from smtpsink import SmtpSink
from suite import free_port
from test_answers_to_one_sender import queue_file, relay_root
from test_duviz import start_dranmoor
from test_hobrisk import HobriskCase

# The sender field as some writer of the mail file put it ("%s" takes the row's address),
# and whether it names that one address.
FIELDS = [
    ("Name <%s>", True),
    ("<%s> (c)", True),
    ("%s (c)", True),
    ('"O\'Brien, Pat" <%s> (work)', True),
    ("<%s>, <other@elsewhere.test>", False),
]
# The local parts of the rows' addresses: an apostrophe goes through as written.
LOCALS = ["x", "y", "o'brien", "d'angelo", "z"]


def rows(prefix):
    """(tag, sender field, the address it names, whether it names it alone) of each row."""
    for i, ((form, one), local) in enumerate(zip(FIELDS, LOCALS)):
        address = "%s%s%d@remote.test" % (local, prefix, i)
        yield "%s%d" % (prefix, i), form % address, address, one


def senders_by_tag(sessions, lock):
    """Each mail's MAIL FROM (without brackets) by the first line of its text."""
    with lock:
        sent = [(c.split(":", 1)[1].split()[0][1:-1], data) for session in sessions
                for c, data in zip([c for c in session.commands() if c.upper().startswith("MAIL FROM:")],
                                   session.data)]
    return {data.split(b"\r\n\r\n", 1)[1].split(b"\r\n")[0].decode(): sender for sender, data in sent}


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class TestDeliveryAgent(unittest.TestCase):
    def test_remote_mail_and_forwarded_copies_go_from_the_address_named(self):
        sink = SmtpSink()
        root = relay_root(self, sink, {"SRS.Domain": "srs.example.test", "SRS.Challenge": "a long shared secret"})
        root.write("cfg/aliases", "fwd@example.test: carol@remote.test\n")
        root.start()
        direct, forwarded = list(rows("d")), list(rows("f"))
        for tag, field, address, _ in direct:
            root.queue_mail("%s.eml" % tag, queue_file("X-Envelope-From: " + field, "to-%s@elsewhere.test" % tag,
                                                       address, tag))
        for tag, field, address, _ in forwarded:
            root.queue_mail("%s.eml" % tag, queue_file("X-Envelope-From: " + field, "fwd@example.test", address, tag))
        root.wait_for(lambda: len(senders_by_tag(sink.sessions, sink.lock)) == len(direct) + len(forwarded),
                      "every mail sent", 60)
        senders = senders_by_tag(sink.sessions, sink.lock)
        for tag, field, address, one in direct:
            with self.subTest(field):
                self.assertEqual(senders[tag], address if one else "")
                # The log names the sender the mail went from.
                root.wait_log("successfully delivered mail from <%s> to <to-%s@elsewhere.test>"
                              % (address if one else "", tag))
        for tag, field, address, one in forwarded:
            with self.subTest("forwarded " + field):
                local = re.escape(address.split("@")[0])
                self.assertRegex(senders[tag], r"^SRS0\+[^=]+=[A-Z2-7]{2}=remote\.test=%s@srs\.example\.test$" % local
                                 if one else "^$")
        self.assertEqual(root.files("error"), [])


class TestHobrisk(HobriskCase):
    def send_rows(self, sink, prefix, *server):
        """Places a file for each row, sends them all and checks each mail's MAIL FROM."""
        placed = list(rows(prefix))
        for tag, field, address, _ in placed:
            self.place("%s.eml" % tag, queue_file("X-Envelope-From: " + field, "to-%s@elsewhere.test" % tag,
                                                  address, tag))
        r = self.run_hobrisk(*server[:1], os.path.join(self.mails, "*.eml"), *server[1:], "-s")
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        senders = senders_by_tag(sink.sessions, sink.lock)
        for tag, field, address, one in placed:
            with self.subTest(field):
                self.assertEqual(senders[tag], address if one else "")
        self.assertEqual(self.left(), [])

    def test_batch_sends_from_the_address_named(self):
        with SmtpSink() as sink:
            self.send_rows(sink, "h", "127.0.0.1", "-p", sink.port)

    @unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
    def test_send_jobs_send_from_the_address_named(self):
        with SmtpSink() as sink:
            with open(os.path.join(self.cfg, "smarthosts"), "w") as f:
                f.write(">: 127.0.0.1:%d\n" % sink.port)
            self.send_rows(sink, "j", "-mx")


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class TestAnswers(unittest.TestCase):
    def test_reports_and_replies_go_to_the_address_named(self):
        reports, replies = list(rows("r")), list(rows("a"))
        # Every mail to gone-* is refused for good: the agent gives it up and reports it.
        sink = AioSink(refused={"gone-%s@elsewhere.test" % tag for tag, _, _, _ in reports})
        root = relay_root(self, sink)
        root.add_account("dora", "NextUID: 1\nRunDuviz: 1\nRunDuvizTemplate: away.txt\n")
        root.write("spool/dora/away.txt", "From: dora@example.test\r\nSubject: I am away\r\n\r\nBack soon.\r\n")
        # The reports reach remote senders through the SMTP server, which relays for them.
        root.write("cfg/access.relay", "127.0.0.0/8\n")
        self.addCleanup(start_dranmoor(root, free_port()))
        root.start()
        for tag, field, address, _ in reports:
            root.queue_mail("%s.eml" % tag, queue_file("X-Envelope-From: " + field, "gone-%s@elsewhere.test" % tag,
                                                       address, "will fail", subject="fails " + tag))
        for tag, field, address, _ in replies:
            root.queue_mail("%s.eml" % tag, queue_file("X-Envelope-From: " + field, "dora@example.test", address,
                                                       "are you there?", subject="question " + tag))
        expected = sorted(address for _, _, address, one in reports + replies if one)

        def answered():
            return sorted(r for m in sink.mails() for r in m.rcpt_tos)
        root.wait_for(lambda: answered() == expected, "a report or reply to each single sender", 90)
        root.wait_for(lambda: not root.files("queue") and not root.files("outgoing"), "the queue emptied", 60)
        self.assertEqual(answered(), expected)
        # Both kinds of answer go from the null sender.
        self.assertEqual({m.mail_from for m in sink.mails()}, {"<>"})
        by_recipient = {m.rcpt_tos[0]: m.data for m in sink.mails()}
        for tag, field, address, one in reports:
            if one:
                with self.subTest("report " + field):
                    self.assertIn(b"report-type=delivery-status", by_recipient[address])
                    self.assertIn(b"Subject: fails " + tag.encode(), by_recipient[address])
        for tag, field, address, one in replies:
            if one:
                with self.subTest("reply " + field):
                    self.assertIn(b"Subject: I am away", by_recipient[address])
        # The row that names two addresses is told once for each program, never answered.
        root.wait_log("is not one address, it is not bounced")
        self.assertEqual(len(root.files("error")), 1)


if __name__ == "__main__":
    unittest.main()
