"""Address changes judged by the aliases the mail servers load after them, as the web user
of one domain (eddy, example.org): no change attaches an address to an account of another
domain or removes one, no line the servers would drop is reported saved, a new mailbox
receives no mail of another domain and takes no other domain's login name; proved on the
real SMTP server and delivery agent. The user's normal work still succeeds."""
import os
import subprocess
import time
import unittest
from concurrent.futures import ThreadPoolExecutor, wait

from suite import BIN
from webroot import MailServers, WebRoot, WebUser, wait_for_config_lock

BASE = ("bob@example.org: bob\n"
        "fw@example.org: someone@ext.test\n"
        "dave@other.org: dave\n")
DENIED = "Fehler: Zugriff verweigert."
EX = {"domain": "example.org"}
MAILBOX = {"domain": "example.org", "type": "account", "pwd": "pw1", "pwd2": "pw1"}


class JudgedByEffect(unittest.TestCase):
    def setUp(self):
        self.web = WebRoot(accounts=("bob", "carol", "dave"), aliases=BASE)
        self.addCleanup(self.web.close)
        self.eddy = WebUser(self.web, "eddy", "pw-eddy")
        self.admin = WebUser(self.web, "admin", "secret")

    def folders(self):
        return sorted(os.listdir(self.web.spool))

    def put_mail(self, account):
        with open(os.path.join(self.web.spool, account, "1.eml"), "w") as f:
            f.write("Subject: kept\r\n\r\nmail of %s\r\n" % account)

    def test_a_name_key_below_hides_no_account_of_another_domain(self):
        # The servers replace a name only by an entry read before it: "fw: carol" above these
        # lines reaches carol's own mailbox, which no address of example.org reaches.
        for last in ("carol: @bounce", "carol: carol.archive@ext.test", "car*: carol.archive@ext.test"):
            with self.subTest(last):
                self.web.write("aliases", BASE + last + "\n")
                self.put_mail("carol")
                before = self.web.read("aliases")
                status, _, body = self.eddy.post("vorq_alias_edit", dict(EX, address="fw@example.org",
                                                                          destination="carol"))
                self.assertIn(DENIED, body)
                # A new key stands below the name key: the servers drop it (or, below a
                # pattern, it would reach carol): refused either way.
                for page, fields in (("vorq_alias_edit", dict(EX, address="new@example.org", destination="carol")),
                                     ("vorq_account_add", dict(EX, address="grab", type="alias",
                                                               destination="carol"))):
                    status, _, body = self.eddy.post(page, fields)
                    self.assertEqual(status, 200, (page, fields))
                    self.assertIn(DENIED if last.startswith("car*") else "weiter oben stehenden Eintrag", body)
                self.assertEqual(self.web.read("aliases"), before)
                # The forwarding goes alone; carol's folder and mail stay.
                self.assertEqual(self.eddy.post("vorq_account_del", dict(EX, address="fw@example.org"))[0], 302)
                self.assertTrue(os.path.isfile(os.path.join(self.web.spool, "carol", "1.eml")))
                self.assertEqual(self.folders(), ["bob", "carol", "dave"])

    def test_a_line_the_servers_would_drop_is_refused_with_the_reason(self):
        self.web.write("aliases", "carol: @bounce\n" + BASE + "ring2@example.org: ring1@example.org\n")
        before = self.web.read("aliases")
        cases = [
            # user, address, destination, reason in the message
            (self.eddy, "fw@example.org", "carol", "weiter oben stehenden Eintrag <b>carol</b>"),
            (self.admin, "fw@example.org", "carol", "weiter oben stehenden Eintrag <b>carol</b>"),
            (self.eddy, "fw@example.org", "nobody@example.org", "unbekannte Adresse oder Schleife"),
            (self.eddy, "ring1@example.org", "ring2@example.org", "unbekannte Adresse oder Schleife"),
        ]
        for user, address, destination, reason in cases:
            status, headers, body = user.post("vorq_alias_edit", dict(EX, address=address, destination=destination))
            self.assertEqual(status, 200, (address, destination))
            self.assertIn("wurde nicht gespeichert", body)
            self.assertIn(reason, body, (address, destination))
        status, _, body = self.eddy.post("vorq_account_add", dict(EX, address="grab", type="alias",
                                                                  destination="carol"))
        self.assertIn("weiter oben stehenden Eintrag", body)
        self.assertEqual(self.web.read("aliases"), before)

    def test_a_new_mailbox_receives_no_mail_of_other_domains(self):
        # info@other.org is left from an account that is gone; other.org has no postmaster.
        self.web.write("aliases", BASE + "info@other.org: info\n")
        for name in ("info", "postmaster", "Dave"):
            status, _, body = self.eddy.post("vorq_account_add", dict(MAILBOX, address=name))
            self.assertEqual(status, 302, (name, body))
        aliases = self.web.read("aliases")
        for name in ("info", "postmaster", "dave"):
            self.assertIn("%s@example.org:\t%s.example.org\n" % (name, name), aliases)
        self.assertEqual(self.folders(), ["bob", "carol", "dave", "dave.example.org", "info.example.org",
                                          "postmaster.example.org"])
        # Another domain's login name: the mailbox servers read bob@other.org as "bob.other.org".
        for name in ("bob.other.org", "x.OTHER.org", "bob%40other.org"):
            status, _, body = self.eddy.post("vorq_account_add", dict(MAILBOX, address=name))
            self.assertEqual(status, 200, name)
            self.assertIn("Fehler:", body, name)
        self.assertEqual(self.web.read("aliases"), aliases)
        self.assertEqual(len(self.folders()), 6)
        # Also where every other domain has an entry for the name today: it may drop it at any
        # time. Accounts an administrator makes keep their names.
        self.web.write("aliases", aliases + "*@other.org: dave\n")
        self.assertEqual(self.eddy.post("vorq_account_add", dict(MAILBOX, address="plain"))[0], 302)
        self.assertIn("plain@example.org:\tplain.example.org\n", self.web.read("aliases"))
        self.web.write("aliases", aliases + "news@other.org: news\n")
        self.assertEqual(self.admin.post("vorq_account_add", dict(MAILBOX, address="news"))[0], 302)
        self.assertEqual(self.admin.post("vorq_account_add", dict(MAILBOX, address="x.other.org"))[0], 302)
        self.assertTrue({"plain.example.org", "news", "x.other.org"} <= set(self.folders()))

    def test_normal_work_of_a_domain_user_still_succeeds(self):
        self.web.write("aliases", BASE + "Chain@Example.org: fw@example.org\n")
        steps = [
            ("vorq_account_add", dict(MAILBOX, address="Desk")),
            # aliases of the new mailbox in every spelling that reaches it
            ("vorq_account_add", dict(EX, address="sales", type="alias", destination="DESK%2Btag@Example.ORG")),
            ("vorq_alias_edit", dict(EX, address="Help@Example.ORG", destination="desk.example.org")),
            ("vorq_alias_edit", dict(EX, address="team@example.org", destination="sales@example.org")),
            ("vorq_alias_edit", dict(EX, address="old@example.org", destination="chain@example.org")),
            ("vorq_alias_edit", dict(EX, address="fw@example.org", destination="elsewhere@ext.test")),
            ("vorq_alias_del", dict(EX, address="old@example.org")),
        ]
        for page, fields in steps:
            status, _, body = self.eddy.post(page, fields)
            self.assertEqual(status, 302, (page, fields, body))
        aliases = self.web.read("aliases")
        for line in ("desk@example.org:\tdesk.example.org\n", "sales@example.org:\tDESK+tag@Example.ORG\n",
                     "help@example.org:\tdesk.example.org\n", "fw@example.org:\telsewhere@ext.test\n"):
            self.assertIn(line, aliases)
        self.assertNotIn("old@example.org", aliases)
        # A key written in lower case is deleted in any spelling.
        self.assertEqual(self.eddy.post("vorq_alias_del", dict(EX, address="HELP@example.org"))[0], 302)
        # The mailbox goes with its last address; the aliases that led to it lead nowhere then.
        for address in ("sales@example.org", "team@example.org"):
            self.assertEqual(self.eddy.post("vorq_alias_del", dict(EX, address=address))[0], 302)
        self.assertEqual(self.eddy.post("vorq_account_del", dict(EX, address="desk@example.org"))[0], 302)
        self.assertNotIn("desk", self.web.read("aliases"))
        self.assertEqual(self.folders(), ["bob", "carol", "dave"])
        # An own mailbox that another domain's address reaches stays the administrators'.
        self.web.write("aliases", BASE + "bob@other.org: bob\n")
        status, _, body = self.eddy.post("vorq_account_del", dict(EX, address="bob@example.org"))
        self.assertIn("durch die Adresse <b>bob@other.org</b> referenziert", body)
        self.assertEqual(self.folders(), ["bob", "carol", "dave"])


    def test_addresses_other_domains_forward_to_stay_the_users(self):
        # other.org sends two of its addresses on to example.org: where they lead is the
        # user's to decide, so they neither hold the user's mailboxes nor keep a new one out.
        self.web.write("aliases", BASE + "hop@other.org: fw@example.org\ninfo@other.org: Info@Example.org\n"
                       "*@other.org: dave\n")
        steps = [
            ("vorq_account_add", dict(MAILBOX, address="info"), 302),
            # an account's name in any letter case is the account
            ("vorq_alias_edit", dict(EX, address="fw@example.org", destination="Bob"), 302),
            ("vorq_alias_edit", dict(EX, address="more@example.org", destination="BOB"), 302),
            ("vorq_alias_del", dict(EX, address="more@example.org"), 302),
            ("vorq_account_del", dict(EX, address="bob@example.org"), 200),  # fw still reaches bob
            ("vorq_account_del", dict(EX, address="fw@example.org"), 302),
        ]
        for page, fields, expected in steps:
            status, _, body = self.eddy.post(page, fields)
            self.assertEqual(status, expected, (page, fields, body))
        self.assertIn("info@example.org:\tinfo.example.org\n", self.web.read("aliases"))
        self.assertEqual(self.folders(), ["carol", "dave", "info.example.org"])

    def test_an_earlier_name_of_the_accounts_own_name_is_refused_with_the_reason(self):
        # "news" and "dave" are names of every domain: a line to the account "dave" below
        # its name would reach bob; a new mailbox "news" would never see its mail.
        self.web.write("aliases", BASE + "dave: bob\nnews: carol\n")
        before = self.web.read("aliases")
        for user in (self.admin, self.eddy):
            status, _, body = user.post("vorq_alias_edit", dict(EX, address="sales@example.org", destination="dave"))
            self.assertIn("das Konto <b>dave</b> durch das Ziel <b>bob</b> des weiter oben stehenden Eintrags", body)
        self.assertEqual(self.web.read("aliases"), before)
        self.assertEqual(self.eddy.post("vorq_account_add", dict(MAILBOX, address="news"))[0], 302)
        self.assertIn("news@example.org:\tnews.example.org\n", self.web.read("aliases"))

    def test_a_user_of_a_subdomain_makes_mailboxes(self):
        web = WebRoot(domains=("example.org", "other.org", "sub.example.org"), aliases=BASE,
                      users={"sid": ("pw-sid", "sub.example.org"), "eddy": ("pw-eddy", "example.org")})
        self.addCleanup(web.close)
        sid, eddy = WebUser(web, "sid", "pw-sid"), WebUser(web, "eddy", "pw-eddy")
        fields = dict(MAILBOX, domain="sub.example.org")
        for name in ("info", "a.b"):
            status, _, body = sid.post("vorq_account_add", dict(fields, address=name), domain="sub.example.org")
            self.assertEqual(status, 302, (name, body))
        self.assertIn("info@sub.example.org:\tinfo.sub.example.org\n", web.read("aliases"))
        # The subdomain's login names stay out of reach of the user of example.org.
        for name in ("x.sub", "x.sub.example.org"):
            status, _, body = eddy.post("vorq_account_add", dict(MAILBOX, address=name))
            self.assertIn("endet auf eine andere lokale Domain", body, name)
        self.assertEqual(sorted(os.listdir(web.spool)), ["a.b.sub.example.org", "bob", "carol", "info.sub.example.org"])


class ParallelChanges(unittest.TestCase):
    """Many requests at once: each is judged, and its mailbox made or removed, under the
    lock of the aliases file on the file, accounts and domains as they are then."""

    ROUNDS = 6  # the requests meet in a different order each time

    def world(self):
        web = WebRoot(accounts=("bob", "carol", "dave", "shared"),
                      aliases=BASE + "*@other.org: dave\nx@example.org: shared\n")
        self.addCleanup(web.close)
        return web, WebUser(web, "eddy", "pw-eddy"), WebUser(web, "admin", "secret")

    @staticmethod
    def run_all(requests):
        # The token is fetched before, so the requests meet at the change itself.
        posts = [(user, page, dict(fields, token=user.web.token(user.cookie))) for user, page, fields in requests]
        with ThreadPoolExecutor(len(posts)) as pool:
            return list(pool.map(lambda p: p[0].web.page(p[1], method="POST", cookie=p[0].cookie, body="&".join(
                "%s=%s" % kv for kv in p[2].items()))[0], posts))

    def test_one_address_gets_one_mailbox(self):
        for _ in range(self.ROUNDS):
            web, eddy, _ = self.world()
            fields = [dict(MAILBOX, address="race"), dict(EX, address="race", type="alias", destination="x@ext.test")]
            statuses = self.run_all([(eddy, "vorq_account_add", fields[i % 2]) for i in range(24)])
            self.assertEqual(statuses.count(302), 1, statuses)
            aliases = web.read("aliases")
            self.assertEqual(aliases.count("race@example.org"), 1, aliases)
            folders = set(os.listdir(web.spool)) - {"bob", "carol", "dave", "shared"}
            made = "race@example.org:\trace.example.org\n" in aliases
            self.assertEqual(folders, {"race.example.org"} if made else set(), aliases)

    def test_no_address_is_saved_for_an_account_removed_at_the_same_time(self):
        web, eddy, admin = self.world()
        # The delivery agent is adding a mail to "shared": the page removing its last
        # address waits for the account's lock, holding the lock of aliases meanwhile.
        web.write("feltrane.cfg", web.read("feltrane.cfg") + "Account.Lock.Wait: 120\n")
        holder = subprocess.Popen([os.path.join(BIN, "test_mail_lock"), "-account", os.path.join(web.spool, "shared")],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  env=dict(os.environ, MAILCONFIGDIR=web.config))
        self.addCleanup(holder.kill)
        self.addCleanup(holder.stdout.close)
        self.assertEqual(holder.stdout.readline().strip(), "locked")
        with ThreadPoolExecutor(2) as pool:
            removal = pool.submit(eddy.post, "vorq_account_del", dict(EX, address="x@example.org"))
            wait_for_config_lock(web, "aliases")
            # Meanwhile an administrator sends an address to the account: judged only once
            # the folder is gone, so refused; never saved for an account about to go.
            change = pool.submit(admin.post, "vorq_alias_edit", dict(EX, address="z@example.org", destination="shared"))
            wait([change], timeout=1)  # it may be waiting for the file's lock
            holder.stdin.close()
            self.assertEqual(holder.wait(timeout=30), 0)
            self.assertEqual(removal.result()[0], 302)
            status, _, body = change.result()
        self.assertFalse(os.path.exists(os.path.join(web.spool, "shared")))
        self.assertNotIn("z@example.org", web.read("aliases"))
        self.assertIn("Fehler:", body)


class OnTheRealServers(unittest.TestCase):
    """The SMTP server and the delivery agent over the configuration the pages change."""

    ALIASES = BASE + "info@other.org: info\ncarol: @bounce\n"

    def setUp(self):
        self.servers = MailServers(accounts=("bob", "carol", "dave"), aliases=self.ALIASES)
        self.addCleanup(self.servers.close)
        self.web, self.srv = self.servers.web, self.servers.srv
        with open(self.srv.path("spool/carol/1.eml"), "w") as f:
            f.write("Subject: carol's own\r\n\r\nkept\r\n")

    def test_no_mail_of_another_domain_reaches_the_users_mailboxes(self):
        eddy = WebUser(self.web, "eddy", "pw-eddy")
        self.assertIn(DENIED, eddy.post("vorq_alias_edit", dict(EX, address="fw@example.org",
                                                                  destination="carol"))[2])
        self.assertEqual(eddy.post("vorq_account_del", dict(EX, address="fw@example.org"))[0], 302)
        for name in ("info", "postmaster"):
            self.assertEqual(eddy.post("vorq_account_add", dict(MAILBOX, address=name))[0], 302)
        self.servers.start()
        self.assertEqual(self.servers.rcpt("postmaster@example.org"), 250)
        refused = [address for address in ("info@other.org", "postmaster@other.org", "fw@example.org",
                                           "carol@other.org", "carol@example.org")
                   if self.servers.rcpt(address) // 100 == 5]
        self.assertEqual(refused, ["info@other.org", "postmaster@other.org", "fw@example.org",
                                   "carol@other.org", "carol@example.org"])
        self.servers.send("info@example.org", "postmaster@example.org", "Postmaster+x@Example.org")
        mails = self.servers.mails
        self.servers.wait_for(lambda: len(mails("spool/postmaster.example.org")) == 2 and
                              mails("spool/info.example.org") and not mails("queue"), "the delivery")
        self.assertEqual(self.servers.mails("spool/info.example.org"), ["1.eml"])
        self.assertEqual(self.servers.mails("spool/carol"), ["1.eml"])
        self.assertFalse(os.path.exists(self.srv.path("spool/info")))
        self.assertFalse(os.path.exists(self.srv.path("spool/postmaster")))

    def test_lines_kept_for_a_removed_domain_stay_out_of_new_mailboxes(self):
        # other.org was deleted, its lines kept; the administrator adds it again later.
        self.web.write("domains", "example.org\n")
        self.web.write("aliases", BASE + "info@other.org: info\nnews: carol\n")
        eddy, admin = WebUser(self.web, "eddy", "pw-eddy"), WebUser(self.web, "admin", "secret")
        for name in ("info", "news"):
            self.assertEqual(eddy.post("vorq_account_add", dict(MAILBOX, address=name))[0], 302)
        self.assertEqual(admin.post("vorq_domain_add", {"domain": "other.org"})[0], 302)
        self.servers.start()
        self.assertEqual(self.servers.rcpt("info@other.org") // 100, 5)
        self.servers.send("info@example.org", "news@example.org")
        mails = self.servers.mails
        self.servers.wait_for(lambda: mails("spool/info.example.org") and mails("spool/news.example.org") and
                              not mails("queue"), "the delivery")
        self.assertEqual(self.servers.mails("spool/carol"), ["1.eml"])
        self.assertFalse(os.path.exists(self.srv.path("spool/info")))


if __name__ == "__main__":
    unittest.main()
