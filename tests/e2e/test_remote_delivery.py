"""Remote delivery end to end: the delivery agent sends the outgoing folder's mail through a
smart host (a loopback sink), stuffs dots, keeps and retries what a server refuses for now,
gives up through the reply program with the bounce command lines, uses STARTTLS and never
sends credentials in plain text."""

import os
import unittest

import mimeshapes
from mailroot import mail_bytes
from remotehelpers import RemoteRoot, has_usable_ipv4, outgoing_mail
from scriptedpeers import SilentPeer
from smtpsink import SmtpSink

BODY = ".leading dot\r\nmiddle\r\n..two dots\r\n.\r\nlast line\r\n"


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class RemoteDeliveryTest(unittest.TestCase):
    def make_root(self, sink=None, hosts=None, **kwargs):
        root = RemoteRoot(**kwargs)
        self.addCleanup(root.cleanup)
        if hosts is not None:
            root.smarthosts(hosts)
        elif sink is not None:
            root.smarthosts(">: 127.0.0.1:%d\n" % sink.port)
        return root

    def sink(self, **kwargs):
        s = SmtpSink(**kwargs)
        self.addCleanup(s.close)
        return s

    def test_relayed_mail_reaches_the_sink_with_dots_stuffed(self):
        sink = self.sink()
        root = self.make_root(sink)
        root.start()
        # From the queue: the local agent hands mail for another domain to the outgoing folder.
        root.queue_mail("q.eml", mail_bytes("alice@example.test", ["bob@remote.test"], "m1@example.test", body=BODY))
        root.wait_for(lambda: sink.mails() and not root.files("outgoing") and not root.files("queue"), "the relay")
        [data] = sink.mails()
        self.assertIn(b"\r\n\r\n..leading dot\r\nmiddle\r\n...two dots\r\n..\r\nlast line\r\n", data)
        self.assertTrue(data.endswith(b"\r\nlast line\r\n\r\n.\r\n"), data)  # the helper adds a line end
        self.assertNotIn(b"X-Envelope-", data)
        commands = sink.all_commands()
        self.assertIn("MAIL From:<alice@example.test>", " ".join(commands))
        self.assertIn("RCPT To:<bob@remote.test>", commands)
        root.wait_for(lambda: root.log_has("successfully delivered mail from <alice@example.test> to <bob@remote.test>"),
                      "the success line")
        root.wait_for(lambda: root.log_has("Traffic: L, alice@example.test, R, bob@remote.test, "), "the traffic line")
        self.assertEqual(os.listdir(root.path("outgoing")), [])

    def test_eight_bit_text_is_announced_or_sent_quoted_printable(self):
        # As the SMTP server stores a quoted-printable text turned into 8bit (ConvertFromQP).
        headers = ("MIME-Version: 1.0", "Content-Type: text/plain; charset=utf-8",
                   "Content-Transfer-Encoding: 8bit")
        body = "Gr\u00fc\u00dfe aus K\u00f6ln\r\n.dot"
        # (8BITMIME offered, what MAIL carries after the address, the body as sent)
        cases = [(True, " SIZE=%d BODY=8BITMIME", body.replace(".dot", "..dot").encode("utf-8") + b"\r\n"),
                 (False, " SIZE=%d", b"Gr=C3=BC=C3=9Fe aus K=C3=B6ln\r\n..dot\r\n")]
        for offered, mail_tail, sent in cases:
            with self.subTest(offered=offered):
                sink = self.sink(eight_bit=offered)
                root = self.make_root(sink)
                root.start()
                root.queue_mail("q.eml", mail_bytes("alice@example.test", ["bob@remote.test"], "e@example.test",
                                                    body=body, headers=headers))
                root.wait_for(lambda: sink.mails() and not root.files("outgoing"), "the relay")
                [data] = sink.mails()
                self.assertTrue(data.endswith(b"\r\n\r\n" + sent + b".\r\n"), data)
                encoding = b"quoted-printable" if not offered else b"8bit"
                self.assertIn(b"\r\nContent-Transfer-Encoding: " + encoding + b"\r\n", data)
                [mail_command] = [c for c in sink.all_commands() if c.startswith("MAIL")]
                self.assertEqual(mail_command, "MAIL From:<alice@example.test>" + mail_tail % len(data))
                root.stop()

    def test_re_encoding_keeps_what_a_mime_reader_sees(self):
        # Padding after a delimiter, a long body line, 8-bit text for a server without
        # 8BITMIME, a long header line: the sink gets the mail that was meant, or (a line
        # with no blank to fold at) the sender gets a report of the refusal.
        for name, (offered, headers, body, fails) in mimeshapes.CASES.items():
            with self.subTest(name):
                sink = self.sink(eight_bit=offered)
                root = self.make_root(sink)
                text = outgoing_mail("alice@example.test", "bob@remote.test", "s@example.test", body=body,
                                     headers=headers)
                root.place_outgoing("s.eml", text)
                root.start()
                if fails:
                    root.wait_for(lambda: root.duviz_runs() and not root.files("outgoing"), "the bounce")
                    [run] = root.duviz_runs()
                    self.assertIn("\r\nX-Report-Status: 5.6.3\r\nX-Report-Diagnostic: smtp; " +
                                  mimeshapes.refusal(fails).decode() + "\r\n", run["template"])
                    self.assertEqual(sink.mails(), [])
                else:
                    root.wait_for(lambda: sink.mails() and not root.files("outgoing"), "the relay")
                    [data] = sink.mails()
                    mimeshapes.check_same_mail(self, text, data[:-3])
                    if not offered:
                        self.assertEqual([b for b in data if b > 127], [])
                root.stop()

    def test_temporary_refusal_keeps_the_file_with_its_transcript_and_retries(self):
        sink = self.sink(replies={"RCPT": "451 4.3.0 mailbox busy, try later"})
        root = self.make_root(sink)
        root.place_outgoing("t.eml", outgoing_mail("alice@example.test", "bob@remote.test", "m2@example.test"))
        root.start()
        # AutoTransRetry 0: every scan is a retry round, so a second attempt follows at once.
        root.wait_for(lambda: len([c for c in sink.all_commands() if c.startswith("RCPT")]) >= 2, "a retry")
        root.wait_for(lambda: root.log_has("temporarily failed with error 9. I will retry later!"), "the retry line")
        self.assertEqual(root.files("outgoing"), ["t.eml"])
        transcript = root.read("outgoing", "t.eml.err").decode()
        self.assertTrue(transcript.startswith("X-Envelope-From: <>\r\nFrom: \"Mail Delivery Subsystem\" <"), transcript)
        self.assertIn("continuous fatal errors -----\r\nbob@remote.test\r\n", transcript)
        self.assertIn(".... while talking to 127.0.0.1:\r\n\r\n>>> MAIL From:<alice@example.test>", transcript)
        self.assertIn("<<< 451 4.3.0 mailbox busy, try later\n", transcript)
        self.assertEqual(root.duviz_runs(), [])

    def test_answer_that_is_no_reply_fails_at_once(self):
        # A blank line in a reply, or lines of one reply with different codes, is no SMTP
        # reply: the attempt fails for now at once, where a blank line used to be skipped
        # while the server held the delivery thread, and "250-ok" then "550" counted as 250.
        for name, answer in [("blank line", "250-ok\r\n"), ("codes that differ", "250-ok\r\n550 5.1.1 no")]:
            with self.subTest(name):
                sink = self.sink(replies={"RCPT": answer})
                root = self.make_root(sink)
                root.place_outgoing("b.eml", outgoing_mail("alice@example.test", "bob@remote.test", "m9@example.test"))
                root.start()
                root.wait_for(lambda: os.path.exists(root.path("outgoing", "b.eml.err")), "the transcript")
                root.wait_for(lambda: root.log_has("I will retry later!"), "the retry line")
                transcript = root.read("outgoing", "b.eml.err").decode()
                self.assertIn("the server's answer is no SMTP reply", transcript)
                self.assertEqual(sink.mails(), [])
                root.stop()

    def test_permanent_refusal_bounces_through_the_reply_program(self):
        sink = self.sink(replies={"RCPT": "550 5.1.1 no such user"})
        root = self.make_root(sink)
        path = root.place_outgoing("p.eml", outgoing_mail("alice@example.test", "nobody@remote.test", "m3@example.test"))
        root.start()
        root.wait_for(lambda: root.duviz_runs() and not root.files("outgoing"), "the bounce")
        [run] = root.duviz_runs()
        # Run on names of its own, which it removes once the report is sent.
        run_path = path + ".sender-report"
        self.assertEqual(run["args"], [run_path, "-t", run_path + ".err", "-b", "header", "-ib", "-s", "-o"])
        self.assertEqual(os.path.realpath(run["cwd"]), os.path.realpath(root.path("error")))
        self.assertIn("permanent fatal errors -----\r\nnobody@remote.test\r\n", run["template"])
        self.assertIn("<<< 550 5.1.1 no such user\n", run["template"])
        root.wait_log("permanently failed with error 19. I am giving up!")
        self.assertEqual(root.files("error"), [])

    def test_retry_time_running_out_bounces_with_a_postmaster_copy(self):
        sink = self.sink(replies={"MAIL": "452 4.3.1 out of room"})
        root = self.make_root(sink, config={"AutoTransTime": "0", "Postmaster.To": "pm@example.test",
                                            "Bounce.Attachment": "1", "Bounce.Bulk": "0"})
        path = root.place_outgoing("o.eml", outgoing_mail("alice@example.test", "bob@remote.test", "m4@example.test"))
        root.start()
        root.wait_for(lambda: len(root.duviz_runs()) == 2 and not root.files("outgoing"), "the bounce and its copy")
        first, second = root.duviz_runs()
        sender, postmaster = path + ".sender-report", path + ".postmaster-report"
        self.assertEqual(first["args"], [sender, "-t", sender + ".err", "-b", "full", "-s", "-o"])
        self.assertEqual(second["args"], [postmaster, "-t", postmaster + ".err", "-b", "header", "-s", "-to",
                                          "pm@example.test", "-o"])
        root.wait_for(lambda: os.listdir(root.path("outgoing")) == [], "the runs removed once sent")
        root.wait_log("failed for 0 minutes with error 9. I am giving up!")

    def test_failed_bounce_and_null_sender_go_to_the_error_folder(self):
        sink = self.sink(replies={"RCPT": "550 5.1.1 no such user"})
        root = self.make_root(sink)
        with open(root.duviz_exit, "w") as f:
            f.write("1")
        root.place_outgoing("f.eml", outgoing_mail("alice@example.test", "nobody@remote.test", "m5@example.test"))
        root.place_outgoing("n.eml", outgoing_mail("", "nobody@remote.test", "m6@example.test"))
        root.start()
        # Each transcript follows its mail into the error folder, one rename after the other.
        root.wait_for(lambda: root.files("error") == ["f.eml", "n.eml"] and len(root.files("error", suffix=".err")) == 2,
                      "both mails and their transcripts in the error folder")
        self.assertEqual(root.files("error", suffix=".err"), ["f.eml.err", "n.eml.err"])
        runs = root.duviz_runs()
        # Never for the null sender.
        self.assertEqual([r["args"][0] for r in runs], [root.path("outgoing", "f.eml.sender-report")])
        root.wait_log("with error 1")
        root.wait_log("a mail from the null sender is not bounced")
        root.wait_log("sending mail 'f.eml' failed")

    def test_starttls_then_auth(self):
        # Also with a server that sends the LF of each reply a moment after its CR: the
        # handshake starts after the whole 220 reply, so nothing is tried in plain text.
        for split in (False, True):
            with self.subTest(split_line_ends=split):
                root = self.make_root()
                sink = self.sink(certfile=root.make_certificate(), auth=True, split_line_ends=split)
                root.smarthosts(">: relay:s3cret@127.0.0.1:%d\n" % sink.port)
                root.place_outgoing("s.eml", outgoing_mail("alice@example.test", "bob@remote.test", "m7@example.test"))
                root.start()
                root.wait_for(lambda: sink.mails() and not root.files("outgoing"), "the secured relay")
                [session] = sink.sessions
                lines = session.lines
                verbs = [(line.split(" ")[0], tls) for line, tls in lines]
                self.assertEqual(verbs[:4], [("EHLO", False), ("STARTTLS", False), ("EHLO", True), ("AUTH", True)])
                # Everything after STARTTLS travels encrypted.
                self.assertTrue(all(tls for _, tls in lines[2:]), lines)
                root.wait_log("connection to 127.0.0.1 secured")
                root.stop()  # the whole output, for the check that no line holds the password
                self.assertFalse(any("s3cret" in line or "czNjcmV0" in line for line in root.output))

    def test_extensions_after_starttls_come_from_the_new_ehlo_alone(self):
        # What the server offered in plain text does not hold after STARTTLS: without a
        # second offer there is no AUTH, no SIZE= and no BODY=8BITMIME, and 8-bit text goes
        # quoted-printable.
        root = self.make_root()
        offers = {"plain": ["SIZE 10000000", "8BITMIME", "AUTH PLAIN LOGIN"], "tls": []}
        sink = self.sink(certfile=root.make_certificate(), offers=offers)
        root.smarthosts(">: relay:s3cret@127.0.0.1:%d\n" % sink.port)
        headers = ("MIME-Version: 1.0", "Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: 8bit")
        root.queue_mail("q.eml", mail_bytes("alice@example.test", ["bob@remote.test"], "x@example.test",
                                            body="Gr\u00fc\u00dfe", headers=headers))
        root.start()
        root.wait_for(lambda: sink.mails() and not root.files("outgoing"), "the relay")
        [data] = sink.mails()
        commands = [(line, tls) for line, tls in sink.sessions[0].lines]
        self.assertEqual([c.split(" ")[0] for c, _ in commands[:3]], ["EHLO", "STARTTLS", "EHLO"])
        self.assertFalse(any(c.startswith("AUTH") for c, _ in commands), commands)
        self.assertIn(("MAIL From:<alice@example.test>", True), commands)
        self.assertTrue(data.endswith(b"\r\n\r\nGr=C3=BC=C3=9Fe\r\n.\r\n"), data)

    def test_credentials_are_not_sent_without_encryption(self):
        sink = self.sink(auth=True)
        root = self.make_root(hosts=">: relay:s3cret@127.0.0.1:%d\n" % sink.port)
        root.place_outgoing("c.eml", outgoing_mail("alice@example.test", "bob@remote.test", "m8@example.test"))
        root.start()
        root.wait_for(lambda: os.path.exists(root.path("outgoing", "c.eml.err")), "the transcript")
        root.wait_for(lambda: root.log_has("I will retry later!"), "the retry line")
        self.assertFalse(any(c.startswith(("AUTH", "MAIL")) for c in sink.all_commands()), sink.all_commands())
        transcript = root.read("outgoing", "c.eml.err").decode()
        self.assertIn("not sent over an unencrypted connection", transcript)
        self.assertNotIn("s3cret", transcript)
        self.assertEqual(root.files("outgoing"), ["c.eml"])

    def test_silent_exchanger_with_a_backlog_delays_no_other_domain(self):
        # 30 mails for an exchanger that takes the connection and never greets, then one
        # for a healthy domain: the healthy one goes at once, though every try on the silent
        # one holds its thread for a whole time-out (at least 60 s). The backlog may name
        # one domain, several spellings of it, or many domains served by that one exchanger.
        cases = {
            "one domain": lambda i: "bob@dead.test",
            "spellings": lambda i: ("bob@dead.test", "bob@DEAD.Test", "bob@Dead.TEST")[i % 3],
            "many domains": lambda i: "bob@dead%d.test" % (i % 3),
        }
        for name, recipient in cases.items():
            with self.subTest(name):
                self.check_silent_backlog(recipient)

    def check_silent_backlog(self, recipient):
        silent = SilentPeer()
        self.addCleanup(silent.close)
        sink = self.sink()
        root = self.make_root(hosts="".join(">%s: 127.0.0.1:%d\n" % (d, silent.port) for d in (
            "dead.test", "dead0.test", "dead1.test", "dead2.test")) + ">healthy.test: 127.0.0.1:%d\n" % sink.port,
            config={"AutoTransport.Threads": "2"})
        for i in range(30):
            root.place_outgoing("d%03d.eml" % i, outgoing_mail("alice@example.test", recipient(i),
                                                              "d%d@example.test" % i))
        root.start()
        root.wait_for(lambda: silent.count() >= 1, "a try on the silent exchanger")
        root.place_outgoing("h.eml", outgoing_mail("alice@example.test", "carol@healthy.test", "h@example.test"))
        root.wait_for(lambda: sink.mails(), "the healthy domain's mail while the silent one holds a thread")
        self.assertEqual(silent.count(), 1, "one destination held both threads")

        # The silent exchanger ends the connection before any greeting: it is remembered and
        # its other mails wait without a try, told once.
        silent.release()
        root.wait_log("did not answer, its other mails wait")
        root.place_outgoing("h2.eml", outgoing_mail("alice@example.test", "carol@healthy.test", "h2@example.test"))
        root.wait_for(lambda: len(sink.mails()) == 2, "the second healthy mail")
        root.stop()
        self.assertEqual(silent.count(), 1, "a remembered exchanger was tried again")
        self.assertEqual(sum("did not answer" in line for line in root.output), 1)
        self.assertEqual(sum("temporarily failed" in line for line in root.output), 1)
        self.assertEqual(len([n for n in root.files("outgoing") if n.startswith("d")]), 30)

    def test_deferred_backlog_waits_for_its_round_and_new_mail_goes_first(self):
        # Each deferral writes its transcript beside the mail; no mail is tried twice before
        # the round, and a mail file placed later is found and sent at once.
        sink = self.sink(replies={"RCPT": "451 4.3.0 mailbox busy, try later"})
        root = self.make_root(sink, config={"AutoTransRetry": "60"})
        for i in range(50):
            root.place_outgoing("b%03d.eml" % i, outgoing_mail("alice@example.test", "bob@remote.test",
                                                              "b%d@example.test" % i))
        root.start()
        root.wait_for(lambda: len(root.files("outgoing", suffix=".err")) == 50, "the 50 transcripts")
        tries = len(sink.sessions)
        self.assertEqual(tries, 50)  # each tried once: no retry round within the hour
        del sink.replies["RCPT"]  # the server takes mail again
        root.place_outgoing("n.eml", outgoing_mail("alice@example.test", "dan@remote.test", "n@example.test"))
        root.wait_for(lambda: sink.mails(), "the new mail")
        self.assertEqual(len(sink.sessions), 51)
        self.assertIn(b"Message-ID: <n@example.test>", sink.mails()[0])


if __name__ == "__main__":
    unittest.main()
