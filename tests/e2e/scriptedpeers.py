"""Small POP3 and IMAP4 servers on loopback for the collectors, whose answers a test can
replace with broken ones. Each keeps its mailbox across sessions and records what the
collector asked for, so a test sees which mails the server really lost: a POP3 server
forgets the mails marked with DELE only at QUIT, an IMAP4 server those flagged \\Deleted
only at EXPUNGE."""
import re
import select
import socket
import socketserver
import ssl
import threading
import time
import zlib


class ScriptedServer(socketserver.TCPServer):
    """One session at a time, each handed to session(conn) of the subclass, which ends when
    the client is silent for session_timeout seconds."""
    allow_reuse_address = True
    session_timeout = 30
    bind_port = 0  # a free one; a subclass may name the protocol's own

    def __init__(self):
        super().__init__(("127.0.0.1", self.bind_port), socketserver.BaseRequestHandler)
        self.port = self.server_address[1]
        self.commands = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def __exit__(self, *exc):
        self.shutdown()
        self.server_close()
        self.thread.join(30)

    def finish_request(self, request, client_address):
        request.settimeout(self.session_timeout)
        self.buf = b""
        try:
            self.session(request)
        except OSError:
            pass

    def readline(self, conn):
        while b"\n" not in self.buf:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        line = line.rstrip(b"\r").decode("latin-1")
        with self.lock:
            self.commands.append(line)
        return line

    @staticmethod
    def answer(conn, reply, **fields):
        """reply: bytes (with {tag} and the like filled in) or a callable that writes itself."""
        if callable(reply):
            reply(conn)
        else:
            conn.sendall(reply.replace(b"{tag}", fields.get("tag", "").encode()))


def endless(line):
    """An answer that never ends: the line over and over until the client goes away."""
    block = line * max(1, (1 << 20) // len(line))

    def send(conn):
        while True:
            conn.sendall(block)

    return send


def drip(first, text, every=0.5):
    """An answer that starts and never ends: first, then text every so often until the
    client goes away."""

    def send(conn):
        conn.sendall(first)
        while True:
            conn.sendall(text)
            time.sleep(every)

    return send


def tls_drip(certfile, what, every=0.5):
    """An answer to STARTTLS that holds the client with TLS bytes: 220, then a byte every
    so often of the server's first handshake flight (what "handshake"), or of the TLS
    record carrying a long answer to the EHLO after a completed handshake (what "record"),
    until the client goes away."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certfile)

    def send(conn):
        conn.sendall(b"220 go ahead\r\n")
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        engine = context.wrap_bio(incoming, outgoing, server_side=True)
        while True:
            try:
                engine.do_handshake()
                break
            except ssl.SSLWantReadError:
                if what == "handshake" and outgoing.pending:
                    flight = outgoing.read()
                    for i in range(len(flight)):
                        conn.sendall(flight[i:i + 1])
                        time.sleep(every)
                    return
                conn.sendall(outgoing.read())
                chunk = conn.recv(65536)
                if not chunk:
                    return
                incoming.write(chunk)
        conn.sendall(outgoing.read())
        received = b""
        while b"\n" not in received:  # the EHLO line
            try:
                received += engine.read(65536)
            except ssl.SSLWantReadError:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                incoming.write(chunk)
        engine.write(b"250-" + b"x" * 8000 + b"\r\n250 ok\r\n")
        record = outgoing.read()
        for i in range(len(record)):
            conn.sendall(record[i:i + 1])
            time.sleep(every)

    return send


def stuffed(data):
    lines = data.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines)


def on_port(peer_class, port):
    """peer_class listening on port (a protocol's own, in a network of the test's own)."""
    return type(peer_class.__name__, (peer_class,), {"bind_port": port})


class Pop3Peer(ScriptedServer):
    """mails: list of bytes; uids: their UIDL ids; replies: {"RETR 1": bytes or callable}
    replaces the whole answer to that command line. server.mails keeps each mail under its
    first number; a session numbers those left from 1."""

    def __init__(self, mails, uids=None, replies=None):
        self.mails = dict(enumerate(mails, 1))
        self.uids = dict(enumerate(uids or ["u%d" % i for i in range(1, len(mails) + 1)], 1))
        self.replies = dict(replies or {})
        super().__init__()

    def session(self, conn):
        conn.sendall(b"+OK ready\r\n")
        marked = set()
        while True:
            line = self.readline(conn)
            if line is None:
                return  # no QUIT: the marks are forgotten
            verb, _, arg = line.partition(" ")
            verb = verb.upper()
            # Each session numbers the mails there from 1, as a POP3 server does.
            keys = sorted(self.mails)
            chosen = keys[int(arg) - 1] if arg.isdigit() and 0 < int(arg) <= len(keys) else None
            if line in self.replies:
                self.answer(conn, self.replies[line])
                # A refused DELE marks nothing; any other answer may stand for a mark.
                if verb == "DELE" and chosen is not None and not (isinstance(self.replies[line], bytes) and
                                                                 self.replies[line].startswith(b"-ERR")):
                    marked.add(chosen)
                continue
            if verb in ("USER", "PASS", "NOOP"):
                conn.sendall(b"+OK\r\n")
            elif verb == "STAT":
                conn.sendall(b"+OK %d %d\r\n" % (len(keys), sum(len(self.mails[k]) for k in keys)))
            elif verb == "LIST":
                conn.sendall(b"+OK\r\n" + b"".join(b"%d %d\r\n" % (n, len(self.mails[k]))
                                                   for n, k in enumerate(keys, 1)) + b".\r\n")
            elif verb == "UIDL":
                conn.sendall(b"+OK\r\n" + b"".join(b"%d %s\r\n" % (n, self.uids[k].encode())
                                                   for n, k in enumerate(keys, 1)) + b".\r\n")
            elif verb == "RETR" and chosen is not None:
                conn.sendall(b"+OK\r\n" + stuffed(self.mails[chosen]) + b".\r\n")
            elif verb == "DELE" and chosen is not None:
                marked.add(chosen)
                conn.sendall(b"+OK\r\n")
            elif verb == "QUIT":
                for k in marked:
                    self.mails.pop(k, None)
                conn.sendall(b"+OK bye\r\n")
                return
            else:
                conn.sendall(b"-ERR no\r\n")


class Imap4Peer(ScriptedServer):
    """mails: {uid: bytes}; replies: {"SELECT": bytes or callable, "LIST": ..., "FETCH 1": ...,
    "PROBE": ..., "SEARCH": ..., "STATUS": ...} replace the whole answer (untagged and tagged,
    "{tag}" filled in) to SELECT, to the list of mails (UID FETCH n:* of sizes and flags), to
    UID FETCH of one UID's mail, to FETCH of one message's UID, to UID SEARCH (after its first
    line) or to STATUS; "STORE 1" to UID STORE of that UID, "EXPUNGE" to EXPUNGE and UID
    EXPUNGE. flagged: UIDs another client flagged \\Deleted; capabilities: the answer to
    CAPABILITY (UIDPLUS makes UID EXPUNGE work); found: what every UID SEARCH finds (True:
    every mail there); uidnext: SELECT tells UIDNEXT (STATUS always does)."""

    def __init__(self, mails, validity=1, replies=None, flagged=(), capabilities=("IMAP4rev1",), found=(),
                 uidnext=True):
        self.mails = dict(mails)
        self.validity = validity
        self.uidnext = uidnext
        self.replies = dict(replies or {})
        self.flagged = set(flagged)
        self.capabilities = list(capabilities)
        self.found = found
        super().__init__()

    def expunge(self, uids):
        for uid in list(self.flagged & set(uids)):
            self.mails.pop(uid, None)
        self.flagged -= set(uids)

    def session(self, conn):
        conn.sendall(b"* OK ready\r\n")
        while True:
            line = self.readline(conn)
            if line is None:
                return
            tag, _, rest = line.partition(" ")
            words = rest.split(" ")
            command = " ".join(words[:2]).upper() if words[0].upper() == "UID" else words[0].upper()
            ok = b"%s OK done\r\n" % tag.encode()
            uids = sorted(self.mails)
            if command == "LOGIN":
                conn.sendall(ok)
            elif command == "CAPABILITY":
                conn.sendall(b"* CAPABILITY %s\r\n" % " ".join(self.capabilities).encode() + ok)
            elif command == "SELECT":
                if "SELECT" in self.replies:
                    self.answer(conn, self.replies["SELECT"], tag=tag)
                    continue
                conn.sendall(b"* %d EXISTS\r\n* OK [UIDVALIDITY %d]\r\n" % (len(uids), self.validity) +
                             (b"* OK [UIDNEXT %d]\r\n" % ((uids[-1] if uids else 0) + 1) if self.uidnext else b"") +
                             ok)
            elif command == "STATUS":
                if "STATUS" in self.replies:
                    self.answer(conn, self.replies["STATUS"], tag=tag)
                    continue
                conn.sendall(b"* STATUS %s (UIDNEXT %d)\r\n" % (words[1].encode(), (uids[-1] if uids else 0) + 1) + ok)
            elif command == "UID FETCH" and words[3].startswith("(RFC822.SIZE"):
                if "LIST" in self.replies:
                    self.answer(conn, self.replies["LIST"], tag=tag)
                    continue
                first = int(words[2].split(":")[0])
                out = b""
                for i, uid in enumerate(uids, 1):
                    if uid >= first or uid == uids[-1]:
                        flags = b"\\Deleted" if uid in self.flagged else b""
                        out += b"* %d FETCH (UID %d RFC822.SIZE %d FLAGS (%s))\r\n" % (i, uid, len(self.mails[uid]),
                                                                                       flags)
                conn.sendall(out + ok)
            elif command == "UID FETCH" and words[3:] == ["(INTERNALDATE", "RFC822.SIZE)"]:
                uid = int(words[2])
                if uid in self.mails:
                    conn.sendall(b'* %d FETCH (UID %d INTERNALDATE "%s" RFC822.SIZE %d)\r\n' % (
                        uids.index(uid) + 1, uid, arrival(self.mails[uid]), len(self.mails[uid])))
                conn.sendall(ok)
            elif command == "UID FETCH":
                uid = int(words[2])
                key = "FETCH %d" % uid
                if key in self.replies:
                    self.answer(conn, self.replies[key], tag=tag)
                    continue
                data = self.mails[uid]
                conn.sendall(b"* %d FETCH (UID %d RFC822 {%d}\r\n" % (uids.index(uid) + 1, uid, len(data)) + data +
                             b")\r\n" + ok)
            elif command == "FETCH" and words[1].isdigit() and words[2:] == ["(UID)"]:
                if "PROBE" in self.replies:
                    self.answer(conn, self.replies["PROBE"], tag=tag)
                    continue
                number = int(words[1])
                if number <= len(uids):
                    conn.sendall(b"* %d FETCH (UID %d)\r\n" % (number, uids[number - 1]))
                conn.sendall(ok)
            elif command == "UID STORE":
                if "STORE %s" % words[2] in self.replies:
                    self.answer(conn, self.replies["STORE %s" % words[2]], tag=tag)
                    continue
                if "\\DELETED" in rest.upper():
                    self.flagged.add(int(words[2]))
                conn.sendall(ok)
            elif command in ("EXPUNGE", "UID EXPUNGE") and "EXPUNGE" in self.replies:
                self.answer(conn, self.replies["EXPUNGE"], tag=tag)
            elif command == "EXPUNGE":
                self.expunge(list(self.flagged))
                conn.sendall(ok)
            elif command == "UID EXPUNGE" and "UIDPLUS" in self.capabilities:
                chosen = set()
                for piece in words[2].split(","):
                    low, _, high = piece.partition(":")
                    chosen.update(range(int(low), int(high or low) + 1))
                self.expunge(chosen)
                conn.sendall(ok)
            elif command == "UID SEARCH":
                if "SEARCH" in self.replies:
                    self.answer(conn, self.replies["SEARCH"], tag=tag)
                    continue
                found = uids if self.found is True else self.found
                conn.sendall(b"* SEARCH%s\r\n" % b"".join(b" %d" % uid for uid in found) + ok)
            elif command == "LOGOUT":
                conn.sendall(b"* BYE\r\n" + ok)
                return
            else:
                conn.sendall(b"%s BAD what\r\n" % tag.encode())


class TlsDripPeer:
    """A TLS server on loopback for one session whose bytes come one at a time, every so
    often: from the first byte of its handshake (handshake=True), or only those of its
    greeting, one TLS record. certfile: a certificate with its key (make-test-cert.sh).
    It hands out no mail: mails only tells what it holds."""

    def __init__(self, certfile, greeting, handshake=False, every=0.5):
        self.mails = {1: mail(1)}
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certfile)
        self.greeting, self.handshake, self.every = greeting, handshake, every
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.listener.close()

    def serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            tls = self.context.wrap_bio(incoming, outgoing, server_side=True)
            try:
                while True:
                    try:
                        tls.do_handshake()
                        self.send(conn, outgoing.read(), self.handshake)
                        break
                    except ssl.SSLWantReadError:
                        self.send(conn, outgoing.read(), self.handshake)
                        data = conn.recv(65536)
                        if not data:
                            return
                        incoming.write(data)
                tls.write(self.greeting)
                self.send(conn, outgoing.read(), True)
                while conn.recv(65536):
                    pass
            except (OSError, ssl.SSLError):
                pass

    def send(self, conn, data, dripping):
        if not dripping:
            conn.sendall(data)
            return
        for byte in data:
            conn.sendall(bytes([byte]))
            time.sleep(self.every)


def arrival(data):
    """The INTERNALDATE of a mail of Imap4Peer: a time of 1 January 2020 that its bytes choose."""
    return time.strftime("%d-%b-%Y %H:%M:%S +0000", time.gmtime(1577836800 + zlib.crc32(data) % 86400)).encode()


def fetch_list(rows):
    """A "LIST" answer of Imap4Peer: (message number, its items before RFC822.SIZE, size)."""
    return b"".join(b"* %d FETCH (%sRFC822.SIZE %d FLAGS ())\r\n" % row for row in rows) + b"{tag} OK done\r\n"


class SmtpPeer(ScriptedServer):
    """An SMTP server that takes every mail; replies: {"greeting": ..., "MAIL": bytes or
    callable} replaces the greeting or the answer to every command of that verb, "EOM" the
    answer to the end of the mail data. receipts: the mails it received whole."""

    def __init__(self, replies=None):
        self.replies = dict(replies or {})
        self.receipts = 0
        super().__init__()

    def session(self, conn):
        self.answer(conn, self.replies.get("greeting", b"220 peer ready\r\n"))
        while True:
            line = self.readline(conn)
            if line is None:
                return
            verb = line.partition(" ")[0].upper()
            if verb in self.replies:
                self.answer(conn, self.replies[verb])
            elif verb == "DATA":
                conn.sendall(b"354 go ahead\r\n")
                while line not in (None, "."):
                    line = self.readline(conn)
                if line is None:
                    return
                with self.lock:
                    self.receipts += 1
                self.answer(conn, self.replies.get("EOM", b"250 taken\r\n"))
            elif verb == "QUIT":
                conn.sendall(b"221 bye\r\n")
                return
            else:
                conn.sendall(b"250 ok\r\n")


class SilentPeer:
    """A mail exchanger that takes every connection and never greets, until release()
    closes them all (the client then sees the connection end before any greeting). With a
    greeting it sends that first and then falls silent: it reads what the client sends and
    never answers."""

    def __init__(self, greeting=None, accepting=True):
        self.greeting = greeting
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128 if accepting else 0)
        self.port = self.sock.getsockname()[1]
        self.connections = []
        self.times = []  # when each connection was taken (time.monotonic)
        self.lock = threading.Lock()
        self.thread = None
        if accepting:
            self.thread = threading.Thread(target=self.serve, daemon=True)
            self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections.append(conn)
                self.times.append(time.monotonic())
            self.took(conn)

    def took(self, conn):
        if self.greeting is not None:
            try:
                conn.sendall(self.greeting)
            except OSError:
                pass

    def count(self):
        with self.lock:
            return len(self.connections)

    def try_times(self):
        with self.lock:
            return list(self.times)

    def release(self):
        with self.lock:
            for conn in self.connections:
                try:
                    conn.shutdown(socket.SHUT_RDWR)  # wakes a read of the connection
                except OSError:
                    pass
                conn.close()

    def close(self):
        self.release()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accept; a close alone does not
        except OSError:
            pass
        self.sock.close()
        if self.thread is not None:
            self.thread.join(30)


class StallingPeer(SilentPeer):
    """A mail exchanger that keeps every try waiting at one step, whatever the client does:
    stall is "connect" (its queue of connections is full, so a connect is never answered),
    "greeting" (no greeting), "EHLO", "MAIL", "RCPT" or "DATA" (no reply to that command),
    "drip" (the reply to EHLO comes a byte every `every` seconds, without end), "dot" (it
    takes the mail data and never answers it), "late" (every reply comes `every` seconds
    late, and the mail is taken) or "late dot" (only the answer to the mail data comes
    `every` seconds late, and the mail is taken). It records the connections it took and the mail data."""

    def __init__(self, stall, every=2.0):
        self.stall, self.every, self.data = stall, every, []
        super().__init__(accepting=stall != "connect")
        if stall == "connect":
            # The one place of the queue is taken and never accepted: later connects wait.
            self.filler = socket.create_connection(("127.0.0.1", self.port))

    def took(self, conn):
        threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    def session(self, conn):
        buf = b""
        try:
            if self.stall == "greeting":
                return self.hold(conn)
            self.reply(conn, b"220 stall.test ESMTP\r\n")
            while True:
                buf = self.read_to(conn, buf, b"\n")
                if buf is None:
                    return
                line, buf = buf.split(b"\n", 1)
                verb = line.split(b" ")[0].strip().upper().decode("latin-1")
                if verb == self.stall:
                    return self.hold(conn)
                if verb == "EHLO" and self.stall == "drip":
                    conn.sendall(b"250-")
                    while True:
                        time.sleep(self.every)
                        conn.sendall(b"x")
                if verb == "DATA":
                    self.reply(conn, b"354 go ahead\r\n")
                    buf = self.read_to(conn, buf, b"\r\n.\r\n")
                    if buf is None:
                        return
                    data, buf = buf.split(b"\r\n.\r\n", 1)
                    with self.lock:
                        self.data.append(data)
                    if self.stall == "dot":
                        return self.hold(conn)
                    if self.stall == "late dot":
                        time.sleep(self.every)
                self.reply(conn, b"221 bye\r\n" if verb == "QUIT" else b"250 ok\r\n")
        except OSError:
            pass

    def reply(self, conn, text):
        if self.stall == "late":
            time.sleep(self.every)
        conn.sendall(text)

    @staticmethod
    def read_to(conn, buf, end):
        """buf with what came until it holds end; None when the client went first."""
        while end not in buf:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            buf += chunk
        return buf

    @staticmethod
    def hold(conn):
        """Takes in whatever comes and says nothing, until the client goes."""
        while conn.recv(65536):
            pass

    def close(self):
        if self.stall == "connect":
            self.filler.close()
        super().close()


class Held:
    """An answer held back, the first time it is asked for, until release() or until the
    client ends the connection (then it is not sent); later it comes at once. held is set
    once a client waits for it, left once that client has gone."""

    def __init__(self, reply):
        self.reply = reply
        self.held = threading.Event()
        self.released = threading.Event()
        self.left = threading.Event()

    def release(self):
        self.released.set()

    def __call__(self, conn):
        first = not self.held.is_set()
        self.held.set()
        while first and not self.released.wait(0.05):
            readable, _, _ = select.select([conn], [], [], 0)
            if readable and not conn.recv(1, socket.MSG_PEEK):
                self.left.set()
                return
        conn.sendall(self.reply)


def hang_up(conn):
    """An answer that is no answer: the connection is closed."""
    conn.shutdown(2)


def mail(number, body=b"body\r\n"):
    return b"From: a%d@remote.test\r\nSubject: mail %d\r\nMessage-ID: <m%d@remote.test>\r\n\r\n" % (
        number, number, number) + body


def message_ids(data):
    return re.findall(rb"Message-ID: <([^>]*)>", data)
