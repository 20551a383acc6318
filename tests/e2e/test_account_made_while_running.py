"""An account made with rostavin while the servers run exists for mail and logins as soon as
rostavin has returned: the SMTP server takes RCPT for it, the delivery agent stores mail
queued for it, and the POP3, IMAP4 and SMTP servers let it log in. So also where the spool,
the queue and the configuration folder are symbolic links to folders elsewhere (a spool on
another disk), and the servers' logs hold no monitor failure."""

import imaplib
import os
import poplib
import re
import smtplib
import subprocess
import tempfile
import time
import unittest

from imap4spool import Imap4Server
from mailroot import mail_bytes
from pop3spool import Pop3Server
from suite import BIN, AgentRun, ServerRun

PASSWORD = "pw-of-new"
# What a monitor that cannot watch or read writes; none of it may show in a log.
MONITOR_FAILURES = re.compile(r"CFileTreeChangeMonitor|CFileChangeMonitor|failed creating FCM|could not reload user-list")


class Servers:
    """dranmoor and feltrane over one configuration folder, gusterly and corvelle beside them,
    all four over one spool. With linked set, the spool, the queue and the configuration
    folder the programs are given are symbolic links to the real folders."""

    def __init__(self, test, linked, aliases="", domains=()):
        self.links = tempfile.TemporaryDirectory()
        test.addCleanup(self.links.cleanup)
        self.smtp = ServerRun("dranmoor", start=False, config={"Auth.Methods": "LOGIN,PLAIN"})
        test.addCleanup(self.smtp.close)
        real = self.smtp.dir
        for sub in ("error", "outgoing", "intercepted"):
            os.mkdir(os.path.join(real, sub))
        self.spool_real = os.path.join(real, "spool")
        self.queue_real = os.path.join(real, "queue")
        if linked:
            spool = os.path.join(self.links.name, "spool")
            queue = os.path.join(self.links.name, "queue")
            os.symlink(self.spool_real, spool)
            os.symlink(self.queue_real, queue)
            # MAILCONFIGDIR a link too: the programs watch and read it through the link.
            self.smtp.dir = os.path.join(self.links.name, "cfg")
            os.symlink(real, self.smtp.dir)
        else:
            spool, queue = self.spool_real, self.queue_real
        self.smtp.update_config(SpoolDir=spool, QueueDir=queue)
        self.smtp.write("aliases", aliases)
        self.smtp.write("domains", "".join(d + "\n" for d in ("example.test",) + tuple(domains)))
        self.smtp.write("feltrane.cfg", "".join("%s: %s\n" % kv for kv in {
            "QueueDir": queue, "SpoolDir": spool, "ErrorDir": os.path.join(real, "error"),
            "OutgoingDir": os.path.join(real, "outgoing"), "FilterDir": os.path.join(real, "filtered"),
            "InterceptDir": os.path.join(real, "intercepted"), "AutoTransport": 0,
        }.items()))
        self.smtp.start()
        self.agent = AgentRun(self.smtp)
        test.addCleanup(self.agent.stop)
        self.wait_for = self.agent.wait_for
        self.wait_for(lambda: any("fully operational" in l for l in self.agent.log), "the delivery agent")
        self.pop3 = Pop3Server(config={"SpoolDir": spool})
        test.addCleanup(self.pop3.close)
        self.pop3.start()
        self.imap = Imap4Server(config={"SpoolDir": spool})
        test.addCleanup(self.imap.close)
        self.imap.start()

    def rostavin(self, *args):
        return subprocess.run([os.path.join(BIN, "rostavin")] + list(args) + ["-s"], capture_output=True, text=True,
                              timeout=120, env=dict(os.environ, MAILCONFIGDIR=self.smtp.dir))

    def make_account(self, test, name):
        made = self.rostavin("-c", name, "-p", PASSWORD)
        test.assertEqual(made.returncode, 0, made.stderr)

    def mails(self, *parts):
        path = os.path.join(*parts)
        return sorted(n for n in os.listdir(path) if n.endswith(".eml")) if os.path.isdir(path) else []

    def queue_mail(self, name, recipient):
        """A queue file as the SMTP server writes it: written aside, renamed in."""
        path = os.path.join(self.queue_real, name)
        with open(path + ".tmp", "wb") as f:
            f.write(mail_bytes("joe@remote.test", [recipient], name + "@remote.test"))
        os.rename(path + ".tmp", path)

    def logs(self):
        stopped = [self.smtp.stop(), self.pop3.stop(), self.imap.stop()]
        self.agent.stop()
        return [self.smtp.log(), self.pop3.log(), self.imap.log(), "\n".join(self.agent.log)], stopped


class AccountMadeWhileRunning(unittest.TestCase):
    def check_account_works(self, servers, name):
        """Mail over SMTP and by the queue, and logins over the three protocols, at once."""
        smtp = smtplib.SMTP("127.0.0.1", servers.smtp.port, local_hostname="client.example")
        self.addCleanup(smtp.close)
        self.assertEqual(smtp.docmd("VRFY", "<%s@example.test>" % name)[0], 250)
        smtp.sendmail("joe@remote.test", ["%s@example.test" % name], b"Subject: by smtp\r\n\r\nhello\r\n")
        servers.queue_mail("q-%s.eml" % name, "%s@example.test" % name)
        smtp.login(name, PASSWORD)
        smtp.quit()
        pop = poplib.POP3("127.0.0.1", servers.pop3.port, timeout=30)
        pop.user(name)
        pop.pass_(PASSWORD)
        pop.quit()
        imap = imaplib.IMAP4("127.0.0.1", servers.imap.port, timeout=30)
        self.assertEqual(imap.login(name, PASSWORD)[0], "OK")
        imap.logout()
        folder = os.path.join(servers.spool_real, name)
        servers.wait_for(lambda: len(servers.mails(folder)) == 2, "both mails of %s" % name)

    def check_logs(self, servers, refusals=False):
        logs, stopped = servers.logs()
        self.assertEqual(stopped, [0, 0, 0])
        for log in logs:
            self.assertEqual(MONITOR_FAILURES.findall(log), [], log)
            if not refusals:
                self.assertNotIn("5.1.1", log)
        self.assertEqual(servers.mails(servers.smtp.dir, "error"), [])

    def test_linked_folders_see_new_accounts_and_changed_lists(self):
        servers = Servers(self, linked=True)
        rescans = lambda: (servers.smtp.log().count("preresolving aliases"),
                           sum("preresolving aliases" in l for l in servers.agent.log))
        before = rescans()
        servers.make_account(self, "newbie")
        self.check_account_works(servers, "newbie")
        # The spool folder's watch, through its link, brought both to read the accounts again.
        servers.wait_for(lambda: all(now > then for now, then in zip(rescans(), before)), "the rescans")
        # The configuration folder is watched through its link: a new alias is taken up.
        servers.make_account(self, "second")
        with open(os.path.join(servers.smtp.dir, "aliases"), "a") as f:
            f.write("info@example.test: second\n")
        deadline = time.time() + 30
        while True:
            smtp = smtplib.SMTP("127.0.0.1", servers.smtp.port, local_hostname="client.example")
            code = smtp.docmd("VRFY", "<info@example.test>")[0]
            smtp.close()
            if code == 250 or time.time() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(code, 250)
        self.check_logs(servers)

    def test_a_spool_link_set_elsewhere_is_followed(self):
        # The spool moved to another disk by setting its link anew: the accounts are those of
        # the folder the link leads to now, without a reload. Nothing tells the watch of the
        # old folder, which is still there.
        servers = Servers(self, linked=True)
        servers.make_account(self, "alice")
        self.check_account_works(servers, "alice")
        moved = servers.spool_real + "-moved"
        os.mkdir(moved, 0o700)
        link = os.path.join(servers.links.name, "spool")
        os.symlink(moved, link + ".new")
        os.rename(link + ".new", link)
        servers.spool_real = moved
        servers.make_account(self, "carol")
        self.check_account_works(servers, "carol")

        def answers():
            smtp = smtplib.SMTP("127.0.0.1", servers.smtp.port, local_hostname="client.example")
            smtp.ehlo()
            smtp.docmd("MAIL", "FROM:<joe@remote.test>")
            codes = [smtp.docmd("RCPT", "TO:<%s@example.test>" % name)[0] for name in ("alice", "carol")]
            smtp.close()
            return codes
        servers.wait_for(lambda: answers() == [550, 250], "alice, left behind in the old folder, refused")
        self.check_logs(servers, refusals=True)

    def test_mail_sent_the_moment_the_account_is_made_is_delivered(self):
        servers = Servers(self, linked=False)
        names = ["fresh%d" % n for n in range(10)]
        for name in names:
            servers.make_account(self, name)
            servers.queue_mail("q-%s.eml" % name, "%s@example.test" % name)
            smtp = smtplib.SMTP("127.0.0.1", servers.smtp.port, local_hostname="client.example")
            refused = smtp.sendmail("joe@remote.test", ["%s@example.test" % name], b"Subject: at once\r\n\r\nhi\r\n")
            smtp.quit()
            self.assertEqual(refused, {})
        for name in names:
            folder = os.path.join(servers.spool_real, name)
            servers.wait_for(lambda: len(servers.mails(folder)) == 2, "both mails of %s" % name)
        servers.wait_for(lambda: not servers.mails(servers.queue_real), "an empty queue")
        self.check_logs(servers)

    def test_mail_to_an_alias_of_an_alias_of_an_account_made_at_once_is_delivered(self):
        # Each round's chain waits for the account nb<n>: both programs follow it to the
        # account as soon as it stands, before either reads the file again. The chains: an
        # alias of an alias, four aliases written in upper case and mailed with a detail, a
        # local name, and a catch-all of a domain of its own.
        chains = [
            ("m{n}@example.test: n{n}@example.test\nn{n}@example.test: nb{n}\n", "m{n}@example.test"),
            ("A{n}@example.test: B{n}@Example.test\nb{n}@example.test: c{n}@example.test\n"
             "c{n}@example.test: D{n}@EXAMPLE.TEST\nd{n}@example.test: nb{n}\n", "a{n}+tag@EXAMPLE.test"),
            ("l{n}: nb{n}\nm{n}@example.test: l{n}@example.test\n", "M{n}@example.test"),
            ("*@c{n}.test: n{n}@example.test\nn{n}@example.test: nb{n}\n", "anyone@c{n}.test"),
        ]
        rounds = range(20)
        aliases = "".join(chains[n % len(chains)][0].format(n=n) for n in rounds)
        recipients = [chains[n % len(chains)][1].format(n=n) for n in rounds]
        servers = Servers(self, linked=False, aliases=aliases, domains=["c%d.test" % n for n in rounds])
        smtp = smtplib.SMTP("127.0.0.1", servers.smtp.port, local_hostname="client.example")
        self.addCleanup(smtp.close)
        for n in rounds:
            servers.make_account(self, "nb%d" % n)
            servers.queue_mail("q-m%d.eml" % n, recipients[n])
            refused = smtp.sendmail("joe@remote.test", [recipients[n]], b"Subject: at once\r\n\r\nhi\r\n")
            self.assertEqual(refused, {})
        smtp.quit()
        for n in rounds:
            folder = os.path.join(servers.spool_real, "nb%d" % n)
            servers.wait_for(lambda: len(servers.mails(folder)) == 2, "both mails of nb%d" % n)
        servers.wait_for(lambda: not servers.mails(servers.queue_real), "an empty queue")
        self.check_logs(servers)


if __name__ == "__main__":
    unittest.main()
