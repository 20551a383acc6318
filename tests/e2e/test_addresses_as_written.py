"""An address is carried as it was written, through dranmoor (127.0.0.0/8 may relay), the
delivery agent and a smarthost that records every RCPT: an apostrophe stays, quotes go only
where they change nothing, and no program turns one address into another. An address with an
apostrophe names no account without one; answers go back to it as written; an alias and a
list member that hold one get their mail. Python's smtplib is the client."""
import os
import smtplib
import unittest

from mailroot import BIN, MailRoot, mail_bytes
from remotehelpers import has_usable_ipv4
from smtpsink import SmtpSink
from suite import free_port
from test_answers_to_one_sender import rcpts, relay_root
from test_duviz import start_dranmoor


def message(sender, to, subject, body="hello"):
    return ("From: %s\r\nTo: %s\r\nSubject: %s\r\nMessage-ID: <%s@client.test>\r\n\r\n%s\r\n"
            % (sender, to, subject, subject.replace(" ", "."), body))


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class TestAddressesAsWritten(unittest.TestCase):
    def setUp(self):
        self.sink = SmtpSink()
        # Members of the list: one remote with an apostrophe, one plain, one local alias.
        self.root = root = relay_root(self, self.sink)
        root.write("lists/news", "o'hara@remote.test\nann@remote.test\nd'arcy@example.test\n")
        root.write("cfg/aliases", "d'arcy@example.test: carl\n")
        for name in ("obrien", "dangelo"):
            root.add_account(name)
        root.add_account("dora", "NextUID: 1\nRunDuviz: 1\nRunDuvizTemplate: away.txt\n")
        root.write("spool/dora/away.txt", "From: dora@example.test\r\nSubject: I am away\r\n\r\nBack soon.\r\n")
        # The list's account hands each mail to morvassy, members only, as an administrator sets it up.
        root.add_account("news")
        root.write("spool/news/newmail.cmd", '#!/bin/sh\n"%s" news "$1" -s -mo >>"%s" 2>&1\n'
                   % (os.path.join(BIN, "morvassy"), root.path("morvassy.out")), 0o755)
        root.write("cfg/access.relay", "127.0.0.0/8\n")
        self.port = free_port()
        self.addCleanup(start_dranmoor(root, self.port))
        root.start()

    def send(self, sender, recipients, subject, author=None):
        """One transaction; the refused recipients with their replies. The From field names
        the sender unless an author is given."""
        with smtplib.SMTP("127.0.0.1", self.port, timeout=60) as client:
            try:
                return client.sendmail(sender, recipients, message(author or sender, recipients[0], subject))
            except smtplib.SMTPRecipientsRefused as e:
                return e.recipients

    def settle(self):
        root = self.root
        root.wait_for(lambda: not root.files("queue") and not root.files("outgoing"), "the queue emptied", 60)

    def spool(self, account):
        return [self.root.read("spool", account, name) for name in self.root.files("spool", account)]

    def test_relayed_and_local_recipients_are_the_addresses_written(self):
        root, sink = self.root, self.sink
        # The relayed ones reach the remote side exactly as written, unneeded quotes gone.
        relayed = [("o'brien@remote.test", "o'brien@remote.test"), ("d'angelo@remote.test", "d'angelo@remote.test"),
                   ("\"o'neil\"@remote.test", "o'neil@remote.test"), ("O'Brien@REMOTE.test", "O'Brien@remote.test")]
        self.assertEqual(self.send("ann@example.test", [r for r, _ in relayed], "relayed"), {})
        root.wait_for(lambda: len(rcpts(sink)) == len(relayed), "the relayed copies", 60)
        self.assertEqual(sorted(rcpts(sink)), sorted(seen for _, seen in relayed))
        # Local: no account of that name, no mail; the accounts without an apostrophe get
        # only what was sent to them.
        refused = self.send("ann@remote.test", ["o'brien@example.test", "b'ob@example.test", "d'angeLo@example.test",
                                                "obrien@example.test", "bob@example.test"], "local")
        for rows in (["o'brien@example.test", "b'ob@example.test", "d'angeLo@example.test"],):
            for address in rows:
                with self.subTest(address):
                    self.assertIn(address, refused)
                    self.assertEqual(refused[address][0], 550, refused[address])
        self.assertEqual(len(refused), 3, refused)
        # A quoted local part that needs its quotes is no address: never its first word.
        with smtplib.SMTP("127.0.0.1", self.port, timeout=60) as client:
            client.ehlo("client.test")
            self.assertEqual(client.mail('"john doe"@remote.test')[0], 553)
            self.assertEqual(client.mail("ann@remote.test")[0], 250)
            code, text = client.rcpt('"bob x"@example.test')
            self.assertEqual((code, text[:5]), (553, b"5.1.3"))
        root.wait_for(lambda: len(self.spool("obrien")) == 1 and len(self.spool("bob")) == 1, "the two local copies")
        self.settle()
        self.assertEqual(len(self.spool("obrien")), 1)
        self.assertEqual(len(self.spool("bob")), 1)
        self.assertEqual(self.spool("dangelo"), [])
        self.assertEqual(root.files("error"), [])

    def test_answers_aliases_and_list_members_keep_the_apostrophe(self):
        root, sink = self.root, self.sink
        # The automatic reply goes to the sender as written, and to no one else.
        self.assertEqual(self.send("o'brien@remote.test", ["dora@example.test"], "are you there"), {})
        root.wait_for(lambda: "o'brien@remote.test" in rcpts(sink), "the automatic reply", 60)
        # An alias with an apostrophe takes its mail.
        self.assertEqual(self.send("ann@remote.test", ["d'arcy@example.test"], "to the alias"), {})
        root.wait_for(lambda: len(self.spool("carl")) == 1, "the alias's mail")
        self.assertIn(b"Subject: to the alias", self.spool("carl")[0])
        # A member with an apostrophe posts to a members-only list: every member gets it,
        # the one behind the alias too.
        self.assertEqual(self.send("o'hara@remote.test", ["news@example.test"], "list post"), {})
        root.wait_for(lambda: "ann@remote.test" in rcpts(sink) and len(self.spool("carl")) == 2,
                      "the list's copies", 60)
        self.settle()
        self.assertIn(b"Subject: list post", self.spool("carl")[1])
        self.assertEqual(sorted(rcpts(sink)), sorted(["o'brien@remote.test", "ann@remote.test", "o'hara@remote.test"]))
        self.assertEqual(self.spool("obrien"), [])
        self.assertEqual(root.files("error"), [])


    def test_a_long_sender_goes_out_as_written(self):
        """A sender at the length a path holds and past it (which the server takes, and no
        answer goes to) is relayed from exactly that address, never from <>. The From field
        names a short author: a header line of 1000 bytes with no blank is never sent."""
        def address(length):
            return "o'" + "b" * 62 + "@" + "r" * (length - 65 - 12) + ".remote.test"
        for length in (254, 255, 1000):
            self.assertEqual(self.send(address(length), ["ann@remote.test"], "sender of %d" % length,
                                       author="o'brien@client.test"), {})
        self.root.wait_for(lambda: len(rcpts(self.sink)) == 3, "the relayed copies", 60)
        senders = [c.split(">")[0] for c in self.sink.all_commands() if c.startswith("MAIL")]
        self.assertEqual(sorted(senders), sorted("MAIL From:<" + address(n) for n in (254, 255, 1000)))

class TestQueueFileRecipients(unittest.TestCase):
    def test_a_recipient_that_needs_its_quotes_reaches_no_one(self):
        """Whatever wrote the queue file: such a recipient is refused, even where a catch-all
        takes every name of its domain, and the file's other recipient is served as written."""
        root = MailRoot(aliases={"*@example.test": "alice"}, accounts=("alice", "bob"))
        self.addCleanup(root.cleanup)
        root.start()
        root.queue_mail("q.eml", mail_bytes("", ['"bob x"@example.test', "o'brien@example.test"], "quoted@remote.test"))
        root.wait_for(lambda: root.files("error") and root.files("spool", "alice"), "the copy and the parked rest")
        root.wait_log('failed for <"bob x"@example.test>, placing in error: <"bob x"@example.test> is no valid address')
        [stored] = root.files("spool", "alice")
        self.assertIn(b"for <o'brien@example.test>", root.read("spool", "alice", stored))
        [parked] = root.files("error")
        self.assertIn(b'X-Envelope-To: "bob x"@example.test\r\n', root.read("error", parked))
        self.assertEqual(root.files("spool", "bob"), [])


if __name__ == "__main__":
    unittest.main()
