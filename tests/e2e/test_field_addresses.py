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


if __name__ == "__main__":
    unittest.main()
