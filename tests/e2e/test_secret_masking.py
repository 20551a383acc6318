"""Passwords never reach a log line or a reply, at any DebugLogging level: AUTH and PASS
lines with a tab or a no-break space (a lone 0xA0 byte or UTF-8) after the command word,
over-long ones, and over-long SASL answers, in the SMTP and the POP3 server; LOGIN and
AUTHENTICATE lines with tabs or no-break spaces, and behind "UID", in the IMAP4 server."""
import base64
import unittest

from suite import ServerRun

LONG = "A" * 5000  # past the 4096 characters of a command line

# (name, lines sent one after the other on a fresh connection, the secret in them).
# A line that the server answers; the last line of an over-long case ends the session.
# Text lines go out in UTF-8 ("\u00a0" is C2 A0); bytes lines as they stand.
SMTP_CASES = [
    ("plain", ["AUTH PLAIN c21wLXNlY3JldC1vbmU="], "c21wLXNlY3JldC1vbmU"),
    ("tab after AUTH", ["AUTH\tPLAIN c21wLXNlY3JldC10d28="], "c21wLXNlY3JldC10d28"),
    ("tabs only", ["AUTH\tPLAIN\tc21wLXNlY3JldC10aHJlZQ=="], "c21wLXNlY3JldC10aHJlZQ"),
    ("lower case, blanks", ["auth  plain   c21wLXNlY3JldC1mb3Vy"], "c21wLXNlY3JldC1mb3Vy"),
    ("over-long", ["AUTH PLAIN c21wLXNlY3JldC1maXZl" + LONG], "c21wLXNlY3JldC1maXZl"),
    ("over-long with tab", ["AUTH\tPLAIN\tc21wLXNlY3JldC1zaXg" + LONG], "c21wLXNlY3JldC1zaXg"),
    ("over-long answer", ["AUTH LOGIN", "c21wLXNlY3JldC1zZXZlbg" + LONG], "c21wLXNlY3JldC1zZXZlbg"),
    ("no-break spaces", [b"AUTH\xa0PLAIN\xa0c21wLXNlY3JldC1laWdodA=="], "c21wLXNlY3JldC1laWdodA"),
    ("UTF-8 no-break spaces", ["AUTH\u00a0PLAIN\u00a0c21wLXNlY3JldC1uaW5l"], "c21wLXNlY3JldC1uaW5l"),
]

POP3_CASES = [
    ("pass", ["USER alice", "PASS pop-secret-one"], "pop-secret-one"),
    ("tab after PASS", ["USER alice", "PASS\tpop-secret-two"], "pop-secret-two"),
    ("tab and blanks", ["USER alice", "pass\t pop secret three"], "secret three"),
    ("apop with tab", ["APOP\talice pop-secret-four"], "pop-secret-four"),
    ("auth with tab", ["AUTH\tPLAIN cG9wLXNlY3JldC1maXZl"], "cG9wLXNlY3JldC1maXZl"),
    ("over-long pass", ["USER alice", "PASS pop-secret-six" + LONG], "pop-secret-six"),
    ("over-long pass with tab", ["USER alice", "PASS\tpop-secret-seven" + LONG], "pop-secret-seven"),
    ("over-long answer", ["AUTH PLAIN", "cG9wLXNlY3JldC1laWdodA" + LONG], "cG9wLXNlY3JldC1laWdodA"),
    ("no-break space after PASS", ["USER alice", b"PASS\xa0pop-secret-nine"], "pop-secret-nine"),
    ("UTF-8 no-break space after PASS", ["USER alice", "PASS\u00a0pop-secret-ten"], "pop-secret-ten"),
    ("auth with no-break spaces", [b"AUTH\xa0PLAIN\xa0cG9wLXNlY3JldC1lbGV2ZW4="], "cG9wLXNlY3JldC1lbGV2ZW4"),
]

IMAP_PLAIN = base64.b64encode(b"\0alice\0imap-secret-three").decode()
IMAP_PLAIN_TWO = base64.b64encode(b"\0alice\0imap-secret-four").decode()
IMAP_PLAIN_FOUR = base64.b64encode(b"\0alice\0imap-secret-fourteen").decode()
IMAP_PLAIN_THREE = base64.b64encode(b"\0alice\0imap-secret-thirteen").decode()
# IMAP4 separates words with a blank only; a tab keeps the rest in the command word.
# (name, lines, the secret in them); each line gets one tagged or untagged reply.
IMAP_CASES = [
    ("login, tabs only", ["a1 LOGIN\talice\timap-secret-one"], "imap-secret-one"),
    ("login, tab after the word", ["a2 login\talice imap-secret-two"], "imap-secret-two"),
    ("authenticate, tab after the word", ["a3 AUTHENTICATE\tPLAIN " + IMAP_PLAIN], IMAP_PLAIN),
    ("authenticate, tab before the answer", ["a4 AUTHENTICATE PLAIN\t" + IMAP_PLAIN_TWO], IMAP_PLAIN_TWO),
    ("tab after the tag", ["a5\tLOGIN\talice\timap-secret-five"], "imap-secret-five"),
    ("plain login", ["a6 LOGIN alice imap-secret-six"], "imap-secret-six"),
    ("long word", ["a7 LOGIN\talice\timap-secret-seven" + "x" * 100], "imap-secret-seven"),
    ("no tag", ["LOGIN\talice\timap-secret-eight"], "imap-secret-eight"),
    ("login, no-break spaces", [b"a8 LOGIN\xa0alice\xa0imap-secret-nine"], "imap-secret-nine"),
    ("login, UTF-8 no-break spaces", ["a9 LOGIN\u00a0alice\u00a0imap-secret-ten"], "imap-secret-ten"),
    ("uid login", ["b1 UID LOGIN alice imap-secret-eleven"], "imap-secret-eleven"),
    ("uid login, tabs", ["b2 UID\tLOGIN\talice\timap-secret-twelve"], "imap-secret-twelve"),
    ("login, quoted arguments run together", ['c1 LOGIN "alice""imap-secret-c1"'], "imap-secret-c1"),
    ("login, quoted password after the user", ['c2 LOGIN alice"imap-secret-c2"'], "imap-secret-c2"),
    ("login, password after the quoted user", ['c3 LOGIN "alice"imap-secret-c3'], "imap-secret-c3"),
    ("login, quoted user with a blank", ['c4 LOGIN "al ice"imap-secret-c4'], "imap-secret-c4"),
    ("uid login, run together", ['c5 UID LOGIN "alice""imap-secret-c5"'], "imap-secret-c5"),
    ("login, user and password in brackets", ["c7 LOGIN alice(imap-secret-c7)"], "imap-secret-c7"),
    ("login, literal announced after the user", ["c8 LOGIN alice{15}imap-secret-c8"], "imap-secret-c8"),
    ("login, quoted command word", ['c9 "LOGIN" alice imap-secret-c9'], "imap-secret-c9"),
    ("authenticate, quote after the mechanism", ['c6 AUTHENTICATE PLAIN"' + IMAP_PLAIN_FOUR], IMAP_PLAIN_FOUR),
    ("authenticate, UTF-8 no-break spaces", ["b3 AUTHENTICATE\u00a0PLAIN\u00a0" + IMAP_PLAIN_THREE],
     IMAP_PLAIN_THREE),
]


def raw(line):
    return line if isinstance(line, bytes) else line.encode()


def talk_lines(greet):
    """SMTP and POP3: the greeting, the greeting commands, then each line and its reply."""
    def talk(c, name, lines, replies):
        replies.append(c.reply()[0])
        for command in greet:
            replies.extend(c.command(command))
        for line in lines:
            c.send(raw(line) + b"\r\n")
            if len(line) > 4096:
                # An over-long line may get an error reply; then the session ends.
                try:
                    while True:
                        replies.append(c.line())
                except (EOFError, ConnectionResetError):
                    pass
            else:
                replies.extend(c.reply())
    return talk


def talk_imap4(c, name, lines, replies):
    """IMAP4: the greeting, then each line up to its tagged reply or an untagged BAD."""
    replies.append(c.line())
    for line in lines:
        c.send(raw(line) + b"\r\n")
        tag = raw(line).split(b" ")[0].decode()
        while not (replies[-1].startswith(tag + " ") or replies[-1].startswith("* BAD")):
            replies.append(c.line())


class SecretMasking(unittest.TestCase):
    def run_cases(self, program, cases, level, talk):
        srv = ServerRun(program, config={"DebugLogging": level, "Error.Delay": 0, "Auth.Error.Delay": 0,
                                         "LoginDelay": 0})
        self.addCleanup(srv.close)
        replies = []
        for name, lines, _ in cases:
            c = srv.connect()
            try:
                talk(c, name, lines, replies)
            finally:
                c.close()
        srv.stop()
        log = srv.log()
        for name, _, secret in cases:
            with self.subTest(program=program, level=level, case=name):
                self.assertNotIn(secret, log)
                for reply in replies:
                    self.assertNotIn(secret, reply)
        return log, replies

    def test_smtp(self):
        for level in (0, 1, 2, 3):
            log, replies = self.run_cases("dranmoor", SMTP_CASES, level, talk_lines(["EHLO client.example"]))
            self.assertIn('command line "AUTH PLAIN ***" too long', log)
            self.assertIn('command line "*** censored password data ***" too long', log)
            self.assertIn('500 5.5.1 command "AUTH PLAIN" not recognized', replies)
            if level > 0:
                self.assertIn("C: AUTH PLAIN ***", log)

    def test_pop3(self):
        for level in (0, 1, 2, 3):
            log, replies = self.run_cases("gusterly", POP3_CASES, level, talk_lines([]))
            self.assertIn('command line "PASS ***" too long', log)
            self.assertIn('command line "*** censored password data ***" too long', log)
            self.assertIn("-ERR command PASS *** not implemented", replies)
            # The warning names the command word up to the first byte that is not printable.
            self.assertIn("command 'PASS' not implemented", log)
            if level > 0:
                self.assertIn("C: PASS ***", log)

    def test_imap4(self):
        for level in (0, 1, 2):
            log, _ = self.run_cases("corvelle", IMAP_CASES, level, talk_imap4)
            # The warning names the command word up to the tab.
            self.assertIn("command 'LOGIN' not implemented", log)
            self.assertIn("command 'AUTHENTICATE' not implemented", log)
            if level > 0:
                self.assertIn("C: a1 LOGIN alice ***", log)
                self.assertIn("C: a4 AUTHENTICATE PLAIN ***", log)
                self.assertIn("C: a8 LOGIN alice ***", log)
                self.assertIn("C: b1 UID LOGIN alice ***", log)
                self.assertIn("C: c1 LOGIN ***", log)
                self.assertIn("C: c3 LOGIN ***", log)
                self.assertIn("C: c5 UID LOGIN ***", log)


if __name__ == "__main__":
    unittest.main()
