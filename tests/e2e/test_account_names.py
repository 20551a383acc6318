"""A new account's name is one an address and a login reach: a local part an address carries
unquoted (words of letters, digits and ! # $ & ' + - = ^ _ ` { | } ~ joined by single dots;
no "%", which a login name reads as "."). rostavin -c and the web pages' new-mailbox form
refuse any other with that rule and make nothing; the names they take receive mail over
SMTP and log in. Accounts with other names, made by an
older version, keep working: they log in and rostavin changes, shows and removes them."""

import os
import poplib
import smtplib
import subprocess
import unittest
import urllib.parse

from pop3spool import Pop3Server
from suite import BIN
from webroot import MailServers, WebRoot, WebUser

# Each is no local part an address carries unquoted, or ("a%b") one no login reaches; the
# last three were refused before as no folder name at all.
BAD = ['a"b', "a<b", "a>b", "a,b", "a@b", "a(b", "a)b", "a;b", "a:b", "a[b", "a..b", "a.", "a%b", "a\\b",
       "\u00e4", "x y"]
# Taken by the rule, and reached by mail and by logins.
GOOD = ["o'neil", "x.y.z", "a#b", "~a{b}|c", "a=b!c$d&e^f_g`h"]


def rostavin(cfg, *args):
    return subprocess.run([os.path.join(BIN, "rostavin")] + list(args) + ["-s"], capture_output=True,
                          env=dict(os.environ, MAILCONFIGDIR=cfg), timeout=60)


class Rostavin(unittest.TestCase):
    def test_a_name_no_address_reaches_is_refused_with_the_rule(self):
        servers = MailServers(accounts=())
        self.addCleanup(servers.close)
        servers.srv.update_config(**{"Auth.Methods": "PLAIN"})
        spool = servers.web.spool
        for name in BAD:
            with self.subTest(name=name):
                made = rostavin(servers.srv.dir, "-c", name, "-p", "pw")
                self.assertEqual(made.returncode, 1, made.stdout)
                said = made.stderr.decode("utf-8")
                self.assertIn('"%s" cannot be a new account\'s name, no address or login could reach it' % name, said)
                self.assertIn("in words joined by single dots (no dot first, last or two in a row)", said)
                self.assertEqual(os.listdir(spool), [])
        for name in GOOD:
            made = rostavin(servers.srv.dir, "-c", name, "-p", "pw")
            self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(sorted(os.listdir(spool)), sorted(GOOD))
        servers.start()
        servers.send(*["%s@example.org" % name for name in GOOD])
        for name in GOOD:
            servers.wait_for(lambda: servers.mails(os.path.join("spool", name)), "the mail of " + name)
            with smtplib.SMTP("127.0.0.1", servers.srv.port, timeout=30) as smtp:
                self.assertEqual(smtp.login(name, "pw")[0], 235, name)

    def test_accounts_made_before_with_such_names_keep_working(self):
        server = Pop3Server()
        self.addCleanup(server.close)
        names = ["a,b", "a..b", 'o"neil']
        for name in names:
            server.add_account(name, "pw", {1: b"Subject: kept\r\n\r\nkept\r\n"})
        with open(os.path.join(server.dir, "feltrane.cfg"), "w") as f:
            f.write("SpoolDir: %s\n" % server.spool)
        server.start()
        for name in names:
            with self.subTest(name=name):
                pop = poplib.POP3("127.0.0.1", server.port, timeout=60)
                pop.user(name)
                pop.pass_("pw")
                self.assertEqual(pop.stat()[0], 1)
                pop.quit()
                self.assertEqual(rostavin(server.dir, "-m", name, "-q", "5").returncode, 0)
                shown = rostavin(server.dir, "-v", name)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertIn(b"Account quota: 5 MB", shown.stdout)
                self.assertEqual(rostavin(server.dir, "-r", name).returncode, 0)
                self.assertFalse(os.path.exists(os.path.join(server.spool, name)))


class NewMailboxForm(unittest.TestCase):
    def test_a_name_no_address_reaches_is_refused_with_the_rule(self):
        web = WebRoot(accounts=())
        self.addCleanup(web.close)
        admin = WebUser(web, "admin", "secret")
        form = {"domain": "example.org", "type": "account", "pwd": "pw1", "pwd2": "pw1"}
        for name in BAD + ["a#b"]:
            with self.subTest(name=name):
                status, _, body = admin.post("vorq_account_add", dict(form, address=urllib.parse.quote(name)))
                self.assertEqual(status, 200, body)
                self.assertIn("</b> kann kein Postfach werden, keine Adresse oder Anmeldung erreichte es: erlaubt "
                              "sind Buchstaben, Ziffern und ! $ &amp; &#39; + - = ^ _ ` { | } ~ in W&ouml;rtern, die "
                              "einzelne Punkte verbinden", body)
                self.assertEqual(os.listdir(web.spool), [])
                self.assertEqual(web.read("aliases"), "")
        for name in ("o'neil", "x.y"):
            status, _, body = admin.post("vorq_account_add", dict(form, address=urllib.parse.quote(name)))
            self.assertEqual(status, 302, body)
        self.assertEqual(sorted(os.listdir(web.spool)), ["o'neil", "x.y"])


if __name__ == "__main__":
    unittest.main()
