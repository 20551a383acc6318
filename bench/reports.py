#!/usr/bin/env python3
"""Delivery status reports under a burst: outgoing mails that the next server refuses for
good (550 to RCPT) are given up at once, and the delivery agent has the reply program hand a
report of each to the SMTP server (a sink that takes every mail). Prints reports per second
from the agent's start until the sink has them all, and the CPU the agent spent per report:
its own, and with the reply program and sending client it ran. With --callgrind the agent
runs under valgrind's callgrind (its started programs do not), counting the instructions
it executed for the reports only: the counts are zeroed once it is up, and what its threads
spend idle in as long is taken off.

    python3 bench/reports.py [--build build | --bin DIR] [--mails 200] [--rounds 3] [--callgrind [--keep DIR]]"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402

# How long the agent is watched idle under callgrind.
IDLE_SECONDS = 10


def own_and_children_cpu(pid):
    """CPU seconds of the process and of the children it has waited for."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick, (int(fields[13]) + int(fields[14])) / tick


def one_round(mails, callgrind, keep):
    from mailroot import MailRoot
    from remotehelpers import RemoteRoot, outgoing_mail
    from smtpsink import SmtpSink
    from test_duviz import dranmoor_config

    refusing = SmtpSink(replies={"RCPT": "550 5.1.1 no such user"})
    taking = SmtpSink()
    root = MailRoot(accounts=(), config={"AutoTransRetry": "0", "TrafficLogging": "0"})
    try:
        root.add_programs("duviz", "hobrisk")
        root.write("cfg/smarthosts", ">remote.test: 127.0.0.1:%d\n" % refusing.port)
        dranmoor_config(root, taking.port)
        if callgrind:
            root.wrapper = ["valgrind", "--tool=callgrind", "--callgrind-out-file=%s/callgrind.out.%%p" % root.root]
        root.start()
        pid = root.proc.pid
        idle_rate = 0
        if callgrind:
            # What the agent's threads spend on their looks while nothing is to do, per second:
            # taken off the count of the reports, which would otherwise grow with their time.
            benchlib.callgrind_zero(pid)
            idle_start = time.time()
            time.sleep(IDLE_SECONDS)
            idle_rate = benchlib.callgrind_dump(pid, root.root, None) / (time.time() - idle_start)
        own0, children0 = own_and_children_cpu(pid)
        start = time.time()
        for i in range(mails):
            RemoteRoot.place_outgoing(root, "%06d.eml" % i, outgoing_mail(
                "sender%d@example.test" % i, "nobody%d@remote.test" % i, "refused%d@example.test" % i))
        root.wait_for(lambda: len(taking.mails()) >= mails, "the reports", timeout=1200)
        took = time.time() - start
        own1, children1 = own_and_children_cpu(pid)
        instructions = max(0, benchlib.callgrind_dump(pid, root.root, keep) - idle_rate * took) if callgrind else 0
        return took, own1 - own0, children1 - children0, instructions
    finally:
        root.cleanup()
        refusing.close()
        taking.close()


def main():
    parser = argparse.ArgumentParser()
    benchlib.add_build_args(parser, rounds=3)
    parser.add_argument("--mails", type=int, default=200)
    parser.add_argument("--callgrind", action="store_true", help="count the agent's instructions (slow)")
    parser.add_argument("--keep", default=None, help="with --callgrind: a folder to copy the counts into")
    args = parser.parse_args()
    folder = benchlib.use_build(args)
    print("%s; %s" % (benchlib.machine(), folder))
    rates, own, total, instructions = [], [], [], []
    for n in range(args.rounds):
        took, own_cpu, children_cpu, counted = one_round(args.mails, args.callgrind, args.keep)
        rates.append(args.mails / took)
        own.append(own_cpu * 1000 / args.mails)
        total.append((own_cpu + children_cpu) * 1000 / args.mails)
        instructions.append(counted / args.mails)
        print("  round %d: %d reports in %.2f s; agent CPU %.2f ms/report, with its programs %.2f ms/report%s" %
              (n + 1, args.mails, took, own[-1], total[-1],
               ", %.0f agent instructions/report" % instructions[-1] if args.callgrind else ""), flush=True)
    print("%d mails given up: %.1f reports/s, agent CPU %.2f ms/report, with its programs %.2f ms/report%s (medians)" %
          (args.mails, statistics.median(rates), statistics.median(own), statistics.median(total),
           ", %.0f agent instructions/report" % statistics.median(instructions) if args.callgrind else ""))


if __name__ == "__main__":
    main()
