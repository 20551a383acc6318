"""A private Dovecot instance for tests and benchmarks: POP3 and IMAP4 on loopback high
ports, a throw-away configuration, users from a password file and Maildir mailboxes under
one temporary folder. It never touches the system's Dovecot. Needs Debian's dovecot-core,
dovecot-pop3d and dovecot-imapd; `available()` tells whether they are installed."""

import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

from testworld import free_port

DOVECOT = shutil.which("dovecot") or "/usr/sbin/dovecot"


def available():
    return os.path.exists(DOVECOT) and os.path.exists("/usr/lib/dovecot/pop3") and os.path.exists("/usr/lib/dovecot/imap")


class Dovecot:
    """users: {name: password}. Mails are put with add_mail before or after start()."""

    def __init__(self, users, pop3_port=None, imap_port=None, fsync=True):
        self.root = tempfile.mkdtemp(prefix="tolvane-dovecot-")
        os.chmod(self.root, 0o755)
        self.pop3_port = pop3_port or free_port()
        self.imap_port = imap_port or free_port()
        # Dovecot runs no mail process as root: as root the mailboxes belong to "nobody".
        me = pwd.getpwnam("nobody") if os.getuid() == 0 else pwd.getpwuid(os.getuid())
        self.uid, self.gid = me.pw_uid, me.pw_gid
        with open(os.path.join(self.root, "passwd"), "w") as f:
            for name, password in users.items():
                f.write("%s:{PLAIN}%s:%d:%d::%s/home/%s::\n" % (name, password, me.pw_uid, me.pw_gid, self.root, name))
                os.makedirs(os.path.join(self.root, "home", name, "Maildir", "new"), exist_ok=True)
                os.makedirs(os.path.join(self.root, "home", name, "Maildir", "cur"), exist_ok=True)
                os.makedirs(os.path.join(self.root, "home", name, "Maildir", "tmp"), exist_ok=True)
        for folder, _, files in os.walk(os.path.join(self.root, "home")):
            for entry in [folder] + [os.path.join(folder, f) for f in files]:
                os.chown(entry, self.uid, self.gid)
        conf = """
base_dir = {root}/run
state_dir = {root}/state
log_path = {root}/dovecot.log
instance_name = tolvane-test-{pop3}
listen = 127.0.0.1
protocols = pop3 imap
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
first_valid_uid = 1
mail_location = maildir:~/Maildir
mail_fsync = {fsync}
pop3_uidl_format = %08Xu%08Xv
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {root}/passwd
}}
userdb {{
  driver = passwd-file
  args = {root}/passwd
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {pop3}
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {imap}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
service anvil {{
  chroot =
}}
service stats {{
  inet_listener http {{
    port = 0
  }}
}}
""".format(root=self.root, pop3=self.pop3_port, imap=self.imap_port, fsync="always" if fsync else "never")
        self.conf = os.path.join(self.root, "dovecot.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.proc = None

    def add_mail(self, user, data, name=None):
        """Puts a mail (bytes with CR LF or LF line ends) into the user's INBOX."""
        name = name or "%d.%d.tolvane" % (time.time_ns(), os.getpid())
        path = os.path.join(self.root, "home", user, "Maildir", "new", name)
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, self.uid, self.gid)
        return path

    def start(self, timeout=30):
        self.proc = subprocess.Popen([DOVECOT, "-F", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.STDOUT)
        deadline = time.time() + timeout
        for port in (self.pop3_port, self.imap_port):
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=2).close()
                    break
                except OSError:
                    if self.proc.poll() is not None or time.time() > deadline:
                        raise RuntimeError("dovecot did not start: %s" % self.log())
                    time.sleep(0.1)
        return self

    def log(self):
        try:
            with open(os.path.join(self.root, "dovecot.log")) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
