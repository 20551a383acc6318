"""The web administration in a real browser: headless Chromium driven by Selenium logs in
through the login form, lists the accounts of a domain, adds a forwarding, sees stored
markup as text, and deletes the forwarding through the page's script; logs out, and no
page shows in a frame of another site. A screenshot of the
list stays in the build folder (webadmin-browser.png)."""
import functools
import http.client
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

try:
    from selenium import webdriver
except ImportError:  # Debian's package, when the tests run under another Python
    sys.path.append("/usr/lib/python3/dist-packages")
    from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

import clients
from suite import BIN
from webroot import WebRoot

# A target must be one address to be in force; its quote and ampersand must stay text too.
ALIASES = "bob@example.org: bob\n<b>bold</b>@example.org: o'hara&co@x.y\nit's&co@example.org: o'hara&co@x.y\n"


def start_browser(profile):
    """Chromium with the profile folder as its HOME too, so it reads nothing of the machine's user."""
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-dev-shm-usage",
                     "--user-data-dir=" + profile, "--window-size=900,700"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver", env=clients.env(profile)), options=options)


@unittest.skipUnless(shutil.which("chromium") and shutil.which("chromedriver"), "chromium is not installed")
class WebInBrowser(unittest.TestCase):
    def setUp(self):
        self.web = WebRoot(aliases=ALIASES)
        self.addCleanup(self.web.close)
        self.web.start_httpd()
        self.profile = tempfile.TemporaryDirectory()
        self.addCleanup(self.profile.cleanup)
        self.browser = start_browser(self.profile.name)
        self.addCleanup(self.browser.quit)
        self.wait = WebDriverWait(self.browser, 30)

    def login(self, user, password):
        self.browser.get(self.web.url())
        self.browser.find_element(By.NAME, "username").send_keys(user)
        self.browser.find_element(By.NAME, "password").send_keys(password)
        self.browser.find_element(By.ID, "login").click()
        self.wait.until(lambda b: "/bin/vorq_domains_list" in b.current_url)

    def rows(self):
        return [row.text for row in self.browser.find_elements(By.CSS_SELECTOR, "tr.tableline0, tr.tableline1")]

    def test_add_see_and_delete_a_forwarding(self):
        self.login("eddy", "pw-eddy")
        self.browser.get(self.web.url("bin/vorq_accounts_list?domain=example.org"))
        self.wait.until(expected_conditions.presence_of_element_located((By.CSS_SELECTOR, "tr.tablehead")))
        # Stored markup is text: no bold element, no script run.
        self.assertNotEqual(self.browser.title, "owned")
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "td b"), [])
        # A line with markup names no single address: the servers skip it, and no page shows it.
        self.assertFalse(any("bold" in row for row in self.rows()), self.rows())
        self.assertTrue(any("it's&co@example.org" in row for row in self.rows()), self.rows())
        self.browser.find_element(By.LINK_TEXT, "it's&co@example.org").click()
        field = self.wait.until(expected_conditions.presence_of_element_located((By.NAME, "destination")))
        self.assertEqual(field.get_attribute("value"), "o'hara&co@x.y")
        self.assertNotEqual(self.browser.title, "owned")
        self.browser.back()
        self.wait.until(expected_conditions.presence_of_element_located((By.CSS_SELECTOR, "img[alt=add]")))

        self.browser.find_element(By.CSS_SELECTOR, "img[alt=add]").click()
        self.wait.until(expected_conditions.presence_of_element_located((By.NAME, "address")))
        self.browser.find_element(By.CSS_SELECTOR, "input[value=alias]").click()
        self.browser.find_element(By.NAME, "address").send_keys("sales")
        self.browser.find_element(By.NAME, "destination").send_keys("team@remote.test")
        self.browser.find_element(By.CSS_SELECTOR, "input[value=Speichern]").click()
        self.wait.until(lambda b: "vorq_accounts_list" in b.current_url)
        self.wait.until(lambda b: any("sales@example.org" in row for row in self.rows()))
        self.assertIn("sales@example.org:\tteam@remote.test\n", self.web.read("aliases"))
        self.browser.save_screenshot(os.path.join(os.path.dirname(BIN), "webadmin-browser.png"))

        # Edit the target through the form, then delete the forwarding through the script.
        self.browser.find_element(By.LINK_TEXT, "sales@example.org").click()
        field = self.wait.until(expected_conditions.presence_of_element_located((By.NAME, "destination")))
        self.assertEqual(field.get_attribute("value"), "team@remote.test")
        field.clear()
        field.send_keys("desk@remote.test")
        self.browser.find_element(By.CSS_SELECTOR, "input[value=Speichern]").click()
        self.wait.until(lambda b: "vorq_accounts_list" in b.current_url)
        self.assertIn("sales@example.org:\tdesk@remote.test\n", self.web.read("aliases"))
        row = [r for r in self.browser.find_elements(By.CSS_SELECTOR, "tr.tableline0, tr.tableline1")
               if "sales@example.org" in r.text][0]
        row.find_element(By.CSS_SELECTOR, "img[alt=delete]").click()
        self.wait.until(expected_conditions.alert_is_present()).accept()
        self.wait.until(lambda b: not any("sales@example.org" in r for r in self.rows()))
        self.assertNotIn("sales@example.org", self.web.read("aliases"))
        self.assertIn("bob@example.org: bob", self.web.read("aliases"))

    def test_logout_ends_the_session_and_no_other_site_frames_a_page(self):
        self.login("eddy", "pw-eddy")
        self.browser.get(self.web.url("bin/vorq_account_form_new?domain=example.org"))
        self.wait.until(expected_conditions.presence_of_element_located((By.NAME, "pwd"))).send_keys("a")
        self.browser.find_element(By.NAME, "address").send_keys("x")
        self.browser.find_element(By.NAME, "pwd2").send_keys("b")
        self.browser.find_element(By.CSS_SELECTOR, "input[value=Speichern]").click()
        alert = self.wait.until(expected_conditions.alert_is_present())
        self.assertEqual(alert.text, "Die Passw\u00f6rter stimmen nicht \u00fcberein.")
        alert.accept()

        # Another site on the same host (another port) frames the list: the browser refuses.
        other = tempfile.TemporaryDirectory()
        self.addCleanup(other.cleanup)
        with open(os.path.join(other.name, "frame.html"), "w") as f:
            f.write('<iframe id="a" src="%s"></iframe><iframe id="b" src="%s"></iframe>'
                    % (self.web.url("bin/vorq_accounts_list?domain=example.org"), self.web.url("help/")))
        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0),
            functools.partial(http.server.SimpleHTTPRequestHandler, directory=other.name))
        self.addCleanup(server.server_close)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        self.browser.get("http://127.0.0.1:%d/frame.html" % server.server_address[1])
        for frame in ("a", "b"):
            self.browser.switch_to.frame(self.wait.until(
                expected_conditions.presence_of_element_located((By.ID, frame))))
            shown = (self.browser.find_elements(By.CSS_SELECTOR, "tr.tablehead") +
                     self.browser.find_elements(By.XPATH, "//h1[text()='Hilfe']"))
            self.assertEqual(shown, [], frame)
            self.browser.switch_to.default_content()

        self.browser.get(self.web.url("bin/vorq_accounts_list?domain=example.org"))
        cookie = self.browser.get_cookie("plovix")["value"]
        self.browser.find_element(By.CSS_SELECTOR, "img[alt=Logout]").click()
        self.wait.until(expected_conditions.presence_of_element_located((By.ID, "login")))
        self.assertIsNone(self.browser.get_cookie("plovix"))
        # The cookie copied before the logout opens nothing any more.
        conn = http.client.HTTPConnection("127.0.0.1", self.web.port, timeout=30)
        conn.request("GET", "/bin/vorq_accounts_list?domain=example.org", headers={"Cookie": "plovix=" + cookie})
        self.assertIn("Fehler: Zugriff verweigert.", conn.getresponse().read().decode("latin-1"))
        conn.close()
        # Showing the login form drops a cookie the browser still holds.
        self.login("eddy", "pw-eddy")
        self.browser.get(self.web.url())
        self.wait.until(expected_conditions.presence_of_element_located((By.ID, "login")))
        self.assertIsNone(self.browser.get_cookie("plovix"))

    def test_other_domain_stays_closed(self):
        self.login("eddy", "pw-eddy")
        self.browser.get(self.web.url("bin/vorq_accounts_list?domain=other.org"))
        self.assertIn("Fehler: Zugriff verweigert.",
                      self.browser.find_element(By.CSS_SELECTOR, "tr.errorline").text)


@unittest.skipUnless(shutil.which("chromium") and shutil.which("chromedriver"), "chromium is not installed")
class AdministratorInBrowser(unittest.TestCase):
    """The first administrator, made by vorqadmin, sets up a domain and a web user for it."""

    def setUp(self):
        self.web = WebRoot(users={}, domains=("example.org",))
        self.addCleanup(self.web.close)
        tool = subprocess.run([os.path.join(BIN, "vorqadmin"), "-s", "-c", "chief", "-p", "first-pw", "-d", "*"],
                              env=dict(os.environ, MAILCONFIGDIR=self.web.config), capture_output=True, text=True)
        self.assertEqual(tool.returncode, 0, tool.stderr)
        self.web.start_httpd()
        self.profile = tempfile.TemporaryDirectory()
        self.addCleanup(self.profile.cleanup)
        self.browser = start_browser(self.profile.name)
        self.addCleanup(self.browser.quit)
        self.wait = WebDriverWait(self.browser, 30)

    login = WebInBrowser.login
    rows = WebInBrowser.rows

    def assert_as_wide_as_the_head(self):
        widths = self.browser.execute_script(
            "return Array.from(document.querySelectorAll('body > table')).map(t => t.offsetWidth)")
        self.assertEqual(widths, [540, 540], self.browser.current_url)

    def test_domain_user_and_rights(self):
        self.login("chief", "first-pw")
        field = self.wait.until(expected_conditions.presence_of_element_located((By.NAME, "domain")))
        field.send_keys("shop.test")
        self.browser.find_element(By.CSS_SELECTOR, "img[alt=add]").click()
        self.wait.until(lambda b: any("shop.test" in row for row in self.rows()))
        self.assertEqual(self.web.read("domains"), "example.org\nshop.test\n")
        self.assert_as_wide_as_the_head()

        self.browser.find_element(By.CSS_SELECTOR, "img[alt=Benutzer]").click()
        self.wait.until(lambda b: "vorq_users_list" in b.current_url)
        self.browser.find_element(By.CSS_SELECTOR, "img[alt=add]").click()
        self.wait.until(expected_conditions.presence_of_element_located((By.NAME, "username"))).send_keys("shopkeeper")
        self.browser.find_element(By.NAME, "pwd").send_keys("shop-pw")
        self.browser.find_element(By.NAME, "pwd2").send_keys("shop-pw")
        self.browser.find_element(By.CSS_SELECTOR, "input[value=Speichern]").click()
        self.wait.until(lambda b: "vorq_users_list" in b.current_url and
                        any("shopkeeper" in row for row in self.rows()))

        self.browser.find_element(By.LINK_TEXT, "shopkeeper").click()
        self.wait.until(expected_conditions.presence_of_element_located((By.NAME, "domain"))).send_keys("shop.test")
        self.browser.find_element(By.CSS_SELECTOR, "img[alt=add]").click()
        self.wait.until(lambda b: any("shop.test" in row for row in self.rows()))
        self.assertRegex(self.web.read("vorq_access"), r"\nshopkeeper:\tpbkdf2\$[^/]*/shop\.test\n$")
        self.assert_as_wide_as_the_head()

        # A form of another site, posted with the administrator's browser, changes nothing.
        evil = os.path.join(self.profile.name, "evil.html")
        with open(evil, "w") as f:
            f.write('<form id="f" method="post" action="%s"><input name="domain" value="evil.test"></form>'
                    '<script>document.getElementById("f").submit();</script>' % self.web.url("bin/vorq_domain_add"))
        self.browser.get("file://" + evil)
        self.wait.until(lambda b: "vorq_domain_add" in b.current_url)
        self.wait.until(expected_conditions.presence_of_element_located((By.CSS_SELECTOR, "tr.errorline")))
        self.assertNotIn("evil.test", self.web.read("domains"))

        self.browser.delete_all_cookies()
        self.login("shopkeeper", "shop-pw")
        self.wait.until(lambda b: self.rows())
        self.assertEqual([row.strip() for row in self.rows()], ["shop.test"])
        self.browser.save_screenshot(os.path.join(os.path.dirname(BIN), "webadmin-browser-domains.png"))


if __name__ == "__main__":
    unittest.main()
