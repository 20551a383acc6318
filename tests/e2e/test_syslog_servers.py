"""The suite's own servers log to quarnel: run as a service would (no -debug), with LogHost
and LogPort naming quarnel's loopback port, their lines land in its files under the facility
"mail", routed by severity."""

import poplib
import smtplib
import unittest

from suite import ServerRun
from syslogrun import QuarnelRun

ROUTES = {"*.*": "other.log", "mail.*": "servers.log", "mail.error": "errors.log"}


class ServersLogToQuarnel(unittest.TestCase):
    def test_pop3_and_smtp_servers_log_through_loghost(self):
        with QuarnelRun(ROUTES) as syslog:
            logging = {"LogHost": "127.0.0.1", "LogPort": syslog.port}
            with ServerRun("gusterly", config=logging, debug=False) as pop3, \
                    ServerRun("dranmoor", config=logging, debug=False) as smtp:
                # Notice (5) under the suite's facility mail (24): priority 29.
                for name in ("Gusterly", "Dranmoor"):
                    line = syslog.wait_line("servers.log", "%s: Tolvane" % name)
                    self.assertRegex(line, r"^\w{3} \d{1,2} [\d:]{8} 127\.0\.0\.1 <29> \[[0-9A-F]{4,}\] %s: "
                                           r"Tolvane .* launched and fully operational\r\n$" % name)
                client = poplib.POP3("127.0.0.1", pop3.port, timeout=30)
                client.user("nobody")
                with self.assertRaises(poplib.error_proto):
                    client.pass_("wrong")
                client.quit()
                with smtplib.SMTP("127.0.0.1", smtp.port, timeout=30) as s:
                    s.ehlo("client.example")
                # The console stays quiet: the lines went to quarnel.
                self.assertNotIn("launched", pop3.log())
                # A failed login is an error (24 + 3): mail.error is the more specific key.
                line = syslog.wait_line("errors.log", "Gusterly: authentication failed")
                self.assertIn(" 127.0.0.1 <27> [", line)
                syslog.wait_line("servers.log", "Dranmoor: connection from [127.0.0.1]")
            self.assertFalse(syslog.lines("other.log"))


if __name__ == "__main__":
    unittest.main()
