"""An address in a comment of a field names nobody, and a field naming several addresses or
none gives none: nettlor's subscribe without an address acts on the address the From field
names or on nothing, morvassy's members-only check refuses an outsider whatever the comment
holds, the delivery agent delivers an X-Envelope-To to the address outside its comment, and a
mailbox's Return-Path is the one sender address or "<>" (an account that keeps the envelope
keeps the field as read)."""
import unittest

from mailroot import MailRoot
from test_lists import ListRoot, list_mail

# (From value, the address it names or None)
FROMS = [
    ("x@r.test (<ann@example.test>)", "x@r.test"),
    ('"P" <x@r.test> (was <ann@example.test>)', "x@r.test"),
    ("<c@z.test>, <ann@example.test>", None),
    # a quoted display name is text, whatever it holds; an unquoted one holding an address names two
    ('"ann@example.test" <x@r.test>', "x@r.test"),
    ("ann@example.test <x@r.test>", None),
]
# From values naming the member ann alone
MEMBER_FROMS = ["ann@example.test (<x@r.test>)", '"x@r.test" <ann@example.test>']


class TestListsReadTheFromField(unittest.TestCase):
    def root(self, **kwargs):
        root = ListRoot(**kwargs)
        self.addCleanup(root.cleanup)
        return root

    def test_subscribe_acts_on_the_address_the_from_field_names(self):
        for value, address in FROMS:
            with self.subTest(value):
                root = self.root(members=("ann@example.test",))
                mail = root.place(("X-Envelope-From: <zoe@example.test>\r\nX-Envelope-To: <news-request@example.test>\r\n"
                                   "From: %s\r\nSubject: x\r\n\r\nsubscribe news\r\n" % value).encode())
                r = root.run("nettlor", mail, "-s")
                members = root.members().splitlines()[1:]
                if address:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(members, ["ann@example.test", address])
                else:
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertEqual(members, ["ann@example.test"])

    def test_a_commands_address_is_the_rest_of_its_line_read_as_one_address(self):
        """subscribe/unsubscribe read the address after the list's name as every address is
        read; text naming several or none is refused with the reason, and no word of it is taken."""
        # (command, exit code, members after it, what stderr tells)
        rows = [
            ("subscribe news <n5@remote.test>", 0, ["ann@example.test", "m03@x.test", "n5@remote.test"], b""),
            ("subscribe news Name <n3@Remote.TEST>", 0, ["ann@example.test", "m03@x.test", "n3@remote.test"], b""),
            ("subscribe news n6@remote.test (was <v@evil.test>)", 0,
             ["ann@example.test", "m03@x.test", "n6@remote.test"], b""),
            ("unsubscribe news <m03@x.test>", 0, ["ann@example.test"], b""),
            ("unsubscribe news Member <m03@x.test>", 0, ["ann@example.test"], b""),
            ("subscribe news victim4@evil.test <n4@remote.test>", 1, ["ann@example.test", "m03@x.test"],
             b'"victim4@evil.test <n4@remote.test>" names no single address'),
            ("subscribe news <>", 1, ["ann@example.test", "m03@x.test"], b'"<>" names no single address'),
            ("unsubscribe news <m03@x.test>, <ann@example.test>", 1, ["ann@example.test", "m03@x.test"],
             b"names no single address"),
            ("subscribe news (<v@evil.test>)", 1, ["ann@example.test", "m03@x.test"], b"names no single address"),
            # control bytes are told escaped, never as written
            ("subscribe news <a\x1b]0;x\x07@evil.test>", 1, ["ann@example.test", "m03@x.test"],
             b'"<a\\x1B]0;x\\x07@evil.test>" names no single address'),
        ]
        for command, code, members, told in rows:
            with self.subTest(command):
                root = self.root(members=("ann@example.test", "m03@x.test"))
                mail = root.place(("X-Envelope-From: <zoe@example.test>\r\nX-Envelope-To: <news-request@example.test>"
                                   "\r\nFrom: zoe@example.test\r\nSubject: x\r\n\r\n%s\r\n" % command).encode())
                r = root.run("nettlor", mail, "-s")
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertEqual(root.members().splitlines()[1:], members)
                self.assertIn(told, r.stderr)
                if told:
                    [answer] = [data for _, data in root.queued()]
                    self.assertIn(b"failed", answer)
                    self.assertIn(told, answer)

    def test_members_only_refuses_an_outsider_whatever_the_comment_holds(self):
        for value in [v for v, _ in FROMS] + MEMBER_FROMS:
            with self.subTest(value):
                root = self.root(settings="MembersOnly: 1\n")
                data = list_mail().replace(b"From: ann@example.test\r\n", ("From: %s\r\n" % value).encode())
                r = root.run("morvassy", "news", root.place(data), "-s")
                if value in MEMBER_FROMS:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(len(root.queued()), 3)
                else:
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(b"Sender is not member", r.stderr)
                    self.assertEqual(root.queued(), [])


class TestLocalDeliveryReadsTheEnvelope(unittest.TestCase):
    def test_envelope_fields_give_the_address_they_name_or_none(self):
        root = MailRoot(accounts=("sample", "other", "keeper"))
        self.addCleanup(root.cleanup)
        root.write("spool/keeper/config", "NextUID: 1\nSaveEnvelope: 1\n")
        # (sender field, recipient field, the account reached, the Return-Path it gets)
        rows = [
            ("<a@x.test>, <b@y.test>", "sample@example.test", "sample", b"Return-Path: <>\r\n"),
            ("a@x.test <b@y.test>", "sample@example.test", "sample", b"Return-Path: <>\r\n"),
            ("a@x.test (<b@y.test>)", "sample@example.test (<other@example.test>)", "sample",
             b"Return-Path: <a@x.test>\r\n"),
            ("<a@x.test>, <b@y.test>", "keeper@example.test", "keeper",
             b"X-Envelope-From: <a@x.test>, <b@y.test>\r\n"),
            # a recipient piece naming two addresses, or hidden by a quote or comment left open
            ('"c@z.test" <a@x.test>', "sample@example.test, other@example.test <keeper@example.test>", "sample",
             b"Return-Path: <a@x.test>\r\n"),
            ("a@x.test", 'sample@example.test; "x, other@example.test', "sample", b"Return-Path: <a@x.test>\r\n"),
            ("a@x.test", "sample@example.test, x (c\\), keeper@example.test (d)", "sample",
             b"Return-Path: <a@x.test>\r\n"),
        ]
        for i, (sender, recipient, _, _) in enumerate(rows):
            root.queue_mail("m%d.eml" % i, ("X-Envelope-From: %s\r\nX-Envelope-To: %s\r\nSubject: row %d\r\n\r\n"
                                            "row %d\r\n" % (sender, recipient, i, i)).encode())
        root.start()
        root.wait_for(lambda: not root.files("queue"), "the queue emptied", timeout=60)
        self.assertEqual(root.files("spool", "other"), [])
        stored = {}
        for account in ("sample", "keeper"):
            for name in root.files("spool", account):
                data = root.read("spool", account, name)
                stored.setdefault(data.split(b"Subject: row ")[1][:1].decode(), []).append((account, data))
        for i, (_, _, account, first) in enumerate(rows):
            with self.subTest(i):
                self.assertEqual([a for a, _ in stored[str(i)]], [account])
                self.assertTrue(stored[str(i)][0][1].startswith(first), stored[str(i)][0][1][:120])

    def test_a_delivered_to_never_reaches_an_address_of_its_comment(self):
        """Without X-Envelope-To a queue file goes to the one address its Delivered-To names;
        one naming none, or one only inside a comment, reaches nobody."""
        root = MailRoot(accounts=("alice", "bob"))
        self.addCleanup(root.cleanup)
        # (Delivered-To value, reaches alice)
        rows = [("alice@example.test (was <bob@example.test>)", True),
                ("alice@example.test (<bob@example.test>)", True),
                ("(<bob@example.test>)", False),
                ("alice@example.test (a \\) <bob@example.test>)", False),
                ("mailing list <alice@example.test> (bob@example.test)", True)]
        for i, (value, _) in enumerate(rows):
            root.queue_mail("d%d.eml" % i, ("X-Envelope-From: <s@x.test>\r\nDelivered-To: %s\r\nSubject: row %d\r\n"
                                            "\r\nrow %d\r\n" % (value, i, i)).encode())
        root.start()
        root.wait_for(lambda: not root.files("queue"), "the queue emptied", timeout=60)
        self.assertEqual(root.files("spool", "bob"), [])
        got = sorted(root.read("spool", "alice", name).split(b"Subject: row ")[1][:1].decode()
                     for name in root.files("spool", "alice"))
        self.assertEqual(got, [str(i) for i, (_, reaches) in enumerate(rows) if reaches])


if __name__ == "__main__":
    unittest.main()
