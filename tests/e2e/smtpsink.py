"""A small SMTP sink for end-to-end tests: listens on loopback, answers each command from a
table the test sets (so it can refuse with 451 or 550), offers STARTTLS with a test
certificate when given one, and records every session: the command lines, whether each came
over TLS, and the raw mail data as it arrived (dots still stuffed)."""

import socket
import ssl
import threading
import time


class Session:
    def __init__(self):
        self.lines = []        # (line, over_tls)
        self.data = []         # raw DATA bytes up to and including the dot line
        self.began = time.monotonic()  # when the connection was taken

    def commands(self):
        return [line for line, _ in self.lines]


class SmtpSink:
    def __init__(self, host="127.0.0.1", port=0, certfile=None, auth=False, replies=None, greeting="220 sink ESMTP",
                 eight_bit=True, offers=None, split_line_ends=False, hold_eom=None, client_closes_first=False,
                 hold_greeting=None):
        """replies: {"MAIL": "451 4.3.0 later", "RCPT": ..., "DATA": ..., "EOM": ...} override the
        positive answers ("AUTH CRAM-MD5" one method's first answer, "AUTH" all of them);
        auth: True offers AUTH PLAIN LOGIN, a text offers those methods; certfile: PEM with
        certificate and key, enables STARTTLS; eight_bit: 8BITMIME is offered; offers:
        {"plain": [...], "tls": [...]} the extension lines of the EHLO reply before and after
        STARTTLS in place of those (STARTTLS itself is still offered in plain text);
        split_line_ends: the LF that ends each reply is sent a moment after the rest;
        hold_eom: a threading.Event the answer to each mail's data waits for (the data is
        recorded before); client_closes_first: after its answer to QUIT the sink waits for the
        client to close, whose port is then held a while after the connection (TIME_WAIT);
        hold_greeting: a threading.Event the greeting of each session waits for (a server that
        accepts and says nothing until then)."""
        self.replies = dict(replies or {})
        self.eight_bit = eight_bit
        self.offers = offers
        self.split_line_ends = split_line_ends
        self.hold_eom = hold_eom
        self.hold_greeting = hold_greeting
        self.client_closes_first = client_closes_first
        self.greeting = greeting
        self.auth = auth
        self.context = None
        if certfile:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(certfile)
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        # Room for every connection of a delivery agent that opens dozens at once on a busy
        # machine: a full queue drops the handshake the client already counts as made.
        self.listener.listen(128)
        self.address = self.listener.getsockname()[:2]
        self.port = self.address[1]
        self.sessions = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.thread.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def mails(self):
        with self.lock:
            return [d for s in self.sessions for d in s.data]

    def began(self, text):
        """When the session that carried the first mail holding text (bytes) began, on
        time.monotonic(); None while there is none."""
        with self.lock:
            return next((s.began for s in self.sessions if any(text in d for d in s.data)), None)

    def all_commands(self):
        with self.lock:
            return [c for s in self.sessions for c in s.commands()]

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            session = Session()
            with self.lock:
                self.sessions.append(session)
            threading.Thread(target=self._session, args=(conn, session), daemon=True).start()

    def _session(self, conn, session):
        conn.settimeout(30)
        stream = {"sock": conn, "buf": b"", "tls": False}

        def send(text):
            if self.split_line_ends:
                stream["sock"].sendall((text + "\r").encode())
                time.sleep(0.2)
                stream["sock"].sendall(b"\n")
            else:
                stream["sock"].sendall((text + "\r\n").encode())

        def readline():
            while b"\n" not in stream["buf"]:
                chunk = stream["sock"].recv(4096)
                if not chunk:
                    return None
                stream["buf"] += chunk
            line, stream["buf"] = stream["buf"].split(b"\n", 1)
            return line.rstrip(b"\r").decode("latin-1")

        try:
            if self.hold_greeting is not None:
                self.hold_greeting.wait(120)
            send(self.greeting)
            if not self.greeting.startswith("220"):
                return
            while True:
                line = readline()
                if line is None:
                    return
                with self.lock:
                    session.lines.append((line, stream["tls"]))
                verb = line.split(" ", 1)[0].upper()
                if verb == "EHLO":
                    if self.offers is not None:
                        caps = ["250-sink"] + ["250-" + o for o in self.offers["tls" if stream["tls"] else "plain"]]
                    else:
                        caps = ["250-sink", "250-SIZE 10000000"] + (["250-8BITMIME"] if self.eight_bit else [])
                    if self.context and not stream["tls"]:
                        caps.append("250-STARTTLS")
                    if self.auth and self.offers is None:
                        caps.append("250-AUTH " + (self.auth if isinstance(self.auth, str) else "PLAIN LOGIN"))
                    caps.append("250 HELP")
                    send("\r\n".join(caps))
                elif verb == "HELO":
                    send("250 sink")
                elif verb == "STARTTLS" and self.context:
                    send("220 2.0.0 ready")
                    stream["sock"] = self.context.wrap_socket(stream["sock"], server_side=True)
                    stream["buf"] = b""
                    stream["tls"] = True
                elif verb == "AUTH":
                    method = "AUTH " + line.split(" ")[1].upper() if " " in line else "AUTH"
                    send(self.replies.get(method, self.replies.get("AUTH", "235 2.7.0 ok")))
                elif verb == "MAIL":
                    send(self.replies.get("MAIL", "250 2.1.0 ok"))
                elif verb == "RCPT":
                    send(self.replies.get("RCPT", "250 2.1.5 ok"))
                elif verb == "DATA":
                    reply = self.replies.get("DATA", "354 go ahead")
                    send(reply)
                    if not reply.startswith("354"):
                        continue
                    data, stream["buf"] = stream["buf"], b""
                    while True:
                        if data.startswith(b".\r\n"):
                            end = 3
                        else:
                            i = data.find(b"\r\n.\r\n")
                            end = i + 5 if i >= 0 else -1
                        if end >= 0:
                            data, stream["buf"] = data[:end], data[end:]
                            break
                        chunk = stream["sock"].recv(65536)
                        if not chunk:
                            return
                        data += chunk
                    with self.lock:
                        session.data.append(data)
                    if self.hold_eom is not None:
                        self.hold_eom.wait(120)
                    send(self.replies.get("EOM", "250 2.0.0 queued"))
                elif verb == "QUIT":
                    send("221 2.0.0 bye")
                    while self.client_closes_first and readline() is not None:
                        pass
                    return
                elif verb in ("RSET", "NOOP"):
                    send("250 ok")
                else:
                    send("502 5.5.2 not implemented")
        except (OSError, ssl.SSLError):
            return
        finally:
            try:
                stream["sock"].close()
            except OSError:
                pass
