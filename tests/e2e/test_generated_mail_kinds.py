"""Every kind of mail the suite writes itself parses with Python's email package (policy
default) without defects, declares MIME-Version, a Message-ID, and for each text part its
charset and transfer encoding, and its text decodes in that charset. One row per kind in
GENERATED_MAIL_KINDS: a row names the kind and a producer that makes the suite write such
mails (each producer returns the raw mails, as an SMTP peer received them)."""

import email
import email.policy
import os
import time
import unittest

from aiosink import AioSink
from mailroot import MailRoot, mail_bytes
from remotehelpers import has_usable_ipv4, outgoing_mail
from smtpsink import SmtpSink

# 8-bit text in a mail that goes wrong: a raw Latin-1 subject and body, as some senders write.
SUBJECT_8BIT = "Subject: Gr\u00fc\u00dfe".encode("latin-1")
BODY_8BIT = "K\u00f6ln, 3 \u20ac".encode("utf-8")


def eight_bit_mail(sender, recipients, message_id):
    data = mail_bytes(sender, recipients, message_id, subject="x", body="b")
    return data.replace(b"Subject: x", SUBJECT_8BIT).replace(b"\r\n\r\nb\r\n", b"\r\n\r\n" + BODY_8BIT + b"\r\n")


class World:
    """A delivery agent with the real reply program and sending client beside it; what they
    send goes to a sink standing in for the SMTP server."""

    def __init__(self, test, config, remote_reply=None, **kwargs):
        settings = {"AutoTransport": "0", "AutoTransRetry": "0"}
        settings.update(config)
        self.root = MailRoot(config=settings, own_dns=True, **kwargs)
        test.addCleanup(self.root.cleanup)
        self.root.add_programs("duviz", "hobrisk")
        self.sink = AioSink()
        test.addCleanup(self.sink.close)
        self.root.write("cfg/dranmoor.cfg", "Interface: 127.0.0.1:%d\n" % self.sink.port)
        if remote_reply is not None:
            self.peer = SmtpSink(replies={"RCPT": remote_reply})
            test.addCleanup(self.peer.close)
            self.root.write("cfg/smarthosts", ">: 127.0.0.1:%d\n" % self.peer.port)

    def mails(self, count):
        self.root.wait_for(lambda: len(self.sink.mails()) >= count, "%d generated mails" % count, timeout=60)
        return [m.data for m in self.sink.mails()]


def remote_bounce(test, attachment, postmaster=""):
    if not has_usable_ipv4():
        test.skipTest("routing needs a usable IPv4 address on this machine")
    config = {"AutoTransport": "1", "Bounce.Attachment": attachment}
    if postmaster:
        config["Postmaster.To"] = postmaster
    world = World(test, config, remote_reply="550 5.1.1 no such user")
    world.root.start()
    world.root.queue_mail("q.eml", eight_bit_mail("alice@example.test", ["nobody@remote.test"], "rb@example.test"))
    return world.mails(2 if postmaster else 1)


def parked_report(test):
    world = World(test, {})
    world.root.start()
    world.root.queue_mail("p.eml", eight_bit_mail("joe@remote.test", ["nobody@example.test"], "pk@remote.test"))
    return world.mails(1)


def given_up_report(test):
    world = World(test, {"Delivery.Local.MaxAge": "3600"})
    os.unlink(world.root.path("spool", "alice", "config"))
    world.root.start()
    temp = world.root.path("old.eml.tmp")
    with open(temp, "wb") as f:
        f.write(eight_bit_mail("joe@remote.test", ["alice@example.test"], "old@remote.test"))
    os.utime(temp, (time.time() - 7200, time.time() - 7200))
    os.rename(temp, world.root.path("queue", "old.eml"))
    return world.mails(1)


# (kind, producer): a new kind is one row.
GENERATED_MAIL_KINDS = [
    ("bounce with the original attached", lambda t: remote_bounce(t, "1")),
    ("bounce with the original's header, and the postmaster's copy", lambda t: remote_bounce(t, "0", "pm@example.test")),
    ("report of a mail parked in the error folder", parked_report),
    ("report of a mail given up after its retries", given_up_report),
]


def check_generated_mail(test, raw):
    head = raw.split(b"\r\n\r\n", 1)[0]
    head.decode("ascii")  # a header holds ASCII
    message = email.message_from_bytes(raw, policy=email.policy.default)
    for name in ("Message-ID", "Date", "From", "Content-Type"):
        test.assertIsNotNone(message[name], name)
    test.assertEqual(str(message["MIME-Version"]).strip(), "1.0")
    # The parts this suite wrote (an attached original is the sender's own).
    parts = [message] + (list(message.iter_parts()) if message.is_multipart() else [])
    for part in parts:
        test.assertEqual(part.defects, [], part.get_content_type())
        if part.get_content_maintype() == "text":
            charset = part.get_param("charset")
            test.assertIsNotNone(charset, part.get_content_type())
            test.assertIsNotNone(part["Content-Transfer-Encoding"], part.get_content_type())
            part.get_payload(decode=True).decode(str(charset))  # strict: no byte outside the charset
    if message.get_content_type() == "multipart/report":
        test.assertNotEqual(str(message.get("Auto-Submitted", "no")).strip().lower(), "no")
        test.assertEqual(message.get_param("report-type"), "delivery-status")
        [status] = [p for p in parts if p.get_content_type() == "message/delivery-status"]
        blocks = status.get_payload()
        test.assertIn("Reporting-MTA", blocks[0])
        test.assertGreaterEqual(len(blocks), 2)
        for block in blocks[1:]:
            test.assertTrue(str(block["Final-Recipient"]).startswith("rfc822; "), str(block))
            test.assertEqual(str(block["Action"]), "failed")
            test.assertRegex(str(block["Status"]), r"^[45]\.\d{1,3}\.\d{1,3}$")
    return message


class GeneratedMailKinds(unittest.TestCase):
    def test_every_generated_mail_kind_is_clean_mime(self):
        for kind, produce in GENERATED_MAIL_KINDS:
            with self.subTest(kind=kind):
                mails = produce(self)
                self.assertTrue(mails)
                for raw in mails:
                    check_generated_mail(self, raw)
                self.doCleanups()


if __name__ == "__main__":
    unittest.main()
