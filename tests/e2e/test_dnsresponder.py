"""The test DNS responder answers as its table says, over UDP and TCP."""

import os
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "helpers"))
from dnsresponder import DnsResponder, TYPES  # noqa: E402

# Deadline for an answer; it only bounds a failure.
REPLY = 30


def query(name, qtype, qid=0x1234):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    return struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + labels + struct.pack("!HH", TYPES[qtype], 1)


def header(reply):
    qid, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", reply[:12])
    return {"id": qid, "rcode": flags & 0xF, "tc": bool(flags & 0x0200), "an": an}


class DnsResponderTest(unittest.TestCase):
    def setUp(self):
        self.dns = DnsResponder(records=[
            "mail.example.test A 192.0.2.1",
            "www.example.test CNAME mail.example.test",
            'example.test TXT "one" "two"',
            "broken.example.test SERVFAIL",
            "silent.example.test SILENT",
        ])
        self.addCleanup(self.dns.stop)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.settimeout(REPLY)
        self.addCleanup(self.udp.close)

    def ask(self, name, qtype):
        self.udp.sendto(query(name, qtype), ("127.0.0.1", self.dns.port))
        return self.udp.recv(4096)

    def test_answers_from_the_table(self):
        self.assertEqual(self.dns.address, "127.0.0.1:%d" % self.dns.port)
        reply = self.ask("mail.example.test", "A")
        self.assertEqual(header(reply), {"id": 0x1234, "rcode": 0, "tc": False, "an": 1})
        self.assertEqual(reply[-4:], socket.inet_aton("192.0.2.1"))
        self.assertEqual(header(self.ask("www.example.test", "A"))["an"], 2)  # CNAME, then A
        self.assertEqual(header(self.ask("nowhere.example.test", "A"))["rcode"], 3)
        self.assertEqual(header(self.ask("mail.example.test", "MX")), {"id": 0x1234, "rcode": 0, "tc": False, "an": 0})
        self.assertEqual(header(self.ask("broken.example.test", "A"))["rcode"], 2)
        self.assertEqual(self.dns.queries[0], ("mail.example.test", "A"))

    def test_silence_and_records_added_later(self):
        self.udp.sendto(query("silent.example.test", "A"), ("127.0.0.1", self.dns.port))
        self.udp.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            self.udp.recv(4096)
        self.dns.add("late.example.test", "AAAA", "2001:db8::5")
        self.udp.settimeout(REPLY)
        reply = self.ask("late.example.test", "AAAA")
        self.assertEqual(reply[-16:], socket.inet_pton(socket.AF_INET6, "2001:db8::5"))

    def test_long_answers_are_truncated_over_udp_and_whole_over_tcp(self):
        self.dns.add("big.example.test", "TXT", " ".join('"%s"' % (str(i) * 200) for i in range(4)))
        self.assertTrue(header(self.ask("big.example.test", "TXT"))["tc"])
        with socket.create_connection(("127.0.0.1", self.dns.port), timeout=REPLY) as tcp:
            q = query("big.example.test", "TXT")
            tcp.sendall(struct.pack("!H", len(q)) + q)
            length = struct.unpack("!H", tcp.recv(2))[0]
            reply = b""
            while len(reply) < length:
                reply += tcp.recv(length - len(reply))
        self.assertEqual(header(reply), {"id": 0x1234, "rcode": 0, "tc": False, "an": 1})
        self.assertIn(b"3" * 200, reply)


if __name__ == "__main__":
    unittest.main()
