#!/usr/bin/env python3
"""How the SMTP server's acceptance rate scales with the number of parallel sessions, one
connection per mail (connect, EHLO, MAIL, RCPT, DATA, QUIT), as a mail client or a relay
sends. Runs repeated rounds, the session counts interleaved within each round, and prints
mails per second as min/median/max per session count. Every 250 comes only after the
queue file and its folder entry are synced, so the figures include the fsyncs. The queue
folder is emptied between runs (not timed), so every run sees the same folder size.

The client is smtp-source (Debian's postfix package) when it is installed, else a small
client of this script (several processes of asyncio sessions).

    python3 bench/smtp_sessions.py [--bin build/bin [--bin other/bin]] [--sessions 16,20,100,128]
                                   [--mails 2000] [--size 2048] [--rounds 5] [--client auto]

Two --bin folders (a build before and after a change) run interleaved on the same mails.
"""

import argparse
import asyncio
import glob
import multiprocessing
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

SENDER = "bench@remote.example"
RECIPIENT = "alice@example.org"


async def _session(port, data, counter, failures):
    while counter[0] > 0:
        counter[0] -= 1
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)

            async def reply():
                line = await reader.readline()
                while line[3:4] == b"-":
                    line = await reader.readline()
                return line

            await reply()
            ok = True
            for command in (b"EHLO bench.example\r\n", b"MAIL FROM:<%s>\r\n" % SENDER.encode(),
                            b"RCPT TO:<%s>\r\n" % RECIPIENT.encode(), b"DATA\r\n", data, b"QUIT\r\n"):
                writer.write(command)
                line = await reply()
                ok = ok and line[:1] in (b"2", b"3")
            writer.close()
            if not ok:
                failures[0] += 1
        except OSError:
            failures[0] += 1


def _client_process(port, sessions, mails, data, result):
    async def run():
        counter, failures = [mails], [0]
        await asyncio.gather(*(_session(port, data, counter, failures) for _ in range(sessions)))
        return failures[0]
    result.put(asyncio.run(run()))


def run_python_client(port, sessions, mails, data):
    """Sessions spread over up to four processes; returns the number of refused mails."""
    procs = max(1, min(4, sessions // 8))
    result = multiprocessing.Queue()
    workers = []
    for i in range(procs):
        share_sessions = sessions // procs + (1 if i < sessions % procs else 0)
        share_mails = mails // procs + (1 if i < mails % procs else 0)
        workers.append(multiprocessing.Process(target=_client_process,
                                               args=(port, share_sessions, share_mails, data, result)))
    for w in workers:
        w.start()
    failures = sum(result.get() for _ in workers)
    for w in workers:
        w.join()
    return failures


def run_smtp_source(tool, port, sessions, mails, size):
    subprocess.run([tool, "-s", str(sessions), "-m", str(mails), "-l", str(size), "-f", SENDER, "-t", RECIPIENT,
                    "127.0.0.1:%d" % port], check=True, stdout=subprocess.DEVNULL)
    return 0


def start_server(bin_dir, counts, size):
    os.environ["TOLVANE_BIN"] = os.path.abspath(bin_dir)
    import suite
    suite.BIN = os.environ["TOLVANE_BIN"]
    cores = len(os.sched_getaffinity(0))
    srv = suite.ServerRun("dranmoor", config={"Mail.Size.Max": max(1024, size // 512), "TrafficLogging": 0,
                                              "MaxThreads": max(4, (2 * max(counts)) // cores + 1)},
                          files={"domains": "example.org\n"}, start=False)
    os.mkdir(os.path.join(srv.dir, "spool", "alice"))
    srv.start()
    return srv


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", action="append",
                        help="folder of the programs; given more than once, the builds run interleaved")
    parser.add_argument("--sessions", default="16,20,100,128", help="comma-separated session counts")
    parser.add_argument("--mails", type=int, default=2000, help="mails per run")
    parser.add_argument("--size", type=int, default=2048, help="bytes of mail text")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--client", choices=("auto", "smtp-source", "python"), default="auto")
    args = parser.parse_args()
    bins = args.bin or [os.path.join(HERE, "..", "build", "bin")]
    counts = [int(x) for x in args.sessions.split(",")]
    tool = shutil.which("smtp-source") or ("/usr/sbin/smtp-source" if os.path.exists("/usr/sbin/smtp-source")
                                           else None)
    if args.client == "python" or tool is None:
        if args.client == "smtp-source":
            sys.exit("smtp-source is not installed")
        tool = None
    line = b"x" * 76 + b"\r\n"
    data = b"Subject: bench\r\n\r\n" + line * max(1, (args.size - 40) // len(line)) + b".\r\n"
    servers = []
    rates = {(b, n): [] for b in range(len(bins)) for n in counts}
    try:
        for b in bins:
            servers.append(start_server(b, counts, args.size))
        print("client %s, %d mails of %d bytes per run, one connection per mail, %d rounds" %
              ("smtp-source" if tool else "python asyncio", args.mails, args.size, args.rounds))
        for r in range(args.rounds):
            for n in counts:
                for b, srv in enumerate(servers):
                    start = time.perf_counter()
                    if tool:
                        failures = run_smtp_source(tool, srv.port, n, args.mails, args.size)
                    else:
                        failures = run_python_client(srv.port, n, args.mails, data)
                    elapsed = time.perf_counter() - start
                    queue = os.path.join(srv.dir, "queue")
                    stored = len(glob.glob(os.path.join(queue, "*.eml")))
                    rates[(b, n)].append(stored / elapsed)
                    print("round %d, %s, %3d sessions: %7.1f mails/s (%d stored, %d refused)" %
                          (r + 1, bins[b], n, stored / elapsed, stored, failures), flush=True)
                    for path in glob.glob(os.path.join(queue, "*")):
                        os.unlink(path)
        print("build  sessions  min      median   max   (mails/s)")
        for b in range(len(bins)):
            for n in counts:
                values = rates[(b, n)]
                print("%s  %8d  %7.1f  %7.1f  %7.1f" % (bins[b], n, min(values), statistics.median(values),
                                                        max(values)))
    finally:
        for srv in servers:
            srv.close()


if __name__ == "__main__":
    main()
