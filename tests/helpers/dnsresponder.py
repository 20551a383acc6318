#!/usr/bin/env python3
"""A small DNS responder for tests: answers from a table of records on loopback.

Point the suite at it with MAILDNSSERVER=<responder.address> (e.g. "127.0.0.1:40123").
It serves UDP and TCP on the same port; answers longer than 512 bytes go out truncated
over UDP so the resolver repeats the question over TCP.

Table lines (also the file format of --zone; lines starting with '#' are comments):

    name TYPE value...

    mail.example.test   A      192.0.2.1
    mail.example.test   AAAA   2001:db8::1
    www.example.test    CNAME  mail.example.test
    example.test        MX     10 mx1.example.test
    example.test        TXT    "v=spf1 -all" "second string of the same record"
    1.2.0.192.in-addr.arpa PTR mail.example.test
    broken.test         SERVFAIL      (every question about the name: server failure)
    silent.test         SILENT        (every question about the name: no answer at all)
    gone.test           NXDOMAIN      (the name does not exist, even below a wildcard)
    empty.test          NODATA        (the name exists but has no records)
    *.bl.test           A      127.0.0.2   (a leading "*." matches any name below bl.test)

Names compare without regard to case and a trailing dot. A name that is not in the table
gets NXDOMAIN; a name in the table without records of the asked type gets an empty answer
(NODATA). A CNAME is followed when the asked type is not CNAME.

From Python:

    from dnsresponder import DnsResponder
    with DnsResponder() as dns:                       # 127.0.0.1, a free port
        dns.add("example.test", "MX", "10 mx1.example.test")
        dns.add("broken.test", "SERVFAIL")
        env["MAILDNSSERVER"] = dns.address
        ...
        dns.queries                                   # [("example.test", "MX"), ...]

As a program (for C++ tests):

    python3 dnsresponder.py [--host 127.0.0.1|::1] [--port N] [--zone FILE] [--log FILE]

prints the address for MAILDNSSERVER on one line of standard output, logs every question
as "name TYPE" lines to --log, and runs until its standard input closes or it gets SIGTERM.
"""

import argparse
import shlex
import signal
import socket
import struct
import sys
import threading

TYPES = {"A": 1, "NS": 2, "CNAME": 5, "SOA": 6, "PTR": 12, "MX": 15, "TXT": 16, "AAAA": 28, "ANY": 255}
TYPE_NAMES = {v: k for k, v in TYPES.items()}
ACTIONS = ("SERVFAIL", "SILENT", "NXDOMAIN", "NODATA")
RCODE_NXDOMAIN = 3
RCODE_SERVFAIL = 2
RCODE_FORMERR = 1


def _norm(name):
    return name.lower().rstrip(".")


def _encode_name(name):
    out = b""
    for label in _norm(name).split("."):
        if label:
            raw = label.encode("ascii")
            if len(raw) > 63:
                raise ValueError("label too long: %r" % label)
            out += bytes([len(raw)]) + raw
    return out + b"\0"


def _encode_rdata(rtype, value):
    if rtype == "A":
        return socket.inet_pton(socket.AF_INET, value)
    if rtype == "AAAA":
        return socket.inet_pton(socket.AF_INET6, value)
    if rtype in ("CNAME", "PTR", "NS"):
        return _encode_name(value)
    if rtype == "MX":
        pref, host = value.split(None, 1)
        return struct.pack("!H", int(pref)) + _encode_name(host.strip())
    if rtype == "TXT":
        out = b""
        for s in shlex.split(value):
            raw = s.encode("utf-8")
            if len(raw) > 255:
                raise ValueError("TXT string longer than 255 bytes")
            out += bytes([len(raw)]) + raw
        return out
    raise ValueError("unsupported record type %r" % rtype)


class DnsResponder:
    """Answers DNS questions from a table, on UDP and TCP of one loopback port."""

    def __init__(self, host="127.0.0.1", port=0, records=None):
        self.host = host
        self._lock = threading.Lock()
        self._records = {}  # name -> list of (type, rdata bytes)
        self._actions = {}  # name -> action
        self.queries = []
        self._log = None
        for line in records or []:
            self.add_line(line)
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._udp, self._tcp = self._bind(family, host, port)
        self.port = self._udp.getsockname()[1]
        self.address = ("[%s]:%d" if family == socket.AF_INET6 else "%s:%d") % (host, self.port)
        self._stopping = False
        self._threads = [threading.Thread(target=self._serve_udp, daemon=True),
                         threading.Thread(target=self._serve_tcp, daemon=True)]
        for t in self._threads:
            t.start()

    @staticmethod
    def _bind(family, host, port):
        for _ in range(50):
            udp = socket.socket(family, socket.SOCK_DGRAM)
            udp.bind((host, port))
            tcp = socket.socket(family, socket.SOCK_STREAM)
            tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                tcp.bind((host, udp.getsockname()[1]))
            except OSError:
                udp.close()
                tcp.close()
                if port:
                    raise
                continue
            tcp.listen(16)
            return udp, tcp
        raise OSError("no free port for UDP and TCP together")

    # --- the table -------------------------------------------------------------------

    def add(self, name, rtype, value=None):
        """Adds a record (rtype A, AAAA, CNAME, MX, TXT, PTR, NS) or an action for the
        name (SERVFAIL, SILENT, NXDOMAIN, NODATA)."""
        rtype = rtype.upper()
        with self._lock:
            if rtype in ACTIONS:
                self._actions[_norm(name)] = rtype
            else:
                rdata = _encode_rdata(rtype, value)
                self._records.setdefault(_norm(name), []).append((rtype, rdata))

    def add_line(self, line):
        line = line.strip()
        if not line or line.startswith("#"):
            return
        parts = line.split(None, 2)
        if len(parts) < 2:
            raise ValueError("bad table line %r" % line)
        self.add(parts[0], parts[1], parts[2] if len(parts) > 2 else None)

    def clear(self):
        with self._lock:
            self._records.clear()
            self._actions.clear()
            self.queries.clear()

    def _find(self, name):
        """The table entry for the name: (action, records) or (None, None) when unknown."""
        if name in self._actions:
            return self._actions[name], self._records.get(name, [])
        if name in self._records:
            return None, self._records[name]
        labels = name.split(".")
        for i in range(1, len(labels)):
            wild = "*." + ".".join(labels[i:])
            if wild in self._actions:
                return self._actions[wild], self._records.get(wild, [])
            if wild in self._records:
                return None, self._records[wild]
        return None, None

    # --- answering -------------------------------------------------------------------

    def answer(self, query, limit=65535):
        """The response to one query message, or None to stay silent. A response longer
        than limit is cut to its header and question with the TC bit set."""
        if len(query) < 12:
            return None
        qid, flags, qdcount = struct.unpack("!HHH", query[:6])
        pos = 12
        labels = []
        try:
            while True:
                length = query[pos]
                pos += 1
                if length == 0:
                    break
                if length > 63:
                    raise ValueError
                labels.append(query[pos:pos + length].decode("ascii", "replace"))
                pos += length
            qtype, qclass = struct.unpack("!HH", query[pos:pos + 4])
            pos += 4
        except (IndexError, ValueError, struct.error):
            return struct.pack("!HHHHHH", qid, 0x8000 | RCODE_FORMERR, 0, 0, 0, 0)
        question = query[12:pos]
        qname = _norm(".".join(labels))
        with self._lock:
            self.queries.append((qname, TYPE_NAMES.get(qtype, str(qtype))))
            if self._log:
                self._log.write("%s %s\n" % (qname, TYPE_NAMES.get(qtype, qtype)))
                self._log.flush()
            rcode, answers = self._resolve(qname, qtype)
        if rcode is None:
            return None
        rflags = 0x8000 | 0x0400 | (flags & 0x7900) | 0x0080 | rcode  # QR AA opcode RD RA
        body = b"".join(_encode_name(n) + struct.pack("!HHIH", t, 1, 60, len(r)) + r for n, t, r in answers)
        if 12 + len(question) + len(body) > limit:
            return struct.pack("!HHHHHH", qid, rflags | 0x0200, 1, 0, 0, 0) + question
        return struct.pack("!HHHHHH", qid, rflags, 1, len(answers), 0, 0) + question + body

    def _resolve(self, qname, qtype):
        """(rcode or None for silence, [(name, type number, rdata)])."""
        answers = []
        name = qname
        for _ in range(8):  # CNAME chain limit
            action, records = self._find(name)
            if action == "SILENT":
                return None, []
            if action == "SERVFAIL":
                return RCODE_SERVFAIL, []
            if action == "NXDOMAIN" or (records is None and action is None):
                return (0 if answers else RCODE_NXDOMAIN), answers
            records = records or []
            hits = [(name, TYPES[t], r) for t, r in records if TYPES[t] == qtype or qtype == 255]
            if hits or qtype == TYPES["CNAME"]:
                return 0, answers + hits
            cname = [(name, TYPES[t], r) for t, r in records if t == "CNAME"]
            if not cname:
                return 0, answers
            answers.append(cname[0])
            name = self._decode_name(cname[0][2])
        return RCODE_SERVFAIL, []

    @staticmethod
    def _decode_name(raw):
        labels, pos = [], 0
        while raw[pos]:
            labels.append(raw[pos + 1:pos + 1 + raw[pos]].decode("ascii"))
            pos += 1 + raw[pos]
        return ".".join(labels)

    def _serve_udp(self):
        while not self._stopping:
            try:
                data, peer = self._udp.recvfrom(4096)
            except OSError:
                return
            reply = self.answer(data, 512)  # a longer answer is asked again over TCP
            if reply is None:
                continue
            try:
                self._udp.sendto(reply, peer)
            except OSError:
                pass

    def _serve_tcp(self):
        while not self._stopping:
            try:
                conn, _ = self._tcp.accept()
            except OSError:
                return
            threading.Thread(target=self._serve_connection, args=(conn,), daemon=True).start()

    def _serve_connection(self, conn):
        with conn:
            conn.settimeout(10)
            try:
                while True:
                    head = self._read(conn, 2)
                    if head is None:
                        return
                    query = self._read(conn, struct.unpack("!H", head)[0])
                    if query is None:
                        return
                    reply = self.answer(query)
                    if reply is None:
                        continue
                    conn.sendall(struct.pack("!H", len(reply)) + reply)
            except OSError:
                return

    @staticmethod
    def _read(conn, count):
        data = b""
        while len(data) < count:
            chunk = conn.recv(count - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def stop(self):
        self._stopping = True
        for s in (self._udp, self._tcp):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        for t in self._threads:
            t.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def main():
    parser = argparse.ArgumentParser(description="DNS responder for tests")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--zone", help="file of table lines")
    parser.add_argument("--log", help="file that receives one 'name TYPE' line per question")
    args = parser.parse_args()
    lines = []
    if args.zone:
        with open(args.zone, encoding="utf-8") as f:
            lines = f.readlines()
    dns = DnsResponder(args.host, args.port, lines)
    if args.log:
        dns._log = open(args.log, "a", encoding="utf-8")
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    print(dns.address, flush=True)
    try:
        stop.wait()
    except KeyboardInterrupt:
        pass
    dns.stop()


if __name__ == "__main__":
    main()
