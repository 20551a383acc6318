#!/usr/bin/env python3
"""Remote send figures: how fast the delivery agent sends mails to a healthy exchanger (a
loopback peer that answers at once), with its default two delivery threads. For a batch of
mails placed at once (small ones, and ones of 20 KB): the time until the peer has all, mails
a second, and the time each mail's data takes, from the peer's 354 until it has the line
that ends the data (min / median / 99th percentile / max).

    python3 bench/remote_sends.py [--build build] [--batch 1000]"""

import argparse
import os
import socket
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


def batch(root, peer, count, body, tag):
    from remotehelpers import outgoing_mail
    folder = root.path("staging-" + tag)
    os.mkdir(folder)
    for i in range(count):
        with open(os.path.join(folder, "%s%05d.eml" % (tag, i)), "wb") as f:
            f.write(outgoing_mail("alice@example.test", "bob@remote.test", "%s%d@example.test" % (tag, i), body=body))
    with peer.lock:
        peer.data_times = []
    start = time.perf_counter()
    for name in sorted(os.listdir(folder)):
        os.rename(os.path.join(folder, name), root.path("outgoing", name))
    if not benchlib.wait_until(lambda: peer.count() >= count, 600, 0.005):
        raise SystemExit("the batch was not sent within 600 s")
    took = time.perf_counter() - start
    times = sorted(peer.data_times)
    ms = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000  # noqa: E731
    print("%d mails of %d bytes: %.2f s, %.0f mails/s; data %.2f / %.2f / %.2f / %.2f ms" % (
        count, len(body), took, count / took, times[0] * 1000, ms(0.5), ms(0.99), times[-1] * 1000))


def main():
    parser = argparse.ArgumentParser()
    benchlib.add_build_args(parser, rounds=0)
    parser.add_argument("--batch", type=int, default=1000, help="mails placed at once")
    args = parser.parse_args()
    benchlib.use_build(args)
    from remotehelpers import RemoteRoot

    print(benchlib.machine())
    peer = Peer()
    root = RemoteRoot()
    try:
        root.smarthosts(">: 127.0.0.1:%d\n" % peer.port)
        root.start()
        batch(root, peer, args.batch, "hello\r\n", "s")
        batch(root, peer, args.batch, ("x" * 78 + "\r\n") * 256, "l")
    finally:
        root.cleanup()
        peer.close()


if __name__ == "__main__":
    main()
