#!/usr/bin/env python3
"""Keep mode's cost by mailbox size: first runs of `jastmere -k` and `lintrove -k` (an empty
working folder, so every mail is collected and remembered) against a private Dovecot
(tests/helpers/dovecotpeer.py, Debian dovecot-pop3d and dovecot-imapd) holding N small
mails, for each N given. Prints, per program and N, the collector's processor time (user
and system) and the bytes it wrote (wchar of the kernel's I/O accounting, read before
the ended process is reaped: mail files, state and its few commands), each whole and per
mail. A cost that does not grow with the state keeps the per-mail figures of every N
within noise of each other. With --against DIR the programs of another build run in turn
(before and after a change). The working folders are in /dev/shm where there is one, so
the figures count what is written, not what the disk makes of it.

    python3 bench/collector_keep.py [--build build] [--against DIR] [--mails 2000,8000] [--rounds 3]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402

from imap_fetch import PASSWORD, USER, start_dovecot as start_dovecot_with  # noqa: E402


def start_dovecot(count):
    """A private Dovecot with count mails of about 1 KB in the INBOX (POP3 and IMAP4)."""
    return start_dovecot_with([benchlib.mail_text(1024, "mail %d" % n, ("From: Sender <sender%d@example.org>" % n,
                                                                        "Message-ID: <bench%d@example.org>" % n))
                               for n in range(1, count + 1)], "never")


def first_run(folder, program, port, env, to, place):
    """(processor seconds, bytes written) of one first -k run in a new working folder."""
    work = tempfile.mkdtemp(prefix="bench-keep-", dir=place)
    try:
        proc = subprocess.Popen([os.path.join(folder, program), "127.0.0.1", USER, PASSWORD, "-p", str(port),
                                 "-k", "-s"] + to, cwd=work, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        err = proc.stderr.read()
        # Ended but not reaped: its I/O accounting is still there to read.
        os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
        with open("/proc/%d/io" % proc.pid) as f:
            written = dict(line.split(": ") for line in f.read().splitlines())
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            sys.exit("%s failed (%d): %s" % (program, proc.returncode, err[-500:]))
        return usage.ru_utime + usage.ru_stime, int(written["wchar"])
    finally:
        shutil.rmtree(work)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    benchlib.add_build_args(parser, rounds=3)
    parser.add_argument("--against", default=None, help="folder of another build's programs, run in turn")
    parser.add_argument("--mails", default="2000,8000", help="mailbox sizes, comma-separated")
    args = parser.parse_args()
    ours = benchlib.use_build(args)
    import dovecotpeer
    from collectorworld import TO, make_world
    if not dovecotpeer.available():
        sys.exit("Dovecot is not installed (Debian dovecot-core, dovecot-pop3d, dovecot-imapd)")
    place = "/dev/shm" if os.path.isdir("/dev/shm") else None
    world = tempfile.mkdtemp(prefix="bench-keep-world-")
    env = dict(os.environ, MAILCONFIGDIR=make_world(world))
    print(benchlib.machine())
    print("first -k runs from a private Dovecot, mails of about 1 KB, into %s" % (place or tempfile.gettempdir()))
    rows = []
    try:
        for count in [int(n) for n in args.mails.split(",")]:
            dovecot = start_dovecot(count)
            try:
                contestants = []
                for name, folder in (("this", ours), ("against", args.against)):
                    if not folder:
                        continue
                    for program, port in (("jastmere", dovecot.pop3_port), ("lintrove", dovecot.imap_port)):
                        contestants.append(("%s %s" % (program, name),
                                            lambda f=folder, p=program, n=port: first_run(f, p, n, env, TO, place)))
                results = benchlib.interleave(contestants, args.rounds)
            finally:
                dovecot.close()
            for name, figures in results.items():
                cpu = statistics.median(f[0] for f in figures)
                written = statistics.median(f[1] for f in figures)
                rows.append((name, count, cpu, min(f[0] for f in figures), max(f[0] for f in figures), written))
        print()
        print("%-18s %7s %26s %12s %14s %12s" % ("program", "mails", "processor s med (min-max)", "ms / mail",
                                                 "bytes written", "bytes / mail"))
        for name, count, cpu, lo, hi, written in sorted(rows):
            print("%-18s %7d %10.2f (%.2f-%.2f) %12.3f %14d %12.0f" % (
                name, count, cpu, lo, hi, cpu * 1000 / count, written, written / count))
    finally:
        shutil.rmtree(world)


if __name__ == "__main__":
    main()
