"""The automatic-reply template that the web page writes: a file no mailbox server takes for
a mail, with its charset declared and the subject in encoded words; the reply made from it
comes from the account's address; a missing template is named in the delivery agent's log."""
import email
import email.header
import email.policy
import os
import poplib
import subprocess
import unittest

from mailroot import BIN, MailRoot, mail_bytes
from pop3spool import Pop3Server
from webroot import WebRoot

SUBJECT = "Grüße aus Köln"
MESSAGE = "Bin bis Montag weg.\nÄrger bitte an bob."
WINDOWS_SUBJECT = "Grüße – 5 € für’s Wochenende"


def quoted(text):
    """Form encoding of text as a browser sends it from a page served as Latin-1."""
    return "".join(c if c.isalnum() else "%%%02X" % b for c in text for b in c.encode("latin-1"))


class TestWebTemplate(unittest.TestCase):
    def setUp(self):
        self.pop3 = Pop3Server()
        self.addCleanup(self.pop3.close)
        self.web = WebRoot(config=self.pop3.dir, accounts=())
        self.addCleanup(self.web.close)
        cookie = self.web.login("admin", "secret")
        fields = {"domain": "example.org", "address": "newbie", "type": "account", "pwd": "pw1", "pwd2": "pw1",
                  "duviz": "1", "duviz_subject": quoted(SUBJECT), "duviz_message": quoted(MESSAGE),
                  "token": self.web.token(cookie)}
        status, _, body = self.web.page("vorq_account_add", method="POST", cookie=cookie,
                                        body="&".join("%s=%s" % kv for kv in fields.items()))
        self.assertEqual(status, 302, body)
        self.folder = os.path.join(self.web.spool, "newbie")
        with open(os.path.join(self.folder, "config")) as f:
            self.template = [line.split(": ", 1)[1] for line in f.read().splitlines()
                             if line.startswith("RunDuvizTemplate: ")][0]

    def test_pop3_client_in_delete_mode_leaves_the_template(self):
        self.assertFalse(self.template.endswith(".eml"), self.template)
        self.pop3.start()
        client = poplib.POP3("127.0.0.1", self.pop3.port, timeout=30)
        client.user("newbie")
        client.pass_("pw1")
        self.assertEqual(client.stat(), (0, 0))
        for line in client.uidl()[1]:
            client.dele(int(line.split()[0]))
        client.quit()
        self.assertTrue(os.path.isfile(os.path.join(self.folder, self.template)))

    def test_reply_has_a_from_and_a_declared_charset(self):
        path = os.path.join(self.folder, self.template)
        with open(path, "rb") as f:
            template = email.message_from_bytes(f.read(), policy=email.policy.default)
        self.assertEqual(template["MIME-Version"], "1.0")
        self.assertEqual(template.get_content_charset(), "iso-8859-1")
        self.assertEqual(str(template["Subject"]), SUBJECT)
        self.assertEqual(template.get_content(), MESSAGE.replace("\n", "\r\n") + "\r\n")
        # The delivery agent hands the stored mail and the template to the reply program.
        answered = os.path.join(self.folder, "1.eml")
        with open(answered, "wb") as f:
            f.write(mail_bytes("bob@remote.test", ["newbie@example.org"], "m1@remote.test"))
        out = os.path.join(self.web.dir, "reply.eml")
        r = subprocess.run([os.path.join(BIN, "duviz"), answered, "-t", path, "-o", out, "-k", "-s"],
                           env=dict(os.environ, MAILCONFIGDIR=self.pop3.dir), capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            reply = email.message_from_bytes(f.read(), policy=email.policy.default)
        self.assertEqual(reply["From"].addresses[0].addr_spec, "newbie@example.org")
        self.assertEqual(reply["To"].addresses[0].addr_spec, "bob@remote.test")
        self.assertEqual(str(reply["Subject"]), SUBJECT)
        self.assertEqual(reply.get_content_charset(), "iso-8859-1")
        self.assertTrue(reply.get_content().startswith(MESSAGE.replace("\n", "\r\n")))


class TestHeaderCharsets(unittest.TestCase):
    def test_subjects_in_each_charset_and_length_come_back_whole(self):
        web = WebRoot(accounts=())
        self.addCleanup(web.close)
        cookie = web.login("admin", "secret")
        cases = [
            # name, subject as sent (bytes), subject expected, charset
            ("ascii", b"Away", "Away", "us-ascii"),
            ("latin-1", SUBJECT.encode("latin-1"), SUBJECT, "iso-8859-1"),
            ("utf-8", "Grüße – 東京".encode("utf-8"), "Grüße – 東京", "utf-8"),
            # Longer than one encoded word: several, folded, no character cut in two.
            ("long utf-8", ("ä東" * 40).encode("utf-8"), "ä東" * 40, "utf-8"),
            ("long latin-1", ("ü" * 100).encode("latin-1"), "ü" * 100, "iso-8859-1"),
            # A browser sends windows-1252 for a page declared ISO-8859-1: dash, euro, quote.
            ("windows-1252", WINDOWS_SUBJECT.encode("cp1252"), WINDOWS_SUBJECT, "windows-1252"),
        ]
        for number, (name, sent, expected, charset) in enumerate(cases):
            with self.subTest(name):
                account = "user%d" % number
                body = ("domain=example.org&address=%s&type=account&pwd=p&pwd2=p&duviz=1&duviz_subject=%s"
                        "&duviz_message=x&token=%s" % (account, "".join("%%%02X" % b for b in sent),
                                                       web.token(cookie)))
                status, _, page = web.page("vorq_account_add", method="POST", body=body, cookie=cookie)
                self.assertEqual(status, 302, page)
                with open(os.path.join(web.spool, account, "duviz.tpl"), "rb") as f:
                    data = f.read()
                head = data.split(b"\r\n\r\n")[0]
                self.assertTrue(all(len(line) <= 76 for line in head.split(b"\r\n")), head)
                self.assertTrue(all(b < 0x80 for b in head), head)
                mail = email.message_from_bytes(data, policy=email.policy.default)
                self.assertEqual(str(mail["Subject"]), expected)
                self.assertEqual(mail.get_content_charset(), charset)


    def test_reply_from_a_windows_1252_template_reads_as_typed(self):
        web = WebRoot(accounts=())
        self.addCleanup(web.close)
        cookie = web.login("admin", "secret")
        message = "Zurück am 3. – 5. Mai, Kosten 20 €.\nIt’s fine."
        encode = lambda text: "".join("%%%02X" % b for b in text.encode("cp1252"))
        body = ("domain=example.org&address=away&type=account&pwd=p&pwd2=p&duviz=1&duviz_subject=%s"
                "&duviz_message=%s&token=%s" % (encode(WINDOWS_SUBJECT), encode(message), web.token(cookie)))
        self.assertEqual(web.page("vorq_account_add", method="POST", body=body, cookie=cookie)[0], 302)
        folder = os.path.join(web.spool, "away")
        answered = os.path.join(folder, "1.eml")
        with open(answered, "wb") as f:
            f.write(mail_bytes("bob@remote.test", ["away@example.org"], "m1@remote.test"))
        out = os.path.join(web.dir, "reply.eml")
        r = subprocess.run([os.path.join(BIN, "duviz"), answered, "-t", os.path.join(folder, "duviz.tpl"), "-o", out,
                            "-k", "-s"], env=dict(os.environ, MAILCONFIGDIR=web.config), capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            reply = email.message_from_bytes(f.read(), policy=email.policy.default)
        self.assertEqual(str(reply["Subject"]), WINDOWS_SUBJECT)
        self.assertTrue(reply.get_content().startswith(message.replace("\n", "\r\n")), reply.get_content())


class TestMissingTemplate(unittest.TestCase):
    def test_the_log_names_the_account_and_the_template(self):
        root = MailRoot(accounts=())
        self.addCleanup(root.cleanup)
        root.add_account("alice", "NextUID: 1\nRunDuviz: 1\nRunDuvizTemplate: away.tpl\n")
        root.start()
        root.queue_mail("a.eml", mail_bytes("bob@example.test", ["alice@example.test"], "m1@example.test"))
        root.wait_log('automatic reply of account "alice" not sent: template "%s" not found'
                      % root.path("spool", "alice", "away.tpl"))


if __name__ == "__main__":
    unittest.main()
