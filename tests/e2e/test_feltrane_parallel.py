"""The delivery agent serves several accounts at once: a mail held up in one account (a slow
hook, a retry) keeps no other account waiting, and each account's mails take consecutive
UIDs in the order they were queued."""

import os
import re
import unittest

from mailroot import MailRoot, mail_bytes


class ParallelDeliveryTest(unittest.TestCase):
    def make_root(self, config):
        config = dict(config, AutoTransport="0")
        root = MailRoot(config=config, accounts=("alice", "bob"), own_dns=True)
        self.addCleanup(root.cleanup)
        return root

    def uids(self, root, account):
        """The account's UIDs in order, each with its mail's Message-ID."""
        names = sorted(root.files("spool", account), key=lambda n: int(n[:-4]))
        return [(int(n[:-4]), re.search(rb"Message-ID: <([^>]*)>", root.read("spool", account, n)).group(1).decode())
                for n in names]

    def test_accounts_are_served_at_once_each_in_queue_order(self):
        root = self.make_root({"Scripts.Execution.Parallel": "0"})
        release = root.path("release")
        # Alice's hook holds the worker serving her (and her account lock) until released, or
        # for at most a minute when the test fails before it lets go.
        hook = "#!/bin/sh\nfor i in $(seq 1200); do [ -e '%s' ] && exit 0; sleep 0.05; done\n" % release
        root.write("spool/alice/newmail.cmd", hook, 0o700)
        queued = {"alice": [], "bob": []}
        for i in range(16):
            account = ("alice", "bob")[i % 2]
            msgid = "%s%d@x" % (account, i)
            queued[account].append(msgid)
            root.queue_mail("2026%04d.eml" % i, mail_bytes("joe@remote.test", [account + "@example.test"], msgid))
        root.start()

        root.wait_for(lambda: root.files("spool", "alice") == ["1.eml"], "alice's first mail")
        root.wait_for(lambda: len(root.files("spool", "bob")) == 8, "all of bob's mails while alice's hook runs")
        self.assertEqual(root.files("spool", "alice"), ["1.eml"])
        root.write("release", "")
        root.wait_for(lambda: not root.files("queue"), "an empty queue")
        for account in ("alice", "bob"):
            # One UID per mail, consecutive, in the order the mails were queued.
            self.assertEqual(self.uids(root, account), list(enumerate(queued[account], 1)))
            self.assertEqual(root.account_config(account)["NextUID"].strip(), "9")
        self.assertEqual(root.files("error"), [])
        self.assertEqual(root.stop(), 0)

    def test_a_mail_waiting_for_its_retry_holds_back_no_other_account(self):
        root = self.make_root({"Delivery.Local.Retry": "3600"})
        os.unlink(root.path("spool", "alice", "config"))  # alice's mails are deferred
        root.queue_mail("20260001.eml", mail_bytes("joe@remote.test", ["alice@example.test", "bob@example.test"],
                                                   "both@x"))
        root.start()
        first = root.path("queue", "20260001.eml")
        root.wait_log("delivering mail '%s' deferred, next try in 3600 seconds" % first)
        self.assertIn(b"X-Envelope-To: alice@example.test\r\n", root.read("queue", "20260001.eml"))
        root.queue_mail("20260002.eml", mail_bytes("joe@remote.test", ["bob@example.test"], "bob2@x"))
        root.queue_mail("20260003.eml", mail_bytes("joe@remote.test", ["bob@example.test"], "bob3@x"))
        root.wait_for(lambda: len(root.files("spool", "bob")) == 3, "bob's later mails")
        self.assertEqual(self.uids(root, "bob"), [(1, "both@x"), (2, "bob2@x"), (3, "bob3@x")])
        # A queue file is removed after its mail is stored: a second step to wait for.
        root.wait_for(lambda: root.files("queue") == ["20260001.eml"], "the delivered queue files removed")
        self.assertEqual(root.files("error"), [])


if __name__ == "__main__":
    unittest.main()
