"""The delivery agent outlives a lock folder it cannot use ($MAILCONFIGDIR/locks a regular
file or a symbolic link to itself, which stop root as well as anyone), whether it broke
while the agent ran or before its start: outgoing, relayed and local mail stays where it
is, the agent stays up and tells the failure once, not at every try, and delivers every
mail once the folder works again."""

import os
import shutil
import time
import unittest

from mailroot import mail_bytes
from remotehelpers import RemoteRoot, has_usable_ipv4, outgoing_mail
from smtpsink import SmtpSink


def a_file(path):
    with open(path, "w") as f:
        f.write("not a folder\n")


def a_link_to_itself(path):
    os.symlink(os.path.basename(path), path)


@unittest.skipUnless(has_usable_ipv4(), "routing needs a usable IPv4 address on this machine")
class LockFolderTest(unittest.TestCase):
    def test_mail_waits_for_the_lock_folder_and_goes_once_it_works(self):
        # (what stands at the folder's name, whether it stood there before the start)
        for unusable, at_start in ((a_file, False), (a_link_to_itself, True)):
            with self.subTest(unusable=unusable.__name__, at_start=at_start):
                sink = SmtpSink()
                self.addCleanup(sink.close)
                root = RemoteRoot(config={"Delivery.Local.Retry": "1"})
                self.addCleanup(root.cleanup)
                root.smarthosts(">: 127.0.0.1:%d\n" % sink.port)
                locks = root.path("cfg", "locks")
                if at_start:
                    unusable(locks)
                root.start()
                if not at_start:
                    shutil.rmtree(locks, ignore_errors=True)
                    unusable(locks)

                root.place_outgoing("out.eml", outgoing_mail("alice@example.test", "bob@remote.test", "o@example.test"))
                root.queue_mail("local.eml", mail_bytes("joe@remote.test", ["alice@example.test"], "l@remote.test"))
                root.queue_mail("relay.eml", mail_bytes("alice@example.test", ["carol@remote.test"], "r@example.test"))
                root.wait_log("remote delivery of '")
                root.wait_log("local delivery of '")
                # More tries come meanwhile (every local retry doubles from one second; each
                # scan is a remote round), and a mail placed later is tried as well.
                root.place_outgoing("later.eml", outgoing_mail("alice@example.test", "dave@remote.test",
                                                               "later@example.test"))
                time.sleep(4)
                log = "\n".join(root.output)
                self.assertIsNone(root.proc.poll(), log)
                self.assertEqual(root.files("outgoing"), ["later.eml", "out.eml"], log)
                self.assertEqual(root.files("queue"), ["local.eml", "relay.eml"], log)
                self.assertEqual(root.files("error") + root.files("spool", "alice"), [], log)
                self.assertEqual(sink.mails(), [], log)
                for what in ("remote delivery of '", "local delivery of '"):
                    told = [line for line in root.output if what in line]
                    self.assertEqual(len(told), 1, log)
                    self.assertIn("lock folder", told[0])
                self.assertEqual(root.duviz_runs(), [], log)

                os.remove(locks)
                root.wait_for(lambda: len(sink.mails()) == 3 and root.files("spool", "alice") == ["1.eml"],
                              "every mail delivered once the folder works", 120)
                root.wait_for(lambda: not root.files("outgoing") and not root.files("queue"), "the queue emptied")
                root.wait_log("remote delivery works again")
                root.wait_log("local delivery works again")
                recipients = sorted(c for c in sink.all_commands() if c.startswith("RCPT"))
                self.assertEqual(recipients, ["RCPT To:<bob@remote.test>", "RCPT To:<carol@remote.test>",
                                              "RCPT To:<dave@remote.test>"])
                self.assertEqual(root.files("error"), [])
                self.assertIsNone(root.proc.poll())
                root.stop()


if __name__ == "__main__":
    unittest.main()
