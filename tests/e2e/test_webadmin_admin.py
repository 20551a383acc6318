"""The administrator's pages run with a CGI environment: local domains, web users and their
domain rights; and the rights tool vorqadmin on the command line."""
import os
import re
import subprocess
import unittest

from suite import BIN
from webroot import WebRoot


def form(fields):
    return "&".join("%s=%s" % item for item in fields.items())


class AdminPages(unittest.TestCase):
    def setUp(self):
        self.web = WebRoot(domains=("example.org", "Zeta.org", "alpha.org", "example.org"))
        self.addCleanup(self.web.close)
        self.admin = self.web.login("admin", "secret")
        self.eddy = self.web.login("eddy", "pw-eddy")
        self.token = self.web.token(self.admin)

    def post(self, page, fields, cookie=None, token=None):
        fields = dict(fields, token=self.token if token is None else token)
        return self.web.page(page, method="POST", body=form(fields), cookie=cookie or self.admin)

    def test_domains_list_shows_the_users_domains(self):
        _, _, body = self.web.page("vorq_domains_list", cookie=self.admin)
        names = re.findall(r'<td><a href="vorq_accounts_list\?domain=[^"]*">([^<]*)</a></td>', body)
        self.assertEqual(names, ["Zeta.org", "alpha.org", "example.org"])
        self.assertIn('<form action="vorq_domain_add" method="post">', body)
        self.assertIn("vorq_users_list", body)
        _, _, body = self.web.page("vorq_domains_list", cookie=self.eddy)
        self.assertEqual(re.findall(r'domain=[^"]*">([^<]*)</a>', body), ["example.org"])
        self.assertNotIn("vorq_domain_add", body)
        self.assertNotIn("vorq_domain_del", body)
        _, _, body = self.web.page("vorq_domains_list")
        self.assertIn("Fehler: Zugriff verweigert.", body)

    def test_domains_are_added_and_removed_by_administrators(self):
        before = self.web.read("domains")
        cases = [
            ({"domain": "EXAMPLE.org"}, "ist bereits vorhanden"),
            ({"domain": "-bad.org"}, "Ung&uuml;ltiger Domainname."),
            ({"domain": "a" * 64 + ".org"}, "Ung&uuml;ltiger Domainname."),
            ({"domain": "a%0Ab.org"}, "Ung&uuml;ltiger Domainname."),
            ({"domain": "%20new.org"}, "Ung&uuml;ltiger Domainname."),
            ({}, "Ung&uuml;ltige Parameter&uuml;bergabe."),
        ]
        for fields, message in cases:
            status, _, body = self.post("vorq_domain_add", fields)
            self.assertEqual(status, 200, fields)
            self.assertIn(message, body, fields)
        for cookie, token in ((self.eddy, self.web.token(self.eddy)), (self.admin, "")):
            status, _, body = self.post("vorq_domain_add", {"domain": "new.org"}, cookie=cookie, token=token)
            self.assertIn("Fehler:", body)
        self.assertEqual(self.web.read("domains"), before)
        status, headers, body = self.post("vorq_domain_add", {"domain": "a" * 63 + ".org"})
        self.assertEqual((status, headers["location"], body), (302, ["vorq_domains_list"], ""))
        self.assertEqual(self.web.read("domains"), before + "a" * 63 + ".org\n")
        self.assertEqual(self.post("vorq_domain_del", {"domain": "EXAMPLE.ORG"})[0], 302)
        self.assertEqual(self.web.read("domains"), "Zeta.org\nalpha.org\nexample.org\n" + "a" * 63 + ".org\n")
        self.assertIn("ist nicht vorhanden", self.post("vorq_domain_del", {"domain": "none.org"})[2])

    def test_web_users_and_rights(self):
        _, _, body = self.web.page("vorq_users_list", cookie=self.admin)
        self.assertEqual(re.findall(r'user=[^"]*">([^<]*)</a>', body), ["admin", "eddy", "olga"])
        self.assertIn("Fehler: Zugriff verweigert.", self.web.page("vorq_users_list", cookie=self.eddy)[2])
        before = self.web.read("vorq_access")
        for fields, message in (({"username": "x%0Aevil", "pwd": "p", "pwd2": "p"}, "ist ung&uuml;ltig"),
                                ({"username": "a:b", "pwd": "p", "pwd2": "p"}, "ist ung&uuml;ltig"),
                                ({"username": "", "pwd": ""}, "kein anzulegender Benutzername"),
                                ({"username": "neu", "pwd": "p", "pwd2": "q"}, "unterschiedliche"),
                                ({"username": "neu", "pwd": "p%00", "pwd2": "p%00"}, "kein NUL-Zeichen"),
                                ({"username": "eddy", "pwd": "p", "pwd2": "p"}, "nicht anlegen")):
            self.assertIn(message, self.post("vorq_user_add", fields)[2], fields)
        for fields in ({"user": "eddy", "domain": "x.org%0Aevil:%20x/*"}, {"user": "eddy", "domain": "a,b"},
                       {"user": "eddy", "domain": ""}, {"user": "eddy", "domain": "example.org"}):
            self.assertIn("Fehler:", self.post("vorq_user_right_add", fields)[2], fields)
        self.assertEqual(self.web.read("vorq_access"), before)

        status, headers, _ = self.post("vorq_user_add", {"username": "Neu", "pwd": "geheim", "pwd2": "geheim"})
        self.assertEqual((status, headers["location"]), (302, ["vorq_users_list"]))
        self.assertRegex(self.web.read("vorq_access"), r"\nNeu:\tpbkdf2\$\d+\$[0-9a-f]{32}\$[0-9a-f]{64}/\n$")
        status, headers, _ = self.post("vorq_user_right_add", {"user": "Neu", "domain": "alpha.org"})
        self.assertEqual(headers["location"], ["vorq_user_rights_list?user=Neu"])
        self.post("vorq_user_right_add", {"user": "Neu", "domain": "*.zeta.org"})
        _, _, body = self.web.page("vorq_user_rights_list", query="user=Neu", cookie=self.admin)
        self.assertEqual(re.findall(r"<td>([^<]*)</td>\r\n\t\t\t<td align", body)[1:], ["alpha.org", "*.zeta.org"])
        neu = self.web.login("Neu", "geheim")
        self.assertTrue(neu)
        _, _, body = self.web.page("vorq_domains_list", cookie=neu)
        self.assertEqual(re.findall(r'domain=[^"]*">([^<]*)</a>', body), ["alpha.org"])
        self.assertEqual(self.post("vorq_user_right_del", {"user": "Neu", "domain": "alpha.org"})[0], 302)
        self.assertIn("keine Domains eingerichtet", self.web.page("vorq_domains_list", cookie=neu)[2])
        # Removing the user ends its session.
        self.assertEqual(self.post("vorq_user_del", {"user": "Neu"})[0], 302)
        self.assertIn("Fehler: Zugriff verweigert.", self.web.page("vorq_domains_list", cookie=neu)[2])
        self.assertEqual(self.web.read("vorq_access"), before)

    def test_mailbox_details_page(self):
        self.web.write("aliases", "bob@example.org: bob\ncarol@other.org: carol\n")
        _, _, body = self.web.page("vorq_account_form_edit", query="domain=example.org&address=bob@example.org",
                                   cookie=self.eddy)
        self.assertIn("<td>Postfach:</td><td>bob</td>", body)
        _, _, body = self.web.page("vorq_account_form_edit", query="domain=example.org&address=carol@other.org",
                                   cookie=self.eddy)
        self.assertIn("Fehler: Zugriff verweigert.", body)


class RightsTool(unittest.TestCase):
    def setUp(self):
        self.web = WebRoot(users={})
        self.addCleanup(self.web.close)

    def run_tool(self, *args):
        run = subprocess.run([os.path.join(BIN, "vorqadmin")] + list(args), capture_output=True, text=True,
                             env=dict(os.environ, MAILCONFIGDIR=self.web.config), timeout=60)
        return run.returncode, run.stdout, run.stderr

    def test_commands(self):
        os.remove(self.web.path("vorq_access"))
        code, out, err = self.run_tool("-?")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("Kestrom VORQ-Administrator 5.00.4800.2\n" + "-" * 36 + "\n\nUsage: VORQADMIN"))
        cases = [
            # args, exit code, text on standard output, text on standard error
            (("-s", "-m", "x", "-da", "y.org"), 1, "", "Failed to load vorq_access."),  # -m creates no file
            (("-s", "-c", "admin", "-p", "pw"), 1, "", "error: not enough parameters"),
            (("-S", "-C", "admin", "-P", "pw", "-D", "*"), 0, "Rights successfully changed.", ""),
            (("-s", "-c", "admin", "-p", "pw", "-d", "*"), 1, "", "Failed to add user to vorq_access."),
            (("-s", "-c", "dom", "-p", "pw", "-d", "a.org;b.org c.org"), 0, "Rights successfully changed.", ""),
            (("-s", "-m", "dom", "-dr", "b.org", "-da", "d.org, d.org;;e.org"), 0, "Rights successfully", ""),
            (("-s", "-m", "nobody", "-da", "x.org"), 1, "", "Failed to get users rights."),
            (("-s", "-c", "x\nevil", "-p", "pw", "-d", "*"), 1, "", "Invalid username"),
            (("-s", "-c", "y", "-p", "pw", "-d", "a/b"), 1, "", "No valid domain(s)"),
            (("-s", "-r", "nobody"), 1, "", "Failed to remove user from vorq_access."),
            (("-s",), 1, "", "error: not enough parameters"),
        ]
        for args, code, out, err in cases:
            got = self.run_tool(*args)
            self.assertEqual(got[0], code, (args, got))
            self.assertIn(out, got[1], args)
            self.assertIn(err, got[2], args)
        text = self.web.read("vorq_access")
        self.assertEqual(len(text.splitlines()), 2)
        self.assertRegex(text, r"^admin:\tpbkdf2\$.*/\*\ndom:\tpbkdf2\$.*/a\.org,c\.org,d\.org,e\.org\n$")
        self.assertTrue(self.web.login("admin", "pw"))
        self.assertEqual(self.run_tool("-s", "-m", "dom", "-p", "new", "-da", "f.org")[0], 0)
        self.assertTrue(self.web.login("dom", "new"))
        self.assertTrue(self.web.read("vorq_access").endswith("/a.org,c.org,d.org,e.org,f.org\n"))
        self.assertEqual(self.run_tool("-s", "-r", "dom")[0], 0)
        self.assertNotIn("dom", self.web.read("vorq_access"))
        # A file that exists but cannot be read is never saved over.
        os.chmod(self.web.path("vorq_access"), 0)
        if os.geteuid() != 0:
            self.assertEqual(self.run_tool("-s", "-c", "z", "-p", "pw", "-d", "*")[0], 1)


if __name__ == "__main__":
    unittest.main()
