"""SPF evaluation against the public RFC 7208 test suite, with the DNS data of each
scenario served by the loopback DNS responder.

The evaluator is a subset of the standard with result rules of its own, so some cases
give another result than the standard asks for. Each such case is listed in DIFFERENCES
with the reason; any other difference fails the test, and so does a listed case whose
result changed.
"""

import gzip
import os
import shlex
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "helpers"))
from dnsresponder import DnsResponder  # noqa: E402

SUITE = "/usr/share/doc/python3-spf/rfc7208-tests.yml.gz"

# Our result codes as the standard's names; 0 covers both "none" and "neutral".
NAMES = {0: ("none", "neutral"), 1: ("pass",), 2: ("fail",), 3: ("softfail",), 4: ("pass",), 5: ("permerror",)}

# Why a case gives another result than the standard asks for.
LOOSE = "record text is not checked for syntax or 7-bit characters: a name that cannot exist has no records"
TRIMMED = "terms are trimmed and the text ends at a NUL byte, so the term reads as a valid one"
PIECES = "TXT strings are joined only after a blank; a piece after no blank is dropped"
TXT_FAILURE = "a failed TXT lookup gives neutral; there is no temporary-error result"
LAST_WINS = "of several records the last one wins"
VERSION_CASE = "the version tag is compared with its case as written"
FIRST_DECIDES = "terms are evaluated in order and evaluation ends at the first deciding one; later syntax is not read"
UNKNOWN_TERM = "any term the evaluator does not know, an unknown modifier included, gives the error result"
REDIRECT_IN_PLACE = "redirect is followed where it stands, also before mechanisms or all"
REDIRECT_NO_RECORD = "redirect to a domain without a record gives neutral"
PTR_SUFFIX = "ptr needs a host name ending in \".\" and the domain; the domain itself does not match"
EMPTY_DOMAIN = "an empty domain after \":\" stands for the current domain"
INCLUDE_SKIPPED = "an include that does not pass is passed over, whatever the reason"
EXISTS_SKIPPED = "exists terms are passed over"
EXP_SKIPPED = "exp modifiers are passed over"
NO_MACROS = "macros are not expanded: the name is looked up as written"
DOMAIN_AT_SLASH = "the domain ends at the first \"/\"; the text after it is no prefix length (error)"
LEADING_ZERO = "a prefix length with a leading zero is read as its number"
MX_HOSTS = "only DNS-querying terms are limited, not the number of mail hosts of one mx term"
VOID_LOOKUPS = "lookups without answers are not limited"

# Cases whose result differs from the standard's: our result code and the reason.
DIFFERENCES = {
    "non-ascii-policy": (2, LOOSE),
    "control-char-policy": (2, LOOSE),
    "invalid-domain": (2, LOOSE),
    "a-bad-domain": (0, LOOSE),
    "a-numeric": (0, LOOSE),
    "a-numeric-toplabel": (0, LOOSE),
    "a-bad-toplabel": (0, LOOSE),
    "a-only-toplabel": (0, LOOSE),
    "a-only-toplabel-trailing-dot": (0, LOOSE),
    "mx-bad-domain": (0, LOOSE),
    "mx-numeric-top-label": (0, LOOSE),
    "mx-bad-toplab": (0, LOOSE),
    "badip4": (1, TRIMMED),
    "a-null": (1, TRIMMED),
    "mx-null": (1, TRIMMED),
    "null-text": (5, PIECES),
    "txttimeout": (0, TXT_FAILURE),
    "nospftxttimeout": (0, TXT_FAILURE),
    "alltimeout": (0, TXT_FAILURE),
    "multitxt1": (1, LAST_WINS),
    "multitxt2": (2, LAST_WINS),
    "case-insensitive": (0, VERSION_CASE),
    "detect-errors-anywhere": (1, FIRST_DECIDES),
    "redirect-is-modifier": (1, FIRST_DECIDES),
    "bare-ip6": (2, FIRST_DECIDES),
    "redirect-empty-domain": (0, FIRST_DECIDES),
    "unknown-modifier-syntax": (2, FIRST_DECIDES),
    "modifier-charset-good": (5, UNKNOWN_TERM),
    "default-modifier-obsolete": (5, UNKNOWN_TERM),
    "default-modifier-obsolete2": (5, UNKNOWN_TERM),
    "redirect-after-mechanisms1": (5, REDIRECT_IN_PLACE + ", here back to its own domain: a loop"),
    "redirect-after-mechanisms2": (5, REDIRECT_IN_PLACE + ", here to a record with an unknown modifier"),
    "redirect-twice": (2, REDIRECT_IN_PLACE + "; a second one is never reached"),
    "redirect-none": (0, REDIRECT_NO_RECORD),
    "redirect-syntax-error": (0, REDIRECT_NO_RECORD + " (\"-all\" is looked up as a name)"),
    "ptr-match-implicit": (2, PTR_SUFFIX),
    "ptr-match-ip6": (2, PTR_SUFFIX),
    "ptr-empty-domain": (0, EMPTY_DOMAIN),
    "a-empty-domain": (0, EMPTY_DOMAIN),
    "mx-empty-domain": (2, EMPTY_DOMAIN),
    "include-temperror": (2, INCLUDE_SKIPPED),
    "include-permerror": (2, INCLUDE_SKIPPED),
    "include-cidr": (2, INCLUDE_SKIPPED),
    "include-none": (2, INCLUDE_SKIPPED),
    "include-empty-domain": (2, INCLUDE_SKIPPED),
    "require-valid-helo": (1, INCLUDE_SKIPPED + "; " + NO_MACROS),
    "exists-empty-domain": (0, EXISTS_SKIPPED),
    "exists-cidr": (0, EXISTS_SKIPPED),
    "exists-ip4": (0, EXISTS_SKIPPED),
    "exists-ip6": (0, EXISTS_SKIPPED),
    "exists-dnserr": (2, EXISTS_SKIPPED),
    "invalid-macro-char": (0, EXISTS_SKIPPED),
    "invalid-embedded-macro-char": (0, EXISTS_SKIPPED),
    "invalid-trailing-macro-char": (0, EXISTS_SKIPPED),
    "p-macro-multiple": (0, EXISTS_SKIPPED),
    "macro-reverse-split-on-dash": (0, EXISTS_SKIPPED),
    "macro-multiple-delimiters": (0, EXISTS_SKIPPED),
    "exp-empty-domain": (2, EXP_SKIPPED),
    "exp-syntax-error": (0, EXP_SKIPPED),
    "exp-twice": (2, EXP_SKIPPED),
    "exp-only-macro-char": (2, EXP_SKIPPED),
    "trailing-dot-domain": (0, NO_MACROS),
    "macro-mania-in-domain": (2, NO_MACROS),
    "undef-macro": (2, NO_MACROS),
    "hello-macro": (2, NO_MACROS),
    "a-colon-domain": (5, DOMAIN_AT_SLASH),
    "a-colon-domain-ip4mapped": (5, DOMAIN_AT_SLASH),
    "mx-colon-domain": (5, DOMAIN_AT_SLASH),
    "mx-colon-domain-ip4mapped": (5, DOMAIN_AT_SLASH),
    "cidr4-032": (1, LEADING_ZERO),
    "mx-limit": (1, MX_HOSTS),
    "void-over-limit": (0, VOID_LOOKUPS),
}


def load_suite():
    try:
        import yaml
    except ImportError:
        return None
    if not os.path.exists(SUITE):
        return None
    with gzip.open(SUITE, "rt", encoding="utf-8") as f:
        return list(yaml.safe_load_all(f))


def zone_lines(zonedata):
    """Table lines for the responder. Type SPF records stand in for TXT ones where a name
    has no TXT entry (the suite's convention); TIMEOUT silences a name that serves no TXT."""
    lines = []
    for name, records in (zonedata or {}).items():
        txt = [r["TXT"] for r in records if isinstance(r, dict) and "TXT" in r]
        spf = [r["SPF"] for r in records if isinstance(r, dict) and "SPF" in r]
        texts = txt if txt else spf
        texts = [t for t in texts if t != "NONE"]
        for value in texts:
            strings = value if isinstance(value, list) else [value]
            lines.append((name, "TXT", " ".join(shlex.quote(s) for s in strings) or "''"))
        for r in records:
            if r == "TIMEOUT":
                if not texts:
                    lines.append((name, "SILENT", None))
                continue
            for rtype, value in r.items():
                if rtype in ("A", "AAAA", "PTR", "CNAME"):
                    lines.append((name, rtype, value))
                elif rtype == "MX":
                    lines.append((name, "MX", "%d %s" % (value[0], value[1])))
    return lines


class SpfRfc7208Test(unittest.TestCase):
    def test_suite_cases(self):
        docs = load_suite()
        if docs is None:
            self.skipTest("python3-yaml and python3-spf provide the test suite")
        program = os.path.join(os.environ["TOLVANE_BIN"], "test_spf_check")
        seen, unexpected, report = set(), [], []
        for doc in docs:
            with DnsResponder() as dns:
                for name, rtype, value in zone_lines(doc.get("zonedata")):
                    try:
                        dns.add(name, rtype, value)
                    except ValueError:
                        pass  # a name the wire cannot carry: left unanswered
                cases = list(doc["tests"].items())
                env = dict(os.environ, MAILDNSSERVER=dns.address, RES_OPTIONS="timeout:1 attempts:1")
                given = "".join("%s\t%s\t%s\n" % (c.get("mailfrom", ""), c.get("helo", ""), c["host"])
                                for _, c in cases)
                out = subprocess.run([program], input=given, capture_output=True, text=True, env=env,
                                     timeout=300).stdout.split("\n")
            for (name, case), line in zip(cases, out):
                expected = case["result"] if isinstance(case["result"], list) else [case["result"]]
                ours = int(line)
                agrees = any(n in expected for n in NAMES[ours])
                report.append("%-28s %-22s %s" % (name, "/".join(expected), ours))
                seen.add(name)
                if agrees:
                    if name in DIFFERENCES:
                        unexpected.append("%s now agrees with the standard (%s)" % (name, "/".join(expected)))
                elif name not in DIFFERENCES:
                    unexpected.append("%s: standard %s, ours %d" % (name, "/".join(expected), ours))
                elif DIFFERENCES[name][0] != ours:
                    unexpected.append("%s: ours %d, listed as %d" % (name, ours, DIFFERENCES[name][0]))
        if os.environ.get("SPF_SUITE_REPORT"):
            with open(os.environ["SPF_SUITE_REPORT"], "w") as f:
                f.write("\n".join(report) + "\n")
        self.assertFalse(set(DIFFERENCES) - seen, "listed cases not in the suite")
        self.assertEqual(unexpected, [], "\n" + "\n".join(unexpected))


if __name__ == "__main__":
    unittest.main()
