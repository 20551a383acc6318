"""A world of its own for each end-to-end test: a fresh folder holding an empty HOME (with
the XDG folders and FETCHMAILHOME below it), TMPDIR and XDG_RUNTIME_DIR, UTC and the C
locale, no proxy for loopback, and none of the variables through which the machine, its user
or a service manager would reach into a program (MAIL, MAILCONFIGDIR, NOTIFY_SOCKET, ...).
Nothing a test starts reads ~/.muttrc, ~/.fetchmailrc, ~/Mail or a lock of another run.

    python3 testworld.py COMMAND ARGS...   runs COMMAND in a new world, removes it after
                                           (KEEP=1 keeps it)
    import testworld; testworld.enter()    the same for this process (a no-op inside a world)
    testworld.client_env(home)             the environment for a client program whose HOME
                                           is home (made empty if missing)
    testworld.free_port()                  a loopback port kept for this test process
"""
import atexit
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# No process start of a test takes along a program file that another thread is writing.
import programfiles  # noqa: F401

# Set in a world: its folder.
MARK = "TOLVANE_TEST_WORLD"

# Read by programs of the machine or by ours; a test sets the ones it needs itself.
DROPPED = {
    "MAIL", "MAILPATH", "MAILCHECK", "MAILCAPS", "MBOX", "EMAIL", "REPLYTO", "NAME", "MUTT", "MUTTRC",
    "FETCHMAILUSER", "HOME_ETC", "CURL_HOME", "CURL_CA_BUNDLE", "WGETRC", "SSL_CERT_FILE", "SSL_CERT_DIR",
    "OPENSSL_CONF", "RANDFILE", "LANGUAGE", "LOCALDOMAIN", "HOSTALIASES", "RES_OPTIONS", "MAILCONFIGDIR",
    "MAILUNITDIR", "NOTIFY_SOCKET", "INVOCATION_ID", "JOURNAL_STREAM", "LISTEN_FDS", "LISTEN_PID",
    "LISTEN_FDNAMES", "WATCHDOG_PID", "WATCHDOG_USEC", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
    "XAUTHORITY", "EDITOR", "VISUAL", "PAGER", "SSH_AUTH_SOCK", "GNUPGHOME",
}

LOOPBACK = ["127.0.0.1", "::1", "localhost"]

FIXED = {"TZ": "UTC", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}


def _dropped(name):
    return name in DROPPED or name.startswith("SWAKS_")


# Sockets that hold the ports handed out by free_port until the test process ends.
_reserved_ports = []


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    """A port no other test and no outgoing connection can take: a bound socket with
    SO_REUSEADDR keeps it reserved (the kernel gives neither bind(0) nor connect() a port
    that is bound so), while a server's listener with SO_REUSEADDR can still bind it."""
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, 0))
    _reserved_ports.append(s)
    return s.getsockname()[1]


def home_env(home):
    """The variables that name a client's own folders, all below home (made if missing)."""
    names = {"HOME": home, "FETCHMAILHOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
             "XDG_CACHE_HOME": os.path.join(home, ".cache"), "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
             "XDG_STATE_HOME": os.path.join(home, ".local", "state")}
    for folder in names.values():
        os.makedirs(folder, mode=0o700, exist_ok=True)
    return names


def world_env(base, folder):
    """base cleared of the machine's variables, with the world in folder."""
    env = {k: v for k, v in base.items() if not _dropped(k)}
    env.update(FIXED)
    # A proxy may be how the machine reaches the outside (npm); loopback never goes through one.
    for name in ("no_proxy", "NO_PROXY"):
        env[name] = ",".join([v for v in env.get(name, "").split(",") if v] + LOOPBACK)
    env.update(home_env(os.path.join(folder, "home")))
    for name, sub, mode in (("TMPDIR", "tmp", 0o1777), ("XDG_RUNTIME_DIR", "run", 0o700)):
        path = os.path.join(folder, sub)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
        env[name] = path
    env[MARK] = folder
    return env


def new_world():
    """A new world folder; others may pass through it (Dovecot's mail processes run as nobody)."""
    folder = tempfile.mkdtemp(prefix="tw-", dir="/tmp")
    os.chmod(folder, 0o755)
    return folder


def enter():
    """Moves this process (and what it starts) into a world of its own, removed at exit."""
    if os.environ.get(MARK):
        return
    folder = new_world()
    env = world_env(os.environ, folder)
    os.environ.clear()
    os.environ.update(env)
    tempfile.tempdir = None
    time.tzset()
    atexit.register(leave, folder)


def leave(folder):
    """Removes a world, unless KEEP is set (as the benchmarks keep their folders to look into)."""
    if os.environ.get("KEEP"):
        sys.stderr.write("kept %s\n" % folder)
    else:
        shutil.rmtree(folder, ignore_errors=True)


def client_env(home, **extra):
    """The environment for one client program run: this world's, with HOME and the client's
    folders below home, plus extra."""
    enter()
    env = dict(os.environ)
    env.update(home_env(home))
    env.update({k: str(v) for k, v in extra.items()})
    return env


def main(argv):
    if not argv:
        sys.stderr.write("usage: testworld.py COMMAND ARGS...\n")
        return 2
    folder = new_world()
    try:
        child = subprocess.Popen(argv, env=world_env(os.environ, folder))
        # Stopped (CTest's timeout, Ctrl-C), the test stops too, and its world goes.
        for sig in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, lambda number, _: child.send_signal(number))
        try:
            code = child.wait()
        except KeyboardInterrupt:
            code = child.wait()
        return code if code >= 0 else 128 - code
    finally:
        leave(folder)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
