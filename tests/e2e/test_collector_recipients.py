"""Collected mail goes only to recipients local here. Each collector runs in a delivery
agent's queue folder with remote delivery on (every remote mail would go to a loopback
sink): the addresses a mail's own envelope fields name, in every spelling the mail library
takes, and with -re the "for" clause of its Received line, reach the local ones only, each mailbox once; a
mail that names no local recipient, or none at all, stays on the server, told once, and
nothing goes back to its Return-Path. Only an alias of ours forwards, as the administrator
set it. With -to every mail goes to that one local address, whatever it names."""
import os
import re
import subprocess
import unittest

import suite
from remotehelpers import RemoteRoot, has_usable_ipv4
from scriptedpeers import Imap4Peer, Pop3Peer
from smtpsink import SmtpSink

DATE = b"Mon, 1 Jan 2024 00:00:00 +0000"

# What each mail names (its own lines on top), and where it goes: the local accounts that
# get it; [] stays on the server; "forwarded" the alias sends on.
CASES = [
    ([b"X-Envelope-To: far1@remote.test, alice@example.test"], ["alice"]),
    ([b"Envelope-To: <far2@remote.test>; <bob@example.test>"], ["bob"]),
    ([b"X-Delivered-To: far3@remote.test,carol@example.test"], ["carol"]),
    ([b"X-Original-To: <far4@remote.test>,<alice@example.test>"], ["alice"]),
    ([b"X-Rcpt-To: far5@remote.test; bob@example.test"], ["bob"]),
    ([b"X-Real-To: carol@example.test, far6@remote.test"], ["carol"]),
    ([b"X-Receiver: <far7@remote.test>, <Alice@Example.Test>"], ["alice"]),
    # A provider's line naming the collected mailbox.
    ([b"Delivered-To: far8@remote.test"], []),
    ([b"delivered-to: from x for bob@example.test"], ["bob"]),
    ([b"X-ENVELOPE-TO: far10@remote.test,\r\n\tcarol@example.test"], ["carol"]),
    ([b"X-Envelope-To: far11@remote.test", b"x-envelope-to : <alice@example.test>"], ["alice"]),
    ([b"Received: from r by s.remote.test for <far12@remote.test>; " + DATE], []),
    ([b"Received: from r by s.remote.test for <bob@example.test>; " + DATE], ["bob"]),
    # No recipient at all: a report of it would carry its header to the Return-Path.
    ([b"Return-Path: <far14@remote.test>", b"To: far14@remote.test", b"Cc: alice@example.test"], []),
    ([b"X-Envelope-To: nobody@example.test, far15@remote.test, refused@example.test"], []),
    ([b"X-Envelope-To: fwd@example.test, far16@remote.test"], "forwarded"),
    ([b"X-Original-To: far17@remote.test", b"Delivered-To: carol@example.test",
      b"Received: from r by s for <dave@example.test>; " + DATE], []),
    # Addresses of one mailbox (details, case, an alias): one copy, not one for each; and
    # no submitter the mail vouches for itself.
    ([b"X-Envelope-To: bob+1@example.test, far18@remote.test, BOB+2@example.test, team@example.test",
      b"X-Authenticated-As: alice@example.test"], ["bob"]),
    # With -re the "for" clause counts, bare or in angle brackets, and nothing of a comment
    # or of another clause: an LMTP hop's line, an Exim-like one, and one that hides others.
    ([b"Received: from mx.provider.test by imap.provider.test with LMTP id Ab12\r\n\t(envelope-from "
      b"<alice@example.test>) for <bob@example.test>; " + DATE], ["bob"]),
    ([b"Received: from mx by host with esmtp (envelope-from <alice@example.test>) id 1x for carol@example.test; " +
      DATE], ["carol"]),
    ([b"Received: from <alice@example.test> (helo (for <alice@example.test>)) by host id for\r\n\tfor "
      b"<Bob@Example.Test>; " + DATE], ["bob"]),
    # An address is the one written: an apostrophe stays, unneeded quotes go, and a quoted
    # local part that needs its quotes names nobody, not the address inside it.
    ([b"X-Envelope-To: \"far, bob@example.test\"@remote.test, \"o'neil\"@Example.Test"], ["carol"]),
    ([b"X-Original-To: o'brien@example.test, \"<bob@example.test>\"@remote.test"], []),
    ([b"Delivered-To: mailbox \"far <bob@example.test>\"@remote.test"], []),
    ([b"Received: from r by s for <\"far bob\"@example.test>; " + DATE], []),
    ([b"Received: from r by s for <\"o'neil\"@example.test>; " + DATE], ["carol"]),
    # A Delivered-To names the address outside its comment, or nobody: never bob of a comment.
    ([b"Delivered-To: carol@example.test (was <bob@example.test>)"], ["carol"]),
    ([b"Delivered-To: alice@example.test (<bob@example.test>)"], ["alice"]),
    ([b"Delivered-To: (<bob@example.test>)"], []),
    ([b"Delivered-To: carol@example.test (a \\) <bob@example.test>)"], []),
    # Of several the first counts, the one the last hop wrote on top: none below it.
    ([b"Delivered-To: far19@remote.test", b"Delivered-To: carol@example.test"], []),
]


def case_mail(number, lines):
    return b"".join(line + b"\r\n" for line in lines) + (
        b"From: a%d@remote.test\r\nSubject: mail %d\r\nMessage-ID: <m%d@remote.test>\r\n\r\nbody %d\r\n" % (
            number, number, number, number))


def message_ids(data):
    return re.findall(rb"Message-ID: <([^>]*)>", data)


def renumber(server):
    """A POP3 session numbers the mails from 1 on: the scripted server as a new session finds it."""
    numbers = sorted(server.mails)
    server.uids = {n: server.uids[old] for n, old in enumerate(numbers, 1)}
    server.mails = {n: server.mails[old] for n, old in enumerate(numbers, 1)}


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class LocalRecipientsOnly(unittest.TestCase):
    def setUp(self):
        self.sink = SmtpSink()
        self.addCleanup(self.sink.close)
        self.root = RemoteRoot(config={"AutoTransport": "1"}, accounts=("alice", "bob", "carol"),
                               aliases={"fwd@example.test": "far-fwd@remote.test", "refused@example.test": "@bounce",
                                        "team@example.test": "bob", "o'neil@example.test": "carol"})
        self.addCleanup(self.root.cleanup)
        self.root.smarthosts(">: 127.0.0.1:%d\n" % self.sink.port)
        self.root.start()
        self.mails = [case_mail(n, lines) for n, (lines, _) in enumerate(CASES, 1)]

    def collect(self, program, port, *options, env=None):
        env = dict(self.root.env(), HOME=self.root.root) if env is None else env
        return subprocess.run([os.path.join(suite.BIN, program), "127.0.0.1", "bob", "secret", "-p", str(port),
                               "-s", "-v"] + list(options or ["-re"]), cwd=self.root.path("queue"), env=env,
                              capture_output=True, timeout=300)

    def stored(self):
        """{account: [message ids]} of the mailboxes."""
        ids = {}
        for account in ("alice", "bob", "carol"):
            for name in self.root.files("spool", account):
                data = self.root.read("spool", account, name)
                ids.setdefault(account, []).extend(i.decode() for i in message_ids(data))
                # The collector's Received line names only a recipient it took.
                [own] = re.findall(rb"Tolvane (?:POP3|IMAP4) client[^;]*;", data)
                self.assertNotIn(b"remote.test", own)
                self.assertNotIn(b"\nX-Authenticated-As:", data)
        return {account: sorted(found) for account, found in ids.items()}

    def check(self, program, server, between=lambda server: None):
        """Two runs, between(server) after each, as the server's next session sees it."""
        for first in (True, False):
            run = self.collect(program, server.port)
            self.assertEqual(run.returncode, 3, run.stderr)
            # Told once, by the first run.
            left = len([where for _, where in CASES if where == []])
            self.assertEqual(run.stderr.count(b" recipient"), left if first else 0, run.stderr)
            self.assertEqual(b"warning: %s 14 names no recipient, and no -to was given; left on the server\n" % (
                b"mail" if program == "jastmere" else b"the mail of UID") in run.stderr, first, run.stderr)
            self.assertIn(b"%d mails the server listed were not collected and stay on it" % left, run.stderr)
            between(server)
        self.assertEqual(sorted(i for data in server.mails.values() for i in message_ids(data)),
                         sorted(b"m%d@remote.test" % n for n, (_, where) in enumerate(CASES, 1) if where == []))
        expected = {}
        for n, (_, where) in enumerate(CASES, 1):
            for account in where if isinstance(where, list) else []:
                expected.setdefault(account, []).append("m%d@remote.test" % n)
        expected = {account: sorted(ids) for account, ids in expected.items()}
        self.root.wait_for(lambda: self.stored() == expected and self.sink.mails() and not self.root.files("queue") and
                           not self.root.files("outgoing"), "the deliveries")
        self.assertEqual((self.stored(), self.root.files("error")), (expected, []))
        # Out only through the alias of ours, to its target: no address a mail named.
        self.assertEqual([c for c in self.sink.all_commands() if c.startswith("RCPT")], ["RCPT To:<far-fwd@remote.test>"])
        self.assertEqual([message_ids(m) for m in self.sink.mails()], [[b"m16@remote.test"]])

    def test_pop3(self):
        with Pop3Peer(self.mails) as server:
            self.check("jastmere", server, renumber)

    def test_imap4(self):
        with Imap4Peer(dict(enumerate(self.mails, 1))) as server:
            self.check("lintrove", server)

    def test_without_configuration(self):
        """Nothing tells what is local: a mail that names recipients stays on the server, with
        one warning a run saying why; one that names none stays as it would anyway, told
        once; with -k (and --delete-after) none of them is deleted."""
        no_config = {k: v for k, v in self.root.env().items() if k != "MAILCONFIGDIR"}
        mails = [self.mails[0], self.mails[1], self.mails[13]]
        imap4 = dict(found=True, capabilities=("IMAP4rev1", "UIDPLUS"))
        for program, server, options, kind in [
                ("jastmere", Pop3Peer(mails), ["-k"], b"mail"),
                ("lintrove", Imap4Peer(dict(enumerate(mails, 1)), **imap4), ["-k", "--delete-after", "1"], b"UID")]:
            with self.subTest(program), server:
                for first in (True, False):
                    run = self.collect(program, server.port, *options, env=no_config)
                    self.assertEqual(run.returncode, 3, run.stderr)
                    self.assertEqual(run.stderr.count(b"warning: no address counts as local here: the delivery "
                                                      b"agent's configuration is missing (MAILCONFIGDIR is not set)\n"),
                                     1, run.stderr)
                    self.assertEqual(b" 3 names no recipient" in run.stderr, first, run.stderr)
                    self.assertIn(b"3 mails the server listed were not collected and stay on it: %s 1, 2, 3\n" % kind,
                                  run.stderr)
                self.assertEqual(sorted(server.mails), [1, 2, 3])
                self.assertFalse([c for c in server.commands if "DELE" in c or "STORE" in c], server.commands)
        self.assertEqual((self.root.files("queue"), self.root.files("error"), self.sink.all_commands()), ([], [], []))

    def test_one_account(self):
        """-to: a provider's Delivered-To, remote and local envelope fields and none at all
        all go to the one account, so do fields below a first line of blanks (which the
        collector's own lines on top continue); an address that is not local here, or no
        configuration to tell, is refused before anything is collected."""
        no_config = {k: v for k, v in self.root.env().items() if k != "MAILCONFIGDIR"}
        refused = [("far@remote.test", None, b'error: -to "far@remote.test" is no account or alias of a local domain'),
                   ("nobody@example.test", None, b"is no account or alias of a local domain"),
                   ("alice@example.test", no_config, b"error: -to needs the delivery agent's configuration to know "
                                                     b"local addresses (MAILCONFIGDIR is not set)")]
        below_blanks = b" \r\n" + case_mail(19, [b"X-Envelope-To: far19@remote.test"])
        with Pop3Peer([self.mails[7], self.mails[0], self.mails[13], below_blanks]) as server:
            for address, env, said in refused:
                run = self.collect("jastmere", server.port, "-to", address, env=env)
                self.assertEqual((run.returncode, server.commands), (2, []), run.stderr)
                self.assertIn(said, run.stderr)
            run = self.collect("jastmere", server.port, "-to", "<alice@example.test>")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(server.mails, {})
        expected = {"alice": sorted(["m1@remote.test", "m8@remote.test", "m14@remote.test", "m19@remote.test"])}
        self.root.wait_for(lambda: self.stored() == expected and not self.root.files("queue"), "the deliveries")
        self.assertEqual((self.root.files("error"), self.sink.all_commands()), ([], []))


if __name__ == "__main__":
    unittest.main()
