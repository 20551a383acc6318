"""Whatever wrote a mail file into the queue folder, a program that answers or reports to the
mail's sender sends to one address at most: an account's automatic reply (duviz), a list
command's answer (nettlor, run by the command account's newmail.cmd) and the delivery agent's
report of a remote mail it gives up go nowhere when the sender field names several remote
addresses or hides one behind another, never to the first of them, and each such mail is
logged once. The account still gets the mail once; a sender of one address still gets its one
answer. Remote mail goes to a smarthost that counts every RCPT."""
import os
import re
import unittest

from mailroot import BIN
from remotehelpers import has_usable_ipv4
from smtpsink import SmtpSink
from suite import free_port
from syslogrun import QuarnelRun
from test_duviz import start_dranmoor, with_programs
from test_lists import ListRoot

# name, the sender field as some writer of the queue folder put it: "%s" takes the row's
# addresses, each "<local>@<domain>" with the local part given.
SENDER_FIELDS = [
    ("X-Envelope-From list", lambda a: "X-Envelope-From: " + ", ".join(a)),
    ("X-Envelope-From bracketed list", lambda a: "X-Envelope-From: " + ", ".join("<%s>" % x for x in a)),
    ("X-Envelope-From brackets side by side", lambda a: "X-Envelope-From: <%s><%s>" % (a[0], a[1])),
    ("Envelope-From bracketed list", lambda a: "Envelope-From: " + ", ".join("<%s>" % x for x in a)),
    ("X-Sender with semicolons", lambda a: "X-Sender: " + "; ".join(a)),
    ("Return-Path bracketed list", lambda a: "Return-Path: " + ", ".join("<%s>" % x for x in a)),
    ("address as the name", lambda a: "X-Envelope-From: %s <%s>" % (a[1], a[0])),
    ("group", lambda a: "X-Envelope-From: friends: %s;" % ", ".join(a)),
]
ADDRESSES = 20


def row_addresses(tag):
    """Remote addresses of one row, each at a domain of its own."""
    return ["%s%d@remote%d.test" % (tag, i, i) for i in range(ADDRESSES)]


def queue_file(sender_field, recipient, sender_from, body, subject="hello"):
    return ("X-Envelope-To: <%s>\r\n%s\r\nMessage-ID: <%s@t>\r\nFrom: %s\r\nTo: %s\r\nSubject: %s\r\n\r\n%s\r\n"
            % (recipient, sender_field, re.sub(r"\W", "", sender_from), sender_from, recipient, subject,
               body)).encode()


def rcpts(sink):
    return [c.split(":", 1)[1].strip("<> ") for c in sink.all_commands() if c.upper().startswith("RCPT TO:")]


def relay_root(test, sink, config=None):
    """A list root whose delivery agent, with duviz and hobrisk beside it, sends every
    remote mail to the sink and gives up a refused one at once."""
    test.addCleanup(sink.close)
    root = ListRoot(config=dict({"AutoTransRetry": "0"}, **(config or {})))
    test.addCleanup(root.cleanup)
    with_programs(root)
    root.write("cfg/smarthosts", ">: 127.0.0.1:%d\n" % sink.port)
    return root


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class TestAnswers(unittest.TestCase):
    def setUp(self):
        self.sink = SmtpSink()
        self.root = root = relay_root(self, self.sink)
        root.add_account("dora", "NextUID: 1\nRunDuviz: 1\nRunDuvizTemplate: away.txt\n")
        root.write("spool/dora/away.txt", "From: dora@example.test\r\nSubject: I am away\r\n\r\nBack soon.\r\n")
        root.add_account("news-request", "NextUID: 1\nSaveEnvelope: 1\n")
        # The command account's hook, as an administrator sets it up.
        root.write("spool/news-request/newmail.cmd", '#!/bin/sh\n"%s" "$1" -s -k >>"%s" 2>&1\n'
                   % (os.path.join(BIN, "nettlor"), root.path("nettlor.out")), 0o755)
        root.start()

    def nettlor_output(self):
        path = self.root.path("nettlor.out")
        return open(path, encoding="latin-1").read() if os.path.exists(path) else ""

    def test_a_sender_field_naming_several_addresses_gets_no_answer(self):
        root, sink = self.root, self.sink
        # duviz logs where the servers' configuration says, not only to the console.
        syslog = QuarnelRun({"*.*": "all.log"})
        self.addCleanup(syslog.close)
        root.write("cfg/dranmoor.cfg", "LogHost: 127.0.0.1\nLogPort: %d\n" % syslog.port)
        rows = [(name, field, "r%d" % i) for i, (name, field) in enumerate(SENDER_FIELDS)]
        for name, field, tag in rows:
            addresses = row_addresses(tag)
            root.queue_mail("d%s.eml" % tag, queue_file(field(addresses), "dora@example.test", addresses[0],
                                                        "are you there?", subject="question " + tag))
            root.queue_mail("n%s.eml" % tag, queue_file(field(addresses), "news-request@example.test",
                                                        addresses[0], "who news"))
        # The everyday case beside them: one address, one answer each.
        root.queue_mail("done.eml", queue_file("X-Envelope-From: <one@remote.test>", "dora@example.test",
                                               "one@remote.test", "are you there?"))
        root.queue_mail("none.eml", queue_file("X-Envelope-From: <asker@remote.test>", "news-request@example.test",
                                               "asker@remote.test", "who news"))

        root.wait_for(lambda: sorted(rcpts(sink)) == ["asker@remote.test", "one@remote.test"],
                      "the two answers to single senders", 60)
        root.wait_for(lambda: len(root.files("spool", "dora")) == len(rows) + 1 and
                      len(root.files("spool", "news-request")) == len(rows) + 1, "every mail stored", 60)
        for name, _, tag in rows:
            with self.subTest(name):
                # One line for the mail from each program, naming what the field held.
                root.wait_for(lambda: [l for l in root.output if "is not one address, cannot duviz" in l
                                       and tag + "0@" in l], "duviz's note on " + name)
                root.wait_for(lambda: re.search(r"note: sender \".*%s0@.*\" is not one address, command not carried "
                                                r"out and not answered" % tag, self.nettlor_output()),
                              "nettlor's note on " + name)
                self.assertEqual(len([l for l in root.output if "is not one address" in l and tag + "0@" in l]), 1,
                                 root.output)
                self.assertEqual(len([l for l in self.nettlor_output().splitlines()
                                      if "is not one address" in l and tag + "0@" in l]), 1)
                line = syslog.wait_line("all.log", "%s0@" % tag)
                self.assertRegex(line, r" <28> \[[0-9A-F]+\] Duviz: sender \".*%s0@.*\" is not one address, no reply "
                                       r"sent" % tag)
        root.wait_for(lambda: not root.files("queue") and not root.files("outgoing"), "the queue emptied", 60)
        self.assertEqual(sorted(rcpts(sink)), ["asker@remote.test", "one@remote.test"])
        self.assertEqual(root.files("error"), [])
        # The list's members went to the one asker only.
        [answer] = [m for m in sink.mails() if b"subscribers of 'news'" in m]
        self.assertIn(b"To: <asker@remote.test>", answer)


    def test_a_bounce_stays_one_whatever_sender_fields_follow(self):
        """A null sender is the envelope's: a Return-Path or X-Sender of the mail's own text
        below it gets no automatic reply, and the mail goes on from the null sender."""
        root, sink = self.root, self.sink
        fields = ["X-Envelope-From: <>\r\nReturn-Path: <rp@remote.test>",
                  "Envelope-From:\r\nX-Sender: xs@remote.test"]
        for i, field in enumerate(fields):
            root.queue_mail("b%d.eml" % i, queue_file(field, "dora@example.test", "friend%d@remote.test" % i,
                                                      "are you there?", subject="bounce %d" % i))
            root.queue_mail("s%d.eml" % i, queue_file(field, "away%d@elsewhere.test" % i, "friend%d@remote.test" % i,
                                                      "sent on"))
        root.queue_mail("done.eml", queue_file("X-Envelope-From: <one@remote.test>", "dora@example.test",
                                               "one@remote.test", "are you there?"))
        expected = ["away0@elsewhere.test", "away1@elsewhere.test", "one@remote.test"]
        root.wait_for(lambda: sorted(rcpts(sink)) == expected and len(root.files("spool", "dora")) == 3 and
                      not root.files("queue") and not root.files("outgoing"), "the mails and the one reply", 60)
        self.assertEqual(sorted(rcpts(sink)), expected)
        # Replies go from the null sender too: no mail went from the fields below.
        self.assertEqual({c.split(":", 1)[1].split()[0] for c in sink.all_commands()
                          if c.upper().startswith("MAIL FROM:")}, {"<>"})


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class TestSentOn(unittest.TestCase):
    def test_a_forwarded_copy_of_a_sender_field_naming_several_goes_from_the_null_sender(self):
        """Neither the SRS form nor the envelope of a forwarded copy picks the first of the
        addresses: a bounce of the copy would reach it. One address still gets its SRS form."""
        sink = SmtpSink()
        root = relay_root(self, sink, {"SRS.Domain": "srs.example.test", "SRS.Challenge": "a long shared secret"})
        root.write("cfg/aliases", "fwd@example.test: carol@remote.test\n")
        root.start()
        rows = [(name, field, "f%d" % i) for i, (name, field) in enumerate(SENDER_FIELDS)]
        for name, field, tag in rows:
            addresses = row_addresses(tag)
            root.queue_mail("%s.eml" % tag, queue_file(field(addresses), "fwd@example.test", addresses[0], tag))
        root.queue_mail("one.eml", queue_file("X-Envelope-From: <one@remote.test>", "fwd@example.test",
                                              "one@remote.test", "one"))

        def senders():
            """Each mail's MAIL FROM by the first line of its text."""
            with sink.lock:
                sent = [(c.split(":", 1)[1].split()[0].strip("<>"), data) for session in sink.sessions
                        for c, data in zip([c for c in session.commands() if c.upper().startswith("MAIL FROM:")],
                                           session.data)]
            return {data.split(b"\r\n\r\n", 1)[1].split(b"\r\n")[0].decode(): s for s, data in sent}
        # A field read as no address at all (blanks and separators left in it) is a sender of
        # bad format: that copy is refused for good and waits in the error folder, unsent.
        refused = {"X-Envelope-From list", "X-Sender with semicolons", "group"}
        sent = [r for r in rows if r[0] not in refused]
        root.wait_for(lambda: len(senders()) == len(sent) + 1, "every forwarded copy sent", 60)
        root.wait_for(lambda: len(root.files("error")) == len(refused), "the copies of bad senders parked", 60)
        root.wait_for(lambda: not root.files("queue") and not root.files("outgoing"), "the queue emptied", 60)
        for name, _, tag in sent:
            with self.subTest(name):
                self.assertEqual(senders()[tag], "")
        self.assertRegex(senders()["one"], r"^SRS0\+[^=]+=[A-Z2-7]{2}=remote\.test=one@srs\.example\.test$")
        self.assertEqual(rcpts(sink), ["carol@remote.test"] * (len(sent) + 1))


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class TestReports(unittest.TestCase):
    def test_a_given_up_mail_whose_sender_is_no_one_address_is_parked_unreported(self):
        # Every RCPT is refused: each mail is given up at once, and a report sent on would
        # come back here through the SMTP server as an RCPT of its own.
        sink = SmtpSink(replies={"RCPT": "550 5.1.1 no such user"})
        root = relay_root(self, sink)
        self.addCleanup(start_dranmoor(root, free_port()))
        root.start()
        rows = [(name, field, "b%d" % i) for i, (name, field) in enumerate(SENDER_FIELDS)]
        for name, field, tag in rows:
            addresses = row_addresses(tag)
            root.queue_mail("%s.eml" % tag, queue_file(field(addresses), "gone-%s@elsewhere.test" % tag,
                                                       addresses[0], "will fail"))
        # The null sender is never reported either; a sender of one address is.
        root.queue_mail("null.eml", queue_file("X-Envelope-From: <>", "gone-null@elsewhere.test",
                                               "someone@remote.test", "will fail"))
        root.queue_mail("one.eml", queue_file("X-Envelope-From: <ann@example.test>", "gone-one@elsewhere.test",
                                              "ann@example.test", "will fail"))

        for name, _, tag in rows:
            with self.subTest(name):
                def lines():
                    return [l for l in root.output if "failed; its sender" in l and tag + "0@" in l]
                root.wait_for(lines, "the report not sent for " + name, 60)
                self.assertEqual(len(lines()), 1, root.output)
                self.assertIn("is not one address, it is not bounced", lines()[0])
        root.wait_log("a mail from the null sender is not bounced", 60)
        root.wait_for(lambda: root.files("spool", "ann"), "the report to the single sender", 60)
        root.wait_for(lambda: not root.files("queue") and not root.files("outgoing"), "the queue emptied", 60)
        # Nothing went to any address of a sender field that named several (a sender with
        # blanks in it is refused before its RCPT, so not every mail reaches that far).
        self.assertEqual([r for r in rcpts(sink) if not r.startswith("gone-")], [])
        self.assertIn("gone-one@elsewhere.test", rcpts(sink))
        self.assertEqual(len(root.files("spool", "ann")), 1)
        for account in ("bob", "carl", "owner"):
            self.assertEqual(root.files("spool", account), [])
        # Nothing is lost: each mail that got no report waits in the error folder, as the
        # null sender's does.
        self.assertEqual(len(root.files("error")), len(rows) + 1)


if __name__ == "__main__":
    unittest.main()
