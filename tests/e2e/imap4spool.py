"""The IMAP4 server run for a test or a benchmark: the suite's server run with a spool of
accounts and mails made by the caller before start()."""

import os

from suite import ServerRun


def mail(headers, body):
    """A mail file's bytes: header lines, the empty line, the body (lines joined by CR LF)."""
    return ("\r\n".join(headers) + "\r\n\r\n" + body).encode()


class Imap4Server(ServerRun):
    """Make accounts with add_account, then start(); close() stops it and removes its files."""

    def __init__(self, config=None, **kwargs):
        settings = {"Auth.Error.Delay": 200, "AcceptThreads": 1}
        settings.update(config or {})
        super().__init__("corvelle", config=settings, start=False, **kwargs)
        self.spool = self.path("spool")

    def add_account(self, name, password, mails=None):
        folder = os.path.join(self.spool, name)
        os.makedirs(folder, mode=0o700)
        path = os.path.join(folder, "password")
        with open(path, "w") as f:
            f.write(password + "\n")
        os.chmod(path, 0o600)
        with open(os.path.join(folder, "config"), "w") as f:
            f.write("Password: plain\nNextUID: 1\n")
        for uid, data in (mails or {}).items():
            self.add_mail(name, uid, data)
        return folder

    def add_mail(self, name, uid, data, folder=None):
        path = self.mail_path(name, uid, folder)
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.rename(path + ".tmp", path)
        return path

    def mail_path(self, name, uid, folder=None):
        parts = [self.spool, name] + ([folder] if folder else []) + ["%s.eml" % uid]
        return os.path.join(*parts)

