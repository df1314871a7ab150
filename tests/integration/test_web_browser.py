"""The pages in a real browser: headless Chromium through nginx, tavweb and the real
server with the management module over a store made by tavmigr (and the scripted TVP
server for replies the module never sends). Logon as an administrator, a domain
operator and a user; a wrong password; the profile viewed and saved; a password
changed and used; the vCard viewed, edited and downloaded; a language switch that
sticks; logout; the keyboard; markup from every source shown as text; a form from
another site refused before the server hears of it; no console errors anywhere.
Every page is kept as a screenshot at desktop and phone width in
BUILD/test-output/screenshots."""

import http.server
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from browser import Browser  # noqa: E402
from storefix import ACCOUNTS, MailServer, make_store  # noqa: E402
from tavtest import binary_dir, free_port  # noqa: E402
from tvpserver import TvpServer, literal, no, ok  # noqa: E402
from webstack import WebStack, server_entry  # noqa: E402

SHOTS = binary_dir() / "test-output" / "screenshots"
DESKTOP = (1280, 800)
PHONE = (390, 844)

MAIL = "Mail server"
XSS_CAPTION = "Scripted </script><img src=x onerror=alert('caption')>"
XSS_USER = "xss@example.org"
XSS_CARD = (b"BEGIN:VCARD\r\nVERSION:4.0\r\nFN:<script>alert('fn')</script>\r\n"
            b"NOTE:<img src=x onerror=alert('note')>\r\nEND:VCARD\r\n")
XSS_REFUSAL = "<img src=x onerror=alert('notification')> & <b>bold</b>"

CAROL_CARD = (b"BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Carol\r\nN:;Carol;;;\r\n"
              b"ADR;TYPE=home:;;1 Garden Way;Greentown;;12345;\r\nX-TEST:keep me\r\n"
              b"TEL;TYPE=fax:+1 555 0100\r\nEND:VCARD\r\n")


def xml_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


class Attacker(http.server.BaseHTTPRequestHandler):
    """Serves a page on another host name that posts a form to tavweb at once."""
    target = None

    def do_GET(self):
        body = (f'<!DOCTYPE html><html><body><form id="f" method="post" action="{self.target}">'
                '<input name="password" value="owned"><input name="password2" value="owned">'
                '</form><script>document.getElementById("f").submit()</script></body></html>').encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Pages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="tavbrowser-"))
        cls.closers = []
        try:
            cls.store = make_store(cls.work)
            (cls.store.user_dir("carol@a.example") / "user.vcf").write_bytes(CAROL_CARD)
            cls.mail = MailServer(cls.store).__enter__()
            cls.closers.append(lambda: cls.mail.__exit__(None, None, None))
            cls.tvp = TvpServer(users={XSS_USER: ("xss-secret", "admin")})
            cls.closers.append(cls.tvp.stop)
            servers = (server_entry(f"tcp://127.0.0.1:{cls.mail.port}", MAIL) +
                       server_entry(cls.tvp.endpoint, xml_escape(XSS_CAPTION)))
            cls.stack = WebStack(servers).start()
            cls.closers.append(lambda: cls.stack.__exit__(None, None, None))
            cls.browser = Browser()
            cls.closers.append(cls.browser.quit)
            cls.fds_at_start = cls.stack.web.fds()
            SHOTS.mkdir(parents=True, exist_ok=True)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for close in reversed(cls.closers):
            try:
                close()
            except Exception as e:  # the others must still stop
                print(f"stopping: {e!r}")
        shutil.rmtree(cls.work, ignore_errors=True)

    # -- helpers ------------------------------------------------------------
    def setUp(self):
        self.contexts = []

    def tearDown(self):
        # Every session ends with a logout, so that nothing is left behind.
        for ctx, page in self.contexts:
            try:
                self.browser.goto(page, self.stack.url("logon.tw?logout"))
            finally:
                self.browser.close(ctx)

    def new_page(self, locale="en-US"):
        ctx = self.browser.context(width=DESKTOP[0], height=DESKTOP[1], locale=locale)
        page = self.browser.page(ctx)
        self.contexts.append((ctx, page))
        return ctx, page

    maxDiff = None

    def assert_clean(self, page, allow_status=()):
        """No console errors or warnings, no uncaught exceptions, no dialogs (a script
        that should not have run) and no failed requests since the last look."""
        e = self.browser.events(page)
        # A request a navigation cut short (the icon of the page that was left) is
        # no failure.
        failed = [f for f in e["failed"]
                  if f.get("status") not in allow_status and f.get("error") != "net::ERR_ABORTED"]
        self.assertEqual((e["console"], e["pageErrors"], e["dialogs"], failed), ([], [], [], []))

    def shot(self, page, name):
        """The page at desktop and at phone width."""
        self.browser.screenshot(page, SHOTS / f"{name}-desktop.png")
        self.browser.viewport(page, *PHONE)
        self.browser.screenshot(page, SHOTS / f"{name}-phone.png")
        width = self.browser.evaluate(page, "document.documentElement.scrollWidth")
        self.assertLessEqual(width, PHONE[0], f"{name} scrolls sideways on a phone")
        self.browser.viewport(page, *DESKTOP)

    def logon(self, page, user, password=None, server=MAIL):
        self.browser.goto(page, self.stack.url("logon.tw"))
        self.browser.select(page, "#f-server", server)
        self.browser.fill(page, "#f-username", user)
        self.browser.fill(page, "#f-password", ACCOUNTS[user][0] if password is None else password)
        return self.browser.click(page, "button[type=submit].primary", nav=True)

    def text(self, page, selector):
        return " ".join(self.browser.text(page, selector))

    # -- tests --------------------------------------------------------------
    def test_logon_as_each_account(self):
        cases = [
            ("postmaster@a.example", "Administrator", True),
            ("oper@a.example", "Domain operator", True),
            ("bob@a.example", "User", False),
        ]
        for user, badge, domains in cases:
            with self.subTest(user=user):
                ctx, page = self.new_page()
                self.browser.goto(page, self.stack.url("logon.tw"))
                self.assert_clean(page)
                if user.startswith("postmaster"):
                    self.shot(page, "logon")
                r = self.logon(page, user)
                self.assertTrue(r["url"].endswith("/tavweb/profile.tw"), r)
                self.assertEqual(self.text(page, ".who-name"), user)
                self.assertEqual(self.text(page, ".badge"), badge)
                menu = self.browser.text(page, "nav.menu a")
                self.assertEqual(menu[0], "My profile")
                self.assertEqual("Domains" in menu, domains)
                self.assertEqual(self.text(page, "h1"), "My profile")
                cookies = {c["name"]: c for c in self.browser.cookies(ctx)}
                self.assertTrue(cookies["SESSID"]["httpOnly"])
                self.assertEqual(cookies["SESSID"]["sameSite"], "Lax")
                self.assert_clean(page)
                self.shot(page, {"Administrator": "profile-admin", "Domain operator": "profile-oper",
                                 "User": "profile-user"}[badge])
                if domains:
                    self.browser.click(page, "nav.menu a[href='domain.tw']", nav=True)
                    self.assertIn("not available yet", self.text(page, ".note-warning"))
                    self.assert_clean(page)
                    if badge == "Administrator":
                        self.shot(page, "domain-to-come")

    def test_wrong_password_is_answered_late(self):
        ctx, page = self.new_page()
        started = time.monotonic()
        r = self.logon(page, "bob@a.example", password="not-his")
        self.assertGreaterEqual(time.monotonic() - started, 3.0)
        self.assertTrue(r["url"].endswith("/tavweb/logon.tw"))
        self.assertIn("The user name or the password is wrong.", self.text(page, ".note-warning"))
        self.assertEqual(self.browser.attr(page, "#f-username", "value"), "bob@a.example")
        self.assert_clean(page)
        self.shot(page, "logon-failed")

    def test_profile_card_saved_keeping_its_other_lines(self):
        ctx, page = self.new_page()
        self.logon(page, "carol@a.example")
        self.assertEqual(self.browser.attr(page, "#f-N-given", "value"), "Carol")
        self.browser.fill(page, "#f-N-family", "Example")
        self.browser.fill(page, "#f-TEL-work", "+49 30 555")
        self.browser.fill(page, "#f-NOTE", "Line one\nLine two")
        r = self.browser.click(page, "button[type=submit].primary", nav=True)
        self.assertTrue(r["url"].endswith("/tavweb/profile.tw"), r)
        self.assertIn("Your changes were saved.", self.text(page, ".note-information"))
        self.assertEqual(self.browser.attr(page, "#f-N-family", "value"), "Example")
        self.assertEqual(self.browser.evaluate(page, "document.getElementById('f-NOTE').value"),
                         "Line one\nLine two")
        self.assert_clean(page)
        self.shot(page, "profile-saved")
        card = self.store.vcard("carol@a.example")
        for wanted in (b"N:Example;Carol;;;",
                       b"TEL;TYPE=work:+49 30 555", b"NOTE:Line one\\nLine two",
                       b"ADR;TYPE=home:;;1 Garden Way;Greentown;;12345;", b"X-TEST:keep me",
                       b"TEL;TYPE=fax:+1 555 0100"):
            self.assertIn(wanted, card)
        # Reloading shows it once; the notice is gone.
        self.browser.goto(page, self.stack.url("profile.tw"))
        self.assertEqual(self.browser.count(page, ".note-information"), 0)
        # The download is the stored card, under the user's name.
        d = self.browser.download(page, "a.button[download]", self.work)
        self.assertEqual(d["filename"], "carol.vcf")
        self.assertEqual(Path(d["path"]).read_bytes(), self.store.vcard("carol@a.example"))
        self.assert_clean(page)

    def test_card_of_a_user_without_the_right_is_read_only(self):
        ctx, page = self.new_page()
        self.logon(page, "bob@a.example")
        self.assertEqual(self.browser.count(page, "#f-N-family"), 0)
        self.assertIn("Bob Smith", self.text(page, "section.vcard dl"))
        self.assert_clean(page)

    def test_password_change_then_logon_with_the_new_one(self):
        ctx, page = self.new_page()
        self.logon(page, "zed@b.example")
        self.browser.fill(page, "#f-password", "zed-new-secret")
        self.browser.fill(page, "#f-password2", "zed-new-secret")
        self.browser.click(page, "button[type=submit].primary", nav=True)
        self.assertIn("Your changes were saved.", self.text(page, ".note-information"))
        self.browser.click(page, "a.logout", nav=True)
        self.assertTrue(self.browser.url(page).endswith("/tavweb/logon.tw"))
        r = self.logon(page, "zed@b.example", password="zed-new-secret")
        self.assertTrue(r["url"].endswith("/tavweb/profile.tw"), r)
        with self.assertRaises(AssertionError):
            self.mail.login("zed@b.example")  # the old password
        self.assert_clean(page)

    def test_mismatched_passwords_are_not_sent(self):
        ctx, page = self.new_page()
        self.logon(page, "oper2@a.example")
        self.browser.fill(page, "#f-password", "one-password")
        self.browser.fill(page, "#f-password2", "another-one")
        # The script marks the second field; the browser then refuses to submit.
        self.assertFalse(self.browser.evaluate(page, "document.getElementById('f-password2').checkValidity()"))
        self.browser.evaluate(page, "document.getElementById('f-password2').setCustomValidity('')")
        self.browser.click(page, "button[type=submit].primary", nav=True)
        self.assertIn("The two passwords differ.", self.text(page, ".note-warning"))
        self.mail.login("oper2@a.example").close()  # unchanged
        self.assert_clean(page)

    def test_language_switch_sticks(self):
        ctx, page = self.new_page()
        self.browser.goto(page, self.stack.url("logon.tw"))
        self.browser.select(page, "#lang-select", "de")
        self.browser.click(page, ".lang-switch button", nav=True)
        self.assertEqual(self.text(page, "h1"), "Anmelden")
        self.assertEqual(self.browser.evaluate(page, "document.documentElement.lang"), "de")
        self.browser.goto(page, self.stack.url("logon.tw"))
        self.assertEqual(self.text(page, "h1"), "Anmelden")
        self.shot(page, "logon-german")
        self.logon(page, "bob@a.example")
        self.assertEqual(self.text(page, "h1"), "Mein Profil")
        self.assertEqual(self.text(page, "a.logout"), "Abmelden")
        self.assert_clean(page)

    def test_browser_language_is_taken(self):
        ctx, page = self.new_page(locale="de-DE")
        self.browser.goto(page, self.stack.url("logon.tw"))
        self.assertEqual(self.text(page, "h1"), "Anmelden")
        self.assert_clean(page)

    def test_logout(self):
        ctx, page = self.new_page()
        self.logon(page, "oper@a.example")
        self.browser.click(page, "a.logout", nav=True)
        self.assertTrue(self.browser.url(page).endswith("/tavweb/logon.tw"))
        self.assertNotIn("SESSID", {c["name"] for c in self.browser.cookies(ctx)})
        self.browser.goto(page, self.stack.url("profile.tw"))
        self.assertTrue(self.browser.url(page).endswith("/tavweb/logon.tw"))
        self.assert_clean(page)

    def test_keyboard_alone(self):
        ctx, page = self.new_page()
        self.browser.goto(page, self.stack.url("logon.tw"))
        # The user name field has the focus; Tab goes on to the password, whose focus
        # is visible, and Enter logs on.
        self.assertEqual(self.browser.focused(page)["id"], "f-username")
        self.browser.keys(page, list("bob@a.example"))
        self.browser.keys(page, ["Tab"])
        focused = self.browser.focused(page)
        self.assertEqual(focused["id"], "f-password")
        self.assertTrue(focused["outline"], focused)
        self.browser.keys(page, list(ACCOUNTS["bob@a.example"][0]))
        self.browser.press(page, "#f-password", "Enter", nav=True)
        self.assertTrue(self.browser.url(page).endswith("/tavweb/profile.tw"))
        # From the top, the first stop is the way past the header.
        self.browser.keys(page, ["Tab"])
        self.assertEqual(self.browser.focused(page)["text"], "Skip to content")
        self.assert_clean(page)

    def test_markup_from_every_source_is_text(self):
        self.tvp.clear_replies()
        self.tvp.reply("VCARD ", b"OK " + literal(XSS_CARD) + b"\r\n")
        self.tvp.reply("SET USER xss@example.org PASSWORD", no("INVALID-NAME", XSS_REFUSAL))
        ctx, page = self.new_page()
        self.browser.goto(page, self.stack.url("logon.tw"))
        self.assertIn(XSS_CAPTION, self.browser.text(page, "#f-server option"))
        r = self.logon(page, XSS_USER, password="xss-secret", server=XSS_CAPTION)
        self.assertTrue(r["url"].endswith("/tavweb/profile.tw"), r)
        self.assertEqual(self.browser.attr(page, "#f-FN", "value"), "<script>alert('fn')</script>")
        self.assertEqual(self.browser.evaluate(page, "document.getElementById('f-NOTE').value"),
                         "<img src=x onerror=alert('note')>")
        self.browser.fill(page, "#f-password", "x1")
        self.browser.fill(page, "#f-password2", "x1")
        self.browser.click(page, "button[type=submit].primary", nav=True)
        self.assertIn(XSS_REFUSAL, self.text(page, ".note-warning .note-detail"))
        self.assertEqual(self.browser.count(page, "main img, main b, main script"), 0)
        self.assert_clean(page)
        self.shot(page, "profile-refused")

    def test_form_from_another_site_is_refused(self):
        ctx, page = self.new_page()
        self.logon(page, "bob@a.example")
        Attacker.target = self.stack.url("profile.tw")
        port = free_port()
        httpd = http.server.HTTPServer(("127.0.0.1", port), Attacker)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        try:
            mark = len(self.mail.log())
            # "localhost" is another site than "127.0.0.1" to the browser.
            self.browser.goto(page, f"http://localhost:{port}/evil.html")
            deadline = time.monotonic() + 10
            while "Cross-site request refused" not in self.browser.html(page):
                self.assertLess(time.monotonic(), deadline, self.browser.html(page))
                time.sleep(0.1)
            self.browser.events(page)  # the 403 itself is the expected failure
            log = self.mail.log()[mark:]
            self.assertNotRegex(log, r"< SET USER \S+ PASSWORD")
            self.assertNotIn("bob@a.example", log)
        finally:
            httpd.shutdown()
            httpd.server_close()
        self.mail.login("bob@a.example").close()  # the password is unchanged
        self.assertIn("Cross-site request refused", self.stack.log())

    def test_zz_nothing_left_behind(self):
        # Runs last (unittest sorts by name): every session has logged out.
        sessions = self.stack.web.tmp_dir / "tavweb"
        deadline = time.monotonic() + 10
        while sessions.exists() and list(sessions.iterdir()):
            self.assertLess(time.monotonic(), deadline, list(sessions.iterdir()))
            time.sleep(0.1)
        self.assertEqual([p.name for p in self.stack.web.tmp_dir.iterdir() if p.name != "tavweb"], [])
        # The TVP connections of the sessions are closed again (nginx's kept
        # connections may come and go).
        self.assertLessEqual(self.stack.web.fds(), self.fds_at_start + 4)


if __name__ == "__main__":
    unittest.main()
