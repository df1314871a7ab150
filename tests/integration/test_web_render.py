"""tavweb's rendering over its data directory: the stylesheet cache (missing, broken,
replaced, the XSLT time-out), what stylesheets may not do (write files, read from the
network), encode-uri, the language list and the language of a request (form, cookie,
Accept-Language, lang.xml changing under it), and the language switch."""

import http.server
import os
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from tavtest import free_port  # noqa: E402
from webstack import WebStack, cookie_lines, copy_data, scratch, server_entry  # noqa: E402

# A stylesheet that shows what it was given: the request's language and a marker.
SMALL = """<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:tv="http://xslt.tavelin.invalid/tavelin/xslt" extension-element-prefixes="tv">
  <xsl:output method="html" encoding="UTF-8"/>
  <xsl:template match="/"><p>{marker} <xsl:value-of select="/*/@lang"/>{body}</p></xsl:template>
</xsl:stylesheet>
"""


def small(marker, body=""):
    return SMALL.format(marker=marker, body=body)


class Rendering(unittest.TestCase):
    def setUp(self):
        self.dir = scratch()
        self.data = copy_data(self.dir / "data")

    def tearDown(self):
        import shutil
        shutil.rmtree(self.dir, ignore_errors=True)

    def stack(self, extra=""):
        """tavweb alone over the test's data directory, with one (unreachable) server so
        that the logon page has something to show."""
        return WebStack(server_entry("tcp://127.0.0.1:1", "Nowhere"), extra=extra, data=self.data, nginx=False)

    def write(self, name, text):
        path = self.data / name
        path.write_text(text)
        # A new modification time even within the same second.
        os.utime(path, ns=(time.time_ns(), time.time_ns()))

    def page(self, stack, page="logon.tw", **kw):
        r = stack.fcgi("GET", page, **kw)
        return r.status, r.body.decode(errors="replace")

    def test_stylesheet_missing_broken_and_replaced(self):
        self.write("main.xsl", small("first"))
        with self.stack(extra="<XSLT-timeout>0</XSLT-timeout>") as stack:
            self.assertEqual(self.page(stack), (200, "<p>first en</p>\n"))
            # A broken one keeps the one in force, and says why, for every request.
            self.write("main.xsl", "<xsl:stylesheet broken")
            self.assertEqual(self.page(stack), (200, "<p>first en</p>\n"))
            self.assertIn("TAVWEB.APP", stack.log())
            self.assertIn("main.xsl", stack.log())
            self.write("main.xsl", small("second"))
            self.assertEqual(self.page(stack), (200, "<p>second en</p>\n"))
            # Gone: the cached one still serves (nothing better exists).
            (self.data / "main.xsl").unlink()
            self.assertEqual(self.page(stack), (200, "<p>second en</p>\n"))
        # Missing from the start: "500" and the reason in the log, every time.
        with self.stack() as stack:
            for _ in range(2):
                self.assertEqual(self.page(stack), (500, "Tavelin management application:\r\nInternal server error"))
            self.assertEqual(stack.log().count("Could not load stylesheet " + str(self.data / "main.xsl")), 2)
            # The XML view needs no stylesheet.
            self.assertEqual(self.page(stack, "logon.xml")[0], 200)

    def test_stylesheet_kept_for_the_time_out(self):
        self.write("main.xsl", small("cached"))
        with self.stack(extra="<XSLT-timeout>1 h</XSLT-timeout>") as stack:
            self.assertEqual(self.page(stack), (200, "<p>cached en</p>\n"))
            self.write("main.xsl", small("newer"))
            self.assertEqual(self.page(stack), (200, "<p>cached en</p>\n"))
            # A re-configuration starts the cache again.
            self.assertEqual(stack.web.control("reconfig"), 0)
            deadline = time.monotonic() + 10
            while self.page(stack)[1] != "<p>newer en</p>\n":
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.1)

    def test_pages_rendered_a_few_at_a_time(self):
        """Requests beyond the transformations allowed at once wait for a slot and are
        all rendered, also across a re-configuration (which sets the number again while
        transformations hold slots); a number that is not one is ignored."""
        for slots in ("1", "2", "0", "many"):
            with self.subTest(slots=slots):
                with WebStack(server_entry("tcp://127.0.0.1:1", "Nowhere"), data=self.data, nginx=False,
                              env={"TAVWEB_SLOTS": slots}) as stack:
                    expected = self.page(stack)
                    self.assertEqual(expected[0], 200)
                    got, errors = [], []

                    def client():
                        try:
                            for _ in range(6):
                                got.append(self.page(stack))
                        except Exception as e:  # noqa: BLE001 -- reported below
                            errors.append(e)

                    threads = [threading.Thread(target=client) for _ in range(12)]
                    for t in threads:
                        t.start()
                    self.assertEqual(stack.web.control("reconfig"), 0)
                    for t in threads:
                        t.join(60)
                    self.assertEqual(errors, [])
                    self.assertEqual(len(got), 72)
                    self.assertEqual({g for g in got}, {expected})

    def test_transformation_failures(self):
        cases = [
            ("an unknown function", "<xsl:value-of select='tv:encode-uri(1, 2)'/>", "Could not apply stylesheet"),
            ("xsl:message terminate", "<xsl:message terminate='yes'>stop here</xsl:message>", "stop here"),
        ]
        for name, body, logged in cases:
            with self.subTest(name):
                self.write("main.xsl", small("x", body))
                with self.stack() as stack:
                    status, text = self.page(stack)
                    self.assertEqual(status, 500, text)
                    self.assertIn(logged, stack.log())

    def test_logon_page_rendered_once_per_document(self):
        """The logon page is kept rendered per document and language: another language,
        new texts or a new stylesheet render it again, and a transformation that
        reports something is never kept (its report is logged every time)."""
        self.write("main.xsl", small("k", "<xsl:value-of select=\"concat('|', tv:text('a'))\"/>"))
        self.write("lang/en.xml", '<messages><m id="a">A</m></messages>')
        self.write("lang/de.xml", '<messages><m id="a">Ä</m></messages>')
        with self.stack(extra="<XSLT-timeout>1 h</XSLT-timeout>") as stack:
            for lang, want in [("en", "<p>k en|A</p>\n"), ("de", "<p>k de|Ä</p>\n"),
                               ("en", "<p>k en|A</p>\n"), ("de", "<p>k de|Ä</p>\n")]:
                self.assertEqual(self.page(stack, cookies={"lang": lang}), (200, want))
            self.write("lang/en.xml", '<messages><m id="a">B</m></messages>')
            self.assertEqual(self.page(stack, cookies={"lang": "en"}), (200, "<p>k en|B</p>\n"))
            self.write("main.xsl", small("n", "<xsl:message>note <xsl:value-of select='/*/@lang'/></xsl:message>"))
            self.assertEqual(stack.web.control("reconfig"), 0)
            deadline = time.monotonic() + 10
            while self.page(stack)[1] != "<p>n en</p>\n":
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.1)
            before = stack.log().count("note en")
            for _ in range(3):
                self.assertEqual(self.page(stack), (200, "<p>n en</p>\n"))
            deadline = time.monotonic() + 10
            while stack.log().count("note en") < before + 3:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.1)

    def test_encode_uri(self):
        body = ("<xsl:value-of select=\"concat('|', tv:encode-uri('a b&amp;\u00e9/?=-_.!~*()'), '|',"
                " tv:encode-uri(''), '|', tv:encode-uri(/*/@uri-ext))\"/>")
        self.write("main.xsl", small("u", body))
        with self.stack() as stack:
            self.assertEqual(self.page(stack), (200, "<p>u en|a%20b%26%C3%A9%2F%3F%3D-_.!~*()||.tw</p>\n"))

    def test_texts_of_the_languages(self):
        body = ("<xsl:value-of select=\"concat('|', tv:text('a'), '|', tv:text('b'), '|', tv:text('none'), '|',"
                " tv:has-text('b'), tv:has-text('none'), '|', tv:text-language())\"/>")
        self.write("main.xsl", small("t", body))
        self.write("lang/en.xml", '<messages><m id="a">A</m><m id="b">B &amp; more</m></messages>')
        self.write("lang/de.xml", '<messages><m id="a">Ä</m></messages>')
        self.write("lang/pt-br.xml", '<messages><m id="a">PT-BR</m></messages>')
        # (the request's language, the page)
        cases = [
            ("de", "<p>t de|Ä|B &amp; more|none|truefalse|de</p>\n"),
            ("de-AT", "<p>t de-AT|Ä|B &amp; more|none|truefalse|de</p>\n"),
            ("pt-BR", "<p>t pt-BR|PT-BR|B &amp; more|none|truefalse|pt-br</p>\n"),
            ("fr", "<p>t fr|A|B &amp; more|none|truefalse|en</p>\n"),
        ]
        with self.stack() as stack:
            for lang, want in cases:
                with self.subTest(lang=lang):
                    self.assertEqual(self.page(stack, cookies={"lang": lang}), (200, want))
            # A changed file is read again; a broken one keeps the texts read before.
            self.write("lang/de.xml", '<messages><m id="a">neu</m></messages>')
            self.assertIn("|neu|", self.page(stack, cookies={"lang": "de"})[1])
            self.write("lang/de.xml", '<messages><m id="a">')
            self.assertIn("|neu|", self.page(stack, cookies={"lang": "de"})[1])
            self.assertIn("Could not load the texts", stack.log())

    def test_stylesheets_cannot_write_files_or_reach_the_network(self):
        hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.end_headers()
                self.wfile.write(b"<x>network</x>")

            def log_message(self, *args):
                pass

        port = free_port()
        httpd = http.server.HTTPServer(("127.0.0.1", port), Handler)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        try:
            target = self.dir / "written.txt"
            cases = [
                ("network read", f"<xsl:value-of select=\"document('http://127.0.0.1:{port}/x')\"/>"),
                ("file write", f"<xsl:document href='{target}' method='text'>data</xsl:document>"),
            ]
            for name, body in cases:
                with self.subTest(name):
                    text = SMALL.replace('<xsl:stylesheet version="1.0"', '<xsl:stylesheet version="1.1"')
                    text = text.format(marker="s", body=body)
                    self.write("main.xsl", text)
                    with self.stack() as stack:
                        self.assertEqual(self.page(stack)[0], 500)
                        self.assertIn("refused", stack.log())
            self.assertEqual(hits, [])
            self.assertFalse(target.exists())
        finally:
            httpd.shutdown()
            httpd.server_close()

    def test_language_of_a_request(self):
        self.write("main.xsl", small("l"))
        self.write("lang.xml", '<list><item name="en"/><item name="pt"/><item name="de"/><item name=""/></list>')
        # (Accept-Language, cookies, form, language, Set-Cookie for lang)
        cases = [
            ("pt-BR, de", None, None, "pt", None),
            ("de;q=0.5, fr, en-GB;q=0.7", None, None, "en", None),
            ("fr, it", None, None, "en", None),
            ("", None, None, "en", None),
            ("PT", None, None, "en", None),  # list codes compare exactly
            ("pt", {"lang": "de"}, None, "de", None),
            ("pt", {"lang": "../x"}, None, "pt", None),
            ("pt", {"lang": "xx-very-long-tag-1"}, None, "pt", None),
            ("pt", {"lang": "de"}, {"lang": "en", "x": "1"}, "en", "lang=en; Max-Age=8640000; SameSite=Strict"),
            ("pt", None, {"lang": "<b>", "x": "1"}, "pt", None),
        ]
        with self.stack() as stack:
            for accept, cookies, form, want, cookie in cases:
                with self.subTest(accept=accept, cookies=cookies, form=form):
                    method = "POST" if form else "GET"
                    r = stack.fcgi(method, "logon.xml", cookies=cookies, form=form, HTTP_ACCEPT_LANGUAGE=accept)
                    self.assertEqual(ET.fromstring(r.body).get("lang"), want)
                    self.assertEqual(cookie_lines(r).get("lang"), cookie)

    def test_language_list_changes(self):
        with self.stack() as stack:
            def lang(accept="de"):
                r = stack.fcgi("GET", "logon.xml", HTTP_ACCEPT_LANGUAGE=accept)
                return ET.fromstring(r.body).get("lang")

            self.assertEqual(lang(), "de")
            self.write("lang.xml", '<list><item name="en"/></list>')
            self.assertEqual(lang(), "en")
            self.write("lang.xml", '<list><item name="de"/><broken')
            self.assertEqual(lang(), "en")  # the old list stays
            self.assertIn("Could not load language list", stack.log())
            self.write("lang.xml", '<other><item name="de"/></other>')
            self.assertEqual(lang(), "en")
            self.assertIn("Unknown root node <other> in", stack.log())
            self.write("lang.xml", '<list><item name="de"/></list>')
            self.assertEqual(lang(), "de")
            (self.data / "lang.xml").unlink()
            self.assertEqual(lang(), "en")

    def test_language_switch_is_a_post_of_its_own(self):
        with self.stack() as stack:
            r = stack.fcgi("POST", "logon.tw?x=1", form={"lang": "de"}, REQUEST_URI="/tavweb/logon.tw?x=1")
            self.assertEqual((r.status, r.header("Location")), (303, "/tavweb/logon.tw?x=1"))
            self.assertEqual(cookie_lines(r)["lang"], "lang=de; Max-Age=8640000; SameSite=Strict")
            r = stack.fcgi("GET", "logon.tw", cookies={"lang": "de"})
            self.assertIn('<html lang="de">', r.body.decode())
            self.assertIn("Anmelden", r.body.decode())
            # From another site it is refused like every post.
            r = stack.fcgi("POST", "logon.tw", form={"lang": "de"}, HTTP_SEC_FETCH_SITE="cross-site")
            self.assertEqual(r.status, 403)


if __name__ == "__main__":
    unittest.main()
