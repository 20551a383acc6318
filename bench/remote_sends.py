#!/usr/bin/env python3
"""Remote send figures: how fast the delivery agent sends mails to a healthy exchanger (a
loopback peer that answers at once), with its default two delivery threads. For a batch of
mails placed at once (small ones, and ones of 20 KB), each with a header block of the usual
20 fields: the time until the peer has all, mails a second, and the time each mail's data
takes, from the peer's 354 until it has the line that ends the data (min / median / 99th
percentile / max).

Wall times on a busy machine say little; --callgrind runs the agent under valgrind's
callgrind and counts its user-space instructions per remote send instead (what its threads
spend idle in as long taken off); --keep DIR copies the counts for callgrind_annotate.

    python3 bench/remote_sends.py [--build build | --bin DIR] [--batch 1000] [--callgrind [--keep DIR]]"""

import argparse
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402


class Peer:
    """Takes every mail at once and notes how long each one's data took."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.data_times = []
        threading.Thread(target=self.serve, daemon=True).start()

    def count(self):
        with self.lock:
            return len(self.data_times)

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    def session(self, conn):
        try:
            self.talk(conn)
        except OSError:
            pass  # the agent went away

    def talk(self, conn):
        with conn:
            conn.sendall(b"220 peer ESMTP\r\n")
            buf = b""
            while True:
                while b"\r\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                line, buf = buf.split(b"\r\n", 1)
                verb = line[:4].upper()
                if verb == b"EHLO":
                    conn.sendall(b"250-peer\r\n250 8BITMIME\r\n")
                elif verb == b"DATA":
                    conn.sendall(b"354 go\r\n")
                    start = time.perf_counter()
                    while not (buf.endswith(b"\r\n.\r\n") or buf == b".\r\n"):
                        chunk = conn.recv(65536)
                        if not chunk:
                            return
                        buf += chunk
                    took = time.perf_counter() - start
                    buf = b""
                    conn.sendall(b"250 taken\r\n")
                    with self.lock:
                        self.data_times.append(took)
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")

    def close(self):
        self.listener.close()


# The header block of a usual mail beside the envelope fields, From, To, Subject and
# Message-ID: relays' trace fields, a signature folded over lines, list and program fields.
HEADERS = (
    "Received: from mail.example.test (mail.example.test [192.0.2.25])\r\n\tby mx.example.test with ESMTPS"
    " id 4Zx2Qd1Kz9; Tue, 11 Mar 2025 09:14:07 +0000",
    "Received: from [10.0.0.7] (unknown [198.51.100.4])\r\n\tby mail.example.test with ESMTPSA;"
    " Tue, 11 Mar 2025 09:14:05 +0000",
    "Received: by workstation.example.test with local; Tue, 11 Mar 2025 09:14:04 +0000",
    "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.test; s=sel2025;\r\n"
    "\th=from:to:subject:date:message-id:mime-version:content-type;\r\n"
    "\tbh=2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7XIkfJVOzv8=;\r\n"
    "\tb=V8YUvXTw1yvyT6f9CbjN1yQ0nG7pJ0oRC2gHh3b3m1oS4xB2jq7uA9K6sd0h5Lrq3tYpZ1xWc8m2XkQe7vNfB4"
    "dR0aLs9yHgT1uJ6iK3oP5wE2rQ8zV7cX4bN1mM0lK9jH8gF7dS6aQ5wE4rT3yU2iO1pZ0xC9vB8nM7==",
    "Date: Tue, 11 Mar 2025 10:14:03 +0100",
    "Cc: Carol Example <carol@example.test>, dave@remote.test",
    "Reply-To: Alice Example <alice.replies@example.test>",
    "In-Reply-To: <20250310163201.GA4411@remote.test>",
    "References: <20250309120001.GA1001@example.test>\r\n <20250310163201.GA4411@remote.test>",
    "MIME-Version: 1.0",
    "Content-Type: text/plain; charset=utf-8; format=flowed",
    "Content-Transfer-Encoding: 7bit",
    "User-Agent: Mail program 1.4",
    "List-Id: Project talk <talk.lists.example.test>",
    "List-Unsubscribe: <mailto:talk-leave@lists.example.test>",
    "X-Spam-Score: -0.1",
)


def batch(root, peer, count, body, tag, counter=None):
    """Sends a batch; with counter (callgrind) the agent's instructions per mail are printed."""
    from remotehelpers import outgoing_mail
    folder = root.path("staging-" + tag)
    os.mkdir(folder)
    for i in range(count):
        with open(os.path.join(folder, "%s%05d.eml" % (tag, i)), "wb") as f:
            f.write(outgoing_mail("alice@example.test", "bob@remote.test", "%s%d@example.test" % (tag, i), body=body,
                                  headers=HEADERS))
    with peer.lock:
        peer.data_times = []
    if counter is not None:
        counter.zero()
    start = time.perf_counter()
    for name in sorted(os.listdir(folder)):
        os.rename(os.path.join(folder, name), root.path("outgoing", name))
    if not benchlib.wait_until(lambda: peer.count() >= count, 3600, 0.005):
        raise SystemExit("the batch was not sent within an hour")
    took = time.perf_counter() - start
    if counter is not None:
        print("%d mails of %d bytes: %.0f agent instructions per remote send" % (
            count, len(body), counter.instructions(took) / count), flush=True)
        return
    times = sorted(peer.data_times)
    ms = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000  # noqa: E731
    print("%d mails of %d bytes: %.2f s, %.0f mails/s; data %.2f / %.2f / %.2f / %.2f ms" % (
        count, len(body), took, count / took, times[0] * 1000, ms(0.5), ms(0.99), times[-1] * 1000))


class Counter:
    """The instructions of the agent under callgrind, less what its threads spend idle."""

    IDLE_SECONDS = 10

    def __init__(self, root, keep):
        self.pid, self.folder, self.keep = root.proc.pid, root.root, keep
        benchlib.callgrind_zero(self.pid)
        start = time.time()
        time.sleep(self.IDLE_SECONDS)
        self.idle_rate = benchlib.callgrind_dump(self.pid, self.folder) / (time.time() - start)

    def zero(self):
        subprocess.run(["callgrind_control", "-z", str(self.pid)], capture_output=True, check=True)

    def instructions(self, took):
        return max(0, benchlib.callgrind_dump(self.pid, self.folder, self.keep) - self.idle_rate * took)


def main():
    parser = argparse.ArgumentParser()
    benchlib.add_build_args(parser, rounds=0)
    parser.add_argument("--batch", type=int, default=None, help="mails placed at once (default 1000, 200 with --callgrind)")
    parser.add_argument("--callgrind", action="store_true", help="count the agent's instructions (slow)")
    parser.add_argument("--keep", default=None, help="with --callgrind: a folder to copy the counts into")
    args = parser.parse_args()
    count = args.batch or (200 if args.callgrind else 1000)
    print("%s; %s" % (benchlib.machine(), benchlib.use_build(args, programs=("feltrane",))))
    from remotehelpers import RemoteRoot

    peer = Peer()
    root = RemoteRoot()
    try:
        root.smarthosts(">: 127.0.0.1:%d\n" % peer.port)
        if args.callgrind:
            root.wrapper = ["valgrind", "--tool=callgrind", "--callgrind-out-file=%s/callgrind.out.%%p" % root.root]
        root.start()
        counter = Counter(root, args.keep) if args.callgrind else None
        batch(root, peer, count, "hello\r\n", "s", counter)
        batch(root, peer, count, ("x" * 78 + "\r\n") * 256, "l", counter)
    finally:
        root.cleanup()
        peer.close()


if __name__ == "__main__":
    main()
