#!/usr/bin/env python3
"""Prints the end of the output of every test that did not pass in the last CTest run of
each build folder given, so that a long `make test` log shows why at its very end.

    tools/failed-tests.py BUILD [BUILD ...] [--lines N]
"""
import argparse
import os
import re
import sys

BLOCK_START = re.compile(r"^\d+/\d+ Testing: (.+)$")
PASSED = ("Test Passed.", "Test Skipped.")


def failed_blocks(log_text):
    """(name, output lines, outcome) of each test block whose outcome is no pass."""
    name, output, in_output, outcome = None, [], False, None
    for line in log_text.splitlines():
        m = BLOCK_START.match(line)
        if m:
            if name is not None and outcome not in PASSED:
                yield name, output, outcome
            name, output, in_output, outcome = m.group(1), [], False, None
        elif name is None:
            continue
        elif line == "Output:":
            in_output = True
        elif line == "<end of output>":
            in_output = False
        elif in_output:
            output.append(line)
        elif line.startswith("Test ") and not line.startswith("Test time"):
            outcome = line.strip()
    if name is not None and outcome not in PASSED:
        yield name, output, outcome


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--lines", type=int, default=150)
    args = parser.parse_args(argv)
    for build in args.builds:
        path = os.path.join(build, "Testing", "Temporary", "LastTest.log")
        try:
            with open(path, errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        for name, output, outcome in failed_blocks(text):
            lines = output[1:] if output and output[0].startswith("-" * 20) else output  # the rule under "Output:"
            lines = lines or ["(no output)"]
            print("=" * 30, "%s: %s (%s), last %d lines" % (build, name, outcome, args.lines), "=" * 30)
            print("\n".join(lines[-args.lines:]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
