"""Shared helpers of the web administration tests: a configuration folder with domains,
aliases, accounts and web users; page programs run with a CGI environment; a private
lighttpd serving the pages on a loopback port.

    with WebRoot(users={"admin": ("pw", "*")}) as web:
        cookie = web.login("admin", "pw")
        status, headers, body = web.page("vorq_accounts_list", query="domain=example.org", cookie=cookie)
"""
import http.client
import os
import re
import shutil
import smtplib
import subprocess
import sys
import tempfile
import threading
import time

from suite import BIN, SRC, ServerRun, free_port

sys.path.insert(0, os.path.join(SRC, "tools"))
from webadmin_site import make_site  # noqa: E402


def encode_web_password(user, password):
    """The rights file's old stored form: hex of password byte times user byte."""
    out = ""
    for i, ch in enumerate(password.encode("latin-1")):
        u = user.encode("latin-1")[i % len(user)]
        u = ord(chr(u).lower())
        product = (u - 256 if u > 127 else u) * (ch - 256 if ch > 127 else ch)
        out += "%04x" % (product & 0xFFFFFFFF if product < 0 else product)
    return out


class WebRoot:
    """A configuration folder for the pages and the mail servers."""

    def __init__(self, domains=("example.org", "other.org"), aliases="", accounts=("bob", "carol"),
                 users=None, config=None):
        """config: an existing configuration folder (a server's) with spool and queue beside
        its files; otherwise a new temporary one."""
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.config = config or os.path.join(self.dir, "config")
        base = config or self.dir
        self.spool = os.path.join(base, "spool")
        os.makedirs(self.config, exist_ok=True)
        os.makedirs(os.path.join(base, "queue"), exist_ok=True)
        os.makedirs(self.spool, mode=0o700, exist_ok=True)
        for account in accounts:
            self.add_account(account)
        self.write("feltrane.cfg", "SpoolDir: %s\nQueueDir: %s\n" % (self.spool, os.path.join(base, "queue")))
        self.write("domains", "".join(d + "\n" for d in domains))
        self.write("aliases", aliases)
        self.write("vorq.cfg", "# settings of the web pages\n")
        users = users if users is not None else {"admin": ("secret", "*"), "olga": ("pw-olga", "other.org"),
                                                 "eddy": ("pw-eddy", "example.org")}
        self.write("vorq_access", "".join("%s: %s/%s\n" % (u, encode_web_password(u, p), r)
                                          for u, (p, r) in users.items()))
        self.httpd = None
        self.port = None

    def add_account(self, name):
        folder = os.path.join(self.spool, name)
        os.makedirs(folder, mode=0o700)
        with open(os.path.join(folder, "config"), "w") as f:
            f.write("NextUID: 1\n")
        with open(os.path.join(folder, "password"), "w") as f:
            f.write(name + "\n")

    def path(self, name):
        return os.path.join(self.config, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    # Page programs with a CGI environment

    def page(self, name, method="GET", query="", body="", cookie="", env=None, content_length=None):
        """Runs a page; returns (status, headers as a dict of lists, body text)."""
        data = body.encode("latin-1") if isinstance(body, str) else body
        environment = {"PATH": "/usr/bin:/bin", "MAILCONFIGDIR": self.config, "REQUEST_METHOD": method,
                       "QUERY_STRING": query, "SERVER_SOFTWARE": "lighttpd/1.4.69",
                       "CONTENT_LENGTH": str(len(data) if content_length is None else content_length)}
        if cookie:
            environment["HTTP_COOKIE"] = cookie
        environment.update(env or {})
        run = subprocess.run([os.path.join(BIN, name)], input=data, env=environment, capture_output=True,
                             timeout=60)
        if run.returncode != 0:
            raise AssertionError("%s exited %d: %s" % (name, run.returncode, run.stderr))
        out = run.stdout.decode("latin-1")
        head, _, text = out.partition("\r\n\r\n")
        headers = {}
        for line in head.split("\r\n"):
            key, _, value = line.partition(": ")
            headers.setdefault(key.lower(), []).append(value)
        status = 302 if "location" in headers else 200
        return status, headers, text

    def login(self, user, password):
        """The cookie header a browser sends after logging in ("" when refused)."""
        body = "username=%s&password=%s" % (user, password)
        _, headers, _ = self.page("vorq_login", method="POST", body=body)
        value = headers["set-cookie"][0].split(";")[0]
        return "" if value == "plovix=" else value

    def token(self, cookie, domain="example.org"):
        """The anti-forgery token a page of the session carries."""
        _, _, body = self.page("vorq_accounts_list", query="domain=" + domain, cookie=cookie)
        m = re.search(r'<meta name="vorq-token" content="([0-9a-f]+)">', body)
        return m.group(1) if m else ""

    # A private lighttpd

    def start_httpd(self):
        self.port = free_port()
        conf = make_site(BIN, os.path.join(self.dir, "site"), self.port, self.config)
        self.httpd_log = open(os.path.join(self.dir, "lighttpd.out"), "wb")
        self.httpd = subprocess.Popen(["/usr/sbin/lighttpd", "-D", "-f", conf], stdout=self.httpd_log,
                                      stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while True:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                conn.request("GET", "/")
                conn.getresponse().read()
                conn.close()
                return
            except OSError:
                if self.httpd.poll() is not None or time.time() > deadline:
                    raise AssertionError("lighttpd did not start: " + open(self.httpd_log.name).read())
                time.sleep(0.05)

    def url(self, path=""):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def close(self):
        if self.httpd is not None:
            self.httpd.terminate()
            try:
                self.httpd.wait(30)
            except subprocess.TimeoutExpired:
                self.httpd.kill()
                self.httpd.wait()
            self.httpd_log.close()
        self.tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class WebUser:
    """Posts the pages' forms as a logged-in web user, with the session's token."""

    def __init__(self, web, user, password):
        self.web = web
        self.cookie = web.login(user, password)

    def post(self, page, fields, domain="example.org"):
        fields = dict(fields, token=self.web.token(self.cookie, domain))
        return self.web.page(page, method="POST", cookie=self.cookie,
                             body="&".join("%s=%s" % kv for kv in fields.items()))


class MailServers:
    """The SMTP server and the delivery agent over the configuration folder of a WebRoot
    (self.web) that the pages change; both read the files as the pages leave them."""

    def __init__(self, **world):
        self.srv = ServerRun("dranmoor", start=False)
        self.agent = None
        self.agent_log = []
        try:
            self.web = WebRoot(config=self.srv.dir, **world)
        except Exception:
            self.srv.close()
            raise
        for sub in ("error", "outgoing", "intercepted"):
            os.mkdir(self.srv.path(sub))
        # The delivery agent hands its reports to the SMTP server on loopback, also those for
        # other domains: the server lets its own host relay.
        self.srv.write("access.relay", "127.0.0.0/8\n::1\n")
        self.srv.write("feltrane.cfg", "".join("%s: %s\n" % kv for kv in {
            "QueueDir": self.srv.path("queue"), "SpoolDir": self.srv.path("spool"),
            "ErrorDir": self.srv.path("error"), "OutgoingDir": self.srv.path("outgoing"),
            "FilterDir": self.srv.path("filtered"), "InterceptDir": self.srv.path("intercepted"),
            "AutoTransport": 0,
        }.items()))

    def start(self):
        self.srv.start()
        env = dict(os.environ, MAILCONFIGDIR=self.srv.dir, MAILDNSSERVER=self.srv.dns.address)
        self.agent = subprocess.Popen([os.path.join(BIN, "feltrane"), "-debug"], env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=lambda: self.agent_log.extend(l.rstrip("\n") for l in self.agent.stdout),
                         daemon=True).start()
        # Up before the first change: a reload counted after it is one, not the start's own
        # reading of the lists.
        self.wait_for(lambda: any("fully operational" in line for line in list(self.agent_log))
                      or self.agent.poll() is not None, "the delivery agent to start")
        if self.agent.poll() is not None:
            raise AssertionError("feltrane ended at start-up:\n%s" % "\n".join(self.agent_log))

    def close(self):
        if self.agent is not None:
            self.agent.terminate()
            self.agent.wait(timeout=30)
            self.agent.stdout.close()
        self.web.close()
        self.srv.close()

    def wait_for(self, condition, what):
        deadline = time.time() + 30
        while not condition():
            if time.time() > deadline:
                raise AssertionError("timed out waiting for %s:\n%s" % (what, "\n".join(self.agent_log)))
            time.sleep(0.1)

    def mails(self, folder):
        """The mail files of a folder under the server's folder (empty when it is gone)."""
        path = self.srv.path(folder)
        return sorted(n for n in os.listdir(path) if n.endswith(".eml")) if os.path.isdir(path) else []

    def rcpt_reply(self, address):
        with smtplib.SMTP("127.0.0.1", self.srv.port, timeout=30) as smtp:
            smtp.ehlo("client.example")
            smtp.mail("sender@remote.test")
            code, text = smtp.rcpt(address)
            return code, text.decode("latin-1")

    def rcpt(self, address):
        return self.rcpt_reply(address)[0]

    def send(self, *addresses):
        with smtplib.SMTP("127.0.0.1", self.srv.port, timeout=30) as smtp:
            smtp.ehlo("client.example")
            for address in addresses:
                smtp.sendmail("sender@remote.test", [address], b"Subject: to %s\r\n\r\nhello\r\n" % address.encode())

    def reloads(self):
        """How often each server has loaded the lists since it started (SMTP server, agent)."""
        return (self.srv.log().count("preresolving aliases"),
                sum("preresolving aliases" in line for line in list(self.agent_log)))


def have_lighttpd():
    return os.path.exists("/usr/sbin/lighttpd") and shutil.which("true") is not None


def file_locked(path):
    """Whether some process holds a lock of the file itself (a line of /proc/locks for its
    inode that is not a waiter's)."""
    suffix = ":%d" % os.stat(path).st_ino
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 5 and fields[1] != "->" and fields[5].endswith(suffix):
                return True
    return False


def wait_for_config_lock(web, name, timeout=30):
    """Waits until a page holds the lock of a file of the configuration folder (aliases,
    which a changing page holds while it judges and makes its change): its lock file in
    the lock folder is locked."""
    folder = os.path.join(web.config, "locks")
    escaped = "%2F" + name + ".lock"
    deadline = time.time() + timeout
    while True:
        names = os.listdir(folder) if os.path.isdir(folder) else []
        if any(n.endswith(escaped) and file_locked(os.path.join(folder, n)) for n in names):
            return
        if time.time() > deadline:
            raise AssertionError("nobody locked %s within %d s" % (name, timeout))
        time.sleep(0.02)
