#!/usr/bin/env python3
"""Header block figures: how far each program's peak memory rises for a mail whose header
block is large, and how long it takes, for shapes of block (one unknown field, fields of
1 KB, fields of 4 bytes, and one large field of each kind the readers take apart:
Message-ID, From, Subject in ASCII and 8-bit, Content-Type, To) at several sizes (by
default 1 MB, just under the 4 MiB limit, 16 MB):
- dranmoor taking the mail for 2 recipients with no size limit (from the final dot to its
  reply; a block over the limit is refused with 552);
- feltrane delivering a queue file for one mailbox and one remote server, and one for four
  mailboxes (a block over the limit is parked), and a queue file whose X-Envelope-To names
  as many unknown recipients as fit the size;
- morvassy distributing it to 2 members, duviz answering it with a report that attaches
  its header (-b header) and the whole mail (-b full), and with a reply; peak above the
  same run on a mail without the large block (GNU time).
Run it against an older build (--build) to see the growth a header used to cost.

    python3 bench/header_blocks.py [--build build] [--sizes 1,3.9,16] [--shapes Message-ID,To]"""

import argparse
import os
import shutil
import smtplib
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402
import headershapes  # noqa: E402

MB = 1024 * 1024
BLOCKS = ("one field", "1 KB fields", "4-byte fields")
SHAPES = BLOCKS + tuple(name for name, _ in headershapes.KINDS)


def header(shape, size):
    """The header lines of a mail whose block is about size bytes, most of it in the shape."""
    if shape in BLOCKS:
        if shape == "one field":
            fields = b"X-Big: " + b"a" * (size - 9) + b"\r\n"
        else:
            line = b"X-F: " + b"b" * 1017 + b"\r\n" if shape == "1 KB fields" else b"X:\r\n"
            fields = line * (size // len(line))
        return HEAD + fields
    field = dict(headershapes.KINDS)[shape](size)
    return headershapes.head_beside(field) + field


HEAD = b"From: <sender@remote.test>\r\nSubject: large header\r\n"


class PeakWatch:
    """A process's peak memory from now on, above what it holds now (VmHWM reset)."""

    def __init__(self, pid):
        self.pid = pid
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        self.start = benchlib.rss_kib(pid, "VmRSS")

    def grown(self):
        return benchlib.rss_kib(self.pid, "VmHWM") - self.start


def show(program, shape, mb, kib, seconds, outcome):
    print("  %-16s %-14s %5.1f MB: %+8d KiB  %6.2f s  %s" % (program, shape, mb, kib, seconds, outcome), flush=True)


def smtp_figures(shapes, sizes):
    from suite import ServerRun
    for shape in shapes:
        for mb in sizes:
            srv = ServerRun("dranmoor", config={"Mail.Size.Max": 0}, start=False,
                            files={"domains": "example.test\n", "aliases": ""})
            try:
                for account in ("alice", "bob"):
                    os.mkdir(srv.path("spool/" + account))
                srv.start()
                smtp = smtplib.SMTP("127.0.0.1", srv.port, timeout=600)
                watch = PeakWatch(srv.proc.pid)
                start = time.time()
                try:
                    smtp.sendmail("sender@remote.test", ["alice@example.test", "bob@example.test"],
                                  header(shape, int(mb * MB)) + b"\r\nbody\r\n")
                    outcome = "stored"
                except smtplib.SMTPException as e:
                    outcome = "refused %s" % getattr(e, "smtp_code", e)
                show("dranmoor", shape, mb, watch.grown(), time.time() - start, outcome)
                smtp.quit()
            finally:
                srv.close()


# The delivery roads: a name, the mailboxes and whether one copy goes to a remote server.
DELIVERIES = (("feltrane", ("alice",), True), ("feltrane 4 boxes", ("alice", "bob", "dave", "erin"), False))


def delivery_figures(shapes, sizes):
    from remotehelpers import RemoteRoot
    from smtpsink import SmtpSink
    for program, boxes, remote in DELIVERIES:
        for shape in shapes:
            for mb in sizes:
                sink = SmtpSink()
                root = RemoteRoot(config={"Header.Forward.DMARCWorkaround": "0"}, domains=("example.test",),
                                  accounts=boxes, aliases={"carol": "carol@remote.test"})
                try:
                    root.smarthosts(">remote.test: 127.0.0.1:%d\n" % sink.port)
                    root.start()
                    watch = PeakWatch(root.proc.pid)
                    start = time.time()
                    recipients = [b"%s@example.test" % box.encode() for box in boxes + (("carol",) if remote else ())]
                    root.queue_mail("big.eml", b"X-Envelope-From: <sender@remote.test>\r\nX-Envelope-To: <"
                                    + b">, <".join(recipients) + b">\r\n" + header(shape, int(mb * MB))
                                    + b"\r\nbody\r\n")
                    done = lambda: root.files("error") or (  # noqa: E731
                        all(root.files("spool", box) for box in boxes) and root.files("outgoing") == []
                        and (not remote or (sink.sessions and all(s.data for s in sink.sessions))))
                    benchlib.wait_until(done, 600)
                    outcome = "parked" if root.files("error") else "delivered"
                    show(program, shape, mb, watch.grown(), time.time() - start, outcome)
                finally:
                    root.cleanup()
                    sink.close()


def recipients_figures(sizes):
    """A dropped queue file whose X-Envelope-To names as many addresses as fit the size, none
    of them a mailbox here: each is tried (and refused) on its own copy of the mail."""
    from remotehelpers import RemoteRoot
    for mb in sizes:
        count = int(mb * MB) // 24
        if count * 24 > 4 * MB:
            continue  # past the limit the file is parked unread, as above
        root = RemoteRoot(domains=("example.test",), accounts=("alice",))
        try:
            root.start()
            watch = PeakWatch(root.proc.pid)
            start = time.time()
            addresses = b", ".join(b"<n%06d@example.test>" % i for i in range(count))
            root.queue_mail("many.eml", b"X-Envelope-From: <sender@remote.test>\r\nX-Envelope-To: " + addresses
                            + b"\r\n" + HEAD + b"\r\nbody\r\n")
            benchlib.wait_until(lambda: root.files("error"), 600)
            show("feltrane", "%d recipients" % count, mb, watch.grown(), time.time() - start, "refused, parked")
        finally:
            root.cleanup()


def tool_figures(bin_dir, shapes, sizes):
    if not os.path.exists("/usr/bin/time"):
        print("morvassy and duviz: no /usr/bin/time (GNU time), skipped")
        return
    work, queue, env = benchlib.list_tools_folder("bench-headers-", ["m1@example.test", "m2@example.test"])
    template, mail, out = (os.path.join(work, n) for n in ("t.eml", "m.eml", "out.eml"))
    with open(template, "wb") as f:
        f.write(b"From: news@example.test\r\nSubject: about your mail\r\n\r\nSee below.\r\n")
    duviz = [os.path.join(bin_dir, "duviz"), mail, "-t", template, "-o", out, "-k", "-s"]
    runs = (("morvassy", [os.path.join(bin_dir, "morvassy"), "news", mail, "-k", "-s"]),
            ("duviz -b header", duviz + ["-b", "header"]), ("duviz -b full", duviz + ["-b", "full"]),
            ("duviz reply", duviz))

    def run(argv, head):
        for name in os.listdir(queue):
            os.unlink(os.path.join(queue, name))
        # Each run is a first post and a first answer: the list and the reply program
        # would refuse the same Message-ID or sender again.
        for name in ("out.eml", "autoreplied", os.path.join("lists", "news.posted")):
            if os.path.exists(os.path.join(work, name)):
                os.unlink(os.path.join(work, name))
        with open(mail, "wb") as f:
            f.write(b"X-Envelope-From: <sender@remote.test>\r\nX-Envelope-To: <news@example.test>\r\n" + head
                    + b"\r\nbody\r\n")
        start = time.time()
        peak, code = benchlib.run_peak(argv, env, cwd=work)
        return peak, time.time() - start, code

    try:
        for name, argv in runs:
            base = run(argv, HEAD)[0]
            for shape in shapes:
                for mb in sizes:
                    kib, seconds, code = run(argv, header(shape, int(mb * MB)))
                    show(name, shape, mb, kib - base, seconds, "exit %d" % code)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    benchlib.add_build_args(parser, rounds=None)
    parser.add_argument("--sizes", default="1,3.9,16", help="block sizes in MB, comma separated")
    parser.add_argument("--shapes", default=",".join(SHAPES), help="shapes of block, comma separated (default: %(default)s)")
    args = parser.parse_args()
    bin_dir = benchlib.use_build(args)
    sizes = [float(s) for s in args.sizes.split(",")]
    shapes = [s for s in args.shapes.split(",") if s]
    unknown = [s for s in shapes if s not in SHAPES]
    if unknown:
        sys.exit("unknown shapes: %s (known: %s)" % (", ".join(unknown), ", ".join(SHAPES)))
    print("header blocks: peak memory growth and time (%s)" % benchlib.machine())
    smtp_figures(shapes, sizes)
    delivery_figures(shapes, sizes)
    recipients_figures(sizes)
    tool_figures(bin_dir, shapes, sizes)


if __name__ == "__main__":
    main()
