"""Client programs we did not write (mutt, mbsync, fetchmail, swaks, logger, openssl, ...),
started the one way every test starts them: with HOME and the client's other folders below
the test's own folder (folder/home, empty at first), so nothing of the machine's user is
read and nothing another run left behind is found.

    run(["mbsync", "-c", rc, "sync"], folder, capture_output=True, text=True)
    screen = mutt(folder, "imap://alice@127.0.0.1:%d/INBOX" % port, ['set imap_pass="pw"'])
"""
import os
import pty
import select
import subprocess
import time

import suite  # noqa: F401  (puts tests/helpers on the path and the process into a world)
from testworld import client_env


def home(folder):
    return os.path.join(folder, "home")


def env(folder, **extra):
    """The environment of a client whose HOME is folder/home."""
    return client_env(home(folder), **extra)


def run(args, folder, timeout=120, extra_env=None, **kwargs):
    """subprocess.run of a client program in the test's folder."""
    return subprocess.run(args, env=env(folder, **(extra_env or {})), timeout=timeout, **kwargs)


def start(args, folder, extra_env=None, **kwargs):
    """subprocess.Popen of a client program in the test's folder; the caller ends it."""
    return subprocess.Popen(args, env=env(folder, **(extra_env or {})), **kwargs)


def muttrc(folder, mailbox, lines=()):
    """A mutt configuration that asks nothing on a terminal: every folder and file mutt would
    otherwise create or ask about in HOME is named, plain connections are allowed (Debian's
    mutt refuses them by default), nothing is cached. lines come last and may override."""
    own = home(folder)
    mail = os.path.join(own, "Mail")
    os.makedirs(mail, exist_ok=True)
    settings = [
        'set folder="%s"' % mail, 'set spoolfile="%s"' % mailbox, 'set record=""', 'set postponed="+postponed"',
        'set mbox="+mbox"', "set move=no", "set ssl_force_tls=no", "set ssl_starttls=no", 'set header_cache=""',
        'set message_cachedir=""', 'set certificate_file="%s"' % os.path.join(own, "certificates"),
        'set history_file="%s"' % os.path.join(own, "history"), "set save_history=0",
        'set alias_file="%s"' % os.path.join(own, "aliases"), 'set tmpdir="%s"' % os.environ["TMPDIR"],
        "set confirmcreate=no", "set confirmappend=no", "set wait_key=no", "set sleep_time=0",
    ]
    path = os.path.join(folder, "muttrc")
    with open(path, "w") as f:
        f.write("\n".join(settings + list(lines)) + "\n")
    return path


def mutt(folder, mailbox, lines=(), timeout=60):
    """Runs mutt on mailbox in a terminal of its own until it quits (lines must make it quit,
    for example with a folder-hook that pushes keys); returns what it showed. Killed after
    timeout seconds."""
    rc = muttrc(folder, mailbox, lines)
    environment = env(folder, TERM="vt100")
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvpe("mutt", ["mutt", "-n", "-F", rc, "-f", mailbox], environment)
        finally:
            os._exit(127)
    screen = b""
    deadline = time.time() + timeout
    ended = False
    while time.time() < deadline and not ended:
        ready, _, _ = select.select([fd], [], [], 0.5)
        if ready:
            try:
                screen += os.read(fd, 4096)
            except OSError:
                pass
        ended = os.waitpid(pid, os.WNOHANG)[0] != 0
    if not ended:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    os.close(fd)
    return screen


def fetchmail(folder, rc, args=(), background=False, **kwargs):
    """fetchmail with the run control file rc (run, or started when background); its lock and
    UID files stay in folder/home (as root it would otherwise lock /var/run/fetchmail.pid,
    shared with every other run on the machine)."""
    pidfile = os.path.join(home(folder), "fetchmail.pid")
    command = ["fetchmail", "-f", rc, "--pidfile", pidfile] + list(args)
    return start(command, folder, **kwargs) if background else run(command, folder, **kwargs)
