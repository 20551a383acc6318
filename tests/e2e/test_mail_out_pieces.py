"""Mails handed out in pieces: the POP3 server (RETR, TOP) and the IMAP4 server (FETCH of the
whole mail, its header and text, MIME parts, partial windows, BODYSTRUCTURE) read a mail
file a piece at a time. Line ends, dots, boundaries and window edges are placed on each
side of every piece size the programs use (8 KiB sends, 16 KiB first header read, 64 KiB
file pieces and literal sends), and every answer is compared byte for byte with what the
file holds (as Python's email parser splits it). Neither server's peak memory grows with
the size of the mail."""

import email
import email.policy
import imaplib
import poplib
import re
import socket
import ssl
import threading
import unittest

from imap4spool import Imap4Server
from pop3spool import Pop3Server
from suite import free_port, make_certificate
from test_large_mail import PeakMemory

PIECE = 65536
EDGES = (8192, 16384, PIECE, 2 * PIECE)
MB = 1024 * 1024
HEAD = b"From: <bob@example.org>\r\nTo: <alice@example.org>\r\nSubject: pieces\r\n"


def padded(size, fill=b"x"):
    """size bytes of 70-byte CR LF lines."""
    line = fill * 68 + b"\r\n"
    text = line * (size // len(line))
    return text + fill * (size - len(text))


def normalized(data):
    """What POP3 serves of a file: CR LF line ends, no NUL bytes."""
    data = data.replace(b"\0", b"").replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    return data.replace(b"\n", b"\r\n")


def stuffed(text):
    """Dot-stuffing from the first line on, ended by the dot line."""
    out = re.sub(rb"(^|\n)\.", rb"\1..", text)
    return out + (b"" if out == b"" or out.endswith(b"\n") else b"\r\n") + b".\r\n"


def top(text, lines):
    end = text.find(b"\r\n\r\n")
    if end < 0:
        return text
    pos = end + 4
    for _ in range(lines):
        if pos >= len(text):
            break
        nxt = text.find(b"\r\n", pos)
        pos = len(text) if nxt < 0 else nxt + 2
    return text[:pos]


class CountingRelay:
    """A TCP relay to port that counts the bytes the server sends."""

    def __init__(self, port):
        self.port, self.received = port, 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        client, _ = self.listener.accept()
        server = socket.create_connection(("127.0.0.1", self.port))
        threading.Thread(target=self._pump, args=(client, server, False), daemon=True).start()
        self._pump(server, client, True)

    def _pump(self, source, target, count):
        try:
            while data := source.recv(65536):
                if count:
                    self.received += len(data)
                target.sendall(data)
        except OSError:
            pass
        for sock in (source, target):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()


class RawPop3:
    """A connection that reads a multi-line answer byte for byte."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buffer = b""
        self.line()
        self.command(b"USER alice")
        self.command(b"PASS secret")

    def _fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise EOFError("connection closed")
        self.buffer += data

    def line(self):
        while b"\r\n" not in self.buffer:
            self._fill()
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def command(self, text):
        self.sock.sendall(text + b"\r\n")
        return self.line()

    def multi(self, text):
        first = self.command(text)
        while b"\r\n.\r\n" not in self.buffer and not self.buffer.startswith(b".\r\n"):
            self._fill()
        if self.buffer.startswith(b".\r\n"):
            end = 3
        else:
            end = self.buffer.index(b"\r\n.\r\n") + 5
        body, self.buffer = self.buffer[:end], self.buffer[end:]
        return first, body

    def close(self):
        self.command(b"QUIT")
        self.sock.close()


class Pop3Pieces(unittest.TestCase):
    def test_retr_and_top_are_byte_exact_across_pieces(self):
        mails = {}
        # Whole files one byte below, at and above each piece size.
        for edge in EDGES:
            for delta in (-1, 0, 1):
                mails[len(mails) + 1] = HEAD + b"\r\n" + padded(edge + delta - len(HEAD) - 2)
        # Line ends to mend and dots to stuff just before, on and after a piece edge: a CR
        # ending one piece and its LF starting the next, a lone CR, a lone LF, a NUL, a dot
        # line starting a piece.
        for token, before in ((b"\r\n", 1), (b"\r", 1), (b"a\rb", 1), (b"\n", 0), (b"\n", 1), (b"\0", 0),
                              (b"\r\n.dot\r\n", 2), (b"\r\n.\r\n", 2), (b"\r\n..\r\n", 0)):
            text = bytearray(HEAD + b"\r\n" + padded(PIECE + 100))
            text[PIECE - before:PIECE - before] = token
            mails[len(mails) + 1] = bytes(text)
        # No empty line (all header), no final line end, a long header crossing a piece.
        mails[len(mails) + 1] = HEAD + b"X-Long: " + b"y" * (PIECE + 10) + b"\r\nmore: z"
        mails[len(mails) + 1] = HEAD + b"\r\n" + padded(PIECE) + b"tail without line end"
        long_header = HEAD + b"".join(b"X-%d: %s\r\n" % (i, b"h" * 60) for i in range(1200))
        mails[len(mails) + 1] = long_header + b"\r\n" + b"line\r\n" * 20
        srv = Pop3Server()
        self.addCleanup(srv.close)
        srv.add_account("alice", "secret", mails)
        ca = make_certificate(srv.dir)
        srv.update_config(Certificate="localhost")
        srv.start()
        client = RawPop3(srv.port)
        for number, data in sorted(mails.items()):
            text = normalized(data)
            with self.subTest(mail=number):
                first, body = client.multi(b"RETR %d" % number)
                self.assertEqual(first, b"+OK %d octets" % len(text))
                self.assertEqual(body, stuffed(text))
                for lines in (0, 3, 1000):
                    first, body = client.multi(b"TOP %d %d" % (number, lines))
                    self.assertEqual(first, b"+OK")
                    self.assertEqual(body, stuffed(top(text, lines)))
        client.close()
        # poplib takes the same answers, also under TLS.
        pop = poplib.POP3("127.0.0.1", srv.port, timeout=30)
        self.addCleanup(pop.close)
        context = ssl.create_default_context(cafile=ca)
        context.check_hostname = False
        pop.stls(context)
        pop.user("alice")
        self.assertTrue(pop.pass_("secret").startswith(b"+OK"))
        for number in (max(mails), 9):
            text = normalized(mails[number])
            self.assertEqual(b"\r\n".join(pop.retr(number)[1]) + b"\r\n", text + b"\r\n" * (not text.endswith(b"\n")))
        pop.quit()


def multipart():
    """A mail whose boundary lines, part ends and nested parts straddle piece edges, and the
    bytes each section must give."""
    inner_msg = b"From: <inner@example.org>\r\nSubject: inner\r\n\r\n" + padded(3000, b"m")
    nested = (b"--in\r\nContent-Type: text/plain\r\n\r\n" + padded(PIECE - 20, b"n") +
              b"\r\n--in\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--in--\r\n")
    parts = [
        (b"Content-Type: text/plain; charset=utf-8\r\n", None),
        (b"Content-Type: message/rfc822\r\n", inner_msg),
        (b"Content-Type: multipart/alternative; boundary=in\r\n", nested),
        (b"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n", None),
    ]
    out = HEAD + b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\npreamble\r\n"
    sections = {}
    for number, (header, content) in enumerate(parts, 1):
        out += b"--b1\r\n"
        if content is None:
            # The next boundary line starts just after a piece edge, or its CR LF straddles one.
            edge = (len(out) // PIECE + 1) * PIECE
            content = padded(edge - len(out) - len(header) - 2 + (number % 3), b"%d" % number)
        sections[str(number)] = content
        sections["%d.MIME" % number] = header + b"\r\n"
        out += header + b"\r\n" + content + b"\r\n"
    out += b"--b1--\r\nepilogue\r\n"
    sections["2.HEADER"] = inner_msg[:inner_msg.index(b"\r\n\r\n") + 4]
    sections["2.TEXT"] = inner_msg[inner_msg.index(b"\r\n\r\n") + 4:]
    sections["3.1"] = padded(PIECE - 20, b"n")
    sections["3.2"] = b"<p>x</p>"
    sections["TEXT"] = out[out.index(b"\r\n\r\n") + 4:]
    sections["HEADER"] = out[:out.index(b"\r\n\r\n") + 4]
    sections[""] = out
    sections["5"] = None
    return out, sections


def lines(body):
    """The line count BODYSTRUCTURE gives: a last line without its line end counts."""
    return body.count(b"\n") + (0 if body.endswith(b"\n") or not body else 1)


def literal(response):
    """The bytes of the first literal of a FETCH answer, None for NIL."""
    for part in response:
        if isinstance(part, tuple):
            return part[1]
    return None


class Imap4Pieces(unittest.TestCase):
    def setUp(self):
        self.srv = Imap4Server({"MaxThreads": 40})
        self.addCleanup(self.srv.close)
        self.mail, self.sections = multipart()
        self.mails = {1: self.mail}
        for edge in EDGES:
            for delta in (-1, 0, 1):
                self.mails[len(self.mails) + 1] = HEAD + b"\r\n" + padded(edge + delta - len(HEAD) - 2)
        # A header past the first read and a piece; headers ending about where the server
        # stops holding a header (1 MB) and reads on in the file; a mail without an empty line.
        self.mails[len(self.mails) + 1] = (HEAD + b"".join(b"X-%d: %s\r\n" % (i, b"h" * 60) for i in range(1200)) +
                                           b"\r\nbody\r\n")
        for delta in (-3, -2, 0, 1, 3):
            fill = MB + delta - len(HEAD) - len(b"X-Fill: \r\n\r\n")
            self.mails[len(self.mails) + 1] = HEAD + b"X-Fill: " + b"f" * fill + b"\r\n\r\nbody\r\n"
        self.mails[len(self.mails) + 1] = HEAD + b"X-Fill: " + b"f" * (MB + 100) + b"\r\nno empty line"
        self.srv.add_account("alice", "secret", self.mails)
        self.big = HEAD + b"\r\n" + padded(12 * MB)
        self.headless = HEAD + padded(12 * MB, b"h")  # all header
        needle = bytearray(HEAD + b"\r\n" + padded(3 * PIECE))
        needle[2 * PIECE - 5:2 * PIECE - 5] = b"NeedleHere"
        # A header of short folded lines larger than a literal send.
        self.folded = HEAD + b"X-Fold: a" + b"\r\n b" * 100000 + b"\r\n\r\nbody\r\n"
        self.srv.add_account("bob", "secret", {1: self.big, 2: self.headless, 3: self.folded})
        self.srv.add_account("carol", "secret", {1: self.big, 3: bytes(needle)})
        self.ca = make_certificate(self.srv.dir)
        self.tls_port = free_port()
        self.srv.update_config(Certificate="localhost",
                               Interface="127.0.0.1:%d,127.0.0.1:%ds" % (self.srv.port, self.tls_port))
        self.srv.start()
        self.imap = self.session()

    def session(self, user="alice"):
        imap = imaplib.IMAP4("127.0.0.1", self.srv.port, timeout=60)
        self.addCleanup(imap.shutdown)
        imap.login(user, "secret")
        imap.select("INBOX")
        return imap

    def fetch(self, number, items):
        typ, data = self.imap.fetch(str(number), items)
        self.assertEqual(typ, "OK", data)
        return data

    def test_sections_are_the_file_bytes(self):
        # Python's parser sees the same parts.
        parsed = email.message_from_bytes(self.mail, policy=email.policy.compat32)
        payloads = parsed.get_payload()
        self.assertEqual(len(payloads), 4)
        self.assertEqual(payloads[0].get_payload().encode(), self.sections["1"])
        self.assertEqual(payloads[3].get_payload().encode(), self.sections["4"])
        for section, want in self.sections.items():
            with self.subTest(section=section):
                self.assertEqual(literal(self.fetch(1, "(BODY.PEEK[%s])" % section)), want)
        self.assertEqual(literal(self.fetch(1, "(RFC822.TEXT)")), self.sections["TEXT"])
        self.assertEqual(literal(self.fetch(1, "(RFC822.HEADER)")), self.sections["HEADER"])
        self.assertEqual(literal(self.fetch(1, "(BODY.PEEK[2.HEADER.FIELDS (SUBJECT)])")), b"Subject: inner\r\n\r\n")
        for number, data in self.mails.items():
            with self.subTest(mail=number):
                self.assertEqual(literal(self.fetch(number, "(RFC822)")), data)
                end = data.find(b"\r\n\r\n")
                head = data if end < 0 else data[:end + 4]
                self.assertEqual(literal(self.fetch(number, "(BODY.PEEK[HEADER])")), head)
                self.assertEqual(literal(self.fetch(number, "(BODY.PEEK[TEXT])")), data[len(head):])
                self.assertEqual(literal(self.fetch(number, "(BODY.PEEK[HEADER.FIELDS (Subject)])")),
                                 b"Subject: pieces\r\n\r\n")

    def test_partial_windows_at_piece_edges(self):
        size = len(self.mail)
        for start, count in ((0, 1000), (PIECE - 1, 2), (PIECE, 1), (PIECE - 10, PIECE + 20), (0, PIECE + 1),
                             (8191, 8194), (size - 1, 10), (size, 5), (size + 100, 5)):
            with self.subTest(start=start, count=count):
                data = self.fetch(1, "(BODY.PEEK[]<%d.%d>)" % (start, count))
                self.assertIn(b"BODY[]<%d> {%d}" % (start, len(self.mail[start:start + count])), data[0][0])
                self.assertEqual(literal(data), self.mail[start:start + count])
                data = self.fetch(1, "(BODY.PEEK[3.1]<%d.%d>)" % (start, count))
                self.assertEqual(literal(data), self.sections["3.1"][start:start + count])

    def test_bodystructure_sizes_and_lines(self):
        data = self.fetch(1, "(BODYSTRUCTURE)")
        text = data[0] if isinstance(data[0], bytes) else data[0][0]
        one = self.sections["1"]
        self.assertIn(b'"7BIT" %d %d' % (len(one), lines(one)), text)
        inner = self.sections["3.1"]
        self.assertIn(b'"7BIT" %d %d' % (len(inner), lines(inner)), text)
        message = self.sections["2"]
        self.assertIn(b'"7BIT" %d (' % len(message), text)
        self.assertIn(b'"BASE64" %d' % len(self.sections["4"]), text)
        self.assertIn(b'"ALTERNATIVE"', text)
        self.assertIn(b'"MIXED"', text)

    def test_large_literals_under_tls(self):
        context = ssl.create_default_context(cafile=self.ca)
        context.check_hostname = False
        imap = imaplib.IMAP4_SSL("127.0.0.1", self.tls_port, ssl_context=context, timeout=60)
        self.addCleanup(imap.shutdown)
        imap.login("alice", "secret")
        imap.select("INBOX")
        for section in ("", "3.1", "HEADER.FIELDS.NOT (X-Fill)"):
            data = imap.fetch("1", "(BODY.PEEK[%s])" % section)[1]
            want = self.sections.get(section, self.sections["HEADER"])
            self.assertEqual(literal(data), want, section)

    def test_selected_header_lines_go_out_in_blocks(self):
        # Each header line picked is no send (and TLS record) of its own: the bytes on the
        # wire stay close to those of the literal.
        relay = CountingRelay(self.tls_port)
        self.addCleanup(relay.close)
        context = ssl.create_default_context(cafile=self.ca)
        context.check_hostname = False
        imap = imaplib.IMAP4_SSL("127.0.0.1", relay.listener.getsockname()[1], ssl_context=context, timeout=60)
        self.addCleanup(imap.shutdown)
        imap.login("bob", "secret")
        imap.select("INBOX")
        head = self.folded[:self.folded.index(b"\r\n\r\n") + 4]
        for section, want in (("HEADER.FIELDS.NOT (Subject)", head.replace(b"Subject: pieces\r\n", b"")),
                              ("HEADER.FIELDS (X-Fold)", head[len(HEAD):])):
            before = relay.received
            data = imap.fetch("3", "(BODY.PEEK[%s])" % section)[1]
            self.assertEqual(literal(data), want, section)
            self.assertLess(relay.received - before, len(want) * 1.05 + 4096, section)

    def test_search_reads_bodies_in_pieces(self):
        imap = self.session("carol")
        for criteria, want in ((("BODY", "needlehere"), b"2"), (("TEXT", "NEEDLEHERE"), b"2"),
                               (("BODY", "needlehereq"), b""), (("BODY", "Subject"), b""),
                               (("TEXT", "pieces"), b"1 2"), (("HEADER", "Subject", "pieces"), b"1 2"),
                               (("BODY", "x" * 60), b"1 2")):
            memory = PeakMemory(self.srv.proc.pid)
            typ, data = imap.search(None, *criteria)
            self.assertEqual((typ, data[0]), ("OK", want), criteria)
            self.assertLess(memory.grown(), 6 * 1024, criteria)
        # Headers far longer than the server holds (12 MB of lines, 400 KB of folds) are
        # searched a field at a time.
        imap = self.session("bob")
        for criteria, want in ((("HEADER", "X-Nope", "zzz"), b""), (("HEADER", "X-Fold", '"a b b"'), b"3"),
                               (("TEXT", "zzz"), b""), (("HEADER", "Subject", "pieces"), b"1 2 3")):
            memory = PeakMemory(self.srv.proc.pid)
            typ, data = imap.search(None, *criteria)
            self.assertEqual((typ, data[0]), ("OK", want), criteria)
            self.assertLess(memory.grown(), 6 * 1024, criteria)

    def test_seen_only_without_peek(self):
        self.fetch(2, "(BODY.PEEK[] BODY.PEEK[1])")
        self.assertNotIn(b"\\Seen", self.fetch(2, "(FLAGS)")[0])
        data = self.fetch(2, "(BODY[TEXT] FLAGS)")
        self.assertIn(b"\\Seen", b"".join(p[0] if isinstance(p, tuple) else p for p in data))

    def test_readers_that_do_not_read_hold_no_mail(self):
        big = self.big
        memory = PeakMemory(self.srv.proc.pid)
        # Four sessions ask for the mail and never read; a fifth reads it whole.
        stalled = []
        for _ in range(4):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            sock.connect(("127.0.0.1", self.srv.port))
            self.addCleanup(sock.close)
            sock.sendall(b"a LOGIN bob secret\r\nb SELECT INBOX\r\nc FETCH 1 (BODY.PEEK[])\r\n")
            stalled.append(sock)
        reader = self.session("bob")
        typ, data = reader.fetch("1", "(BODY.PEEK[] BODY.PEEK[TEXT])")
        self.assertEqual(typ, "OK")
        self.assertEqual(literal(data), big)
        # A mail that is all header.
        for items, want in (("BODY.PEEK[HEADER.FIELDS (Subject)]", b"Subject: pieces\r\n\r\n"),
                            ("RFC822.HEADER", self.headless), ("BODY.PEEK[TEXT]", b"")):
            typ, data = reader.fetch("2", "(%s)" % items)
            self.assertEqual(literal(data), want, items)
        typ, data = reader.fetch("2", "(ENVELOPE BODYSTRUCTURE)")
        self.assertIn(b'"pieces"', data[0])
        self.assertLess(memory.grown(), 6 * 1024, "KiB grown while sending a 12 MB mail")


class Pop3Memory(unittest.TestCase):
    def test_retr_and_top_hold_no_mail(self):
        big = HEAD + b"\r\n" + padded(12 * MB)
        srv = Pop3Server()
        self.addCleanup(srv.close)
        srv.add_account("alice", "secret", {1: big})
        srv.start()
        pop = poplib.POP3("127.0.0.1", srv.port, timeout=60)
        self.addCleanup(pop.close)
        pop.user("alice")
        pop.pass_("secret")
        memory = PeakMemory(srv.proc.pid)
        self.assertEqual(b"\r\n".join(pop.retr(1)[1]), big)
        self.assertEqual(len(pop.top(1, 10)[1]), 3 + 1 + 10)
        self.assertLess(memory.grown(), 6 * 1024, "KiB grown while sending a 12 MB mail")
        pop.quit()


if __name__ == "__main__":
    unittest.main()
