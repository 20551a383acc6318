#!/usr/bin/env python3
"""Remote delivery figure, the everyday case: a burst of outgoing mail for several domains,
each on its own loopback exchanger that answers at once. For each thread count the script
prints the mails sent per second, the CPU seconds the delivery agent spent on them, its
threads while it sends and the CPU it burns while idle afterwards.

    python3 bench/remote_send.py [--build build] [--mails 1000] [--domains 10] [--threads 2,8]"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402

cpu_seconds = benchlib.cpu_seconds


def thread_count(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def measure(mails, domains, threads):
    from remotehelpers import RemoteRoot, outgoing_mail
    from smtpsink import SmtpSink

    sinks = [SmtpSink() for _ in range(domains)]
    root = RemoteRoot(config={"AutoTransport.Threads": str(threads), "AutoTransRetry": "60"})
    try:
        root.smarthosts("".join(">d%d.example: 127.0.0.1:%d\n" % (i, s.port) for i, s in enumerate(sinks)))
        body = "\r\n".join("line %d of a mail of ordinary size, about sixty bytes" % i for i in range(60))
        for i in range(mails):
            root.place_outgoing("m%06d.eml" % i, outgoing_mail("alice@example.test", "bob@d%d.example" % (i % domains),
                                                              "m%d@example.test" % i, body=body))
        start = time.perf_counter()
        root.start()
        pid = root.proc.pid
        most = 0

        def sent():
            nonlocal most
            most = max(most, thread_count(pid))
            return sum(len(s.mails()) for s in sinks) >= mails and not root.files("outgoing")

        if not benchlib.wait_until(sent, 600):
            raise SystemExit("not every mail was sent within 600 s")
        wall = time.perf_counter() - start
        cpu = cpu_seconds(pid)
        time.sleep(1)
        idle_start = cpu_seconds(pid)
        time.sleep(5)
        idle = (cpu_seconds(pid) - idle_start) / 5
        return mails / wall, cpu, most, idle
    finally:
        root.cleanup()
        for s in sinks:
            s.close()


def main():
    parser = argparse.ArgumentParser()
    benchlib.add_build_args(parser, rounds=3)
    parser.add_argument("--mails", type=int, default=1000)
    parser.add_argument("--domains", type=int, default=10)
    parser.add_argument("--threads", default="2,8", help="AutoTransport.Threads values, comma separated")
    args = parser.parse_args()
    benchlib.use_build(args)

    print(benchlib.machine())
    print("feltrane, %d outgoing mails for %d domains on prompt loopback exchangers; min / median / max of %d" % (
        args.mails, args.domains, args.rounds))
    for threads in (int(t) for t in args.threads.split(",")):
        rates, cpus, most, idles = [], [], 0, []
        for _ in range(args.rounds):
            rate, cpu, peak, idle = measure(args.mails, args.domains, threads)
            rates.append(rate)
            cpus.append(cpu)
            most = max(most, peak)
            idles.append(idle)
        rates.sort()
        cpus.sort()
        idles.sort()
        mid = len(rates) // 2
        print("%2d threads: %.0f / %.0f / %.0f mails/s; %.2f / %.2f / %.2f CPU s; at most %d threads in the "
              "process; idle %.2f%% of a core" % (threads, rates[0], rates[mid], rates[-1], cpus[0], cpus[mid],
                                                  cpus[-1], most, idles[mid] * 100))


if __name__ == "__main__":
    main()
