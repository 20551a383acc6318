"""The web administration through a private lighttpd with mod_cgi, spoken to with
http.client: login, the session cookie, a change with its token, a cross-site form post
without it, and the SMTP server taking a new address without a restart."""
import http.client
import re
import smtplib
import socket
import time
import unittest
import urllib.parse

from suite import ServerRun
from webroot import WebRoot


class Browserless:
    """A tiny cookie-keeping HTTP client over http.client."""

    def __init__(self, port):
        self.port = port
        self.cookie = ""

    def request(self, method, path, fields=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        body = urllib.parse.urlencode(fields) if fields is not None else None
        all_headers = {"Cookie": self.cookie} if self.cookie else {}
        if body is not None:
            all_headers["Content-Type"] = "application/x-www-form-urlencoded"
        all_headers.update(headers or {})
        conn.request(method, path, body=body, headers=all_headers)
        response = conn.getresponse()
        text = response.read().decode("latin-1")
        for value in response.headers.get_all("Set-Cookie") or []:
            self.cookie = value.split(";")[0]
        conn.close()
        return response, text


class WebOverHttp(unittest.TestCase):
    def setUp(self):
        # other.org takes all its other mail: bob is the account of example.org alone.
        aliases = "bob@example.org: bob\n*@other.org: @bounce\n"
        self.srv = ServerRun("dranmoor", files={"domains": "example.org\nother.org\n", "aliases": aliases},
                             start=False)
        self.addCleanup(self.srv.close)
        self.web = WebRoot(config=self.srv.dir, accounts=("bob",), aliases=aliases)
        self.addCleanup(self.web.close)
        self.srv.start()
        self.web.start_httpd()
        self.client = Browserless(self.web.port)

    def login(self, user, password):
        response, _ = self.client.request("POST", "/bin/vorq_login", {"username": user, "password": password})
        self.assertEqual(response.status, 302)
        self.assertEqual(response.getheader("Location"), "vorq_domains_list")
        return response

    def test_login_list_change_and_forgery(self):
        response, page = self.client.request("GET", "/")
        self.assertIn('action="bin/vorq_login"', page)
        for name in ("elements/helpers.js", "elements/styles.css", "elements/db_del.gif", "help/"):
            response = self.client.request("GET", "/" + name)[0]
            self.assertEqual(response.status, 200, name)
            # No other site may frame the static files either.
            self.assertEqual(response.getheader("X-Frame-Options"), "DENY", name)
            self.assertEqual(response.getheader("Content-Security-Policy"), "frame-ancestors 'none'", name)
        self.assertEqual(self.client.request("GET", "/elements/helpers.js")[0].getheader("Content-Type"),
                         "text/javascript; charset=utf-8")
        self.assertEqual(self.client.request("GET", "/bin/dranmoor")[0].status, 404)

        response = self.login("eddy", "pw-eddy")
        self.assertIn("HttpOnly; SameSite=Strict", response.getheader("Set-Cookie"))
        response, page = self.client.request("GET", "/bin/vorq_accounts_list?domain=example.org")
        self.assertEqual(response.status, 200)
        self.assertIn("bob@example.org</A>", page)
        token = re.search(r'name="vorq-token" content="([0-9a-f]+)"', page).group(1)

        # A form of another site posts with the browser's cookie but cannot know the token.
        forged = {"domain": "example.org", "address": "evil@example.org", "destination": "attacker@evil.test"}
        response, page = self.client.request("POST", "/bin/vorq_alias_edit", forged,
                                             headers={"Origin": "http://evil.test"})
        self.assertEqual(response.status, 200)
        self.assertIn("Fehler:", page)
        self.assertNotIn("evil", self.web.read("aliases"))

        with smtplib.SMTP("127.0.0.1", self.srv.port, timeout=30) as smtp:
            smtp.ehlo()
            smtp.mail("sender@remote.test")
            self.assertEqual(smtp.rcpt("sales@example.org")[0] // 100, 5)

        response, _ = self.client.request("POST", "/bin/vorq_alias_edit",
                                          {"domain": "example.org", "address": "sales@example.org",
                                           "destination": "bob", "token": token})
        self.assertEqual(response.status, 302)
        self.assertEqual(response.getheader("Location"), "vorq_accounts_list?domain=example.org")
        # The SMTP server reads the changed aliases without a restart.
        deadline = time.time() + 30
        while True:
            with smtplib.SMTP("127.0.0.1", self.srv.port, timeout=30) as smtp:
                smtp.ehlo()
                smtp.mail("sender@remote.test")
                code = smtp.rcpt("sales@example.org")[0]
            if code == 250 or time.time() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(code, 250)

        # Another domain stays closed to this user.
        response, page = self.client.request("GET", "/bin/vorq_accounts_list?domain=other.org")
        self.assertIn("Fehler: Zugriff verweigert.", page)

    def test_the_login_form_drops_the_session_cookie(self):
        self.login("eddy", "pw-eddy")
        for path in ("/", "/index.html"):
            response, _ = self.client.request("GET", path)
            self.assertEqual(response.getheader("Set-Cookie"),
                             "plovix=; Path=/bin; Max-Age=0; HttpOnly; SameSite=Strict", path)
        self.assertIsNone(self.client.request("GET", "/elements/styles.css")[0].getheader("Set-Cookie"))

    def test_the_servers_own_error_pages_may_not_be_framed_either(self):
        for path, status in (("/bin/nothing", 404), ("/bin/vorq_login~", 403), ("/bin/vorq_login.tmp", 403),
                             ("/bin/", 403), ("/nothing", 404), ("/index.html~", 403), ("/bin/vorq_domains_list", 200)):
            response, _ = self.client.request("GET", path)
            self.assertEqual(response.status, status, path)
            # Once each: the pages write their own, the server sets the same.
            self.assertEqual(response.headers.get_all("X-Frame-Options"), ["DENY"], path)
            self.assertEqual(response.headers.get_all("Content-Security-Policy"), ["frame-ancestors 'none'"], path)
        # Requests lighttpd answers itself before any page or file: no Host, a header block
        # over its limit, a method it does not know, a range beyond the file (served whole:
        # the server takes no ranges), a control byte in the path.
        big = "X-Big: " + "a" * 70000 + "\r\n"
        for name, request, status in (
                ("no host", "GET / HTTP/1.1\r\n", 400),
                ("header too large", "GET /bin/vorq_domains_list HTTP/1.1\r\nHost: x\r\n" + big, 431),
                ("unknown method", "BREW /index.html HTTP/1.1\r\nHost: x\r\n", 501),
                ("range", "GET /elements/styles.css HTTP/1.1\r\nHost: x\r\nRange: bytes=999999-\r\n", 200),
                ("control byte", "GET /a\x01b HTTP/1.1\r\nHost: x\r\n", 400)):
            head = self.raw_request(request + "Connection: close\r\n\r\n")
            self.assertEqual(int(head[0].split()[1]), status, (name, head[0]))
            self.assertEqual([h for h in head if h.lower().startswith(("x-frame-options:", "content-security"))],
                             ["X-Frame-Options: DENY", "Content-Security-Policy: frame-ancestors 'none'"], name)

    def raw_request(self, text):
        """The header lines of lighttpd's answer to request bytes sent as they are."""
        with socket.create_connection(("127.0.0.1", self.web.port), timeout=30) as conn:
            conn.sendall(text.encode("latin-1"))
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
        return data.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")

    def test_wrong_password_gets_no_session(self):
        # A right login first stores the salted form, whose key derivation pads with NULs:
        # the password with NULs after it is still no login.
        self.login("eddy", "pw-eddy")
        self.assertNotEqual(self.client.cookie, "plovix=")
        for password in ("wrong", "pw-eddy\0", "pw-eddy\0\0", "pw-eddy\0x"):
            self.login("eddy", password)
            self.assertEqual(self.client.cookie, "plovix=", repr(password))
        response, page = self.client.request("GET", "/bin/vorq_accounts_list?domain=example.org")
        self.assertIn("Fehler: Zugriff verweigert.", page)


if __name__ == "__main__":
    unittest.main()
