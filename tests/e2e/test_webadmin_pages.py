"""The web administration's page programs run with a CGI environment, as a web server
starts them: login, the address list and forms, and the pages that change aliases and
account folders, with their rights, anti-forgery and input checks."""
import concurrent.futures
import html
import os
import re
import stat
import subprocess
import unittest
import urllib.parse

from suite import BIN
from webroot import WebRoot, encode_web_password

ALIASES = """# addresses of the sample domains
bob@example.org: bob
fw@example.org: someone@remote.net
carol@other.org: carol
Chain@Example.org: bob@example.org
ghost@example.org: nobody
dup@example.org: someone@first.net
dup@example.org: someone@second.net
postmaster: bob
"""


class WebPages(unittest.TestCase):
    def setUp(self):
        self.web = WebRoot(aliases=ALIASES)
        self.admin = self.web.login("admin", "secret")
        self.eddy = self.web.login("eddy", "pw-eddy")

    def tearDown(self):
        self.web.close()

    def change(self, page, cookie, fields, token=None, method="POST"):
        fields = dict(fields)
        if token is not False:
            fields["token"] = token if token is not None else self.web.token(cookie)
        body = "&".join("%s=%s" % (k, v) for k, v in fields.items())
        if method == "GET":
            return self.web.page(page, method="GET", query=body, cookie=cookie)
        return self.web.page(page, method="POST", body=body, cookie=cookie)

    def test_login(self):
        # The first login replaced the old stored forms of the users who logged in.
        access = self.web.read("vorq_access")
        self.assertRegex(access, r"(^|\n)admin:\tpbkdf2\$\d+\$[0-9a-f]+\$[0-9a-f]+/\*\n")
        self.assertRegex(access, r"\neddy:\tpbkdf2\$[^/]+/example\.org\n")
        self.assertIn("olga: " + encode_web_password("olga", "pw-olga"), access)
        status, headers, body = self.web.page("vorq_login", method="POST", body="username=admin&password=secret")
        self.assertEqual(headers["location"], ["vorq_domains_list"])
        cookie = headers["set-cookie"][0]
        self.assertRegex(cookie, r"^plovix=admin,\d+,[0-9a-f]{64}; HttpOnly; SameSite=Strict$")
        self.assertIn("url=vorq_domains_list", body)
        _, headers, _ = self.web.page("vorq_login", method="POST", body="username=admin&password=secret",
                                      env={"HTTPS": "on"})
        self.assertTrue(headers["set-cookie"][0].endswith("; Secure"))
        for query in ("username=admin&password=wrong", "username=admin", "", "username=x%0Aevil&password=secret",
                      "username=admin,x&password=secret"):
            _, headers, _ = self.web.page("vorq_login", query=query)
            self.assertEqual(headers["set-cookie"][0].split(";")[0], "plovix=", query)
            self.assertEqual(headers["location"], ["vorq_domains_list"])
        # Credentials count only in a posted body, never in a URL (logs, histories).
        for method, query, body in (("GET", "username=eddy&password=pw-eddy", ""),
                                    ("POST", "username=eddy&password=pw-eddy", ""),
                                    ("POST", "password=pw-eddy", "username=eddy")):
            _, headers, _ = self.web.page("vorq_login", method=method, query=query, body=body)
            self.assertEqual(headers["set-cookie"][0].split(";")[0], "plovix=", (method, query))
        self.assertTrue(self.web.page("vorq_login", method="POST", body="username=eddy&password=pw-eddy")[1]
                        ["set-cookie"][0].startswith("plovix=eddy,"))

    def test_no_page_may_be_framed(self):
        for page, query in (("vorq_login", ""), ("vorq_domains_list", ""), ("vorq_accounts_list", "domain=example.org"),
                            ("vorq_users_list", ""), ("vorq_user_rights_list", "user=eddy"),
                            ("vorq_account_form_new", "domain=example.org"), ("vorq_alias_edit", "")):
            _, headers, _ = self.web.page(page, query=query, cookie=self.admin)
            self.assertEqual(headers.get("x-frame-options"), ["DENY"], page)
            self.assertEqual(headers.get("content-security-policy"), ["frame-ancestors 'none'"], page)

    def test_logout_ends_the_session_on_the_server(self):
        copy = self.eddy
        token = self.web.token(self.eddy)
        # A logout without the session's token (a link from elsewhere) only drops the cookie.
        for fields in ("logout=1", "logout=1&token=" + "0" * 64):
            _, headers, _ = self.web.page("vorq_login", method="POST", body=fields, cookie=self.eddy)
            self.assertEqual((headers["location"], headers["set-cookie"][0].split(";")[0]), (["../"], "plovix="))
        self.assertEqual(self.web.token(copy), token)
        _, headers, _ = self.web.page("vorq_login", method="POST", body="logout=1&token=" + token, cookie=self.eddy)
        self.assertEqual(headers["location"], ["../"])
        self.assertIn("Max-Age=0", headers["set-cookie"][0])
        _, _, body = self.web.page("vorq_accounts_list", query="domain=example.org", cookie=copy)
        self.assertIn("Fehler: Zugriff verweigert.", body)
        self.assertIn("<!-- Wrong password", body)
        self.assertNotEqual(self.web.token(self.admin), "")  # other users stay logged in
        self.assertNotEqual(self.web.token(self.web.login("eddy", "pw-eddy")), "")

    def test_an_account_no_address_of_the_user_reaches_is_the_administrators(self):
        self.web.add_account("stray")
        # other.org takes all its other mail: stray@other.org is not delivered to stray.
        self.web.write("aliases", ALIASES + "*@other.org: @bounce\n")
        before = self.web.read("aliases")
        takeovers = [("vorq_account_add", {"domain": "example.org", "address": "grab", "type": "alias",
                                           "destination": "stray"}),
                     ("vorq_alias_edit", {"domain": "example.org", "address": "fw@example.org",
                                          "destination": "stray"})]
        for page, fields in takeovers:
            status, _, body = self.change(page, self.eddy, fields)
            self.assertIn("Fehler: Zugriff verweigert.", body, page)
        self.assertEqual(self.web.read("aliases"), before)
        self.assertTrue(os.path.isdir(os.path.join(self.web.spool, "stray")))
        # Redirecting the last address leaves the account to the administrator as well.
        self.assertEqual(self.change("vorq_alias_edit", self.eddy, {"domain": "example.org",
                                                                    "address": "bob@example.org",
                                                                    "destination": "x@remote.test"})[0], 302)
        fields = {"domain": "example.org", "address": "bob@example.org", "destination": "bob"}
        self.assertIn("Fehler: Zugriff verweigert.", self.change("vorq_alias_edit", self.eddy, fields)[2])
        self.assertEqual(self.change("vorq_alias_edit", self.admin, fields)[0], 302)
        # An account the administrator gave an address of the user's domain is the user's.
        self.assertEqual(self.change("vorq_account_add", self.admin, takeovers[0][1])[0], 302)
        self.assertEqual(self.change("vorq_account_del", self.eddy, {"domain": "example.org",
                                                                     "address": "grab@example.org"})[0], 302)
        self.assertFalse(os.path.exists(os.path.join(self.web.spool, "stray")))

    def test_right_changes_at_once_all_stay(self):
        token = self.web.token(self.admin)
        tool = os.path.join(BIN, "vorqadmin")

        def page(i):
            return self.change("vorq_user_right_add", self.admin, {"user": "eddy", "domain": "p%d.test" % i},
                               token=token)[0]

        def vorqadmin(i):
            return subprocess.run([tool, "-s", "-m", "eddy", "-p", "pw-%d" % i, "-da", "t%d.test" % i],
                                  env={"MAILCONFIGDIR": self.web.config}, capture_output=True, timeout=60).returncode

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            pages = [pool.submit(page, i) for i in range(16)]
            tools = [pool.submit(vorqadmin, i) for i in range(6)]
            self.assertEqual([f.result() for f in pages], [302] * 16)
            self.assertEqual([f.result() for f in tools], [0] * 6)
        rights = re.search(r"\neddy:\s*pbkdf2\$[^/]*/(.*)\n", self.web.read("vorq_access")).group(1).split(",")
        self.assertEqual(sorted(rights), sorted(["example.org"] + ["p%d.test" % i for i in range(16)] +
                                                ["t%d.test" % i for i in range(6)]))

    def test_user_and_domain_pages_say_what_they_show_and_leave(self):
        _, _, body = self.web.page("vorq_user_rights_list", query="user=eddy", cookie=self.admin)
        self.assertIn("Berechtigungen von <b>eddy</b>", body)
        # The browser's title bar shows text: no markup in <title>.
        self.assertRegex(body, r"<title>[^<]*: Benutzerverwaltung - Berechtigungen von eddy</title>")
        self.assertNotIn('size="64"', body)
        self.web.write("domains", "example.org\nother.org\nempty.org\n")
        status, _, body = self.change("vorq_domain_del", self.admin, {"domain": "empty.org"})
        self.assertEqual(status, 302)
        status, _, body = self.change("vorq_domain_del", self.admin, {"domain": "example.org"})
        self.assertEqual(status, 200)
        self.assertIn("Die Domain <b>example.org</b> wurde entfernt. 5 Adressen dieser Domain stehen noch", body)
        self.assertEqual(self.web.read("domains"), "other.org\n")

    def test_list_shows_only_the_domains_of_the_user(self):
        _, _, body = self.web.page("vorq_accounts_list", query="domain=example.org", cookie=self.eddy)
        rows = re.findall(r'<tr class="tableline(\d)"><td><a href="([^"]*)">([^<]*)</A></td><td>(\w+)</td>', body)
        self.assertEqual([(r[2], r[3]) for r in rows],
                         [("bob@example.org", "Adresse"), ("chain@example.org", "Weiterleitung"),
                          ("dup@example.org", "Weiterleitung"), ("fw@example.org", "Weiterleitung")])
        self.assertEqual([r[0] for r in rows], ["0", "1", "0", "1"])
        self.assertIn('href="vorq_alias_form_edit?domain=example.org&amp;address=fw@example.org"', body)
        self.assertIn("javascript: vorq_account_del( &#39;bob@example.org&#39;, &#39;example.org&#39; );", body)
        self.assertNotIn("vorq_users_list", body)  # no users link for a domain user
        self.assertIn("vorq_users_list", self.web.page("vorq_accounts_list", query="domain=example.org",
                                                       cookie=self.admin)[2])
        # The first line of a repeated key is the one in force.
        _, _, form = self.web.page("vorq_alias_form_edit", query="domain=example.org&address=dup@example.org",
                                   cookie=self.eddy)
        self.assertIn('value="someone@first.net"', form)
        for page, query, cookie in (("vorq_accounts_list", "domain=other.org", self.eddy),
                                    ("vorq_accounts_list", "domain=example.org", ""),
                                    ("vorq_account_form_new", "domain=other.org", self.eddy),
                                    ("vorq_alias_form_edit", "domain=example.org&address=carol@other.org",
                                     self.eddy)):
            _, _, body = self.web.page(page, query=query, cookie=cookie)
            self.assertIn("Fehler: Zugriff verweigert.", body, (page, query))
            self.assertNotIn("carol@other.org</A>", body)
        _, _, body = self.web.page("vorq_accounts_list", query="domain=example.org")
        self.assertIn("<!-- Could not read cookie plovix", body)

    def test_changes_need_post_and_the_token_of_the_session(self):
        before = self.web.read("aliases")
        fields = {"domain": "example.org", "address": "fw@example.org", "destination": "new@remote.net"}
        olga = self.web.login("olga", "pw-olga")
        for cookie, token, method in ((self.eddy, None, "GET"), (self.eddy, False, "POST"),
                                      (self.eddy, "0" * 64, "POST"), (self.eddy, self.web.token(olga, "other.org"),
                                                                      "POST"),
                                      ("", None, "POST")):
            status, _, body = self.change("vorq_alias_edit", cookie, fields, token=token, method=method)
            self.assertEqual(status, 200)
            self.assertIn("Fehler:", body)
            self.assertEqual(self.web.read("aliases"), before)
        # A token in the query string (which ends up in access logs) counts for nothing.
        token = self.web.token(self.eddy)
        status, _, body = self.web.page("vorq_alias_edit", method="POST", query="token=" + token, cookie=self.eddy,
                                        body="&".join("%s=%s" % kv for kv in fields.items()))
        self.assertIn("nicht aus einem Formular dieser Sitzung", body)
        self.assertEqual(self.web.read("aliases"), before)
        _, headers, _ = self.web.page("vorq_login", method="POST", query="token=" + token, body="logout=1",
                                      cookie=self.eddy)
        self.assertEqual(self.web.token(self.eddy), token)  # the session goes on
        status, headers, body = self.change("vorq_alias_edit", self.eddy, fields)
        self.assertEqual((status, headers["location"], body), (302, ["vorq_accounts_list?domain=example.org"], ""))
        self.assertEqual(self.web.read("aliases"), before.replace("fw@example.org: someone@remote.net",
                                                                  "fw@example.org:\tnew@remote.net"))

    def test_saving_keeps_every_other_line(self):
        fields = {"domain": "example.org", "address": "new@example.org", "destination": "bob"}
        self.assertEqual(self.change("vorq_alias_edit", self.admin, fields)[0], 302)
        self.assertEqual(self.change("vorq_alias_edit", self.admin,
                                     {"domain": "example.org", "address": "dup@example.org",
                                      "destination": "x@y.z"})[0], 302)
        self.assertEqual(self.change("vorq_alias_del", self.admin,
                                     {"domain": "example.org", "address": "chain@example.org"})[0], 302)
        expected = (ALIASES.replace("dup@example.org: someone@first.net", "dup@example.org:\tx@y.z")
                    .replace("Chain@Example.org: bob@example.org\n", "") + "new@example.org:\tbob\n")
        self.assertEqual(self.web.read("aliases"), expected)

    def test_a_target_written_with_a_name_is_the_address_it_names(self):
        """The pages read a target as the aliases file and the servers read it, and store that."""
        quote = urllib.parse.quote
        rows = [("vorq_alias_edit", {"address": "n1@example.org", "destination": quote("Bob Smith <x@Remote.TEST>")},
                 "n1@example.org:\tx@remote.test\n"),
                ("vorq_alias_edit", {"address": "n2@example.org", "destination": quote("x@remote.test (<y@z.test>)")},
                 "n2@example.org:\tx@remote.test\n"),
                ("vorq_account_add", {"address": "n3", "type": "alias", "destination": quote("Bob <bob>")},
                 "n3@example.org:\tbob\n")]
        for page, fields, line in rows:
            with self.subTest(fields["destination"]):
                self.assertEqual(self.change(page, self.admin, dict(fields, domain="example.org"))[0], 302)
                self.assertIn("\n" + line, self.web.read("aliases"))
        # What names several addresses is refused, and nothing is written.
        before = self.web.read("aliases")
        fields = {"domain": "example.org", "address": "n4@example.org", "destination": quote("<a@x.test>, <b@y.test>")}
        self.assertIn("Fehler: Die Syntax der Zieladresse", self.change("vorq_alias_edit", self.admin, fields)[2])
        self.assertEqual(self.web.read("aliases"), before)

    def test_stored_markup_shows_as_text(self):
        # The markup lines name no single address: the servers skip them, and no page shows
        # them. What an address may hold is shown as text.
        self.web.write("aliases", ALIASES + "<script>alert(1)</script>@example.org: x@remote.net\n"
                       "quote@example.org: \"><script>alert(2)</script>@x.y\n"
                       "it's&co@example.org: x@remote.net\n")
        for page, query in (("vorq_accounts_list", "domain=example.org"),
                            ("vorq_alias_form_edit", "domain=example.org&address=quote@example.org"),
                            ("vorq_accounts_list", "domain=%3Cscript%3Ealert(3)%3C/script%3E"),
                            ("vorq_alias_form_edit",
                             "domain=example.org&address=%3Cscript%3Ealert(1)%3C/script%3E@example.org")):
            _, _, body = self.web.page(page, query=query, cookie=self.admin)
            self.assertNotIn("<script>alert", body, query)
        _, _, body = self.web.page("vorq_accounts_list", query="domain=example.org", cookie=self.admin)
        self.assertNotIn("alert", body)
        self.assertIn(">it&#39;s&amp;co@example.org</A>", body)
        self.assertIn("vorq_alias_del( &#39;it\\x27s\\x26co@example.org", body)

    def test_rights_reach_through_aliases(self):
        before = self.web.read("aliases")
        refused = [
            # an address of another domain under a domain of the user
            ("vorq_alias_edit", {"domain": "example.org", "address": "carol@other.org", "destination": "x@y.z"}),
            ("vorq_alias_del", {"domain": "example.org", "address": "carol@other.org"}),
            ("vorq_account_del", {"domain": "example.org", "address": "carol@other.org"}),
            ("vorq_alias_del", {"domain": "other.org", "address": "carol@other.org"}),
            # another domain's account behind an address of the user's domain
            ("vorq_alias_edit", {"domain": "example.org", "address": "mine@example.org", "destination": "carol"}),
            ("vorq_account_add", {"domain": "example.org", "address": "mine", "type": "alias",
                                  "destination": "carol"}),
        ]
        for page, fields in refused:
            status, _, body = self.change(page, self.eddy, fields)
            self.assertEqual(status, 200, (page, fields))
            self.assertIn("Fehler: Zugriff verweigert.", body, (page, fields))
        self.assertEqual(self.web.read("aliases"), before)
        # A name without a domain reaches every domain: only an administrator removes it.
        fields = {"domain": "", "address": "postmaster"}
        self.assertIn("Fehler: Zugriff verweigert.", self.change("vorq_alias_del", self.eddy, fields)[2])
        self.assertEqual(self.change("vorq_alias_del", self.admin, fields)[0], 302)
        self.assertNotIn("postmaster", self.web.read("aliases"))
        self.web.write("aliases", before)
        # Its edit links, listed under the empty domain, work for the administrator alone.
        self.web.write("aliases", before + "carol: @bounce\n")
        _, _, body = self.web.page("vorq_accounts_list", query="domain=", cookie=self.admin)
        links = [html.unescape(link).split("?") for link in re.findall(r'href="(vorq_a\w+_form_edit\?[^"]+)"', body)]
        self.assertEqual(sorted(query for _, query in links), ["domain=&address=carol", "domain=&address=postmaster"])
        for page, query in links:
            _, _, shown = self.web.page(page, query=query, cookie=self.admin)
            self.assertNotIn("Fehler:", shown, page)
            self.assertIn("Fehler: Zugriff verweigert.", self.web.page(page, query=query, cookie=self.eddy)[2])
        _, _, shown = self.web.page("vorq_account_form_edit", query="domain=&address=postmaster", cookie=self.admin)
        self.assertIn("<td>Postfach:</td><td>bob</td>", shown)
        fields = {"domain": "", "address": "carol", "destination": "x@remote.test"}
        self.assertIn("Fehler: Zugriff verweigert.", self.change("vorq_alias_edit", self.eddy, fields)[2])
        self.assertEqual(self.change("vorq_alias_edit", self.admin, fields)[0], 302)
        self.assertRegex(self.web.read("aliases"), r"\ncarol:\s*x@remote.test\n")
        self.web.write("aliases", before)
        # An address of the user's domain that leads to another domain's account goes, the account stays.
        self.web.write("aliases", before + "shared@example.org: carol\n")
        status, _, body = self.change("vorq_account_del", self.eddy, {"domain": "example.org",
                                                                      "address": "shared@example.org"})
        self.assertIn("durch die Adresse <b>carol@other.org</b> referenziert", body)
        self.assertTrue(os.path.isdir(os.path.join(self.web.spool, "carol")))

    def test_input_that_could_change_the_files_is_refused(self):
        before = self.web.read("aliases")
        bad = [
            ("vorq_alias_edit", {"address": "fw@example.org", "destination": "a@b%0D%0Aevil@example.org: x@y"}),
            ("vorq_alias_edit", {"address": "fw@example.org", "destination": "a@b%23c"}),
            ("vorq_alias_edit", {"address": "fw@example.org", "destination": "../carol"}),
            ("vorq_alias_edit", {"address": "a%3Ab@example.org", "destination": "x@y.z"}),
            ("vorq_alias_edit", {"address": "a%0A@example.org", "destination": "x@y.z"}),
            ("vorq_alias_edit", {"address": "fw@example.org", "destination": "fw@example.org"}),
            ("vorq_account_add", {"address": "new%0Abad", "type": "alias", "destination": "x@y.z"}),
            ("vorq_account_add", {"address": "x", "type": "account", "pwd": "a", "pwd2": "b"}),
            ("vorq_account_add", {"address": "bob", "type": "alias", "destination": "x@y.z"}),
        ]
        for page, fields in bad:
            fields = dict(fields, domain="example.org")
            status, headers, body = self.change(page, self.admin, fields)
            self.assertEqual(status, 200, fields)
            self.assertIn("Fehler:", body, fields)
            self.assertEqual(self.web.read("aliases"), before, fields)
        # A domain that would split the Location header never reaches it.
        status, headers, _ = self.change("vorq_alias_edit", self.admin,
                                         {"domain": "example.org%0D%0ASet-Cookie:%20x=1", "address": "fw@example.org",
                                          "destination": "x@y.z"})
        self.assertNotIn("set-cookie", headers)

    def test_body_is_read_exactly_as_announced(self):
        body = "domain=example.org&address=fw@example.org&destination=x@y.z&token=" + self.web.token(self.eddy)
        for length, message in ((len(body) + 10, "Fehler:"), (10 ** 9, "zu gro&szlig;"),
                                (64 * 1024 + 1, "zu gro&szlig;"), (-1, "Fehler:")):
            status, _, page = self.web.page("vorq_alias_edit", method="POST", body=body, cookie=self.eddy,
                                            content_length=length)
            self.assertIn(message, page, length)
        self.assertNotIn("x@y.z", self.web.read("aliases"))
        # The login says so too, rather than calling it a failed login.
        login = "username=eddy&password=pw-eddy&pad=" + "x" * (64 * 1024)
        status, headers, page = self.web.page("vorq_login", method="POST", body=login)
        self.assertIn("Fehler: Die Anfrage war zu gro&szlig;", page)
        self.assertNotIn("location", headers)
        status, _, _ = self.web.page("vorq_alias_edit", method="POST", body=body + "&ignored=1", cookie=self.eddy,
                                     content_length=len(body))
        self.assertEqual(status, 302)

    def test_accounts_are_made_and_removed_with_their_addresses(self):
        fields = {"domain": "example.org", "address": "Newbie", "type": "account", "pwd": "pw1", "pwd2": "pw1",
                  "kelvoran": "1", "duviz": "1", "duviz_subject": "Away", "duviz_message": "Back soon"}
        status, headers, body = self.change("vorq_account_add", self.eddy, fields)
        self.assertEqual(status, 302, body)
        # other.org has no entry for "newbie": its mail would reach a plain "newbie".
        folder = os.path.join(self.web.spool, "newbie.example.org")
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, "password")).st_mode), 0o600)
        with open(os.path.join(folder, "config")) as f:
            config = f.read()
        for line in ("NextUID: 1", "Password: vexcrypt", "RunKelvoran: 1", "RunDuviz: 1"):
            self.assertIn(line, config)
        self.assertIn("newbie@example.org:\tnewbie.example.org\n", self.web.read("aliases"))
        # A second address of the account keeps the folder when the first goes.
        self.assertEqual(self.change("vorq_alias_edit", self.eddy, {"domain": "example.org",
                                                                    "address": "second@example.org",
                                                                    "destination": "newbie.example.org"})[0], 302)
        status, _, body = self.change("vorq_account_del", self.eddy, {"domain": "example.org",
                                                                      "address": "newbie@example.org"})
        self.assertIn("referenziert", body)
        self.assertTrue(os.path.isdir(folder))
        # A symbolic link inside the folder is removed, not followed.
        outside = os.path.join(self.web.dir, "outside")
        os.makedirs(outside)
        open(os.path.join(outside, "keep"), "w").close()
        os.symlink(outside, os.path.join(folder, "link"))
        status, headers, _ = self.change("vorq_account_del", self.eddy, {"domain": "example.org",
                                                                         "address": "second@example.org"})
        self.assertEqual(status, 302)
        self.assertFalse(os.path.exists(folder))
        self.assertTrue(os.path.exists(os.path.join(outside, "keep")))
        self.assertNotIn("newbie", self.web.read("aliases"))
        # An address that forwards goes alone.
        status, _, body = self.change("vorq_account_del", self.admin, {"domain": "example.org",
                                                                       "address": "fw@example.org"})
        self.assertEqual(status, 302, body)
        self.assertNotIn("fw@example.org", self.web.read("aliases"))

    def test_a_target_counts_as_the_account_it_reaches(self):
        # carol is other.org's, stray has no address, dave's domain the administrator deletes.
        for name in ("stray", "dave"):
            self.web.add_account(name)
        self.web.write("domains", "example.org\nother.org\ngone.org\n")
        # (postmaster, a name of every domain, would make bob the administrators' alone; so
        # would bob@other.org or bob@gone.org delivered to bob by the same name.)
        self.web.write("aliases", ALIASES.replace("postmaster: bob\n", "") +
                       "dave@gone.org: dave\nhop@other.org: CAROL+x@other.org\n"
                       "bob@other.org: @bounce\nbob@gone.org: @bounce\n")
        self.assertEqual(self.change("vorq_domain_del", self.admin, {"domain": "gone.org"})[0], 200)
        before = self.web.read("aliases")
        folders = sorted(os.listdir(self.web.spool))
        ex = {"domain": "example.org"}
        attempts = [("vorq_account_add", dict(ex, address="grab", type="alias", destination=target))
                    for target in ("carol", "carol@example.org", "CAROL%2Bx@Other.Org", "Carol@EXAMPLE.org",
                                   "hop@other.org", "stray@example.org", "stray%2By@example.org", "dave@example.org",
                                   "dave@other.org")]
        attempts += [("vorq_alias_edit", dict(ex, address=address, destination=target))
                     for address, target in (("bob@example.org", "carol@other.org"), ("fw@example.org", "stray"),
                                             ("fw@example.org", "Dave%2Bz@Example.Org"),
                                             ("*@example.org", "carol%2Bz@other.org"))]
        for page, fields in attempts:
            status, _, body = self.change(page, self.eddy, fields)
            self.assertEqual(status, 200, (page, fields))
            self.assertIn("Fehler: Zugriff verweigert.", body, (page, fields))
        self.assertEqual(self.web.read("aliases"), before)
        # The user's own account through its addresses, any case and detail, is the user's.
        for target in ("BOB%2Btag@example.org", "chain@example.org", "someone@remote.net"):
            self.assertEqual(self.change("vorq_account_add", self.eddy,
                                         dict(ex, address="mine", type="alias", destination=target))[0], 302, target)
            self.assertEqual(self.change("vorq_alias_del", self.eddy, dict(ex, address="mine@example.org"))[0], 302)
        # Forwarding addresses an administrator made go alone; the accounts behind them stay.
        forwards = {"fwd1@example.org": "carol@other.org", "fwd2@example.org": "stray@example.org",
                    "fwd3@example.org": "Dave%2Bx@example.org", "fwd4@example.org": "hop@other.org"}
        for address, target in forwards.items():
            self.assertEqual(self.change("vorq_alias_edit", self.admin, dict(ex, address=address,
                                                                             destination=target))[0], 302)
        for address in forwards:
            status, _, body = self.change("vorq_account_del", self.eddy, dict(ex, address=address))
            self.assertEqual(status, 302, (address, body))
        self.assertEqual(self.web.read("aliases"), before)
        self.assertEqual(sorted(os.listdir(self.web.spool)), folders)
        # The user's own mailbox goes with its last address.
        self.assertEqual(self.change("vorq_alias_del", self.eddy, dict(ex, address="chain@example.org"))[0], 302)
        self.assertEqual(self.change("vorq_account_del", self.eddy, dict(ex, address="bob@example.org"))[0], 302)
        self.assertEqual(sorted(os.listdir(self.web.spool)), [f for f in folders if f != "bob"])

    def test_a_name_with_the_extension_delimiter_is_refused(self):
        # Mail to a+b@example.org is looked up as a@example.org: such an address never gets mail.
        before = self.web.read("aliases")
        new_account = {"type": "account", "pwd": "pw", "pwd2": "pw"}
        for delimiter, name in (("+", "a%2Bb"), ("-", "a-b")):
            if delimiter == "-":
                with open(self.web.path("feltrane.cfg"), "a") as f:
                    f.write("LocalPart.Delimiter: -\n")
            for page, fields in (("vorq_account_add", dict(new_account, address=name)),
                                 ("vorq_account_add", {"address": name, "type": "alias", "destination": "x@y.z"}),
                                 ("vorq_alias_edit", {"address": name + "@example.org", "destination": "bob"})):
                status, _, body = self.change(page, self.admin, dict(fields, domain="example.org"))
                self.assertIn("enth&auml;lt das Trennzeichen <b>%s</b>" % delimiter, body, (page, fields))
            self.assertEqual(self.web.read("aliases"), before)
            self.assertEqual(sorted(os.listdir(self.web.spool)), ["bob", "carol"])
        # The delimiter in force is the configured one.
        self.assertEqual(self.change("vorq_account_add", self.admin,
                                     dict(new_account, address="c%2Bd", domain="example.org"))[0], 302)
        self.assertTrue(os.path.isdir(os.path.join(self.web.spool, "c+d")))


if __name__ == "__main__":
    unittest.main()
