"""tavweb's pages against the scripted TVP server, straight over FastCGI: the page
table, the XML view, logon (server lists, failures and their 3-s floor, session
fixation, logout), the profile (settings, menu, password changes and refusals of
every shape), vCards (view, merge on save, download), the refusal of cross-site
requests, and documents that stay well-formed whatever the server sends."""

import concurrent.futures
import sys
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from tvpserver import TvpServer, literal, line, no, ok, quote  # noqa: E402
from webstack import WebStack, cookie_lines, server_entry, set_cookies  # noqa: E402

USERS = {
    "admin@example.org": ("secret", "admin"),
    "oper@example.org": ("op-secret", "oper"),
    "user@example.org": ("us-secret", "user"),
    'odd "name"@example.org': ("odd-secret", "user"),
    "long@example.org": ("p" * 256, "user"),  # a password as long as the logon takes
}

CARD = (b"BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nTEL;TYPE=home:+49 30 1\r\n"
        b"TEL;TYPE=fax:+49 30 2\r\nADR;TYPE=work:;;Main St 1;Town;;;\r\nEMAIL;PREF=1:ann@example.org\r\n"
        b"X-PET:cat\r\nPHOTO;MEDIATYPE=image/png:data:image/png;base64,AAAA\r\nEND:VCARD\r\n")

VCARD_FORM = ["N-family", "N-given", "N-mid", "N-pref", "N-suff", "FN", "ORG", "ORG-dep", "TEL-home",
              "TEL-work", "TEL-cell", "NICKNAME", "TITLE", "EMAIL", "NOTE"]


def card_reply(card):
    return b"OK " + literal(card) + b"\r\n"


def xml(response):
    assert response.header("Content-Type").startswith("text/xml"), response.stdout[:300]
    return ET.fromstring(response.body)


def notes(root):
    """(type, msg-id or None, text) of every notification."""
    return [(n.get("type"), n.get("msg-id"), (n.text or "")) for n in root.findall("notification")]


def props(root):
    return [(p.get("name"), p.text or "") for p in root.iter("prop")]


class ScriptedCase(unittest.TestCase):
    """One scripted server and one tavweb (no nginx) for the class; replies are reset
    before every test."""

    SERVERS = None  # tvp/server elements; None: one entry for the scripted server

    @classmethod
    def setUpClass(cls):
        cls.srv = TvpServer(users=USERS)
        servers = cls.SERVERS if cls.SERVERS is not None else server_entry(cls.srv.endpoint, "Scripted")
        cls.stack = WebStack(servers.replace("ENDPOINT", cls.srv.endpoint), nginx=False).start()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.stack.stop()
        finally:
            cls.stack.__exit__(None, None, None)
            cls.srv.stop()

    def setUp(self):
        self.srv.clear_replies()
        self.mark = len(self.srv.commands())

    def commands(self):
        """The commands the scripted server received since the test began."""
        return self.srv.commands()[self.mark:]

    def logon(self, user="admin@example.org", cookies=None):
        r = self.stack.fcgi("POST", "logon.tw", form={"username": user, "password": USERS[user][0]},
                            cookies=cookies)
        self.assertEqual(r.status, 303, r.stdout)
        self.assertEqual(r.header("Location"), "profile.tw")
        return {"SESSID": set_cookies(r)["SESSID"]}

    def get(self, page, cookies, **kw):
        return self.stack.fcgi("GET", page, cookies=cookies, **kw)

    def sent(self, prefix):
        """Commands the scripted server received that start with prefix."""
        return [c for c in self.commands() if c.upper().startswith(prefix.upper().encode())]


class Dispatch(ScriptedCase):
    def test_page_table_redirects_and_unknown_pages(self):
        cases = [
            ("/tavweb/", 303, "logon.tw"),
            ("/tavweb/index", 303, "logon.tw"),
            ("/tavweb/index.html", 303, "logon.tw"),
            ("/tavweb/index.tw", 303, "logon.tw"),
            ("/tavweb/nothing.tw", 404, "The requested page does not exist"),
            ("/tavweb/logon.TW", 404, "The requested page does not exist"),
        ]
        for path, status, want in cases:
            with self.subTest(path=path):
                r = self.stack.fcgi("GET", "x", PATH_INFO=path, REQUEST_URI=path)
                self.assertEqual(r.status, status, r.stdout)
                if status == 303:
                    self.assertEqual(r.header("Location"), want)
                else:
                    self.assertTrue(r.body.endswith(want.encode()), r.body)
        # Without PATH_INFO: a text page, never an empty answer.
        import fcgiclient as fc
        items = fc.cgi("GET", "/x")
        del items["PATH_INFO"]
        r = fc.request(self.stack.web.socket("web.sock"), items)
        self.assertEqual(r.status, 404)
        self.assertTrue(r.body.endswith(b"The requested page does not exist"))

    def test_xml_view_of_every_html_page(self):
        cookies = self.logon()
        for page, root in (("logon", "logon"), ("profile", "ui"), ("domain", "ui")):
            with self.subTest(page=page):
                html = self.get(page + ".tw", cookies)
                self.assertEqual(html.status, 200, html.stdout[:500])
                self.assertEqual(html.header("Content-Type"), "text/html; charset=UTF-8")
                self.assertEqual(html.header("Cache-Control"), "no-store")
                self.assertTrue(html.body.startswith(b"<!DOCTYPE html>"), html.body[:80])
                view = self.get(page + ".xml", cookies)
                doc = xml(view)
                self.assertEqual((doc.tag, doc.get("uri-ext"), doc.get("lang")), (root, ".tw", "en"))
                self.assertEqual(int(view.header("Content-Length")), len(view.body))

    def test_pages_still_to_come(self):
        cookies = self.logon()
        doc = xml(self.get("domain.xml", cookies))
        self.assertEqual(notes(doc), [("warning", "not-available", "")])
        self.assertEqual(doc.find("part").get("name"), "domain")
        self.assertEqual(self.get("pubkey.tw", cookies).status, 404)
        # Without a session they send the user to the logon, like every page.
        self.assertEqual(self.get("log.tw", None).header("Location"), "logon.tw")


class Parallel(ScriptedCase):
    def test_requests_of_several_browsers_at_once(self):
        # Three sessions, eight requests each at the same time: those of one session
        # take turns on its connection, the pages render side by side.
        self.srv.reply("VCARD ", card_reply(CARD))
        sessions = [self.logon(u) for u in ("admin@example.org", "oper@example.org", "user@example.org")]
        jobs = [(c, page) for c in sessions for page in ("profile.tw", "profile.xml") * 4]
        with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
            results = list(pool.map(lambda job: self.get(job[1], job[0]), jobs))
        self.assertEqual([r.status for r in results], [200] * len(jobs))
        for (cookies, page), r in zip(jobs, results):
            if page.endswith(".tw"):
                self.assertIn(b"Ann Lee", r.body)


class Logon(ScriptedCase):
    def attempt(self, form, page="logon.tw", **kw):
        started = time.monotonic()
        before = len(self.srv.sessions)
        r = self.stack.fcgi("POST", page, form=form, **kw)
        return r, time.monotonic() - started, len(self.srv.sessions) - before

    def test_success_sets_the_cookies(self):
        r, _, _ = self.attempt({"username": " admin@example.org ", "password": "secret"})
        self.assertEqual((r.status, r.header("Location")), (303, "profile.tw"))
        lines = cookie_lines(r)
        self.assertRegex(lines["SESSID"], r"^SESSID=[0-9a-z]{24}; HttpOnly; SameSite=Lax$")
        self.assertEqual(lines["server"], "server=; Max-Age=8640000; SameSite=Strict")
        self.assertEqual(lines["apply"], "apply=deleted; Expires=Thu, 01 Jan 1970 00:00:01 GMT")
        r, _, _ = self.attempt({"username": "admin@example.org", "password": "secret"}, secure=True)
        self.assertRegex(cookie_lines(r)["SESSID"], r"; Secure; HttpOnly; SameSite=Lax$")

    def test_failures_are_answered_after_three_seconds(self):
        # (name, form, connections made); run side by side, each answered "failed"
        # no sooner than 3 s after it came.
        cases = [
            ("wrong password", {"username": "admin@example.org", "password": "nope"}, 1),
            ("unknown user", {"username": "who@example.org", "password": "x"}, 1),
            ("empty password", {"username": "admin@example.org", "password": ""}, 0),
            ("user of blanks", {"username": "   ", "password": "secret"}, 0),
            ("no fields at all", {"x": "1"}, 0),
        ]
        before = len(self.srv.sessions)

        def run(form):
            started = time.monotonic()
            r = self.stack.fcgi("POST", "logon.xml", form=form)
            return r, time.monotonic() - started

        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(run, [form for _, form, _ in cases]))
        for (name, form, _), (r, spent) in zip(cases, results):
            with self.subTest(name):
                self.assertEqual(r.status, 200)
                self.assertIn(("warning", "failed", ""), notes(xml(r)))
                self.assertGreaterEqual(spent, 2.9)
        self.assertEqual(len(self.srv.sessions) - before, sum(made for _, _, made in cases))
        self.assertIn("Authentication of user admin@example.org on server", self.stack.log())

    def test_values_over_the_limit_are_never_tried_cut(self):
        # (name, form, logs on): a password of 256 bytes logs on; one byte more would
        # be cut back to it, and is a failed logon that tries nothing.
        password = USERS["long@example.org"][0]
        cases = [
            ("password at the limit", {"username": "long@example.org", "password": password}, True),
            ("password over the limit", {"username": "long@example.org", "password": password + "x"},
             False),
            ("name over the limit", {"username": "a" * 300 + "@example.org", "password": "x"}, False),
        ]
        for name, form, success in cases:
            with self.subTest(name):
                r, spent, made = self.attempt(form, page="logon.xml")
                if success:
                    self.assertEqual((r.status, r.header("Location"), made), (303, "profile.tw", 1))
                else:
                    self.assertEqual((r.status, made), (200, 0))
                    self.assertIn(("warning", "failed", ""), notes(xml(r)))
                    self.assertGreaterEqual(spent, 2.9)

    def test_held_failures_leave_workers_for_everybody_else(self):
        # As many wrong passwords at once as tavweb has workers: half of them are held
        # for their 3 s, the others are refused at once without being tried, and a
        # page asked for meanwhile is served.
        flood = 64
        before = len(self.srv.sessions)

        def wrong(_):
            return self.stack.fcgi("POST", "logon.xml",
                                   form={"username": "admin@example.org", "password": "nope"})

        with concurrent.futures.ThreadPoolExecutor(flood) as pool:
            tries = [pool.submit(wrong, i) for i in range(flood)]
            time.sleep(1)
            page = self.stack.fcgi("GET", "logon.tw")
            results = [t.result() for t in tries]
        self.assertEqual(page.status, 200, page.stdout[:300])
        held = [r for r in results if r.status == 200]
        refused = [r for r in results if r.status == 503]
        # Half are held at once; on a slow machine the first may end before the last
        # come, and more are tried.
        self.assertEqual(len(held) + len(refused), flood)
        self.assertGreaterEqual(len(held), flood // 2)
        self.assertGreater(len(refused), 0)
        for r in held:
            self.assertIn(("warning", "failed", ""), notes(xml(r)))
        for r in refused:
            self.assertTrue(r.body.endswith(b"please try again shortly"), r.body)
        self.assertEqual(len(self.srv.sessions) - before, len(held), "refused tries were tried")
        self.assertIn("Too many failed logons are being held", self.stack.log())

    def test_unknown_or_miscased_caption_tries_nothing(self):
        # The caption is logged as the client sent it, with its line breaks escaped, so
        # that nobody can add a line of their own to the log.
        for caption in ("Elsewhere", "scripted", "x\n000000 0 TAVWEB.APP forged"):
            with self.subTest(caption=caption):
                r, spent, made = self.attempt({"server": caption, "username": "admin@example.org",
                                              "password": "secret"}, page="logon.xml")
                self.assertLess(spent, 2.5)
                self.assertEqual(made, 0)
                doc = xml(r)
                self.assertEqual(notes(doc), [("warning", "insecure", "")])
                self.assertEqual(doc.findtext("username"), "admin@example.org")
                logged = caption.replace("\n", "\\n")
                self.assertIn(f"Unknown Tavelin server requested: {logged}", self.stack.log())
                self.assertNotIn("\n000000 0 TAVWEB.APP forged", self.stack.log())

    def test_insecure_warning_only_over_plain_http(self):
        self.assertEqual(notes(xml(self.get("logon.xml", None))), [("warning", "insecure", "")])
        self.assertEqual(notes(xml(self.get("logon.xml", None, secure=True))), [])

    def test_logon_never_keeps_a_presented_session(self):
        first = self.logon()
        second = self.logon(cookies=first)
        self.assertNotEqual(first, second)
        # The old identifier opens nothing any more.
        self.assertEqual(self.get("profile.tw", first).header("Location"), "logon.tw")
        self.assertEqual(self.get("profile.tw", second).status, 200)

    def test_logout(self):
        cookies = self.logon()
        # A cross-site request must not end it ...
        r = self.get("logon.tw?logout", cookies, HTTP_SEC_FETCH_SITE="cross-site")
        self.assertEqual(r.status, 403)
        self.assertEqual(self.get("profile.tw", cookies).status, 200)
        # ... its own page does.
        r = self.get("logon.tw?logout", cookies, HTTP_SEC_FETCH_SITE="same-origin")
        self.assertEqual((r.status, r.header("Location")), (303, "logon.tw"))
        self.assertEqual(cookie_lines(r)["SESSID"], "SESSID=; Max-Age=0; HttpOnly; SameSite=Lax")
        self.assertEqual(self.get("profile.tw", cookies).header("Location"), "logon.tw")
        # Logging out without a session (or twice) just shows the logon page again.
        self.assertEqual(self.get("logon.tw?logout", cookies).header("Location"), "logon.tw")


class ServerLists(unittest.TestCase):
    def test_lists(self):
        # (servers, extra CGI variables, cookies, status, captions, selected)
        cases = [
            (server_entry("tcp://127.0.0.1:1", "Only"), {}, None, 200, None, None),
            (server_entry(None, "Here"), {}, None, 500, None, None),
            (server_entry(None, "Here"), {"TAVELIN_TVP": "tcp://127.0.0.1:1"}, None, 200, None, None),
            (server_entry("tcp://127.0.0.1:1", "A") + server_entry("tcp://127.0.0.1:2", "B"),
             {"TAVELIN_TVP": "tcp://127.0.0.1:3"}, {"server": "B"}, 200, ["Local", "A", "B"], "B"),
            (server_entry("tcp://127.0.0.1:1", "A") + server_entry(None, "Here"),
             {"TAVELIN_TVP": "tcp://127.0.0.1:3"}, None, 200, ["A", "Here"], None),
            (server_entry("tcp://127.0.0.1:1", "A") + server_entry(None, "Here"), {}, None, 200, None, None),
        ]
        for servers, cgi, cookies, status, captions, selected in cases:
            with self.subTest(servers=servers, cgi=cgi), WebStack(servers, nginx=False) as stack:
                r = stack.fcgi("GET", "logon.xml", cookies=cookies, **cgi)
                self.assertEqual(r.status, status, r.stdout)
                if status == 500:
                    self.assertTrue(r.body.endswith(b"Configuration error. No TVP servers specified."))
                    continue
                doc = xml(r)
                items = doc.findall("servers/item")
                self.assertEqual([i.text for i in items] or None, captions)
                self.assertEqual([i.text for i in items if i.get("selected") == "1"][:1] or [None],
                                 [selected])

    def test_connection_failures_have_their_messages(self):
        with TvpServer(users=USERS) as plain:
            import socket
            closed = socket.socket()
            closed.bind(("127.0.0.1", 0))
            port = closed.getsockname()[1]
            closed.close()
            cases = [
                (f"tcp://127.0.0.1:{port}", "unable-to-connect", "Unable to connect"),
                (f"tls://127.0.0.1:{plain.port}", "insecure-tvp", "TLS is not supported by the server"),
                ("tcp://[x", "error", "Invalid address"),
            ]
            servers = "".join(server_entry(addr, f"S{i}") for i, (addr, _, _) in enumerate(cases))
            with WebStack(servers, nginx=False) as stack:
                for i, (addr, msg, text) in enumerate(cases):
                    with self.subTest(addr=addr):
                        r = stack.fcgi("POST", "logon.xml", form={"server": f"S{i}", "username": "a@b",
                                                                   "password": "x"})
                        self.assertIn(("warning", msg, ""), notes(xml(r)))
                        self.assertIn(f"Server {addr}: {text}.", stack.log())


class Profile(ScriptedCase):
    def test_settings_and_card(self):
        self.srv.reply("SET USER ", line(b"FLAGS", "OPER VCEDIT") + line(b"LIMIT", 10485760) +
                       line(b"USED", 1536) + line(b"COPYTO", "copy@example.org") + line(b"DEPTHMAX", 5) +
                       line(b"LOGINTIME", "2026-12-01 10:00:00") + line(b"LIMIT", "quoted") + ok())
        self.srv.reply("VCARD ", card_reply(CARD))
        doc = xml(self.get("profile.xml", self.logon()))
        part = doc.find("part")
        self.assertEqual(part.get("name"), "profile")
        self.assertEqual([f.text for f in part.findall("flags/flag")], ["OPER", "VCEDIT"])
        self.assertEqual([(e.text, e.get("bytes")) for e in part.findall("limit")], [("10.00 MB", "10485760")])
        self.assertEqual((part.findtext("used"), part.find("used").get("bytes")), ("1.5 KB", "1536"))
        self.assertEqual(part.findtext("copy-to"), "copy@example.org")
        self.assertEqual(part.findtext("depth-max"), "5")
        self.assertEqual(part.findtext("login-time"), "2026-12-01 10:00:00")
        vcard = part.find("vcard")
        self.assertIsNone(vcard.get("read-only"))  # VCEDIT: the own card is editable
        self.assertEqual(props(vcard), [("FN", "Ann Lee"), ("N-family", "Lee"), ("N-given", "Ann"),
                                        ("N-mid", ""), ("N-pref", ""), ("N-suff", ""),
                                        ("TEL-home", "+49 30 1")])
        self.assertEqual(self.sent("SET USER"), [b'SET USER "admin@example.org"\r\n'])

    def test_settings_refused_leave_the_connection_in_step(self):
        # The settings and the card are asked for in one write; when the settings are
        # refused, the card's reply is dropped before the next page's commands.
        cookies = self.logon()
        self.srv.reply("SET USER ", no("NOT-FOUND", "no such user"))
        self.srv.reply("VCARD ", card_reply(b"BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Stale Card\r\nEND:VCARD\r\n"))
        doc = xml(self.get("profile.xml", cookies))
        self.assertEqual(notes(doc), [("warning", "TVP-CODE:NOT-FOUND", "no such user")])
        self.assertEqual(self.commands()[-2:], [b'SET USER "admin@example.org"\r\n', b'VCARD "admin@example.org"\r\n'])
        self.srv.clear_replies()
        self.srv.reply("SET USER ", line(b"FLAGS", "VCEDIT") + ok())
        self.srv.reply("VCARD ", card_reply(CARD))
        part = xml(self.get("profile.xml", cookies)).find("part")
        self.assertEqual([f.text for f in part.findall("flags/flag")], ["VCEDIT"])
        self.assertIn(("FN", "Ann Lee"), props(part.find("vcard")))

    def test_menu_by_level_and_modules(self):
        cases = [
            ("admin@example.org", "AB SPAMCHK BanIP", ["profile", "domain", "spam", "ab", "banip", "log"], "admin"),
            ("admin@example.org", "SPAMCHK", ["profile", "domain", "spam", "log"], "admin"),
            ("oper@example.org", "AB SPAMCHK BanIP", ["profile", "domain", "ab", "log"], "oper"),
            ("user@example.org", "ab", ["profile", "ab"], "user"),
            ("user@example.org", "SPAMCHK", ["profile"], "user"),
        ]
        try:
            for user, modules, parts, level in cases:
                with self.subTest(user=user, modules=modules):
                    self.srv.command_set = modules
                    doc = xml(self.get("profile.xml", self.logon(user)))
                    self.assertEqual([p.text for p in doc.findall("common/part")], parts)
                    self.assertEqual([p.text for p in doc.findall("common/part[@current='1']")], ["profile"])
                    self.assertEqual(doc.find("common/user").get("level"), level)
                    self.assertEqual(doc.findtext("common/user"), user)
        finally:
            self.srv.command_set = "AB SPAMCHK BanIP"

    def post(self, cookies, form, page="profile.tw"):
        return self.stack.fcgi("POST", page, form=form, cookies=cookies)

    def test_password_change_then_saved_with_the_server_notice(self):
        cookies = self.logon()
        self.srv.reply("SET USER admin@example.org PASSWORD", ok("PSWD-CHANGED", "changed"))
        r = self.post(cookies, {"password": "n3w pass", "password2": "n3w pass"})
        self.assertEqual((r.status, r.header("Location")), (303, "/tavweb/profile.tw"))
        apply = set_cookies(r)["apply"]
        self.assertEqual(self.sent("SET USER admin@example.org PASSWORD"),
                         [b'SET USER admin@example.org PASSWORD "n3w pass"\r\n'])
        doc = xml(self.get("profile.xml", dict(cookies, apply=apply)))
        self.assertEqual(notes(doc), [("information", "saved", ""), ("information", "TVP-CODE:PSWD-CHANGED", "")])
        # Shown once.
        self.assertEqual(notes(xml(self.get("profile.xml", dict(cookies, apply=apply)))), [])

    def test_refusals_become_warnings(self):
        # (reply to the password change, the warning's msg-id, its text)
        long_code = "C" * 118
        cases = [
            (no("INVALID-VALUE", "not like that"), "TVP-CODE:INVALID-VALUE", "not like that"),
            (no(None, "plain refusal"), None, "plain refusal"),
            (b'NO () "empty code"\r\n', None, "empty code"),
            (no(long_code, "long"), None, "long"),
            (b'NO (EXISTS MORE WORDS) "more"\r\n', "TVP-CODE:EXISTS", "more"),
            (b"NO (TOO-BIG) " + literal("in a literal") + b"\r\n", "TVP-CODE:TOO-BIG", ""),
        ]
        for reply, msg_id, text in cases:
            with self.subTest(reply=reply):
                self.srv.clear_replies()
                cookies = self.logon()
                self.srv.reply("SET USER admin@example.org PASSWORD", reply)
                r = self.post(cookies, {"password": "abc", "password2": "abc"}, page="profile.xml")
                self.assertEqual(r.status, 200)
                self.assertEqual(notes(xml(r)), [("warning", msg_id, text)])
        self.assertIn("SET USER ? PASSWORD, server error reply: not like that", self.stack.log())
        # A server that says BYE ends the logon: the page sends the user to log on again.
        cookies = self.logon()
        self.srv.reply("SET USER admin@example.org PASSWORD", b'BYE (ACCESS-DENIED) "bye"\r\n')
        r = self.post(cookies, {"password": "abc", "password2": "abc"})
        self.assertEqual((r.status, r.header("Location")), (303, "logon.tw"))

    def test_values_refused_before_anything_is_sent(self):
        cookies = self.logon()
        cases = [
            ({"password": "one", "password2": "two"}, "pswd-mismatched"),
            ({"password": "line\nbreak", "password2": "line\nbreak"}, "invalid-value"),
            ({"password": "x" * 257, "password2": "x" * 257}, "pswd-too-long"),
        ]
        for form, msg in cases:
            with self.subTest(msg=msg):
                r = self.post(cookies, form, page="profile.xml")
                self.assertEqual(notes(xml(r)), [("warning", msg, "")])
        self.assertEqual(self.sent("SET USER admin@example.org PASSWORD"), [])

    def test_a_name_that_is_no_atom_is_quoted(self):
        cookies = self.logon('odd "name"@example.org')
        self.srv.reply('SET USER "odd', ok())
        self.assertEqual(self.post(cookies, {"password": "pw", "password2": "pw"}).status, 303)
        self.assertIn(b'SET USER "odd \\"name\\"@example.org" PASSWORD "pw"\r\n', self.srv.commands())

    def test_empty_password_saves_the_card_only(self):
        cookies = self.logon()
        self.srv.reply("VCARD ", no(None, "No vCard"))
        self.srv.reply('VCARD "admin@example.org" BEGIN', ok(text="vCard saved"))
        form = {name: "" for name in VCARD_FORM}
        form.update({"N-given": "Ann", "N-family": "Lee", "password": "", "password2": ""})
        r = self.post(cookies, form)
        self.assertEqual(r.status, 303, r.stdout)
        self.assertEqual(self.sent("SET USER admin@example.org PASSWORD"), [])
        card = [c for c in self.srv.commands() if b"{" in c and c.startswith(b"VCARD")]
        self.assertEqual(len(card), 1)
        self.assertIn(b"FN:Ann Lee\r\n", card[0])
        doc = xml(self.get("profile.xml", dict(cookies, apply=set_cookies(r)["apply"])))
        self.assertEqual(notes(doc), [("information", "saved", "")])

    def test_documents_stay_well_formed(self):
        self.srv.reply("SET USER ", b'* FLAGS "A\x01B \xff\xfe"\r\n* LOGINTIME "x]]>y\x7f"\r\n' + ok())
        self.srv.reply("VCARD ", card_reply(b"FN:bad \xc3\x28 ]]> \x0b end\r\n"))
        doc = xml(self.get("profile.xml", self.logon()))
        part = doc.find("part")
        self.assertEqual([f.text for f in part.findall("flags/flag")], ["A\ufffdB", "\ufffd\ufffd"])
        self.assertEqual(part.findtext("login-time"), "x]]>y\x7f")
        self.assertEqual(props(part.find("vcard")), [("FN", "bad \ufffd( ]]> \ufffd end")])


class VCards(ScriptedCase):
    def view(self, card):
        self.srv.clear_replies()
        self.srv.reply("SET USER ", line(b"FLAGS", "VCEDIT") + ok())
        self.srv.reply("VCARD ", card_reply(card) if card is not None else no(None, "No vCard"))
        return xml(self.get("profile.xml", self.logon())).find("part")

    def test_view(self):
        cases = [
            (b"TEL;TYPE=HOME:1\r\nTEL:2\r\nTEL;TYPE=fax:3\r\nTEL;TYPE=work,voice:4\r\n",
             [("TEL-home", "1"), ("TEL-work", "4")]),
            (b"EMAIL;PREF=1:a@x\r\nEMAIL;PREF=2:b@x\r\nEMAIL:c@x\r\n", [("EMAIL", "b@x"), ("EMAIL", "c@x")]),
            (b"N:Lee;Ann\r\n", [("N-family", "Lee"), ("N-given", "Ann"), ("N-mid", ""), ("N-pref", ""),
                                ("N-suff", "")]),
            (b"note:one\\, two\\nthree\r\nORG:Acme;Sales;Extra\r\n",
             [("NOTE", "one, two\nthree"), ("ORG", "Acme"), ("ORG-dep", "Sales")]),
            (b"FN:folded\r\n  line\r\n", [("FN", "folded line")]),
            (b"BDAY:2000-01-01\r\nX-PET:cat\r\nTITLE:\r\n", []),
        ]
        for card, want in cases:
            with self.subTest(card=card):
                vcard = self.view(card).find("vcard")
                self.assertEqual(props(vcard), want)
                self.assertIsNone(vcard.get("read-only"))

    def test_unreadable_card_is_shown_read_only_and_never_written(self):
        part = self.view(b"FN:Ann\r\nthis line has neither\r\nTITLE:late\r\n")
        self.assertEqual(props(part.find("vcard")), [("FN", "Ann")])
        self.assertEqual(part.find("vcard").get("read-only"), "1")
        cookies = self.logon()
        r = self.stack.fcgi("POST", "profile.xml", cookies=cookies,
                            form={"N-family": "x", "FN": "New", "password": ""})
        self.assertIn(("warning", "vcard-unreadable", ""), notes(xml(r)))
        self.assertEqual([c for c in self.commands() if c.startswith(b"VCARD") and b"{" in c], [])

    def save(self, stored, form):
        self.srv.clear_replies()
        self.srv.reply("VCARD ", card_reply(stored) if stored is not None else no(None, "No vCard"))
        self.srv.reply('VCARD "admin@example.org" BEGIN', ok(text="vCard saved"))
        before = len(self.srv.commands())
        full = {name: "" for name in VCARD_FORM}
        full.update(form)
        r = self.stack.fcgi("POST", "profile.tw", cookies=self.logon(), form=full)
        sent = [c for c in self.srv.commands()[before:] if c.startswith(b"VCARD") and b"{" in c]
        return r, sent

    def test_save_keeps_every_line_the_form_does_not_show(self):
        r, sent = self.save(CARD, {"FN": "Ann B. Lee", "N-family": "Lee", "N-given": "Ann", "TEL-home": "+49 30 9",
                                   "NOTE": "first line\nsecond, line"})
        self.assertEqual(r.status, 303)
        self.assertEqual(len(sent), 1)
        body = sent[0].split(b"\r\n", 1)[1]
        self.assertEqual(body.split(b"\r\n"), [
            b"BEGIN:VCARD", b"VERSION:4.0", b"FN:Ann B. Lee", b"N:Lee;Ann;;;", b"TEL;TYPE=home:+49 30 9",
            b"TEL;TYPE=fax:+49 30 2", b"ADR;TYPE=work:;;Main St 1;Town;;;", b"EMAIL;PREF=1:ann@example.org",
            b"X-PET:cat", b"PHOTO;MEDIATYPE=image/png:data:image/png;base64,AAAA",
            b"NOTE:first line\\nsecond\\, line", b"END:VCARD", b"", b""])

    def test_unchanged_form_sends_nothing(self):
        r, sent = self.save(CARD, {"FN": "Ann Lee", "N-family": "Lee", "N-given": "Ann", "TEL-home": "+49 30 1"})
        self.assertEqual((r.status, sent), (303, []))

    def test_new_card_is_built_from_the_form(self):
        cases = [
            ({"N-given": "Ann", "N-family": "Lee"}, b"FN:Ann Lee"),
            ({"N-family": "", "NICKNAME": ""}, b"FN:admin@example.org"),
            ({"N-family": "", "NICKNAME": "Nick"}, b"FN:Nick"),
            ({"N-family": "  Lee   Smith ", "N-given": "Ann"}, b"FN:Ann Lee Smith"),
        ]
        for form, fn in cases:
            with self.subTest(form=form):
                r, sent = self.save(None, form)
                self.assertEqual(len(sent), 1)
                lines = sent[0].split(b"\r\n")
                self.assertIn(fn, lines)
                self.assertIn(b"TEL;TYPE=home:", lines)
        r, sent = self.save(None, {"N-family": "Lee", "NOTE": "n" * 200})
        lines = sent[0].split(b"\r\n")
        at = lines.index(b"NOTE:" + b"n" * 70)
        self.assertEqual(lines[at + 1:at + 3], [b" " + b"n" * 74, b" " + b"n" * 56])
        r, sent = self.save(None, {"N-family": "Müller"})
        self.assertIn(b"FN;CHARSET=UTF-8:M\xc3\xbcller", sent[0].split(b"\r\n"))

    def test_field_over_the_limit_refuses_the_save(self):
        self.srv.reply("VCARD ", card_reply(CARD))
        cookies = self.logon()
        form = {name: "" for name in VCARD_FORM}
        form.update({"N-family": "Lee", "NOTE": "x" * 1025})
        r = self.stack.fcgi("POST", "profile.xml", cookies=cookies, form=form)
        self.assertEqual(notes(xml(r)), [("warning", "value-too-long", "")])
        self.assertEqual([c for c in self.commands() if c.startswith(b"VCARD") and b"{" in c], [])

    def test_download(self):
        cookies = self.logon()
        self.srv.reply("VCARD ", card_reply(CARD))
        cases = [
            (None, '"admin.vcf"', "admin.vcf"),
            ('a b;"c\xe4@example.org', '"a_b__c__.vcf"', "a%20b%3B%22c%C3%A4.vcf"),
            ("nodomain", '"nodomain.vcf"', "nodomain.vcf"),
        ]
        for o, name, encoded in cases:
            with self.subTest(o=o):
                page = "vcard.tw" if o is None else "vcard.tw?o=" + urllib.parse.quote(o)
                r = self.get(page, cookies)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), "text/x-vcard; charset=utf-8;")
                self.assertEqual(r.header("Content-Disposition"),
                                 f"attachment; filename={name}; filename*=UTF-8''{encoded}")
                self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
                self.assertEqual((int(r.header("Content-Length")), r.body), (len(CARD), CARD))
        self.srv.reply("VCARD ", no("NOT-FOUND", "No vCard for x@example.org"))
        r = self.get("vcard.tw?o=x@example.org", cookies)
        self.assertEqual((r.status, r.body.split(b"\r\n", 1)[1]), (404, b"No vCard for x@example.org"))
        # A user reads no other card; the server is not even asked.
        before = len(self.srv.commands())
        r = self.get("vcard.tw?o=admin@example.org", self.logon("user@example.org"))
        self.assertEqual(r.status, 404)
        self.assertEqual([c for c in self.srv.commands()[before:] if c.startswith(b"VCARD")], [])
        self.assertEqual(self.get("vcard.tw", None).status, 404)


class CrossSite(ScriptedCase):
    def test_state_changes_from_other_sites_are_refused(self):
        cookies = self.logon()
        self.srv.reply("SET USER admin@example.org PASSWORD", ok())
        # (headers, refused)
        cases = [
            ({"HTTP_SEC_FETCH_SITE": "cross-site"}, True),
            ({"HTTP_SEC_FETCH_SITE": "same-site"}, True),
            ({"HTTP_ORIGIN": "http://evil.example"}, True),
            ({"HTTP_ORIGIN": "null"}, True),
            ({"HTTP_ORIGIN": "https://127.0.0.1"}, True),
            ({"HTTP_SEC_FETCH_SITE": "same-origin", "HTTP_ORIGIN": "http://127.0.0.1"}, False),
            ({"HTTP_SEC_FETCH_SITE": "none"}, False),
            ({}, False),
        ]
        for headers, refused in cases:
            with self.subTest(headers=headers):
                before = len(self.srv.commands())
                r = self.stack.fcgi("POST", "profile.tw", cookies=cookies,
                                    form={"password": "pw", "password2": "pw"}, **headers)
                if refused:
                    self.assertEqual(r.status, 403)
                    self.assertTrue(r.body.endswith(b"Cross-site request refused"))
                    self.assertEqual(self.srv.commands()[before:], [])
                else:
                    self.assertEqual(r.status, 303)
        # A logon from another site is refused too; the page itself may be shown.
        r = self.stack.fcgi("POST", "logon.tw", form={"username": "admin@example.org", "password": "secret"},
                            HTTP_SEC_FETCH_SITE="cross-site")
        self.assertEqual(r.status, 403)
        self.assertEqual(self.get("logon.tw", None, HTTP_SEC_FETCH_SITE="cross-site").status, 200)
        self.assertIn("Cross-site request refused", self.stack.log())


CHANGE_PASSWORD = """
<change-password doc="chpw" method="POST">
  <result-authfail status="403 Forbidden">denied</result-authfail>
  <result-badpswd status="400 Bad Request">bad: ${text}</result-badpswd>
  <result-success>changed ${code}: ${text}${1}${other}</result-success>
</change-password>"""


class ChangePassword(ScriptedCase):
    SERVERS = (server_entry("ENDPOINT", "Scripted", change_password=CHANGE_PASSWORD) +
               server_entry(None, "Here", change_password='<change-password doc="local" method="GET"/>') +
               server_entry("tcp://127.0.0.1:1", "Strict",
                            change_password='<change-password doc="strict" method="POST" https-only="yes"/>'))

    def call(self, doc, values=None, method="POST", **kw):
        if method == "POST":
            return self.stack.fcgi("POST", doc, form=values or {}, **kw)
        return self.stack.fcgi("GET", doc + "?" + urllib.parse.urlencode(values or {}), **kw)

    def test_endpoint(self):
        good = {"user": "admin@example.org", "curpass": "secret", "newpass": "n3w"}
        self.srv.reply("SET USER ", ok("DONE", "new password set"))
        # (values, method, status, body)
        cases = [
            (good, "POST", 200, b"changed DONE: new password set"),
            (good, "GET", 400, b"Not enough data passed."),
            (dict(good, newpass=""), "POST", 400, b"Not enough data passed."),
            ({"user": "admin@example.org", "curpass": "secret"}, "POST", 400, b"Not enough data passed."),
            (dict(good, newpass="n" * 512), "POST", 400, b"Not enough data passed."),
        ]
        for values, method, status, body in cases:
            with self.subTest(values=values, method=method):
                r = self.call("chpw", values, method)
                self.assertEqual(r.status, status, r.stdout)
                self.assertTrue(r.body.endswith(body), r.body)
        sent = [c for c in self.srv.commands() if c.startswith(b'SET USER "admin')]
        self.assertEqual(sent, [b'SET USER "admin@example.org" PASSWORD {3+}\r\nn3w\r\n'])
        self.assertIn("The password for user admin@example.org on server", self.stack.log())
        self.srv.reply("SET USER ", no("PSWD-WEAK", "too weak"))
        r = self.call("chpw", good)
        self.assertEqual((r.status, r.body), (400, b"bad: ${text}"))  # only success texts expand
        # Cross-site calls are what the endpoint is for.
        self.srv.reply("SET USER ", ok())
        r = self.call("chpw", good, HTTP_SEC_FETCH_SITE="cross-site", HTTP_ORIGIN="https://other.example")
        self.assertEqual((r.status, r.body), (200, b"changed : "))

    def test_held_failures_leave_workers_for_everybody_else(self):
        # The endpoint's wrong passwords share the logon page's slots: beyond them a
        # call is refused at once, untried, and the other pages are still served.
        flood = 64
        before = len(self.srv.sessions)
        wrong = {"user": "admin@example.org", "curpass": "wrong", "newpass": "x"}
        with concurrent.futures.ThreadPoolExecutor(flood) as pool:
            tries = [pool.submit(self.call, "chpw", wrong) for _ in range(flood)]
            time.sleep(1)
            page = self.stack.fcgi("GET", "logon.tw")
            results = [t.result() for t in tries]
        self.assertEqual(page.status, 200, page.stdout[:300])
        held = [r for r in results if (r.status, r.body) == (403, b"denied")]
        refused = [r for r in results if r.status == 503]
        self.assertEqual(len(held) + len(refused), flood)
        self.assertGreaterEqual(len(held), flood // 2)
        self.assertGreater(len(refused), 0)
        self.assertEqual(len(self.srv.sessions) - before, len(held), "refused calls were tried")

    def test_wrong_current_password_waits_and_other_failures(self):
        started = time.monotonic()
        r = self.call("chpw", {"user": "admin@example.org", "curpass": "wrong", "newpass": "x"})
        self.assertEqual((r.status, r.body), (403, b"denied"))
        self.assertGreaterEqual(time.monotonic() - started, 2.9)
        self.assertEqual(self.call("strict", {"user": "a", "curpass": "b", "newpass": "c"}).body,
                         b"Tavelin management application:\r\nYou must use a secure connection.")
        r = self.call("strict", {"user": "a", "curpass": "b", "newpass": "c"}, secure=True)
        self.assertEqual(r.status, 500)
        self.assertTrue(r.body.endswith(b"Failed to connect to the TVP server."))
        # The local server's endpoint exists only where the web server names it.
        self.assertEqual(self.call("local", {"user": "a"}, "GET").status, 404)
        r = self.call("local", {"user": "admin@example.org", "curpass": "secret", "newpass": "x"}, "GET",
                      TAVELIN_TVP=self.srv.endpoint)
        self.assertEqual(r.status, 200)


if __name__ == "__main__":
    unittest.main()
