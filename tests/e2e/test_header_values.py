"""Header values come out as they went in: a mail signed with DKIM (relaxed/relaxed) passes
the SMTP server (dranmoor) and the delivery agent (feltrane) into a mailbox and out to a
remote sink, and its signature still verifies in both; a table of From and Message-ID
forms is stored with the same values, and a table of fields with control bytes, blanks
(also between the colon and the value), folds and names spelled another way keeps a
simple/simple signature valid."""

import base64
import os
import re
import smtplib
import subprocess
import sys
import unittest

from remotehelpers import has_usable_ipv4
from smtpsink import SmtpSink
from suite import AgentRun, ServerRun

try:
    import dkim
except ImportError:  # Debian's python3-dkim, when the tests run under another interpreter
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import dkim
    except ImportError:
        dkim = None

SELECTOR, DOMAIN = b"test", b"sender.test"

FROM_FORMS = [
    "John Doe <john@sender.test>",
    'John "Q" Public <john@sender.test>',
    "a@sender.test, b@sender.test",
    "=?UTF-8?Q?J=C3=B6rg_M=C3=BCller?= <joerg@sender.test>",
    '"Doe, John" <John@Sender.TEST>',
    "john@sender.test (John Doe)",
]
MESSAGE_IDS = ["<Abc@EXAMPLE.Test>", "<X.Y-z@Mixed.Case.Sender.Test>", "<lower@sender.test>"]
# Header lines whose every byte a signature with simple canonicalization covers: control
# bytes and blanks at the ends of values, and folds begun with a blank.
SIMPLE_FIELDS = [
    b"X-VT: \x0bv",
    b"X-FF: v\x0c",
    b"X-Tab-End: v\t",
    b"X-Blank-End: v  ",
    b"Subject: \x0b\x0csubject \t",
    b"To: Alice <alice@example.test>,\r\n  Alice Again <alice@example.test>",
    # No blank, a TAB or two blanks after the colon, and names spelled another way.
    b"X-A:x",
    b"X-B:\tx",
    b"X-C:  x",
    b"Reply-to:\tJoe <joe@sender.test>",
    b"MIME-version:1.0",
    b"Content-type:\r\n\ttext/plain; charset=us-ascii",
]


def unstuff(data):
    """The mail as sent over SMTP: the dot line off, transparency dots removed."""
    assert data.endswith(b"\r\n.\r\n"), data[-20:]
    lines = data[:-3].split(b"\r\n")
    return b"\r\n".join(l[1:] if l.startswith(b".") else l for l in lines)


@unittest.skipIf(dkim is None, "python3-dkim is not installed")
class HeaderValues(unittest.TestCase):
    def setUp(self):
        self.sink = SmtpSink()
        self.addCleanup(self.sink.close)
        self.srv = ServerRun("dranmoor", start=False, files={"domains": "example.test\n", "aliases": "",
                                                                  "access.relay": "127.0.0.1\n"})
        self.addCleanup(self.srv.close)
        for sub in ("error", "outgoing", "intercepted"):
            os.mkdir(self.srv.path(sub))
        alice = self.srv.path("spool/alice")
        os.mkdir(alice, 0o700)
        self.srv.write("spool/alice/config", "NextUID: 1\n")
        self.srv.write("spool/alice/password", "secret\n")
        self.srv.write("smarthosts", ">: 127.0.0.1:%d\n" % self.sink.port)
        self.srv.write("feltrane.cfg", "".join("%s: %s\n" % kv for kv in {
            "QueueDir": self.srv.path("queue"), "SpoolDir": self.srv.path("spool"),
            "ErrorDir": self.srv.path("error"), "OutgoingDir": self.srv.path("outgoing"),
            "FilterDir": self.srv.path("filtered"), "InterceptDir": self.srv.path("intercepted"),
            "AutoTransRetry": 0}.items()))
        self.srv.start()
        self.agent = AgentRun(self.srv)
        self.addCleanup(self.agent.stop)
        self.agent_log = self.agent.log
        key = subprocess.run(["openssl", "genrsa", "2048"], capture_output=True, check=True).stdout
        public = subprocess.run(["openssl", "rsa", "-pubout", "-outform", "DER"], input=key, capture_output=True,
                                check=True).stdout
        self.key = key
        self.record = b"v=DKIM1; k=rsa; p=" + base64.b64encode(public)

    def wait_for(self, condition, what, timeout=30):
        self.agent.wait_for(condition, what, timeout)

    def mailbox(self):
        folder = self.srv.path("spool/alice")
        return sorted((n for n in os.listdir(folder) if n.endswith(".eml")), key=lambda n: int(n.split(".")[0]))

    def read_mailbox(self, name):
        with open(self.srv.path("spool/alice/" + name), "rb") as f:
            return f.read()

    def verifies(self, message):
        def dns(name, timeout=5):
            return self.record if name == SELECTOR + b"._domainkey." + DOMAIN + b"." else None
        return dkim.verify(message, dnsfunc=dns)

    def signed(self, from_value, message_id):
        message = ("From: %s\r\nTo: Alice <alice@example.test>\r\nSubject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= and\r\n"
                   " a folded subject\r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\nMessage-ID: %s\r\n"
                   "Reply-To: Joe <Joe@Sender.Test>\r\nMIME-Version: 1.0\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                   "Gr\u00fc\u00dfe,\r\n.a line with a dot\r\n\r\nend\r\n" % (from_value, message_id)).encode()
        signature = dkim.sign(message, SELECTOR, DOMAIN, self.key, canonicalize=(b"relaxed", b"relaxed"))
        signed = signature + message
        self.assertTrue(self.verifies(signed))
        return signed

    def test_signature_survives_mailbox_and_remote_delivery(self):
        remote = has_usable_ipv4()  # routing to the sink needs one, as in the remote delivery tests
        recipients = ["alice@example.test"] + (["bob@remote.test"] if remote else [])
        smtp = smtplib.SMTP("127.0.0.1", self.srv.port, local_hostname="client.sender.test")
        self.addCleanup(smtp.close)
        smtp.sendmail("joe@sender.test", recipients, self.signed(FROM_FORMS[0], MESSAGE_IDS[0]))
        smtp.quit()
        self.wait_for(lambda: self.mailbox() == ["1.eml"], "the mailbox copy")
        stored = self.read_mailbox("1.eml")
        self.assertTrue(self.verifies(stored), stored.decode("utf-8", "replace"))
        if remote:
            self.wait_for(lambda: self.sink.mails(), "the remote copy")
            [data] = self.sink.mails()
            self.assertTrue(self.verifies(unstuff(data)), data.decode("utf-8", "replace"))

    def test_from_and_message_id_forms_keep_their_values(self):
        smtp = smtplib.SMTP("127.0.0.1", self.srv.port, local_hostname="client.sender.test")
        self.addCleanup(smtp.close)
        # Each mail its own Message-ID: the agent delivers in the order it lists the queue.
        forms = [(f, MESSAGE_IDS[i % len(MESSAGE_IDS)].replace("@", "%d@" % i)) for i, f in enumerate(FROM_FORMS)]
        for from_value, message_id in forms:
            smtp.sendmail("joe@sender.test", ["alice@example.test"], self.signed(from_value, message_id))
        smtp.quit()
        self.wait_for(lambda: len(self.mailbox()) == len(forms), "every mail")
        stored = {}
        for name in self.mailbox():
            data = self.read_mailbox(name)
            head = data.split(b"\r\n\r\n", 1)[0].decode() + "\r\n"
            stored[re.search(r"\r\nMessage-ID: (.*)\r\n", head).group(1)] = (head, data)
        self.assertEqual(sorted(stored), sorted(m for _, m in forms))
        for from_value, message_id in forms:
            head, data = stored[message_id]
            self.assertIn("\r\nFrom: %s\r\n" % from_value, head)
            self.assertIn("\r\nReply-To: Joe <Joe@Sender.Test>\r\n", head)
            self.assertTrue(self.verifies(data), head)

    def test_simple_canonicalization_verifies_after_storage(self):
        message = (b"From: John Doe <john@sender.test>\r\n" + b"".join(f + b"\r\n" for f in SIMPLE_FIELDS) +
                   b"Date: Sun, 13 Dec 2026 10:00:00 +0000\r\nMessage-ID: <simple@sender.test>\r\n\r\n"
                   b"every byte\r\n.a line with a dot\r\n")
        names = [b"from", b"date", b"message-id"] + [f.split(b":")[0].lower() for f in SIMPLE_FIELDS]
        signed = dkim.sign(message, SELECTOR, DOMAIN, self.key, canonicalize=(b"simple", b"simple"),
                           include_headers=names) + message
        self.assertTrue(self.verifies(signed))
        smtp = smtplib.SMTP("127.0.0.1", self.srv.port, local_hostname="client.sender.test")
        self.addCleanup(smtp.close)
        smtp.sendmail("joe@sender.test", ["alice@example.test"], signed)
        smtp.quit()
        self.wait_for(lambda: self.mailbox() == ["1.eml"], "the mailbox copy")
        stored = self.read_mailbox("1.eml")
        for field in SIMPLE_FIELDS:
            self.assertIn(b"\r\n" + field + b"\r\n", stored)
        self.assertTrue(self.verifies(stored), stored)


if __name__ == "__main__":
    unittest.main()
