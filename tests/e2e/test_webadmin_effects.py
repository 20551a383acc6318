"""Address changes judged by the aliases the mail servers load after them, as the web user
of one domain (eddy, example.org): no change attaches an address to an account of another
domain or removes one, no line the servers would drop is reported saved, a new mailbox
receives no mail of another domain and takes no other domain's login name; proved on the
real SMTP server and delivery agent. The user's normal work still succeeds."""
import os
import smtplib
import subprocess
import threading
import time
import unittest

from suite import BIN, ServerRun
from webroot import WebRoot

BASE = ("bob@example.org: bob\n"
        "fw@example.org: someone@ext.test\n"
        "dave@other.org: dave\n")
DENIED = "Fehler: Zugriff verweigert."
EX = {"domain": "example.org"}
MAILBOX = {"domain": "example.org", "type": "account", "pwd": "pw1", "pwd2": "pw1"}


class DomainUser:
    """Posts the pages' forms as a logged-in web user."""

    def __init__(self, web, user, password):
        self.web = web
        self.cookie = web.login(user, password)

    def post(self, page, fields):
        fields = dict(fields, token=self.web.token(self.cookie))
        return self.web.page(page, method="POST", cookie=self.cookie,
                             body="&".join("%s=%s" % kv for kv in fields.items()))


class JudgedByEffect(unittest.TestCase):
    def setUp(self):
        self.web = WebRoot(accounts=("bob", "carol", "dave"), aliases=BASE)
        self.addCleanup(self.web.close)
        self.eddy = DomainUser(self.web, "eddy", "pw-eddy")
        self.admin = DomainUser(self.web, "admin", "secret")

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
        # Where every other domain has an entry for the name, the name stays plain; accounts
        # an administrator makes keep theirs.
        self.web.write("aliases", aliases + "*@other.org: dave\n")
        self.assertEqual(self.eddy.post("vorq_account_add", dict(MAILBOX, address="plain"))[0], 302)
        self.web.write("aliases", aliases + "news@other.org: news\n")
        self.assertEqual(self.admin.post("vorq_account_add", dict(MAILBOX, address="news"))[0], 302)
        self.assertEqual(self.admin.post("vorq_account_add", dict(MAILBOX, address="x.other.org"))[0], 302)
        self.assertTrue({"plain", "news", "x.other.org"} <= set(self.folders()))

    def test_normal_work_of_a_domain_user_still_succeeds(self):
        self.web.write("aliases", BASE + "Chain@Example.org: bob@example.org\n")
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


class OnTheRealServers(unittest.TestCase):
    """The SMTP server and the delivery agent over the configuration the pages change."""

    ALIASES = BASE + "info@other.org: info\ncarol: @bounce\n"

    def setUp(self):
        self.srv = ServerRun("dranmoor", start=False)
        self.addCleanup(self.srv.close)
        self.web = WebRoot(config=self.srv.dir, accounts=("bob", "carol", "dave"), aliases=self.ALIASES)
        self.addCleanup(self.web.close)
        for sub in ("error", "outgoing", "intercepted"):
            os.mkdir(self.srv.path(sub))
        self.srv.write("feltrane.cfg", "".join("%s: %s\n" % kv for kv in {
            "QueueDir": self.srv.path("queue"), "SpoolDir": self.srv.path("spool"),
            "ErrorDir": self.srv.path("error"), "OutgoingDir": self.srv.path("outgoing"),
            "FilterDir": self.srv.path("filtered"), "InterceptDir": self.srv.path("intercepted"),
            "AutoTransport": 0,
        }.items()))
        with open(self.srv.path("spool/carol/1.eml"), "w") as f:
            f.write("Subject: carol's own\r\n\r\nkept\r\n")
        self.addCleanup(self.stop_agent)

    def start_servers(self):
        """Both servers load the files as the pages left them."""
        self.srv.start()
        env = dict(os.environ, MAILCONFIGDIR=self.srv.dir, MAILDNSSERVER=self.srv.dns.address)
        self.agent = subprocess.Popen([os.path.join(BIN, "feltrane"), "-debug"], env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True)
        self.agent_log = []
        threading.Thread(target=lambda: self.agent_log.extend(l.rstrip("\n") for l in self.agent.stdout),
                         daemon=True).start()

    def stop_agent(self):
        if not hasattr(self, "agent"):
            return
        self.agent.terminate()
        self.agent.wait(timeout=30)
        self.agent.stdout.close()

    def wait_for(self, condition, what):
        deadline = time.time() + 30
        while not condition():
            if time.time() > deadline:
                raise AssertionError("timed out waiting for %s:\n%s" % (what, "\n".join(self.agent_log)))
            time.sleep(0.1)

    def mails(self, folder):
        path = self.srv.path(folder)
        return sorted(n for n in os.listdir(path) if n.endswith(".eml")) if os.path.isdir(path) else []

    def rcpt(self, address):
        with smtplib.SMTP("127.0.0.1", self.srv.port, timeout=30) as smtp:
            smtp.ehlo("client.example")
            smtp.mail("sender@remote.test")
            return smtp.rcpt(address)[0]

    def test_no_mail_of_another_domain_reaches_the_users_mailboxes(self):
        eddy = DomainUser(self.web, "eddy", "pw-eddy")
        self.assertIn(DENIED, eddy.post("vorq_alias_edit", dict(EX, address="fw@example.org",
                                                                  destination="carol"))[2])
        self.assertEqual(eddy.post("vorq_account_del", dict(EX, address="fw@example.org"))[0], 302)
        for name in ("info", "postmaster"):
            self.assertEqual(eddy.post("vorq_account_add", dict(MAILBOX, address=name))[0], 302)
        self.start_servers()
        self.assertEqual(self.rcpt("postmaster@example.org"), 250)
        refused = [address for address in ("info@other.org", "postmaster@other.org", "fw@example.org",
                                           "carol@other.org", "carol@example.org")
                   if self.rcpt(address) // 100 == 5]
        self.assertEqual(refused, ["info@other.org", "postmaster@other.org", "fw@example.org",
                                   "carol@other.org", "carol@example.org"])
        with smtplib.SMTP("127.0.0.1", self.srv.port, timeout=30) as smtp:
            smtp.ehlo("client.example")
            for address in ("info@example.org", "postmaster@example.org", "Postmaster+x@Example.org"):
                smtp.sendmail("sender@remote.test", [address], b"Subject: to %s\r\n\r\nhello\r\n" % address.encode())
        self.wait_for(lambda: len(self.mails("spool/postmaster.example.org")) == 2 and
                      self.mails("spool/info.example.org") and not self.mails("queue"), "the delivery")
        self.assertEqual(self.mails("spool/info.example.org"), ["1.eml"])
        self.assertEqual(self.mails("spool/carol"), ["1.eml"])
        self.assertFalse(os.path.exists(self.srv.path("spool/info")))
        self.assertFalse(os.path.exists(self.srv.path("spool/postmaster")))


if __name__ == "__main__":
    unittest.main()
