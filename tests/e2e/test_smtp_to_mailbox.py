"""The road of a mail through two programs: smtplib hands mail to the SMTP server
(dranmoor), which queues it, and the delivery agent (feltrane), running over the same data
root, writes it into the account mailbox or forwards it into the outgoing folder."""

import os
import re
import smtplib
import unittest

from suite import AgentRun, ServerRun

SRS_DOMAIN = "srs.example.test"


class SmtpToMailbox(unittest.TestCase):
    def setUp(self):
        self.srv = ServerRun("dranmoor", start=False, files={
            "domains": "example.test\n",
            "aliases": "info@example.test: alice\nfwd@example.test: carol@remote.test\n",
        })
        self.addCleanup(self.srv.close)
        for sub in ("error", "outgoing", "intercepted"):
            os.mkdir(self.srv.path(sub))
        # The delivery agent hands its reports to the SMTP server on loopback, also those for
        # other domains: the server lets its own host relay.
        self.srv.write("access.relay", "127.0.0.0/8\n::1\n")
        alice = self.srv.path("spool/alice")
        os.mkdir(alice, 0o700)
        with open(os.path.join(alice, "config"), "w") as f:
            f.write("NextUID: 1\n")
        with open(os.path.join(alice, "password"), "w") as f:
            f.write("secret\n")
        os.chmod(os.path.join(alice, "password"), 0o600)
        self.srv.write("feltrane.cfg", "".join("%s: %s\n" % kv for kv in {
            "QueueDir": self.srv.path("queue"), "SpoolDir": self.srv.path("spool"),
            "ErrorDir": self.srv.path("error"), "OutgoingDir": self.srv.path("outgoing"),
            "FilterDir": self.srv.path("filtered"), "InterceptDir": self.srv.path("intercepted"),
            "SRS.Domain": SRS_DOMAIN, "SRS.Challenge": "shared with the SMTP server",
            "AutoTransport": 0,  # the forwarded copy stays in the outgoing folder
        }.items()))
        self.srv.start()
        self.agent = AgentRun(self.srv)
        self.addCleanup(self.agent.stop)
        self.agent_log = self.agent.log

    def wait_for(self, condition, what, timeout=30):
        self.agent.wait_for(condition, what, timeout)

    def mails(self, folder):
        path = self.srv.path(folder)
        return sorted(n for n in os.listdir(path) if n.endswith(".eml"))

    def test_account_alias_and_forwarding(self):
        smtp = smtplib.SMTP("127.0.0.1", self.srv.port, local_hostname="client.example")
        self.addCleanup(smtp.close)
        message = b"From: Joe <joe@remote.test>\r\nSubject: hello\r\n\r\nfirst line\r\n.dotted line\r\n"
        smtp.sendmail("joe@remote.test", ["alice@example.test"], message)
        smtp.sendmail("joe@remote.test", ["info@example.test"], message)
        smtp.sendmail("joe@remote.test", ["fwd@example.test"], message)
        smtp.quit()

        self.wait_for(lambda: len(self.mails("spool/alice")) == 2 and self.mails("outgoing") and
                      not self.mails("queue"), "both mailbox files, the forwarded copy and an empty queue")
        self.assertEqual(self.mails("spool/alice"), ["1.eml", "2.eml"])
        with open(self.srv.path("spool/alice/config")) as f:
            self.assertIn("NextUID: 3", f.read())
        for name in ("1.eml", "2.eml"):
            with open(self.srv.path("spool/alice/" + name), "rb") as f:
                data = f.read()
            head, body = data.split(b"\r\n\r\n", 1)
            lines = head.decode().split("\r\n")
            self.assertEqual(lines[0], "Return-Path: <joe@remote.test>")
            # The delivery agent's Received line comes first, the SMTP server's after it.
            self.assertRegex(lines[1], r"^Received: by \S+ \(Tolvane Mail Delivery Agent 5\.00\.6003\.1\)$")
            self.assertRegex(lines[2], r"^\twith DMTP for <(alice|info)@example\.test>; ")
            self.assertTrue(any(l.startswith("Received: from ") for l in lines[3:]), lines)
            self.assertEqual(body, b"first line\r\n.dotted line\r\n")

        [out] = self.mails("outgoing")
        with open(self.srv.path("outgoing/" + out), "rb") as f:
            forwarded = f.read().decode()
        self.assertRegex(forwarded, r"^X-Envelope-From: SRS0\+[A-Za-z0-9+/]{4}=[A-Z2-7]{2}=remote\.test=joe@"
                         + re.escape(SRS_DOMAIN) + "\r\nX-Envelope-To: carol@remote.test\r\n")
        self.assertIn("X-Resent-For: fwd@example.test\r\n", forwarded)
        self.assertEqual(self.mails("error"), [])


if __name__ == "__main__":
    unittest.main()
