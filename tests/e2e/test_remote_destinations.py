"""Remote delivery to address literals and through a burst of connections, in a network of
its own where sinks listen on port 25 of loopback addresses: a recipient at "[address]" is
sent to that address without a lookup, one at a bracketed text that is no address is given up
at once; a burst of sends larger than this machine's range of local ports reaches every
exchanger, and a want of ports marks none of them as silent. An IPv4-mapped IPv6 literal
goes over IPv4; one of a family this machine has no address of fails alone, at once."""

import os
import subprocess
import tempfile
import threading
import time
import unittest

from mailroot import mail_bytes
from remotehelpers import RemoteRoot, outgoing_mail
from smtpsink import SmtpSink
from suite import BIN, in_own_network


class InOwnNetwork(unittest.TestCase):
    def test_address_literals(self):
        in_own_network(AddressLiterals)

    def test_burst_beyond_the_local_ports(self):
        in_own_network(PortShortage)

    def test_literal_families(self):
        in_own_network(LiteralFamilies)


class OwnNetworkCase(unittest.TestCase):
    def setUp(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    def sink(self, host, **kwargs):
        s = SmtpSink(host=host, port=25, **kwargs)
        self.addCleanup(s.close)
        return s

    def root(self, config=None):
        root = RemoteRoot(config=config)
        self.addCleanup(root.cleanup)
        return root


@unittest.skipUnless(os.environ.get("TOLVANE_OWN_NETWORK"), "started by in_own_network")
class AddressLiterals(OwnNetworkCase):
    def test_literal_is_the_destination(self):
        sinks = {"[127.0.0.1]": self.sink("127.0.0.1"), "[IPv6:::1]": self.sink("::1")}
        root = self.root()
        root.start()
        for i, domain in enumerate(sinks):
            root.queue_mail("q%d.eml" % i, mail_bytes("alice@example.test", ["bob@" + domain], "m%d@example.test" % i))
        root.wait_for(lambda: all(s.mails() for s in sinks.values()) and not root.files("outgoing"), "the relays")
        for domain, sink in sinks.items():
            self.assertIn("RCPT To:<bob@%s>" % domain.lower(), sink.all_commands())

    def test_malformed_literal_is_given_up_at_once(self):
        root = self.root()
        # address, what the report names
        cases = [("bob@[127.0.0.256]", "recipient address <bob@[127.0.0.256]> has bad format"),
                 ("bob@[::1]", "recipient address <bob@[::1]> has bad format"),
                 # a literal that is not the whole domain makes no address at all
                 ("bob@x.[127.0.0.1]", "the mail file cannot be read or names no recipient")]
        for i, (address, _) in enumerate(cases):
            root.place_outgoing("z%d.eml" % i, outgoing_mail("alice@example.test", address, "z%d@example.test" % i))
        root.start()
        root.wait_for(lambda: len(root.duviz_runs()) == len(cases), "the bounces")
        templates = " ".join(run["template"] or "" for run in root.duviz_runs())
        for address, report in cases:
            self.assertIn(report, templates)


@unittest.skipUnless(os.environ.get("TOLVANE_OWN_NETWORK"), "started by in_own_network")
class PortShortage(OwnNetworkCase):
    PORTS = 30
    MAILS = 100

    def test_every_mail_goes_once_and_no_exchanger_is_silent(self):
        with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
            f.write("40000 %d" % (40000 + self.PORTS - 1))
        # The agent closes first: each port it used stays held a while after its connection.
        sinks = [self.sink("127.0.0.%d" % last, client_closes_first=True) for last in (2, 3, 4)]
        root = self.root({"AutoTransport.Threads": "16"})
        for i in range(self.MAILS):
            root.place_outgoing("b%03d.eml" % i, outgoing_mail("alice@example.test", "bob@[127.0.0.%d]" % (2 + i % 3),
                                                               "b%03d@example.test" % i))
        root.start()
        root.wait_for(lambda: not root.files("outgoing"), "every mail sent", timeout=120)
        self.assertEqual(message_ids(sinks), sorted("b%03d@example.test" % i for i in range(self.MAILS)))
        self.assertEqual([line for line in root.output if "did not answer" in line], [])

    def test_ports_held_by_open_connections(self):
        # Two ports, and sinks that hold each mail's connection until released: once the
        # exchangers are known to take mail, several sends go to each at once and the
        # connects beyond the two per exchanger fail for want of a port.
        with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
            f.write("40000 40001")
        release = threading.Event()
        self.addCleanup(release.set)
        release.set()
        sinks = [self.sink("127.0.0.%d" % last, hold_eom=release) for last in (2, 3, 4)]
        root = self.root({"AutoTransport.Threads": "12"})
        names = ["k%d" % i for i in range(3)] + ["h%03d" % i for i in range(30)]
        for i, name in enumerate(names[:3]):
            root.place_outgoing(name + ".eml", outgoing_mail("alice@example.test", "bob@[127.0.0.%d]" % (2 + i),
                                                             name + "@example.test"))
        root.start()
        root.wait_for(lambda: not root.files("outgoing"), "the first mail to each exchanger")
        release.clear()
        for i, name in enumerate(names[3:]):
            root.place_outgoing(name + ".eml", outgoing_mail("alice@example.test", "bob@[127.0.0.%d]" % (2 + i % 3),
                                                             name + "@example.test"))
        root.wait_log("no local port was free")
        # Held past two put-offs: the shortage lasts, and is told once for each exchanger
        # while it does. Ports are short for those exchangers alone: other mail never waits.
        time.sleep(12)
        release.set()
        root.wait_for(lambda: not root.files("outgoing"), "every mail sent", timeout=120)
        output = list(root.output)
        self.assertEqual(message_ids(sinks), sorted(name + "@example.test" for name in names))
        self.assertEqual([line for line in output if "did not answer" in line or "I will retry later" in line
                          or "ran short" in line], [])
        told = [line.split("connection to ")[1].split(";")[0] for line in output if "no local port was free" in line]
        self.assertEqual(len(told), len(set(told)), output)
        self.assertLessEqual(set(told), {"127.0.0.%d:25" % last for last in (2, 3, 4)})

    def test_an_address_to_send_from_that_is_missing_is_no_port_shortage(self):
        # Interface names an address no interface holds: binding to it fails, which says
        # nothing of a port or of the exchanger.
        sink = self.sink("127.0.0.2")
        root = self.root({"Interface": "10.99.0.1"})
        root.place_outgoing("i.eml", outgoing_mail("alice@example.test", "bob@[127.0.0.2]", "i@example.test"))
        root.start()
        root.wait_log("I will retry later")
        output = list(root.output)
        self.assertEqual([line for line in output if "no local port" in line or "did not answer" in line], [])
        self.assertEqual((sink.mails(), root.files("outgoing")), ([], ["i.eml"]))


def message_ids(sinks):
    return sorted(line.split("<")[1].split(">")[0] for s in sinks for data in s.mails()
                  for line in data.decode("latin-1").split("\r\n") if line.startswith("Message-ID:"))


@unittest.skipUnless(os.environ.get("TOLVANE_OWN_NETWORK"), "started by in_own_network")
class LiteralFamilies(OwnNetworkCase):
    def hobrisk_mx(self, recipient):
        """hobrisk -mx on one mail file to recipient: its exit code and the files left."""
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        os.mkdir(os.path.join(folder.name, "cfg"))
        path = os.path.join(folder.name, "m.eml")
        with open(path, "wb") as f:
            f.write(outgoing_mail("alice@example.test", recipient, "hx@example.test"))
        run = subprocess.run([os.path.join(BIN, "hobrisk"), "-mx", path, "-s"], capture_output=True, timeout=60,
                             env=dict(os.environ, MAILCONFIGDIR=os.path.join(folder.name, "cfg"), HOME=folder.name))
        return run.returncode, sorted(name for name in os.listdir(folder.name) if name != "cfg")

    def test_mapped_literal_goes_over_ipv4(self):
        sink = self.sink("127.0.0.2")
        root = self.root()
        spellings = ["h@[IPv6:::ffff:127.0.0.2]", "h@[IPv6:::FFFF:7f00:2]", "h@[ipv6:0:0:0:0:0:ffff:127.0.0.2]"]
        for i, address in enumerate(spellings):
            root.place_outgoing("m%d.eml" % i, outgoing_mail("alice@example.test", address, "hm%d@example.test" % i))
        root.start()
        root.wait_for(lambda: len(sink.mails()) == len(spellings) and not root.files("outgoing"), "the mails at 127.0.0.2")
        for address in spellings:
            self.assertIn("RCPT To:<%s>" % address.lower(), sink.all_commands())
        self.assertEqual(self.hobrisk_mx(spellings[1]), (0, []))
        self.assertEqual(message_ids([sink]), ["hm%d@example.test" % i for i in range(len(spellings))] + ["hx@example.test"])

    def test_unique_local_literal_is_sent(self):
        # The only IPv6 address outside loopback is a unique local one: no lookup's family,
        # but a literal's, which has no other host to go to.
        subprocess.run(["ip", "link", "add", "ula0", "type", "veth", "peer", "name", "ula1"], check=True)
        for name in ("ula0", "ula1"):
            subprocess.run(["ip", "link", "set", name, "up"], check=True)
        subprocess.run(["ip", "addr", "add", "fd00::25/64", "dev", "ula0", "nodad"], check=True)
        sink = self.sink("fd00::25")
        root = self.root()
        root.place_outgoing("u.eml", outgoing_mail("alice@example.test", "u@[IPv6:fd00::25]", "hu@example.test"))
        root.start()
        root.wait_for(lambda: sink.mails() and not root.files("outgoing"), "the mail at fd00::25")
        self.assertEqual(root.duviz_runs(), [])
        self.assertEqual(self.hobrisk_mx("u@[IPv6:fd00::25]"), (0, []))
        self.assertEqual(message_ids([sink]), ["hu@example.test", "hx@example.test"])

    def test_a_family_turned_off_fails_its_mail_alone(self):
        with open("/proc/sys/net/ipv6/conf/all/disable_ipv6", "w") as f:
            f.write("1")
        self.addCleanup(lambda: open("/proc/sys/net/ipv6/conf/all/disable_ipv6", "w").write("0"))
        sinks = [self.sink("127.0.0.%d" % last) for last in (2, 3, 4)]
        root = self.root({"AutoTransport.Threads": "8"})
        lone = ["y@[IPv6:2001:db8::1]", "z@[IPv6:::1]"]
        for i, address in enumerate(lone):
            root.place_outgoing("a%d.eml" % i, outgoing_mail("alice@example.test", address, "a%d@example.test" % i))
        for i in range(100):
            root.place_outgoing("b%03d.eml" % i, outgoing_mail("alice@example.test", "bob@[127.0.0.%d]" % (2 + i % 3),
                                                               "b%03d@example.test" % i))
        root.start()
        root.wait_for(lambda: len(root.duviz_runs()) == len(lone) and not root.files("outgoing"),
                      "the bounces and every mail sent", timeout=60)
        output = list(root.output)
        self.assertEqual(message_ids(sinks), ["b%03d@example.test" % i for i in range(100)])
        templates = " ".join(run["template"] or "" for run in root.duviz_runs())
        for address in lone:
            self.assertIn("'%s' cannot be reached" % address.split("@")[1].lower(), templates)
        self.assertEqual([line for line in output if any(text in line for text in (
            "ran short", "no local port", "did not answer", "I will retry later"))], [])
        # hobrisk -mx fails it for good (19), the file kept with its transcript.
        self.assertEqual(self.hobrisk_mx(lone[0]), (19, ["m.eml", "m.eml.err"]))


if __name__ == "__main__":
    unittest.main()
