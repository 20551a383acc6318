"""The delivery agent end to end: queue files placed the way the SMTP server writes them are
delivered into account mailboxes, forwarded into the outgoing folder with an SRS sender,
filtered, intercepted, handed to the spam filter and the reply program, retried when their
lock is busy, and survive a SIGKILL in the middle of a burst."""

import os
import re
import signal
import subprocess
import time
import unittest

from mailroot import BIN, MailRoot, mail_bytes

SRS_DOMAIN = "srs.example.test"


def read_lines(path):
    with open(path) as f:
        return f.read().splitlines()


class DeliveryTest(unittest.TestCase):
    def make_root(self, **kwargs):
        # Remote delivery stays off: copies for other servers wait in the outgoing folder.
        config = {"SRS.Domain": SRS_DOMAIN, "SRS.Challenge": "a long shared secret", "AutoTransport": "0"}
        config.update(kwargs.pop("config", {}))
        root = MailRoot(config=config, own_dns=True, **kwargs)
        self.addCleanup(root.cleanup)
        return root

    def wait_queue_empty(self, root, timeout=30):
        root.wait_for(lambda: not root.files("queue"), "an empty queue", timeout)

    def test_account_alias_and_forward(self):
        root = self.make_root(aliases={"info@example.test": "alice", "fwd@example.test": "carol@remote.test"},
                              accounts=("alice", "bob"))
        root.write("spool/bob/config", "NextUID: 7\nSaveEnvelope: 1\n")
        root.write("spool/bob/7.eml", "older mail\r\n")
        root.start()
        root.queue_mail("a.eml", mail_bytes("joe@remote.test", ["alice@example.test"], "m1@remote.test"))
        root.queue_mail("b.eml", mail_bytes("joe@remote.test", ["Info@Example.test"], "m2@remote.test"))
        root.queue_mail("b2.eml", mail_bytes("joe@remote.test", ["bob@example.test"], "m2@remote.test"))
        root.queue_mail("c.eml", mail_bytes("joe@remote.test", ["fwd@example.test"], "m3@remote.test"))
        self.wait_queue_empty(root)
        root.wait_for(lambda: len(root.files("spool", "alice")) == 2 and root.files("outgoing"), "deliveries")

        self.assertEqual(root.files("spool", "alice"), ["1.eml", "2.eml"])
        mails = {re.search(rb"Message-ID: <([^>]*)>", root.read("spool", "alice", n)).group(1): root.read("spool", "alice", n)
                 for n in root.files("spool", "alice")}
        first = mails[b"m1@remote.test"]
        self.assertTrue(first.startswith(b"Return-Path: <joe@remote.test>\r\nReceived: by "), first)
        self.assertIn(b"(Tolvane Mail Delivery Agent 5.00.6003.1)\r\n\twith DMTP for <alice@example.test>; ", first)
        self.assertNotIn(b"X-Envelope-", first)
        self.assertIn(b"\r\n\r\nhello\r\n", first)
        self.assertEqual(root.account_config("alice")["NextUID"].strip(), "3")
        # The alias copy names the address it was sent to.
        self.assertIn(b"for <Info@example.test>", mails[b"m2@remote.test"])

        # SaveEnvelope keeps the envelope; the taken UID 7 is skipped, never overwritten.
        self.assertEqual(root.read("spool", "bob", "7.eml"), b"older mail\r\n")
        bob = root.read("spool", "bob", "8.eml")
        self.assertTrue(bob.startswith(b"X-Envelope-From: joe@remote.test\r\nX-Envelope-To: bob@example.test\r\n"), bob)
        self.assertEqual(root.account_config("bob")["NextUID"].strip(), "9")

        # The forwarded copy waits in the outgoing folder with an SRS sender.
        [out] = root.files("outgoing")
        forwarded = root.read("outgoing", out).decode()
        self.assertRegex(forwarded, r"^X-Envelope-From: SRS0\+[A-Za-z0-9+/]{4}=[A-Z2-7]{2}=remote\.test=joe@"
                         + re.escape(SRS_DOMAIN) + "\r\nX-Envelope-To: carol@remote.test\r\n")
        self.assertIn("X-Resent-For: fwd@example.test\r\n", forwarded)
        self.assertEqual(root.files("error"), [])

    def test_spam_filter_sees_the_mail_before_readers_do(self):
        root = self.make_root()
        root.write("spool/alice/config", "NextUID: 1\nRunKelvoran: 1\n")
        record = root.path("kelvoran.record")
        # Records what it was given and where, rewrites the mail as a spam report would,
        # and answers "spam".
        root.write("bin/kelvoran", "#!/bin/sh\n"
                   "{ echo \"cwd=$(pwd)\"; for a in \"$@\"; do echo \"arg=$a\"; done; ls; } > '%s'\n"
                   "{ printf 'X-Kelvoran-Result: failed\\r\\n'; cat \"$1\"; } > \"$1.new\" && mv \"$1.new\" \"$1\"\n"
                   "exit 1\n" % record, 0o755)
        root.start()
        root.queue_mail("s.eml", mail_bytes("spammer@remote.test", ["alice@example.test"], "spam1@remote.test"))
        self.wait_queue_empty(root)
        root.wait_for(lambda: root.files("spool", "alice"), "the delivered mail")

        lines = read_lines(record)
        folder = root.path("spool", "alice")
        self.assertEqual(lines[0], "cwd=" + folder)
        args = [l[4:] for l in lines if l.startswith("arg=")]
        self.assertEqual(args[1:], ["-tag", "-s"])
        self.assertEqual(os.path.dirname(args[0]), folder)
        self.assertFalse(args[0].endswith(".eml"), args[0])  # a name readers do not list
        listing = [l for l in lines[1:] if not l.startswith("arg=")]
        self.assertNotIn("1.eml", listing)  # not visible while the filter ran

        # The filter's rewrite is what became visible; the spam verdict is logged.
        self.assertTrue(root.read("spool", "alice", "1.eml").startswith(b"X-Kelvoran-Result: failed\r\n"))
        root.wait_log("judged spam")
        self.assertEqual(os.listdir(folder).count("1.eml"), 1)
        self.assertEqual([n for n in os.listdir(folder) if n.endswith(".tmp")], [])

    def test_auto_reply_and_missing_programs(self):
        root = self.make_root(accounts=("alice", "dave"))
        root.write("spool/alice/config", "NextUID: 1\nRunDuviz: 1\nRunDuvizTemplate: away.txt\n"
                   "RunKelvoran: 1\n")  # no kelvoran beside the agent: logged, mail still delivered
        root.write("spool/alice/away.txt", "Subject: away\r\n\r\naway\r\n")  # a reply needs its template
        root.write("spool/dave/config", "NextUID: 1\nRunDuviz: 1\nRunDuvizTemplate:\n")
        record = root.path("duviz.record")
        # Writes the reply into the output file (-o), as the reply program does.
        root.write("bin/duviz", "#!/bin/sh\n"
                   "{ echo \"cwd=$(pwd)\"; for a in \"$@\"; do echo \"arg=$a\"; done; } > '%s'\n"
                   "out=$5\n"
                   "printf 'X-Envelope-From: <alice@example.test>\\r\\nX-Envelope-To: <joe@remote.test>\\r\\n"
                   "Message-ID: <reply1@example.test>\\r\\nSubject: away\\r\\n\\r\\naway\\r\\n' > \"$out.tmp\"\n"
                   "mv \"$out.tmp\" \"$out\"\n" % record, 0o755)
        root.start()
        root.queue_mail("r.eml", mail_bytes("joe@remote.test", ["alice@example.test"], "r1@x"))
        root.queue_mail("r2.eml", mail_bytes("joe@remote.test", ["dave@example.test"], "r2@x"))
        root.wait_for(lambda: root.files("outgoing") and root.files("spool", "dave"), "the reply and dave's mail")
        self.wait_queue_empty(root)

        lines = read_lines(record)
        folder = root.path("spool", "alice")
        self.assertEqual(lines[0], "cwd=" + folder)
        args = [l[4:] for l in lines[1:]]
        self.assertEqual(args[0], os.path.join(folder, "1.eml"))
        self.assertEqual(args[1:3], ["-t", os.path.join(folder, "away.txt")])
        self.assertEqual(args[3], "-o")
        self.assertRegex(args[4], "^" + re.escape(root.path("queue")) + r"/r_\d{23}\.eml$")
        self.assertEqual(args[5:], ["-k", "-s"])
        # The reply program needs the envelope: it is written even without SaveEnvelope.
        self.assertTrue(root.read("spool", "alice", "1.eml").startswith(b"X-Envelope-From: joe@remote.test\r\n"))
        self.assertTrue(root.read("spool", "dave", "1.eml").startswith(b"X-Envelope-From: "))
        [reply] = root.files("outgoing")
        self.assertIn(b"X-Envelope-To: joe@remote.test", root.read("outgoing", reply))
        root.wait_for(lambda: any("CreateProcess" in l and "kelvoran" in l for l in root.output), "the kelvoran line")

    def test_failures_filters_and_intercepts(self):
        root = self.make_root(config={"InterceptAddressesFile": "intercept_addresses"})
        root.write("cfg/filters", "cheap pills\n")
        # Senders are matched as addresses, recipients by their final target (the account).
        root.write("cfg/intercept_addresses", "watched@remote.test\nalice\n")
        root.start()
        # An unknown local recipient: the file moves to the error folder.
        root.queue_mail("u.eml", mail_bytes("joe@remote.test", ["nobody@example.test"], "u1@x"))
        root.queue_mail("f.eml", mail_bytes("joe@remote.test", ["alice@example.test"], "f1@x", subject="Cheap Pills"))
        root.queue_mail("w.eml", mail_bytes("Watched@Remote.test", ["alice@example.test"], "../../evil/x@y"))
        root.queue_mail("empty.eml", b"")
        root.wait_for(lambda: root.files("queue") == [], "the queue to be served")
        root.wait_for(lambda: len(root.files("spool", "alice")) == 1, "the watched sender's mail")

        root.wait_for(lambda: root.files("error") == ["empty.eml", "u.eml"], "the error folder")
        root.wait_log("recipient in mail <u1@x> from <joe@remote.test> to <nobody@example.test> not valid")
        [filtered] = root.files("filtered")
        self.assertIn(b"X-Envelope-To: alice@example.test", root.read("filtered", filtered))

        # Intercept copies: one folder per address, names without outside path characters.
        self.assertEqual(sorted(os.listdir(root.path("intercepted"))), ["alice", "watched@remote.test"])
        [sent] = os.listdir(root.path("intercepted", "watched@remote.test"))
        self.assertRegex(sent, r"^\d{14}_\.\._\.\._evil_x@y_sent\.eml$")
        [received] = os.listdir(root.path("intercepted", "alice"))
        self.assertTrue(received.endswith("_received.eml"), received)
        self.assertFalse(os.path.exists(root.path("evil")))
        # The empty file is set aside, told once.
        root.wait_log("queue file '%s' is empty, placing in error" % root.path("queue", "empty.eml"))

    def test_dmarc_workaround_spares_bounces(self):
        root = self.make_root(aliases={"fwd@example.test": "carol@remote.test"})
        root.dns.add("_dmarc.strict.test", "TXT", '"v=DMARC1; p=reject; sp=none"')
        root.dns.add("_dmarc.soft.test", "TXT", '"v=DMARC1; p=quarantine"')
        root.start()
        root.queue_mail("a.eml", mail_bytes("ann@mail.strict.test", ["fwd@example.test"], "d1@x",
                                            headers=["DKIM-Signature: v=1; d=strict.test; b=abc"]))
        root.queue_mail("b.eml", mail_bytes("ann@soft.test", ["fwd@example.test"], "d2@x"))
        root.queue_mail("c.eml", mail_bytes("", ["fwd@example.test"], "d3@x",
                                            headers=["Sender: MAILER-DAEMON@mail.strict.test"]))
        root.wait_for(lambda: len(root.files("outgoing")) == 3, "three forwarded copies")
        copies = {}
        for name in root.files("outgoing"):
            data = root.read("outgoing", name).decode()
            copies[re.search(r"Message-ID: <([^>]*)>", data).group(1)] = data
        strict = copies["d1@x"]
        sender = re.search(r"X-Envelope-From: (\S+)", strict).group(1)
        self.assertTrue(sender.startswith("SRS0+") and sender.endswith("@" + SRS_DOMAIN), sender)
        self.assertIn("From: <%s>\r\n" % sender, strict)
        self.assertIn("Sender: ann@mail.strict.test\r\n", strict)
        self.assertIn("Reply-To: <ann@mail.strict.test>\r\n", strict)
        self.assertNotIn("DKIM-Signature", strict)
        self.assertIn("From: ann@soft.test\r\n", copies["d2@x"])  # untouched: kept as written
        # A bounce keeps its empty sender and its From.
        bounce = copies["d3@x"]
        self.assertIn("X-Envelope-From: \r\n", bounce)
        self.assertIn("From: MAILER-DAEMON@remote.test\r\n", bounce)
        self.assertNotIn("Reply-To", bounce)

    def test_busy_lock_is_retried_without_a_queue_change(self):
        root = self.make_root()
        root.start()
        path = root.path("queue", "locked.eml")
        # A writer takes the mail's lock before the file appears and keeps it until the agent
        # has given up waiting for it.
        holder = subprocess.Popen([os.path.join(BIN, "test_mail_lock"), path], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=root.env())
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.stdin.close)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "locked")
        with open(path, "wb") as f:
            f.write(mail_bytes("joe@remote.test", ["alice@example.test"], "l1@x"))
        root.wait_log("Looks like lock on file", 60)
        self.assertEqual(root.files("spool", "alice"), [])
        holder.stdin.close()
        self.assertEqual(holder.wait(timeout=30), 0)
        # Nothing touches the queue folder any more: the periodic listing finds the mail.
        root.wait_for(lambda: root.files("spool", "alice") == ["1.eml"], "the retried delivery", 40)
        self.wait_queue_empty(root)

    def test_sighup_restart_reads_the_configuration_again(self):
        root = self.make_root(aliases={"fwd@example.test": "carol@remote.test"})
        root.start()
        with open(root.path("cfg", "feltrane.cfg"), "a") as f:
            f.write("SRS.Domain: bounces.example.test\n")
        text = "\n".join(read_lines(root.path("cfg", "feltrane.cfg"))).replace("SRS.Domain: %s\n" % SRS_DOMAIN, "")
        root.write("cfg/feltrane.cfg", text)
        root.proc.send_signal(signal.SIGHUP)
        root.wait_for(lambda: any("restarted and fully operational" in l for l in root.output), "the restart")
        root.queue_mail("h.eml", mail_bytes("joe@remote.test", ["fwd@example.test"], "h1@x"))
        root.wait_for(lambda: root.files("outgoing"), "the forwarded copy")
        self.assertIn(b"@bounces.example.test\r\n", root.read("outgoing", root.files("outgoing")[0]))
        self.assertEqual(root.stop(), 0)

    def test_hooks_and_reloads_without_restart(self):
        root = self.make_root(config={"AutoTransport": "0", "HourlyCleanup": "1", "Scripts.Execution.Parallel": "0",
                                      "AsyncScripts": "1"},
                              aliases={"fwd@example.test": "carol@remote.test"})
        hook = "#!/bin/sh\necho \"$(pwd) [$1]\" >> '%s'\n" % root.path("hooks.record")
        root.write("outgoing/newmail.cmd", hook, 0o755)
        root.write("spool/alice/newmail.cmd", hook, 0o755)
        root.start()
        # The hourly run of the outgoing folder's hook comes in the first pass, with no file.
        root.wait_for(lambda: os.path.exists(root.path("hooks.record")), "the hourly hook")
        root.queue_mail("a.eml", mail_bytes("joe@remote.test", ["alice@example.test"], "n1@x"))
        root.queue_mail("b.eml", mail_bytes("joe@remote.test", ["fwd@example.test"], "n2@x"))
        self.wait_queue_empty(root)
        # The wait mode 0 of the dotted key wins: both hooks have run when the queue is empty.
        lines = read_lines(root.path("hooks.record"))
        self.assertEqual(lines[0], root.path("outgoing") + " []")
        self.assertIn(root.path("spool", "alice") + " [%s]" % root.path("spool", "alice", "1.eml"), lines)
        [out] = root.files("outgoing")
        self.assertIn(root.path("outgoing") + " [%s]" % root.path("outgoing", out), lines)

        # A new account (its password file) and a changed alias file count without a restart.
        def reloads():
            return sum("preresolving aliases" in line for line in root.output)
        before = reloads()
        root.write("cfg/aliases", "fwd@example.test: erin\n")
        root.wait_for(lambda: reloads() > before, "the alias reload")
        before = reloads()
        root.add_account("erin")
        root.wait_for(lambda: reloads() > before, "the user list reload")
        root.queue_mail("c.eml", mail_bytes("joe@remote.test", ["erin@example.test"], "n3@x"))
        root.queue_mail("d.eml", mail_bytes("joe@remote.test", ["fwd@example.test"], "n4@x"))
        root.wait_for(lambda: len(root.files("spool", "erin")) == 2, "mail for the new account")
        self.assertEqual(root.files("error"), [])

    def test_start_up_needs_its_folders_and_configuration(self):
        root = self.make_root(config={"FilterDir": "/nonexistent/filtered"})
        root.start()  # a missing filter folder is only a warning
        self.assertIn('invalid FilterDir, "/nonexistent/filtered" is missing or no directory', "\n".join(root.output))
        self.assertEqual(root.stop(), 0)
        os.rmdir(root.path("outgoing"))
        run = subprocess.run([os.path.join(root.bin, "feltrane"), "-debug"], env=root.env(), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=30)
        self.assertEqual(run.returncode, 1)
        self.assertIn('invalid OutgoingDir, "%s" is missing or no directory' % root.path("outgoing"), run.stdout)
        # "-c" (any case) names another configuration file.
        run = subprocess.run([os.path.join(root.bin, "feltrane"), "-debug", "-C", "other.cfg"], env=root.env(),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
        self.assertEqual(run.returncode, 1)
        self.assertIn("loading configuration file %s..." % root.path("cfg", "other.cfg"), run.stdout)
        self.assertIn("could not load configuration", run.stdout)
        usage = subprocess.run([os.path.join(root.bin, "feltrane"), "-?"], capture_output=True, text=True, timeout=30)
        self.assertTrue(usage.stdout.startswith("Tolvane Mail Delivery Agent 5.00.6003.1\n----"), usage.stdout)
        self.assertIn("Usage: feltrane [-debug] [-c <file>]", usage.stdout)

    def test_sigkill_during_a_burst_loses_nothing(self):
        root = self.make_root(accounts=("alice", "bob"))
        count = 300
        filler = "x" * 2000
        for i in range(count):
            body = "BEGIN-%d\r\n%s\r\nEND-%d" % (i, filler, i)
            account = ("alice", "bob")[i % 2]
            root.queue_mail("%05d.eml" % i, mail_bytes("joe@remote.test", [account + "@example.test"],
                                                       "k%d@x" % i, body=body))
        root.start()
        root.wait_for(lambda: len(root.files("spool", "alice")) >= 30, "some deliveries")
        root.stop(signal.SIGKILL)

        def whole_mails(folder):
            found = {}
            for name in root.files(*folder):
                data = root.read(*folder, name).decode()
                m = re.search(r"BEGIN-(\d+)\r\n", data)
                self.assertIsNotNone(m, name)
                i = int(m.group(1))
                self.assertTrue(data.endswith("\r\n%s\r\nEND-%d\r\n" % (filler, i)), "%s is cut short" % name)
                found.setdefault(i, []).append(name)
            return found

        queued = whole_mails(("queue",))
        delivered = {**whole_mails(("spool", "alice")), **whole_mails(("spool", "bob"))}
        missing = [i for i in range(count) if i not in delivered and i not in queued]
        self.assertEqual(missing, [], "mails in neither place")
        self.assertEqual(root.files("error"), [])
        # What the kill left half stored is made old enough to count as left over.
        for account in ("alice", "bob"):
            for name in root.files("spool", account, suffix=".eml.tmp"):
                os.utime(root.path("spool", account, name), (time.time() - 3600, time.time() - 3600))

        # Started again, the agent finishes the queue; a mail may come twice, never not at all.
        root.start()
        self.wait_queue_empty(root, 120)
        for offset, account in enumerate(("alice", "bob")):
            delivered = whole_mails(("spool", account))
            self.assertEqual(sorted(delivered), list(range(offset, count, 2)))
            # Only the mail in hand at the kill can come twice.
            self.assertLessEqual(sum(len(v) for v in delivered.values()), count // 2 + 1)
            uids = [int(n[:-4]) for n in root.files("spool", account)]
            self.assertGreater(int(root.account_config(account)["NextUID"]), max(uids))
            self.assertEqual(root.files("spool", account, suffix=".eml.tmp"), [])


if __name__ == "__main__":
    unittest.main()
