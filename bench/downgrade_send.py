#!/usr/bin/env python3
"""Re-encoding figure: how fast hobrisk sends a multipart mail whose parts must be made
quoted-printable on the way (8-bit text to a server without 8BITMIME), read from its file
in pieces. For a mail of many small parts and one of a few large ones (--mb MB each):
seconds from start to exit and MB of mail file per second, min / median / max of --rounds.

    python3 bench/downgrade_send.py [--build build] [--mb 16] [--rounds 5]"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402


def multipart(size, parts):
    text = ("Gr\u00fc\u00dfe aus K\u00f6ln, eine Zeile von etwa sechzig Bytes\r\n" * 64).encode("utf-8")
    part_size = size // parts
    body = text * (part_size // len(text) + 1)
    out = [b"X-Envelope-From: <s@example.test>\r\nX-Envelope-To: <r@remote.example>\r\nFrom: s@example.test\r\n"
           b"Subject: parts\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"P\"\r\n\r\n"]
    for i in range(parts):
        out.append(b"--P  \r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body[:part_size] + b"\r\n")
    out.append(b"--P--\r\n")
    return b"".join(out)


def main():
    parser = argparse.ArgumentParser()
    benchlib.add_build_args(parser, rounds=5)
    parser.add_argument("--mb", type=int, default=16)
    args = parser.parse_args()
    folder = benchlib.use_build(args)
    from large_mail import DiscardSink

    print("hobrisk, a %d MB multipart of 8-bit text to a server without 8BITMIME (quoted-printable on the way);"
          " min / median / max of %d" % (args.mb, args.rounds))
    for parts in (1000, 4):
        data = multipart(args.mb * 1024 * 1024, parts)
        times = []
        with tempfile.TemporaryDirectory() as tmp:
            os.mkdir(os.path.join(tmp, "cfg"))
            env = dict(os.environ, MAILCONFIGDIR=os.path.join(tmp, "cfg"))
            for _ in range(args.rounds):
                path = os.path.join(tmp, "m.eml")
                with open(path, "wb") as f:
                    f.write(data)
                sink = DiscardSink(eight_bit=False)
                try:
                    start = time.monotonic()
                    r = subprocess.run([os.path.join(folder, "hobrisk"), "127.0.0.1", path, "-p", str(sink.port), "-s"],
                                       capture_output=True, env=env, timeout=600, cwd=tmp)
                    times.append(time.monotonic() - start)
                    if r.returncode != 0 or sink.count != 1:
                        sys.exit("hobrisk failed: %r" % r.stderr[-500:])
                finally:
                    sink.close()
        mb = len(data) / 1048576
        print("  %4d parts: %.2f / %.2f / %.2f s; %.1f / %.1f / %.1f MB/s"
              % (parts, min(times), statistics.median(times), max(times), mb / max(times),
                 mb / statistics.median(times), mb / min(times)))


if __name__ == "__main__":
    main()
