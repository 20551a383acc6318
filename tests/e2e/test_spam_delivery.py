"""The spam filter on the road of a mail: smtplib hands a spam and a ham to the SMTP
server (dranmoor); the delivery agent (feltrane) stores them for an account with
RunKelvoran, running kelvoran on each first. The spam arrives as the filter's report with
the original attached; the ham arrives unchanged."""

import email
import os
import smtplib
import unittest

from spammails import mail_text, run, write_training
from suite import AgentRun, ServerRun


class SpamDelivery(unittest.TestCase):
    def setUp(self):
        self.srv = ServerRun("dranmoor", start=False)
        self.addCleanup(self.srv.close)
        for sub in ("error", "outgoing", "intercepted"):
            os.mkdir(self.srv.path(sub))
        # The delivery agent hands its reports to the SMTP server on loopback, also those for
        # other domains: the server lets its own host relay.
        self.srv.write("access.relay", "127.0.0.0/8\n::1\n")
        alice = self.srv.path("spool/alice")
        os.mkdir(alice, 0o700)
        with open(os.path.join(alice, "config"), "w") as f:
            f.write("NextUID: 1\nRunKelvoran: 1\n")
        with open(os.path.join(alice, "password"), "w") as f:
            f.write("secret\n")
        os.chmod(os.path.join(alice, "password"), 0o600)
        self.srv.write("feltrane.cfg", "".join("%s: %s\n" % kv for kv in {
            "QueueDir": self.srv.path("queue"), "SpoolDir": self.srv.path("spool"),
            "ErrorDir": self.srv.path("error"), "OutgoingDir": self.srv.path("outgoing"),
            "FilterDir": self.srv.path("filtered"), "InterceptDir": self.srv.path("intercepted"),
        }.items()))
        self.srv.write("kl.cfg", "Server.Name: mx.example.test\nServer.Administrator: postmaster@example.test\n")
        # The administrator trains the word database first.
        spam, ham = write_training(os.path.join(self.srv.dir, "training"))
        code, out, err = run("orbelline", "-s", "-spam", spam, "-ham", ham, config_dir=self.srv.dir)
        self.assertEqual(code, 0, out + err)
        self.srv.start()
        self.agent = AgentRun(self.srv)
        self.addCleanup(self.agent.stop)
        self.agent_log = self.agent.log

    def wait_for(self, condition, what, timeout=30):
        self.agent.wait_for(condition, what, timeout)

    def mailbox(self):
        return sorted(n for n in os.listdir(self.srv.path("spool/alice")) if n.endswith(".eml"))

    def read(self, name):
        with open(self.srv.path("spool/alice/" + name), "rb") as f:
            return f.read()

    def test_spam_is_tagged_ham_is_not(self):
        spam = mail_text("spam", 500, subject="unclaimed lottery millions")
        ham = mail_text("ham", 500, subject="agenda for the budget review")
        smtp = smtplib.SMTP("127.0.0.1", self.srv.port, local_hostname="client.example")
        self.addCleanup(smtp.close)
        smtp.sendmail("offers@cheap.test", ["alice@example.test"], spam)
        smtp.sendmail("bob.jones@remote.test", ["alice@example.test"], ham)
        smtp.quit()
        self.wait_for(lambda: self.mailbox() == ["1.eml", "2.eml"], "both mails in the mailbox")
        self.wait_for(lambda: any("judged spam" in line for line in self.agent_log), "the verdict in the log")

        # The agent may store the two in either order.
        first, second = self.read("1.eml"), self.read("2.eml")
        tagged, plain = (first, second) if b"spam500@" in first else (second, first)
        context = "\n".join(self.agent_log) + "\n" + tagged.decode(errors="replace")
        self.assertIn(b"X-Kelvoran-Result: failed", tagged, context)
        self.assertTrue(tagged.startswith(b"Return-Path: <offers@cheap.test>\r\nReceived: "), context)
        report = email.message_from_bytes(tagged)
        self.assertEqual(report["Subject"], "*****SPAM***** unclaimed lottery millions")
        self.assertEqual(report["X-Kelvoran-Result"], "failed")
        self.assertEqual(report["Message-ID"], "<spam500@mails.test>")
        explanation, attached = report.get_payload()
        text = explanation.get_payload()
        self.assertIn("auf dem Server mx.example.test", text)
        self.assertIn("* Spam-Wahrscheinlichkeit laut Bayes-Wortfilter ist 1.000000\r\n", text)
        self.assertIn("postmaster@example.test", text)
        original = attached.get_payload()[0]
        self.assertEqual(original["Subject"], "unclaimed lottery millions")
        self.assertEqual(original.get_payload(), spam.split(b"\r\n\r\n", 1)[1].decode())

        self.assertNotIn(b"X-Kelvoran-Result", plain)
        self.assertTrue(plain.endswith(ham.split(b"\r\n\r\n", 1)[1]))
        self.assertIn(b"\r\nSubject: agenda for the budget review\r\n", plain)
        # No rewrite leaves a file beside the mails (the agent's own "config.tmp" may come and go).
        self.assertEqual([n for n in os.listdir(self.srv.path("spool/alice")) if ".eml" in n and n.endswith(".tmp")],
                         [])


if __name__ == "__main__":
    unittest.main()
