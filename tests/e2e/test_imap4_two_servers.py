"""Two IMAP4 servers over one spool: sessions on both change the flags of the same mails
one by one at the same time, each its own flag; every change is kept, on disk too, and an
EXPUNGE removes only mails that still carry \\Deleted."""

import imaplib
import os
import re
import threading
import unittest

from imap4spool import Imap4Server, mail

MAILS = 50
FLAG_BITS = {"\\Answered": 1, "\\Deleted": 2, "\\Flagged": 8, "\\Seen": 32}


class FlagsOfTwoServers(unittest.TestCase):
    def setUp(self):
        self.first = Imap4Server()
        self.addCleanup(self.first.close)
        folder = self.first.add_account("alice", "pw", {uid: mail(["Subject: %d" % uid], "mail %d\r\n" % uid)
                                                        for uid in range(1, MAILS + 1)})
        # Every mail starts as marked for removal by its owner.
        with open(os.path.join(folder, "flags"), "w") as f:
            f.write("".join("%d: %d\n" % (uid, FLAG_BITS["\\Deleted"]) for uid in range(1, MAILS + 1)))
        self.flags_path = os.path.join(folder, "flags")
        self.second = Imap4Server(config={"SpoolDir": self.first.spool})
        self.addCleanup(self.second.close)
        self.first.start()
        self.second.start()

    def session(self, server):
        imap = imaplib.IMAP4("127.0.0.1", server.port, timeout=60)
        self.addCleanup(imap.shutdown)
        imap.login("alice", "pw")
        self.assertEqual(imap.select("INBOX")[0], "OK")
        return imap

    def test_each_sessions_changes_are_kept_and_expunge_goes_by_them(self):
        # Two sessions a server, each going through the mails one by one.
        changes = [(self.first, "-FLAGS", "\\Deleted"), (self.first, "+FLAGS", "\\Flagged"),
                   (self.second, "+FLAGS", "\\Seen"), (self.second, "+FLAGS", "\\Answered")]
        sessions = [self.session(server) for server, _, _ in changes]
        answers = []
        start = threading.Barrier(len(changes))

        def run(imap, item, flag):
            start.wait()
            for uid in range(1, MAILS + 1):
                answers.append(imap.uid("STORE", str(uid), item, "(%s)" % flag)[0])

        threads = [threading.Thread(target=run, args=(imap, item, flag))
                   for imap, (_, item, flag) in zip(sessions, changes)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        self.assertEqual(answers, ["OK"] * (MAILS * len(changes)))

        typ, data = sessions[2].expunge()
        self.assertEqual((typ, data), ("OK", [None]))  # no mail removed
        expected = FLAG_BITS["\\Seen"] | FLAG_BITS["\\Flagged"] | FLAG_BITS["\\Answered"]
        with open(self.flags_path) as f:
            on_disk = {int(k): int(v) for k, v in (line.split(":") for line in f if ":" in line)}
        self.assertEqual(on_disk, {uid: expected for uid in range(1, MAILS + 1)})
        for server in (self.first, self.second):
            imap = self.session(server)
            typ, data = imap.fetch("1:*", "(FLAGS)")
            self.assertEqual(typ, "OK")
            shown = [sorted(re.search(rb"FLAGS \(([^)]*)\)", line).group(1).split()) for line in data]
            self.assertEqual(shown, [[b"\\Answered", b"\\Flagged", b"\\Seen"]] * MAILS)


if __name__ == "__main__":
    unittest.main()
