"""One part list: the IMAP4 server's BODYSTRUCTURE of every re-encoding shape, stored as
written, names the leaf parts Python's email package reads from the same bytes, also where
no close delimiter ends a multipart."""

import email
import email.policy
import imaplib
import re
import unittest

import mimeshapes
from imap4spool import Imap4Server, mail


def structure_leaves(text):
    """(type, subtype) of every leaf of a BODYSTRUCTURE answer, in order."""
    tokens = re.findall(rb'\(|\)|"(?:[^"\\]|\\.)*"|[^\s()"]+', text)
    stack, leaves = [], []
    for token in tokens:
        if token == b"(":
            stack.append([])
        elif token == b")" and stack:
            done = stack.pop()
            # A body: type, subtype, its parameter list (a parameter list holds strings only),
            # id, description, encoding and size (an envelope has no number there). A
            # message/rfc822 is no leaf: the body it holds follows in it.
            if (len(done) >= 7 and isinstance(done[0], bytes) and isinstance(done[1], bytes) and
                    (isinstance(done[2], list) or done[2] == b"NIL") and isinstance(done[6], bytes) and
                    done[6].isdigit()):
                leaf = "%s/%s" % (done[0].strip(b'"').decode().lower(), done[1].strip(b'"').decode().lower())
                if leaf != "message/rfc822":
                    leaves.append(leaf)
            if stack:
                stack[-1].append(done)
        elif stack:
            stack[-1].append(token)
    return leaves


class PartListTest(unittest.TestCase):
    def test_bodystructure_names_the_parts_python_reads(self):
        names = list(mimeshapes.CASES)
        server = Imap4Server()
        self.addCleanup(server.close)
        stored = {i + 1: mail(["From: s@example.test", "Subject: shapes"] + mimeshapes.CASES[name][1],
                              mimeshapes.CASES[name][2]) for i, name in enumerate(names)}
        server.add_account("alice", "secret word", stored)
        server.start()
        imap = imaplib.IMAP4("127.0.0.1", server.port, timeout=20)
        self.addCleanup(imap.shutdown)
        imap.login("alice", "secret word")
        self.assertEqual(imap.select("INBOX")[0], "OK")
        for uid, name in enumerate(names, 1):
            with self.subTest(name):
                answer = imap.uid("FETCH", str(uid), "(BODYSTRUCTURE)")[1][0]
                want = [part.get_content_type() for part in
                        email.message_from_bytes(stored[uid], policy=email.policy.compat32).walk()
                        if not part.is_multipart()]
                self.assertEqual(structure_leaves(answer.split(b"BODYSTRUCTURE", 1)[1]), want)


if __name__ == "__main__":
    unittest.main()
