"""The POP3 server run for a test or a benchmark: the suite's server run with a spool of
accounts and mails made by the caller before start()."""

import os

from suite import ServerRun


def mail(headers, body):
    """A mail file's bytes: header lines, the empty line, the body (lines joined by CR LF)."""
    return ("\r\n".join(headers) + "\r\n\r\n" + body).encode()


class Pop3Server(ServerRun):
    """Make accounts with add_account, then start(); close() stops it and removes its files."""

    def __init__(self, config=None, **kwargs):
        settings = {"Auth.Error.Delay": 200, "AcceptThreads": 1}
        settings.update(config or {})
        super().__init__("gusterly", config=settings, start=False, **kwargs)
        self.spool = self.path("spool")

    def add_account(self, name, password, mails=None):
        folder = os.path.join(self.spool, name)
        os.makedirs(folder, mode=0o700)
        self.set_password(name, password)
        with open(os.path.join(folder, "config"), "w") as f:
            f.write("Password: plain\n")
        for uid, data in (mails or {}).items():
            self.add_mail(name, uid, data)
        return folder

    def set_password(self, name, password):
        path = os.path.join(self.spool, name, "password")
        with open(path + ".tmp", "w") as f:
            f.write(password + "\n")
        os.chmod(path + ".tmp", 0o600)
        os.rename(path + ".tmp", path)

    def add_mail(self, name, uid, data):
        path = self.mail_path(name, uid)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def mail_path(self, name, uid):
        return os.path.join(self.spool, name, "%s.eml" % uid)
