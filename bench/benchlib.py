"""Shared parts of the benchmarks: the build to run, interleaved rounds with min/median/max,
SMTP clients (Postfix's smtp-source or a threaded Python client, one connection per mail or
many mails per connection), a private Postfix instance and process memory.

Every peer runs as a private instance: its own configuration, queue and mail folders under
one temporary folder and a high loopback port. The system's daemons are never touched."""

import glob
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "e2e"))
sys.path.insert(0, os.path.join(SRC, "tests", "helpers"))


# The build

def add_build_args(parser, rounds=5):
    parser.add_argument("--build", default=os.path.join(SRC, "build"),
                        help="build folder whose bin/ holds the programs (default: build/ of this tree)")
    parser.add_argument("--bin", default=None, help="folder of the programs (overrides --build)")
    if rounds:
        parser.add_argument("--rounds", type=int, default=rounds, help="rounds per figure (default %d)" % rounds)


def use_build(args, programs=("dranmoor",)):
    """Points the suite's helpers at the programs (those named must be there); must run
    before they are imported."""
    folder = os.path.abspath(args.bin or os.path.join(args.build, "bin"))
    for program in programs:
        if not os.path.exists(os.path.join(folder, program)):
            sys.exit("no %s in %s: build first, or give --build DIR" % (program, folder))
    os.environ["TOLVANE_BIN"] = folder
    # A stopped benchmark (timeout, kill) still stops its servers and peers in its finally blocks.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    os.environ.setdefault("TOLVANE_SRC", SRC)
    return folder


def machine():
    load = os.getloadavg()
    return "%s, %d processors, load %.1f %.1f %.1f" % (
        time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count(), load[0], load[1], load[2])


def fsync_note(count=50):
    """The disk's cost of one durable write (2 KB written and fsynced, where the servers'
    temporary folders are), which bounds every figure that syncs per mail."""
    times = []
    with tempfile.NamedTemporaryFile(prefix="bench-fsync-") as f:
        for _ in range(count):
            start = time.perf_counter()
            f.write(b"x" * 2048)
            f.flush()
            os.fsync(f.fileno())
            times.append(time.perf_counter() - start)
    return "this disk: write and fsync of 2 KB, median %.2f ms, max %.2f ms (of %d)" % (
        statistics.median(times) * 1000, max(times) * 1000, count)


# Rounds and figures

def interleave(contestants, rounds):
    """contestants: [(name, function returning a figure or a tuple of figures)]. Runs
    ours, peer, ours, peer ... for the given rounds; returns {name: [results]}."""
    results = {name: [] for name, _ in contestants}
    for n in range(rounds):
        for name, run in contestants:
            value = run()
            results[name].append(value)
            print("  round %d %-10s %s" % (n + 1, name, _show(value)), flush=True)
    return results


def _show(value):
    if isinstance(value, (tuple, list)):
        return " ".join("%.1f" % v for v in value)
    return "%.1f" % value


def spread(values):
    return min(values), statistics.median(values), max(values)


def print_table(title, unit, rows, higher_better=True):
    """rows: [(label, {name: [values]})] with the suite's figures first. Prints min/median/max
    per contestant and the ratio of the medians (ours / peer; for times, peer / ours too)."""
    print()
    print(title)
    names = []
    for _, per in rows:
        for name in per:
            if name not in names:
                names.append(name)
    width = max([34] + [len(label) + 2 for label, _ in rows])
    head = "%-*s" % (width, "measure") + "".join("%28s" % ("%s %s min/med/max" % (n, unit)) for n in names)
    if len(names) > 1:
        head += "%12s" % "ratio"
    print(head)
    for label, per in rows:
        line = "%-*s" % (width, label)
        medians = []
        for name in names:
            values = per.get(name)
            if not values:
                line += "%28s" % "-"
                medians.append(None)
                continue
            lo, med, hi = spread(values)
            line += "%28s" % ("%.1f / %.1f / %.1f" % (lo, med, hi))
            medians.append(med)
        if len(names) > 1 and medians[0] and medians[1]:
            ratio = medians[0] / medians[1]
            line += "%12s" % ("%.2f" % ratio if higher_better else "%.2fx" % ratio)
        print(line)
    if len(names) > 1:
        print("ratio: median of %s / median of %s%s" % (names[0], names[1],
              "" if higher_better else " (below 1: %s takes less)" % names[0]))


# CPU and memory

def cpu_seconds(pid):
    """User and system CPU seconds the process has used so far (all its threads)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid, field="VmRSS"):
    """A memory figure of /proc/<pid>/status in KiB: VmRSS now, VmHWM its peak."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    """Every descendant process id of pid."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        try:
            with open("/proc/%d/task/%d/children" % (parent, parent)) as f:
                kids = [int(p) for p in f.read().split()]
        except OSError:
            kids = []
        found += kids
        todo += kids
    return found


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


# Instructions

def callgrind_dump(pid, folder, keep=None):
    """Dumps (and so zeroes) the counts of a process under callgrind (written as
    folder/callgrind.out.<pid>...); the instructions since they were last zeroed. The dump is
    copied into the folder keep when one is given (for callgrind_annotate)."""
    before = set(glob.glob(os.path.join(folder, "callgrind.out.*")))
    subprocess.run(["callgrind_control", "-d", str(pid)], capture_output=True, check=True)
    [path] = set(glob.glob(os.path.join(folder, "callgrind.out.*"))) - before
    if keep:
        shutil.copy(path, keep)
    with open(path) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    return 0


def callgrind_zero(pid, timeout=60):
    """Zeroes the counts of a process under callgrind, once callgrind answers."""
    if not wait_until(lambda: subprocess.run(["callgrind_control", "-z", str(pid)],
                                             capture_output=True).returncode == 0, timeout):
        sys.exit("callgrind of process %d does not answer" % pid)


# Mails

def list_tools_folder(prefix, members):
    """A folder for runs of morvassy and duviz: cfg/ with lists.cfg and domains, the list
    lists/news of the members, queue/. Returns (folder, queue folder, environment)."""
    work = tempfile.mkdtemp(prefix=prefix)
    cfg, lists, queue = (os.path.join(work, n) for n in ("cfg", "lists", "queue"))
    for folder in (cfg, lists, queue):
        os.mkdir(folder)
    with open(os.path.join(cfg, "lists.cfg"), "w") as f:
        f.write("QueueDir: %s\nListDir: %s\n" % (queue, lists))
    with open(os.path.join(cfg, "domains"), "w") as f:
        f.write("example.test\n")
    with open(os.path.join(lists, "news"), "w") as f:
        f.write("".join(m + "\n" for m in members))
    return work, queue, dict(os.environ, MAILCONFIGDIR=cfg)


def run_peak(argv, env, cwd=None):
    """One program run: (its peak resident size in KiB, its exit code). Measured by GNU time:
    a child forked from this process would count this process's own size as its peak."""
    with tempfile.NamedTemporaryFile("r") as out:
        code = subprocess.call(["/usr/bin/time", "-q", "-f", "%M", "-o", out.name] + argv, env=env, cwd=cwd,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return int(out.read().split()[-1]), code


def mail_text(size, subject="bench", headers=()):
    """A mail of about size bytes (CR LF line ends), without the final dot."""
    line = b"a line of an ordinary mail body, about seventy-eight bytes long........\r\n"
    head = b"".join(h.encode() + b"\r\n" for h in headers) + b"Subject: " + subject.encode() + b"\r\n\r\n"
    return head + line * max(1, (size - len(head)) // len(line))


def count_files(folder, suffix=None):
    try:
        return sum(1 for n in os.listdir(folder) if suffix is None or n.endswith(suffix))
    except FileNotFoundError:
        return 0


def wait_until(condition, timeout, step=0.02):
    deadline = time.time() + timeout
    while not condition():
        if time.time() > deadline:
            return False
        time.sleep(step)
    return True


# SMTP clients

SMTP_SOURCE = shutil.which("smtp-source") or "/usr/sbin/smtp-source"


def smtp_source_available():
    return os.path.exists(SMTP_SOURCE)


def smtp_source(port, sessions, mails, size, per_mail=True, sender="bench@remote.example",
                recipient="alice@example.test", timeout=600):
    """Postfix's smtp-source: sessions in parallel, mails in all, size bytes of payload each;
    one connection per mail unless per_mail is False. Returns seconds, or raises."""
    cmd = [SMTP_SOURCE, "-s", str(sessions), "-m", str(mails), "-l", str(size), "-M", "bench.example",
           "-f", sender, "-t", recipient]
    if not per_mail:
        cmd.append("-d")
    cmd.append("127.0.0.1:%d" % port)
    start = time.perf_counter()
    done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=timeout)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError("smtp-source failed: %s" % done.stderr.decode(errors="replace").strip())
    return elapsed


def smtp_source_spread(port, sessions, mails, size, recipients, per_mail=True, sender="bench@remote.example",
                       timeout=600):
    """smtp-source names one recipient, so one process per recipient runs at once, the sessions
    and mails shared out among them (needs sessions >= len(recipients)). Returns seconds."""
    count = len(recipients)
    cmds = []
    for i, recipient in enumerate(recipients):
        share_s = sessions // count + (1 if i < sessions % count else 0)
        share_m = mails // count + (1 if i < mails % count else 0)
        if share_m == 0:
            continue
        cmd = [SMTP_SOURCE, "-s", str(max(1, share_s)), "-m", str(share_m), "-l", str(size), "-M", "bench.example",
               "-f", sender, "-t", recipient]
        if not per_mail:
            cmd.append("-d")
        cmds.append(cmd + ["127.0.0.1:%d" % port])
    start = time.perf_counter()
    procs = [subprocess.Popen(c, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for c in cmds]
    failed = []
    for proc in procs:
        try:
            _, err = proc.communicate(timeout=max(1.0, timeout - (time.perf_counter() - start)))
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
        if proc.returncode != 0:
            failed.append(err.decode(errors="replace").strip())
    elapsed = time.perf_counter() - start
    if failed:
        raise RuntimeError("smtp-source failed: %s" % failed[0])
    return elapsed


class _Session(threading.Thread):
    def __init__(self, port, jobs, lock, per_mail):
        super().__init__(daemon=True)
        self.port, self.jobs, self.lock, self.per_mail = port, jobs, lock, per_mail
        self.sent = 0
        self.error = None

    def _connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=120)
        f = sock.makefile("rb")

        def command(text, want):
            if text:
                sock.sendall(text)
            line = f.readline()
            while line[3:4] == b"-":
                line = f.readline()
            if not line.startswith(want):
                raise RuntimeError("%r: %r" % (text[:40], line))

        command(None, b"220")
        command(b"EHLO bench.example\r\n", b"250")
        return sock, command

    def run(self):
        conn = None
        try:
            while True:
                with self.lock:
                    if not self.jobs:
                        break
                    sender, recipient, data = self.jobs.pop()
                if conn is None:
                    conn = self._connect()
                sock, command = conn
                command(b"MAIL FROM:<%s>\r\n" % sender.encode(), b"250")
                command(b"RCPT TO:<%s>\r\n" % recipient.encode(), b"250")
                command(b"DATA\r\n", b"354")
                command(data + b".\r\n", b"250")
                self.sent += 1
                if self.per_mail:
                    command(b"QUIT\r\n", b"221")
                    sock.close()
                    conn = None
            if conn is not None:
                conn[1](b"QUIT\r\n", b"221")
                conn[0].close()
        except Exception as e:  # reported by the caller
            self.error = e


def run_threads(threads):
    """Starts the threads, waits for all of them; returns the seconds that took."""
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - start


def python_smtp(port, sessions, jobs, per_mail=True):
    """Sends jobs [(sender, recipient, data without the final dot)] over that many parallel
    sessions; returns seconds. Data must be dot-stuffed already (mail_text's is)."""
    jobs = list(reversed(jobs))
    lock = threading.Lock()
    threads = [_Session(port, jobs, lock, per_mail) for _ in range(sessions)]
    elapsed = run_threads(threads)
    errors = [t.error for t in threads if t.error]
    if errors:
        raise RuntimeError("%d sessions failed, first: %s" % (len(errors), errors[0]))
    return elapsed


# A private Postfix

POSTFIX = shutil.which("postfix") or "/usr/sbin/postfix"
POSTCONF = shutil.which("postconf") or "/usr/sbin/postconf"


def add_dovecot_args(parser):
    parser.add_argument("--dovecot-fsync", choices=("optimized", "always", "never"), default="optimized",
                        help="Dovecot's mail_fsync (default: optimized, Dovecot's own default)")
    parser.add_argument("--no-dovecot", action="store_true", help="ours alone")


def dovecot_missing(args, package):
    """Why the Dovecot side is skipped, or None (needs tests/helpers on the path)."""
    if args.no_dovecot:
        return "--no-dovecot given"
    import dovecotpeer
    return None if dovecotpeer.available() else "Dovecot is not installed (Debian %s)" % package


def postfix_missing():
    """Why a private Postfix cannot run here, or None."""
    if not os.path.exists(POSTFIX) or not os.path.exists(POSTCONF):
        return "Postfix is not installed (Debian package postfix: make bench-deps)"
    if os.getuid() != 0:
        return "a private Postfix needs root (its master starts its daemons as the postfix user)"
    if not smtp_source_available():
        return "smtp-source is missing (Debian package postfix)"
    return None


def postfix_version():
    try:
        return subprocess.run([POSTCONF, "-d", "-h", "mail_version"], capture_output=True, text=True,
                              timeout=30).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return "?"


def _daemon_directory():
    try:
        out = subprocess.run([POSTCONF, "-d", "-h", "daemon_directory"], capture_output=True, text=True,
                             timeout=30).stdout.strip()
        if out:
            return out
    except (OSError, subprocess.SubprocessError):
        pass
    return "/usr/lib/postfix/sbin"


class Postfix:
    """A private Postfix: its own config_directory, queue_directory and data_directory under
    one temporary folder, smtpd on a loopback high port, logging to a file of its own.

    mode "accept": every accepted mail is put on hold in the queue (HOLD action at the end
    of DATA), so the figure is acceptance into the queue only, like our SMTP server alone.
    mode "deliver": accounts' mails go through the queue manager and local(8) into a
    Maildir each (aliases to the Maildir folders), like our SMTP server and delivery agent.

    Postfix's own durability defaults stand: the queue file is fsynced before the 250
    reply, and local(8) fsyncs each Maildir file before its rename into new/."""

    FSYNC = ("Postfix %s: defaults; cleanup fsyncs each queue file before smtpd's 250, local(8) "
             "fsyncs each Maildir file before its rename into new/")

    @staticmethod
    def durability():
        return Postfix.FSYNC % postfix_version()

    def __init__(self, mode="accept", accounts=(), sessions=200):
        self.mode = mode
        self.root = tempfile.mkdtemp(prefix="bench-postfix-")
        os.chmod(self.root, 0o755)
        self.etc = os.path.join(self.root, "etc")
        self.queue = os.path.join(self.root, "queue")
        self.data = os.path.join(self.root, "data")
        self.mail = os.path.join(self.root, "mail")
        for folder in (self.etc, self.queue, self.data, self.mail):
            os.mkdir(folder)
        import pwd
        owner = pwd.getpwnam("postfix")
        os.chown(self.data, owner.pw_uid, owner.pw_gid)
        nobody = pwd.getpwnam("nobody")
        self.maildirs = {}
        for account in accounts:
            top = os.path.join(self.mail, account)
            for sub in ("", "new", "cur", "tmp"):
                os.mkdir(os.path.join(top, sub), 0o700)
                os.chown(os.path.join(top, sub), nobody.pw_uid, nobody.pw_gid)
            self.maildirs[account] = os.path.join(top, "new")
        self.port = _free_port()
        self.proc = None
        aliases = ", ".join("%s=%s/" % (a, os.path.join(self.mail, a)) for a in accounts)
        settings = {
            "compatibility_level": "3.6",
            "queue_directory": self.queue,
            "data_directory": self.data,
            "mail_owner": "postfix",
            "setgid_group": "postdrop",
            "myhostname": "bench.example",
            "mydomain": "example",
            "mydestination": "example.test",
            "inet_interfaces": "127.0.0.1",
            "inet_protocols": "ipv4",
            "mynetworks": "127.0.0.0/8",
            "local_recipient_maps": "",
            "alias_maps": "inline:{%s}" % aliases if accounts else "",
            "alias_database": "",
            "maillog_file": os.path.join(self.root, "maillog"),
            "maillog_file_prefixes": self.root,
            "smtputf8_enable": "no",
            "biff": "no",
            "default_process_limit": str(max(100, sessions + 20)),
        }
        if mode == "accept":
            settings["smtpd_end_of_data_restrictions"] = "check_client_access static:HOLD"
        with open(os.path.join(self.etc, "main.cf"), "w") as f:
            f.write("".join("%s = %s\n" % kv for kv in settings.items()))
        services = [
            "127.0.0.1:%d inet n - n - %d smtpd" % (self.port, max(100, sessions + 20)),
            "cleanup unix n - n - 0 cleanup",
            "qmgr unix n - n 300 1 qmgr",
            "rewrite unix - - n - - trivial-rewrite",
            "bounce unix - - n - 0 bounce",
            "defer unix - - n - 0 bounce",
            "trace unix - - n - 0 bounce",
            "anvil unix - - n - 1 anvil",
            "scache unix - - n - 1 scache",
            "proxymap unix - - n - - proxymap",
            "error unix - - n - - error",
            "retry unix - - n - - error",
            "discard unix - - n - - discard",
            "local unix - n n - - local",
            "postlog unix-dgram n - n - 1 postlogd",
        ]
        with open(os.path.join(self.etc, "master.cf"), "w") as f:
            f.write("\n".join(services) + "\n")

    def _postfix(self, *words):
        done = subprocess.run([POSTFIX, "-c", self.etc] + list(words), capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise RuntimeError("postfix %s failed: %s %s" % (" ".join(words), done.stderr, self.log()[-2000:]))

    def start(self):
        try:
            self._postfix("check")  # creates the queue folders
            self.proc = subprocess.Popen([os.path.join(_daemon_directory(), "master"), "-c", self.etc, "-d"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not wait_until(self._listening, 30, 0.1):
                raise RuntimeError("postfix did not start: %s" % self.log()[-2000:])
        except BaseException:
            self.close()
            raise
        return self

    def _listening(self):
        if self.proc.poll() is not None:
            raise RuntimeError("postfix master ended: %s" % self.log()[-2000:])
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def log(self):
        try:
            with open(os.path.join(self.root, "maillog"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def held(self):
        """Mails accepted and on hold in the queue."""
        return sum(len(files) for _, _, files in os.walk(os.path.join(self.queue, "hold")))

    def clear_held(self):
        for top, _, files in os.walk(os.path.join(self.queue, "hold")):
            for name in files:
                os.unlink(os.path.join(top, name))

    def delivered(self):
        return sum(count_files(folder) for folder in self.maildirs.values())

    def clear_delivered(self):
        for folder in self.maildirs.values():
            for name in os.listdir(folder):
                os.unlink(os.path.join(folder, name))

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()  # the master stops its daemons on SIGTERM
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not os.environ.get("KEEP"):
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


def _free_port():
    from suite import free_port
    return free_port()
