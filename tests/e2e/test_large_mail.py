"""Large mails through every path they take: the SMTP server stores a mail past its memory
spool once per recipient (converting a quoted-printable text on the way), and the delivery
agent writes the copies into mailboxes and sends them on to remote servers, one that takes
8-bit text and one that does not. Every copy is compared byte for byte, with line ends,
escapes, soft breaks and leading dots placed across the 64 KiB pieces the programs read
and send; and neither program's peak memory grows with the size of the mail."""

import os
import re
import smtplib
import unittest

from remotehelpers import RemoteRoot
from smtpsink import SmtpSink
from suite import ServerRun

PIECE = 65536
MB = 1024 * 1024
# Large enough that a program holding the mail (once or more) stands out from its noise.
SIZE = 12 * MB


def filled(tokens, size):
    """Text with each (offset, token) at its offset and plain lines between them, at least
    size bytes long and ending with a line end."""
    out = bytearray()

    def pad(upto):
        while len(out) < upto:
            column = len(out) - (out.rfind(b"\n") + 1)
            room = upto - len(out)
            if column >= 70 and room >= 2:
                out.extend(b"\r\n")
            else:
                out.extend(b"x" * min(room, max(70 - column, 1)))

    for offset, token in sorted(tokens):
        pad(offset)
        out.extend(token)
    pad(size)
    out.extend(b"\r\nend\r\n")
    return bytes(out)


def tokens_at_pieces(kinds):
    """Every kind of token straddling or starting a piece boundary, one boundary each."""
    tokens = []
    boundary = PIECE
    for token, before in kinds:
        tokens.append((boundary - before, token))
        boundary += 3 * PIECE
    return tokens


def qp_decode(data):
    """Quoted-printable as the SMTP server decodes well-formed text."""
    data = data.replace(b"=\r\n", b"")
    return re.sub(rb"=([0-9A-F]{2})", lambda m: bytes([int(m.group(1), 16)]), data)


def unstuff(data):
    """Mail data as received after DATA, without the dot line and the doubled dots."""
    assert data.endswith(b"\r\n.\r\n"), data[-20:]
    lines = data[:-3].split(b"\r\n")
    return b"\r\n".join(line[1:] if line.startswith(b".") else line for line in lines)


def body_of(data):
    return data.split(b"\r\n\r\n", 1)[1]


def header_of(data):
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class PeakMemory:
    """How far a process's peak memory rises above what it holds when the watch starts."""

    def __init__(self, pid):
        self.pid = pid
        try:
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")  # the peak starts afresh from what the process holds now
            self.start = kib(pid, "VmRSS")
        except OSError:
            self.start = kib(pid, "VmHWM")

    def grown(self):
        return kib(self.pid, "VmHWM") - self.start


# The plain mail: 8-bit text; leading dots, line ends and 8-bit bytes across the pieces.
PLAIN_BODY = filled(tokens_at_pieces([
    (b"\r\n.dot at a piece start\r\n", 2),
    (b"\r\n..two dots\r\n", 1),
    (b"\r\n", 1),
    (b"gr\xc3\xbc\xc3\x9f \xe9", 3),
    (b"\r\n.\r\n", 2),  # a line of one dot is mail text, not the end of data
]), SIZE)
# The quoted-printable mail: soft breaks and escapes across the pieces.
QP_BODY = filled(tokens_at_pieces([
    (b"=\r\n", 1),
    (b"=\r\n", 2),
    (b"=C3=A9", 1),
    (b"=C3=A9", 2),
    (b"=3D", 1),
    (b"\r\n.=C3=A9 dot line\r\n", 2),
]), SIZE)


class LargeMailPaths(unittest.TestCase):
    def setUp(self):
        self.srv = ServerRun("dranmoor", config={"Mail.Size.Max": 0}, start=False,
                             files={"domains": "example.org\n", "aliases": ""})
        self.addCleanup(self.srv.close)
        for name in ("alice", "bob", "carol", "dave"):
            os.mkdir(os.path.join(self.srv.dir, "spool", name))
        self.srv.start()

    def send(self, headers, body, recipients):
        smtp = smtplib.SMTP("127.0.0.1", self.srv.port, local_hostname="client.example", timeout=300)
        self.addCleanup(smtp.close)
        memory = PeakMemory(self.srv.proc.pid)
        smtp.sendmail("sender@remote.example", recipients, headers + b"\r\n" + body)
        smtp.quit()
        return memory.grown()

    def take_queue(self):
        folder = os.path.join(self.srv.dir, "queue")
        names = sorted(n for n in os.listdir(folder) if n.endswith(".eml"))
        copies = {}
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
            to = re.search(r"X-Envelope-To: <?([^>\r\n]+)", header_of(data)).group(1)
            copies[to] = (name, data)
            os.unlink(os.path.join(folder, name))
        return copies

    def test_every_copy_keeps_its_bytes_and_memory_stays_flat(self):
        recipients = ["alice@example.org", "bob@example.org", "carol@example.org", "dave@example.org"]
        plain_head = (b"From: <sender@remote.example>\r\nSubject: plain\r\nMIME-Version: 1.0\r\n"
                      b"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n")
        qp_head = (b"From: <sender@remote.example>\r\nSubject: qp\r\nMIME-Version: 1.0\r\n"
                   b"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n")
        limit = SIZE // 1024 // 2  # KiB: less than half the mail, which is held nowhere
        grown = self.send(plain_head, PLAIN_BODY, recipients)
        self.assertLess(grown, limit, "dranmoor's peak memory grew by %d KiB for 4 copies" % grown)
        plain = self.take_queue()
        grown = self.send(qp_head, QP_BODY, recipients)
        self.assertLess(grown, limit, "dranmoor's peak memory grew by %d KiB converting the text" % grown)
        converted = self.take_queue()
        qp_expected = qp_decode(QP_BODY)
        for to in recipients:
            self.assertEqual(body_of(plain[to][1]), PLAIN_BODY, to)
            self.assertEqual(body_of(converted[to][1]), qp_expected, to)
            self.assertIn("Content-Transfer-Encoding: 8bit", header_of(converted[to][1]))
            self.assertIn("X-MIME-Autoconverted: from quoted-printable to 8bit", header_of(converted[to][1]))

        # The delivery agent: alice and bob are accounts, carol and dave are forwarded to
        # servers elsewhere; dave's server takes no 8-bit text.
        wide = SmtpSink()
        narrow = SmtpSink(eight_bit=False)
        self.addCleanup(wide.close)
        self.addCleanup(narrow.close)
        root = RemoteRoot(config={"Header.Forward.DMARCWorkaround": "0"}, domains=("example.org",),
                          accounts=("alice", "bob"),
                          aliases={"carol": "carol@remote.example", "dave": "dave@seven.example"})
        self.addCleanup(root.cleanup)
        root.smarthosts(">remote.example: 127.0.0.1:%d\n>seven.example: 127.0.0.1:%d\n" % (wide.port, narrow.port))
        root.start()
        memory = PeakMemory(root.proc.pid)
        for to in recipients:
            for name, data in (plain[to], converted[to]):
                root.queue_mail(name, data)
        root.wait_for(lambda: len(root.files("spool", "alice")) == 2 and len(root.files("spool", "bob")) == 2,
                      "the local copies", timeout=120)
        root.wait_for(lambda: len(wide.sessions) == 2 and len(narrow.sessions) == 2 and root.files("outgoing") == []
                      and all(s.data for s in wide.sessions + narrow.sessions), "the remote copies", timeout=120)
        grown = memory.grown()
        self.assertLess(grown, limit, "feltrane's peak memory grew by %d KiB for 8 copies" % grown)

        for account in ("alice", "bob"):
            bodies = sorted(body_of(root.read("spool", account, n)) for n in root.files("spool", account))
            self.assertEqual(bodies, sorted([PLAIN_BODY, qp_expected]), account)
        sent = sorted(body_of(unstuff(b"".join(s.data))) for s in wide.sessions)
        self.assertEqual(sent, sorted([PLAIN_BODY, qp_expected]))
        # Without 8BITMIME the text goes quoted-printable, and decodes to the same bytes.
        for session in narrow.sessions:
            data = unstuff(b"".join(session.data))
            self.assertIn("Content-Transfer-Encoding: quoted-printable", header_of(data))
            body = body_of(data)
            self.assertTrue(all(b < 128 for b in body))
            self.assertLessEqual(max(len(line) for line in body.split(b"\r\n")), 76)
            self.assertIn(qp_decode(body), (PLAIN_BODY, qp_expected))


if __name__ == "__main__":
    unittest.main()
