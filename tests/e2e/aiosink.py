"""An SMTP sink on aiosmtpd (Debian's python3-aiosmtpd) for the client programs' tests: it
records each accepted mail (envelope, data, whether it came over TLS and after a login),
offers STARTTLS with a test certificate and AUTH PLAIN/LOGIN when asked, refuses the
recipients of a set with 550 and checks logins against a table."""
import ssl
import sys
import threading

try:
    import aiosmtpd  # noqa: F401
except ImportError:  # a Python of its own (pyenv) does not see Debian's packages
    sys.path.append("/usr/lib/python3/dist-packages")

from aiosmtpd.controller import Controller  # noqa: E402
from aiosmtpd.smtp import AuthResult, LoginPassword  # noqa: E402

from suite import free_port  # noqa: E402


class Received:
    def __init__(self, mail_from, rcpt_tos, data, tls, login):
        self.mail_from = mail_from
        self.rcpt_tos = rcpt_tos
        self.data = data
        self.tls = tls
        self.login = login


class _Handler:
    def __init__(self, sink):
        self.sink = sink

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.sink.refused:
            return "550 5.1.1 <%s> unknown user" % address
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        login = session.auth_data
        with self.sink.lock:
            self.sink.received.append(Received(envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content,
                                               session.ssl is not None, login))
        return "250 2.0.0 queued"


class AioSink:
    """with AioSink(certfile=..., logins={"user": "pw"}, refused={"bad@x"}) as sink: ... sink.port"""

    def __init__(self, certfile=None, logins=None, refused=()):
        self.refused = {a.lower() for a in refused}
        self.logins = logins
        self.received = []
        self.lock = threading.Lock()
        self.port = free_port()
        kwargs = {}
        if certfile:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(certfile)
            kwargs["tls_context"] = context
        if logins is not None:
            kwargs["authenticator"] = self._authenticate
            kwargs["auth_require_tls"] = False
        self.controller = Controller(_Handler(self), hostname="127.0.0.1", port=self.port, **kwargs)
        self.controller.start()

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        if isinstance(auth_data, LoginPassword):
            user, password = auth_data.login.decode(), auth_data.password.decode()
            if self.logins.get(user) == password:
                return AuthResult(success=True, auth_data=user)
        return AuthResult(success=False, handled=False)

    def mails(self):
        with self.lock:
            return list(self.received)

    def close(self):
        self.controller.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
