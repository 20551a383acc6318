"""A test owns its world: whatever HOME, time zone, locale, proxy or service variables the
machine's user has, a test process (started by CTest through testworld.py, or by hand
importing suite) sees an empty HOME of its own below its own folder, UTC and the C locale,
and none of the machine's variables; the folder is gone when the test ends."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import suite

HERE = os.path.dirname(os.path.abspath(__file__))
WORLD = os.path.join(suite.HELPERS, "testworld.py")

# What the test process reports about its world.
PROBE = """
import json, os, sys, tempfile
sys.path.insert(0, %r)
if %r:
    import suite
import clients
home = os.environ["HOME"]
print(json.dumps({"env": dict(os.environ), "home": sorted(os.listdir(home)), "tmp": tempfile.gettempdir(),
                  "client": clients.env(tempfile.mkdtemp())}))
"""

# Hostile settings of the machine's user; none may reach a test.
HOSTILE_ENV = {
    "TZ": "Pacific/Chatham", "LC_ALL": "de_DE.UTF-8", "LANGUAGE": "de", "no_proxy": "example.org",
    "NO_PROXY": "", "MAIL": "/var/mail/someone", "MAILCONFIGDIR": "/etc/somewhere",
    "NOTIFY_SOCKET": "/run/systemd/notify", "INVOCATION_ID": "0123", "JOURNAL_STREAM": "8:123",
    "SSL_CERT_FILE": "/nowhere.pem", "SWAKS_OPT_server": "192.0.2.1", "HOME_ETC": "/etc",
}
HOSTILE_FILES = {
    ".muttrc": "set ssl_force_tls=yes\nset folder=~/Mail\n",
    ".fetchmailrc": "poll 192.0.2.1 with proto POP3\n",
    ".mbsyncrc": "IMAPAccount other\nHost 192.0.2.1\n",
    ".swaksrc": "--server 192.0.2.1\n",
    ".curlrc": "proxy = http://127.0.0.1:1\n",
    "Mail/inbox": "",
}


class OwnWorld(unittest.TestCase):
    def setUp(self):
        self.machine_home = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", self.machine_home])
        for name, text in HOSTILE_FILES.items():
            os.makedirs(os.path.dirname(os.path.join(self.machine_home, name)), exist_ok=True)
            with open(os.path.join(self.machine_home, name), "w") as f:
                f.write(text)
        self.machine_env = dict(os.environ, HOME=self.machine_home, FETCHMAILHOME=self.machine_home,
                                XDG_CONFIG_HOME=self.machine_home, **HOSTILE_ENV)
        self.machine_env.pop(suite.testworld.MARK, None)

    def probe(self, how):
        """Runs PROBE as CTest does (through testworld.py) or by hand (importing suite)."""
        script = PROBE % (HERE, how == "by hand")
        command = [sys.executable, "-c", script]
        if how == "under CTest":
            command = [sys.executable, WORLD] + command
        run = subprocess.run(command, env=self.machine_env, cwd=HERE, capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        return json.loads(run.stdout)

    def test_nothing_of_the_machine_reaches_a_test(self):
        for how in ("under CTest", "by hand"):
            with self.subTest(how):
                seen = self.probe(how)
                env = seen["env"]
                world = env[suite.testworld.MARK]
                for environment in (env, seen["client"]):
                    for name in ("HOME", "FETCHMAILHOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                                 "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"):
                        self.assertTrue(environment[name].startswith(world + "/"), (name, environment[name]))
                    self.assertEqual((environment["TZ"], environment["LC_ALL"]), ("UTC", "C.UTF-8"))
                    for name in ("no_proxy", "NO_PROXY"):
                        self.assertLessEqual({"127.0.0.1", "::1", "localhost"}, set(environment[name].split(",")))
                    for name in HOSTILE_ENV:
                        self.assertNotEqual(environment.get(name), HOSTILE_ENV[name], name)
                self.assertNotEqual(seen["client"]["HOME"], env["HOME"])
                self.assertTrue(seen["tmp"].startswith(world + "/"))
                # HOME holds nothing but the client folders made empty for it.
                self.assertLessEqual(set(seen["home"]), {".config", ".cache", ".local"})
                # The world goes with the test.
                self.assertFalse(os.path.exists(world))


if __name__ == "__main__":
    unittest.main()
