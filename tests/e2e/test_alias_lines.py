"""An alias key and target are each read as the one address they name: brackets, a comment, a
display name and quotes that change nothing go, and mail for the key reaches its account
through dranmoor and the delivery agent. A key or target that names no single address is
warned about when the file is loaded, naming the file and the line, and takes no mail.
Python's smtplib is the client."""
import smtplib
import unittest

from mailroot import MailRoot
from suite import free_port
from test_duviz import start_dranmoor

ALIASES = (
    # keys written with brackets, a comment, a display name, unneeded quotes
    "<carl@example.test>: sample\n"
    "dan@example.test (comment): sample\n"
    "Name <eve@example.test>: sample\n"
    "\"fay\"@example.test: sample\n"
    # targets written so
    "t1@example.test: \"sample\"@example.test\n"
    "t2@example.test: \"o'neil\"@example.test\n"
    "t3@example.test: <sample@example.test>\n"
    "t4@example.test: Sample Account <sample@example.test> (work)\n"
    "t6@example.test: <@relay.example:sample@example.test>\n"
    # several addresses or none: warned about, no mail
    "a@example.test, b@example.test: sample\n"
    "t5@example.test: sample@example.test, o'neil@example.test\n"
    "\"john doe\"@example.test: sample\n"
    # an address in a comment names nobody
    "t7@example.test: sample@example.test (was <o'neil@example.test>)\n"
)
# Each key address, and the account its mail reaches.
REACHED = [("carl@example.test", "sample"), ("dan@example.test", "sample"), ("eve@example.test", "sample"),
           ("fay@example.test", "sample"), ("t1@example.test", "sample"), ("t2@example.test", "o'neil"),
           ("t3@example.test", "sample"), ("t4@example.test", "sample"),
           ("t6@example.test", "sample"), ("t7@example.test", "sample")]
WARNED = [("a@example.test, b@example.test: sample", "key"),
          ("t5@example.test: sample@example.test, o'neil@example.test", "value"),
          ("\"john doe\"@example.test: sample", "key")]

REFUSED = ["a@example.test", "t5@example.test"]


class TestAliasLines(unittest.TestCase):
    def test_each_alias_reaches_its_account_or_is_warned_about(self):
        root = MailRoot(accounts=("sample", "o'neil"))
        self.addCleanup(root.cleanup)
        root.write("cfg/aliases", ALIASES)
        port = free_port()
        self.addCleanup(start_dranmoor(root, port))
        root.start()
        with smtplib.SMTP("127.0.0.1", port, timeout=60) as client:
            refused = {}
            try:
                refused = client.sendmail("joe@remote.test", [a for a, _ in REACHED] + REFUSED,
                                          b"Subject: to the aliases\r\n\r\nhello\r\n")
            except smtplib.SMTPRecipientsRefused as e:
                refused = e.recipients
        self.assertEqual(sorted(refused), REFUSED)
        for address in refused:
            self.assertEqual(refused[address][0], 550, refused[address])
        root.wait_for(lambda: len(root.files("spool", "sample")) == 9 and root.files("spool", "o'neil"),
                      "every alias's mail", timeout=60)
        root.wait_for(lambda: not root.files("queue"), "the queue emptied", timeout=60)
        self.assertEqual(len(root.files("spool", "o'neil")), 1)
        self.assertEqual(root.files("error"), [])
        # The server and the delivery agent each name the lines they skip, with the file.
        aliases = root.path("cfg", "aliases")
        for line, part in WARNED:
            warning = '"%s": line "%s" skipped: its %s names no single address' % (aliases, line, part)
            self.assertIn(warning.encode(), root.read("dranmoor.log"))
            root.wait_log(warning)


if __name__ == "__main__":
    unittest.main()
