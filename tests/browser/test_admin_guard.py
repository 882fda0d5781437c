"""The administration against a stranger's pages in the same browser: a name
that resolves to this machine (DNS rebinding), a page of another site that
frames it or posts a planted session, and a text with a line break on save."""

import http.client
import http.server
import re
import threading
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC

import vtbrowser

REBIND_NAME = "rebind.attacker.example"
STRANGER = "127.0.0.2"


def serve_pages(test, pages):
    """A web server on the stranger's address; pages maps a path to its HTML."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            data = pages.get(self.path, "").encode()
            self.send_response(200 if data else 404)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer((STRANGER, 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    test.addCleanup(server.server_close)
    test.addCleanup(server.shutdown)
    return "http://%s:%d" % (STRANGER, server.server_address[1])


class AdminGuardTest(vtbrowser.BrowserTestCase):
    # The name resolves to this machine, as a rebinding name does after its
    # first answer.
    browser_args = ("--host-resolver-rules=MAP %s 127.0.0.1" % REBIND_NAME,)

    def hidden(self, name):
        return self.driver.find_element(By.NAME, name).get_attribute("value")

    def body_text(self):
        return self.driver.find_element(By.TAG_NAME, "body").text

    def stranger_session(self):
        """A session the stranger opens from its own address."""
        conn = http.client.HTTPConnection("127.0.0.1", self.program.admin_port, timeout=10,
                                          source_address=(STRANGER, 0))
        try:
            conn.request("GET", "/")
            page = conn.getresponse().read().decode("latin-1")
        finally:
            conn.close()
        match = re.search(r'name="VT_SESSION" value="([0-9a-f]{32})"', page)
        self.assertIsNotNone(match, page[:300])
        return match.group(1)

    def test_a_strangers_pages_cannot_use_the_administration(self):
        admin = self.program.url
        pages = {"/frame.html": '<iframe id="admin" src="%s" onload="this.dataset.loaded=1"></iframe>' % admin}
        stranger = serve_pages(self, pages)

        # A fresh install (no password) answers no name, however it resolves.
        self.driver.get("http://%s:%d/" % (REBIND_NAME, self.program.admin_port))
        self.assertIn("the administration answers only at an address or localhost", self.body_text())
        self.assertTrue(self.program.wait_event_log(
            "Web Admin : Refused a request from 127.0.0.1 by a host name: no password is set"))

        # A page of another site cannot show it in a frame.
        self.driver.get(stranger + "/frame.html")
        self.wait().until(lambda d: d.execute_script("return document.getElementById('admin').dataset.loaded"))
        self.driver.switch_to.frame("admin")
        self.assertEqual(self.driver.find_elements(By.ID, "EDTUSERNAME"), [])
        self.driver.switch_to.default_content()

        # The login gives the session a new id.
        self.open()
        self.wait_title("Vantrell - Web Admin [Login]")
        before = self.hidden("VT_SESSION")
        self.type_into("EDTUSERNAME", "Admin")
        self.type_into("EDTPASSWORD", "", enter=True)
        self.wait_title("Vantrell - Web Admin [Main]")
        self.assertNotEqual(self.hidden("VT_SESSION"), before)

        # With a password, the stranger's address gets a session of its own;
        # a page of its site that posts it from this browser is refused.
        self.click_menu("IMGGENERAL")
        self.wait_title("Vantrell - Web Admin [General settings]")
        self.type_into("EDTPASSWORD", "secret")
        self.type_into("EDTPASSWORDVERIFY", "secret")
        self.click("BTNSAVESETTINGS")
        self.visible("LBLSAVED")
        planted = self.stranger_session()
        pages["/plant.html"] = (
            '<form method="post" action="%s">' % admin +
            ''.join('<input type="hidden" name="%s" value="%s">' % f
                    for f in (("VT_SESSION", planted), ("VT_TRACK", "0"), ("VT_EVENT", ""), ("VT_EVENTPARAM", ""))) +
            '</form><script>document.forms[0].submit();</script>')
        self.driver.get(stranger + "/plant.html")
        self.wait().until(lambda d: "a post from a page of another site" in self.body_text())

        # A text with a line break is refused on save with its field named.
        # An input never posts one; a page changed by script (or a forged
        # form) does.
        self.open()
        self.wait_title("Vantrell - Web Admin [Login]")
        self.type_into("EDTUSERNAME", "Admin")
        self.type_into("EDTPASSWORD", "secret", enter=True)
        self.wait_title("Vantrell - Web Admin [Main]")
        self.click_menu("IMGGENERAL")
        self.wait_title("Vantrell - Web Admin [General settings]")
        self.driver.execute_script(
            "var input = document.getElementById('EDTGATENAME'), area = document.createElement('textarea');"
            "area.name = input.name; area.id = input.id; area.value = 'Gate\\r\\nX-Injected: yes';"
            "input.replaceWith(area);")
        self.click("BTNSAVESETTINGS")
        alert = self.wait().until(EC.alert_is_present())
        self.assertEqual(alert.text, "Server name: control characters (such as line breaks) are not allowed")
        alert.accept()
        self.assertFalse(any(e.is_displayed() for e in self.driver.find_elements(By.ID, "LBLSAVED")))
        self.type_into("EDTGATENAME", "Gate")
        self.click("BTNSAVESETTINGS")
        self.visible("LBLSAVED")


if __name__ == "__main__":
    unittest.main()
