"""Mailboxes of a one-domain web user over time, on the real SMTP server and delivery
agent: eddy (example.org) makes and removes mailboxes; later olga (other.org) drops her
lines, or the administrator removes or adds a domain; mail is sent through the servers' own
resolution at every step. No address of other.org ever reaches a folder made by eddy's
requests, and no folder that other.org reaches is removed by them."""
import email
import os
import unittest

from webroot import MailServers, WebUser

USERS = {"eddy": "pw-eddy", "olga": "pw-olga", "admin": "secret"}


def mailbox(name):
    return ("eddy", "vorq_account_add", {"domain": "example.org", "address": name, "type": "account",
                                         "pwd": "pw1", "pwd2": "pw1"})


def remove(user, page, address):
    return (user, page, {"domain": address.partition("@")[2], "address": address})


def domain(page, name):
    return ("admin", page, {"domain": name})


# A case: the world (domains, aliases, accounts), then its steps in order. A step is a page
# posted by a web user with the status it must answer, or ("mail", address, folder): one
# mail sent to address, which must land in folder, or (folder None) be refused as unknown.
CASES = {
    "the other domain drops its lines": (
        "example.org\nother.org\n",
        "dave@other.org: dave\npostmaster@other.org: dave\nabuse@other.org: @bounce\nsales@other.org: dave\n",
        ("dave",),
        [(mailbox("postmaster"), 302), (mailbox("abuse"), 302), (mailbox("sales"), 302),
         ("mail", "postmaster@other.org", "dave"),
         (remove("olga", "vorq_alias_del", "postmaster@other.org"), 302),
         (remove("olga", "vorq_alias_del", "abuse@other.org"), 302),
         (remove("olga", "vorq_alias_del", "sales@other.org"), 302),
         ("mail", "postmaster@other.org", None), ("mail", "abuse@other.org", None),
         ("mail", "sales@other.org", None),
         ("mail", "postmaster@example.org", "postmaster.example.org"),
         # The user's own mailbox goes with its address, although other.org has no line
         # for the name any more.
         (remove("eddy", "vorq_account_del", "postmaster@example.org"), 302)]),
    "the other domain drops its catch-all": (
        "example.org\nother.org\n", "dave@other.org: dave\n*@other.org: dave\n", ("dave",),
        [(mailbox("info"), 302), ("mail", "info@other.org", "dave"),
         (remove("olga", "vorq_alias_del", "*@other.org"), 302),
         ("mail", "info@other.org", None), ("mail", "info@example.org", "info.example.org")]),
    "the administrator adds a domain": (
        "example.org\n", "", ("dave",),
        [(mailbox("info"), 302), (domain("vorq_domain_add", "other.org"), 302),
         ("mail", "info@other.org", None), ("mail", "info@example.org", "info.example.org")]),
    "another domain reaches the mailbox by the same name": (
        "example.org\nother.org\n", "info@example.org: info\n", ("info",),
        [("mail", "info@other.org", "info"),
         (remove("eddy", "vorq_account_del", "info@example.org"), 200),
         ("mail", "info@other.org", "info")]),
    "a deleted domain's line reaches the mailbox": (
        "example.org\nother.org\n", "shared@example.org: shared\nsales@other.org: shared\n", ("shared",),
        [("mail", "sales@other.org", "shared"),
         (domain("vorq_domain_del", "other.org"), 200),
         (remove("eddy", "vorq_account_del", "shared@example.org"), 200),
         (domain("vorq_domain_add", "other.org"), 302),
         ("mail", "sales@other.org", "shared")]),
    # The servers drop a line whose domain is a pattern, and no domain added later takes it
    # into force: it hides no delivery by the same name.
    "a dropped line with a domain pattern": (
        "example.org\nother.org\n", "info@example.org: info\n*@*.org: dave\n", ("info", "dave"),
        [("mail", "info@other.org", "info"),
         (remove("eddy", "vorq_account_del", "info@example.org"), 200),
         ("mail", "info@other.org", "info")]),
}


class MailboxesOverTime(unittest.TestCase):
    def run_case(self, servers, steps):
        web = servers.web
        users = {name: WebUser(web, name, password) for name, password in USERS.items()}
        servers.start()
        made = set()        # folders eddy's requests made
        delivered = {}      # folder -> mails it must still hold
        for step in steps:
            if step[0] == "mail":
                self.mail(servers, delivered, *step[1:])
                continue
            (user, page, fields), status = step
            before = (web.read("aliases"), web.read("domains"), servers.reloads())
            folders = set(os.listdir(web.spool))
            answer = users[user].post(page, fields, domain=fields["domain"])
            self.assertEqual(answer[0], status, (step, answer[2]))
            after = set(os.listdir(web.spool))
            if user == "eddy":
                made |= after - folders
                # eddy removes only folders his own requests made.
                self.assertLessEqual(folders - after, made, step)
            for folder in folders - after:
                delivered.pop(folder, None)
            if (web.read("aliases"), web.read("domains")) != before[:2]:
                # Both servers take up the changed files before the next mail.
                servers.wait_for(lambda: all(now > then for now, then in zip(servers.reloads(), before[2])),
                                 "the servers to reload")
        # Every folder keeps its mail; none of eddy's holds mail for other.org.
        for folder, count in delivered.items():
            self.assertEqual(len(servers.mails("spool/" + folder)), count, folder)
        for folder in made:
            for name in servers.mails("spool/" + folder):
                with open(os.path.join(web.spool, folder, name), "rb") as f:
                    to = email.message_from_binary_file(f).get_all("X-Envelope-To", [])
                self.assertFalse([a for a in to if "other.org" in a.lower()], (folder, to))

    def mail(self, servers, delivered, address, folder):
        if folder is None:
            # Unknown, not merely outside the local domains: the servers have the change.
            servers.wait_for(lambda: "5.1.1" in servers.rcpt_reply(address)[1], "%s to be unknown" % address)
            return
        servers.wait_for(lambda: servers.rcpt(address) == 250, "%s to be taken" % address)
        servers.send(address)
        delivered[folder] = delivered.get(folder, 0) + 1
        servers.wait_for(lambda: len(servers.mails("spool/" + folder)) == delivered[folder] and
                         not servers.mails("queue"), "the mail to %s in %s" % (address, folder))

    def test_no_mail_of_the_other_domain_reaches_the_users_mailboxes_and_none_of_its_mail_goes(self):
        for name, (domains, aliases, accounts, steps) in CASES.items():
            with self.subTest(name):
                servers = MailServers(domains=domains.split(), aliases=aliases, accounts=accounts)
                try:
                    self.run_case(servers, steps)
                finally:
                    servers.close()


if __name__ == "__main__":
    unittest.main()
