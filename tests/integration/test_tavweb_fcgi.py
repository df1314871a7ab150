"""tavweb's FastCGI server against a raw client of our own: malformed, dribbled,
oversized and multiplexed record streams, the management record, output records, the
worker limit, and libfcgi's cgi-fcgi as a second record writer."""

import os
import resource
import shutil
import socket
import struct
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fcgiclient as fc  # noqa: E402
from webtest import WebServer, web_config  # noqa: E402

GET = fc.cgi("GET", "/none.tw")


class Records(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.web = WebServer(web_config(binds=["web.sock"], level=5))
        cls.web.start()
        cls.address = cls.web.socket("web.sock")

    @classmethod
    def tearDownClass(cls):
        rc = cls.web.stop()
        cls.web.assert_clean_console()
        cls.web.cleanup()
        assert rc == 0, f"exit code {rc}"

    def conn(self):
        return fc.Conn(self.address)

    def assert_served(self, c, rid=1, status=404):
        r = c.response(rid)
        self.assertEqual(r.protocol_status, 0, r.records)
        self.assertEqual(r.status, status, r.stdout)
        return r

    def test_streams(self):
        long_name = "X" * 128
        # (name, bytes sent, what comes back: "served" (404 page, END 0), or the END
        # protocol status of a refusal; whether the connection is closed afterwards)
        cases = [
            ("1- and 4-byte lengths",
             fc.begin(1) + fc.record(fc.PARAMS, 1, fc.pairs(GET) + fc.pair("N" * 127, "v") +
                                     fc.pair(long_name, "w", long_name=True) +
                                     fc.pair("SHORT", "s", long_name=True, long_value=True)) +
             fc.record(fc.PARAMS, 1) + fc.stdin(1), "served", True),
            ("a value claiming 0x7fffffff bytes",
             fc.begin(1) + fc.record(fc.PARAMS, 1, b"\x01\xff\xff\xff\xffAvalue") +
             fc.record(fc.PARAMS, 1), 2, True),
            ("a pair past the end",
             fc.begin(1) + fc.record(fc.PARAMS, 1, b"\x05\x05abc") + fc.record(fc.PARAMS, 1), 2, True),
            ("a pair split over two records",
             fc.begin(1) + fc.record(fc.PARAMS, 1, fc.pairs(GET) + b"\x03\x05ab") +
             fc.record(fc.PARAMS, 1, b"cvalue") + fc.record(fc.PARAMS, 1) + fc.stdin(1), "served", True),
            ("version 0", fc.record(fc.BEGIN_REQUEST, 1, b"\0\1\0\0\0\0\0\0", version=0), 2, True),
            ("version 2", fc.begin(1) + fc.record(fc.PARAMS, 1, b"", version=2), 2, True),
            ("a second BEGIN_REQUEST", fc.begin(1) + fc.record(fc.PARAMS, 1, fc.pairs(GET)) +
             fc.begin(2), 2, True),
            ("PARAMS of another request", fc.begin(1) + fc.params(2, GET), 2, True),
            ("PARAMS without a request", fc.params(1, GET), 2, True),
            ("a short BEGIN_REQUEST", fc.record(fc.BEGIN_REQUEST, 1, b"\0\1\0"), 2, True),
            ("an unknown record type", fc.record(99, 1, b"abc"), 2, True),
            ("STDOUT from the peer", fc.record(fc.STDOUT, 1, b"abc"), 2, True),
            ("parameters over 1 MiB", fc.begin(1) + fc.params(1, {"BIG%d" % i: "v" * 60000 for i in range(20)}),
             2, True),
            ("STDIN before the request is skipped", fc.record(fc.STDIN, 1, b"old body") + fc.begin(1) +
             fc.params(1, GET) + fc.stdin(1), "served", True),
        ]
        for name, data, want, closed in cases:
            with self.subTest(name), self.conn() as c:
                c.send(data)
                if want == "served":
                    self.assert_served(c)
                else:
                    rec = c.read_record()
                    self.assertIsNotNone(rec, "closed without END_REQUEST")
                    rtype, rid, content, _ = rec
                    self.assertEqual(rtype, fc.END_REQUEST)
                    self.assertEqual(content[4], want, f"protocol status of {name}")
                self.assertEqual(c.closed(), closed)

    def test_padding_of_every_size(self):
        for padding in (0, 1, 7, 8, 9, 100, 255):
            with self.subTest(padding=padding), self.conn() as c:
                body = b"a=1&b=2" * 100
                items = fc.cgi("POST", "/none.tw", CONTENT_TYPE="application/x-www-form-urlencoded",
                               CONTENT_LENGTH=str(len(body)))
                p = fc.pairs(items)
                c.send(fc.record(fc.BEGIN_REQUEST, 1, struct.pack(">HB5x", 1, 1), padding) +
                       fc.record(fc.PARAMS, 1, p[:50], padding) + fc.record(fc.PARAMS, 1, p[50:], padding) +
                       fc.record(fc.PARAMS, 1, b"", padding) +
                       fc.stdin(1, body, chunk=333, padding=padding))
                self.assert_served(c)
                # kept: the next request on the same connection
                c.send(fc.begin(2) + fc.params(2, GET) + fc.stdin(2))
                self.assert_served(c, 2)
                self.assertTrue(c.closed())

    def test_role_2_is_refused_and_the_connection_stays(self):
        with self.conn() as c:
            c.send(fc.begin(1, role=fc.AUTHORIZER, keep=True))
            rtype, rid, content, _ = c.read_record()
            self.assertEqual((rtype, rid, content[4]), (fc.END_REQUEST, 1, 3))
            c.send(fc.begin(2) + fc.params(2, GET) + fc.stdin(2))
            self.assert_served(c, 2)

    def test_abort(self):
        post = fc.cgi("POST", "/none.tw", CONTENT_TYPE="application/x-www-form-urlencoded",
                      CONTENT_LENGTH="1000")
        cases = [
            ("during PARAMS", fc.begin(1, keep=True) + fc.record(fc.PARAMS, 1, fc.pairs(GET))),
            ("during the body", fc.begin(1, keep=True) + fc.params(1, post) + fc.record(fc.STDIN, 1, b"a=1&b")),
        ]
        for name, data in cases:
            with self.subTest(name), self.conn() as c:
                c.send(data)
                time.sleep(0.1)
                c.send(fc.record(fc.ABORT_REQUEST, 1))
                r = c.response(1)
                self.assertEqual(r.protocol_status, 0)
                self.assertEqual(r.stdout, b"", "an aborted request gets no page")
                c.send(fc.begin(2) + fc.params(2, GET) + fc.stdin(2))
                self.assert_served(c, 2)

    def test_get_values(self):
        with self.conn() as c:
            c.send(fc.record(fc.GET_VALUES, 0, fc.pairs([("FCGI_MAX_CONNS", ""), ("FCGI_MPXS_CONNS", ""),
                                                         ("FCGI_UNKNOWN", "")])))
            rtype, rid, content, padding = c.read_record()
            self.assertEqual((rtype, rid), (fc.GET_VALUES_RESULT, 0))
            self.assertEqual((len(content) + padding) % 8, 0)
            self.assertEqual(fc.decode_pairs(content), [("FCGI_MAX_CONNS", "64"), ("FCGI_MPXS_CONNS", "0")])
            self.assertTrue(c.closed())

    def test_long_output_is_cut_into_records(self):
        # The 405 page repeats the method: 200,000 bytes of it make a long answer, and
        # its PARAMS pair straddles four records.
        method = "M" * 200000
        with self.conn() as c:
            c.send(fc.begin(1) + fc.params(1, fc.cgi(method)) + fc.stdin(1))
            r = c.response(1)
            self.assertEqual(r.status, 405)
            self.assertIn(method.encode(), r.body)
            stdout = [rec for rec in r.records if rec[0] == fc.STDOUT]
            for rtype, rid, content, padding in stdout:
                self.assertLessEqual(len(content), 65520)
                self.assertEqual((len(content) + padding) % 8, 0)
                self.assertGreater(len(content), 0, "empty STDOUT record")
            self.assertEqual([len(x[2]) for x in stdout if len(x[2]) > 1000][:3], [65520] * 3)

    def test_dribbled_request(self):
        with self.conn() as c:
            c.dribble(fc.begin(1) + fc.params(1, GET) + fc.stdin(1))
            self.assert_served(c)

    def test_unread_body_on_a_kept_connection(self):
        # The stub page reads no body: what it left is read before END_REQUEST, so the
        # connection serves the next request and nothing is reset.
        body = os.urandom(2 * 1024 * 1024)
        items = fc.cgi("POST", "/none.tw", CONTENT_TYPE="text/plain", CONTENT_LENGTH=str(len(body)))
        with self.conn() as c:
            c.send(fc.begin(1, keep=True) + fc.params(1, items) + fc.stdin(1, body))
            self.assert_served(c)
            c.send(fc.begin(2) + fc.params(2, GET) + fc.stdin(2))
            self.assert_served(c, 2)
            self.assertTrue(c.closed())

    def test_content_length_against_the_body(self):
        form = {"CONTENT_TYPE": "application/x-www-form-urlencoded"}
        for name, length, body in (("absent", None, b"a=1"), ("shorter", "2", b"a=1&b=2"),
                                   ("longer", "100", b"a=1"), ("over 2^30", str(2**30 + 1), b"a=1")):
            items = fc.cgi("POST", "/none.tw", **form)
            if length is not None:
                items["CONTENT_LENGTH"] = length
            with self.subTest(name):
                r = fc.request(self.address, items, body)
                self.assertEqual(r.status, 413 if name == "over 2^30" else 404, r.stdout)

    def test_cgi_fcgi_as_a_second_writer(self):
        tool = shutil.which("cgi-fcgi")
        if tool is None:
            self.skipTest("cgi-fcgi (libfcgi-bin) is not installed")
        env = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
               "CONTENT_LENGTH": "7", "REQUEST_URI": "/x.tw", "PATH": os.environ.get("PATH", "")}
        r = subprocess.run([tool, "-bind", "-connect", self.address], input=b"a=1&b=2", env=env,
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(b"Status: 404 Not found\r\n"), r.stdout)
        self.assertTrue(r.stdout.endswith(b"Tavelin management application:\r\nThe requested page does not exist"), r.stdout)


def served_again(test, address, timeout=15):
    """Waits until a request through address is answered (a refused one is closed or
    reset); fails after the time-out."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            test.assertEqual(fc.request(address, GET).status, 404)
            return
        except (AssertionError, OSError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class Limits(unittest.TestCase):
    def test_workers_over_the_limit(self):
        with WebServer(web_config(binds=["web.sock"])) as web:
            web.start()
            address = web.socket("web.sock")
            fds = web.fds()
            # 64 connections that send nothing hold every worker.
            holders = [fc.Conn(address) for _ in range(64)]
            deadline = time.monotonic() + 15
            while web.threads() < 65 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreaterEqual(web.threads(), 65, "64 workers and the main thread")
            extra = fc.Conn(address)
            self.assertTrue(extra.closed(), "a connection over the limit is closed")
            extra.close()
            web.wait_log("Too many connections")
            # One holder goes: its worker serves the next connection.
            holders.pop().close()
            # Refused until the worker has seen its connection end.
            served_again(self, address)
            for h in holders:
                h.close()
            deadline = time.monotonic() + 10
            while web.fds() > fds and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(web.fds(), fds, "descriptors left after the connections went")
            self.assertEqual(web.stop(), 0)
            web.assert_clean_console()


    def test_out_of_descriptors(self):
        # With its descriptors used up tavweb neither spins on the listener nor stops:
        # it rests, says so once, and accepts again when descriptors are free.
        with WebServer(web_config(binds=["web.sock"], level=3)) as web:
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (40, hard))  # inherited by tavweb
            try:
                web.start(ready=False)
            finally:
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
            web.wait_console(web.READY)
            address = web.socket("web.sock")
            holders = []
            try:
                for _ in range(60):
                    holders.append(fc.Conn(address))
                web.wait_log("Cannot accept connections on")
                start_cpu = web.cpu_seconds()
                time.sleep(1.0)
                self.assertLess(web.cpu_seconds() - start_cpu, 0.5, "tavweb spins while out of descriptors")
            finally:
                for h in holders:
                    h.close()
            served_again(self, address)
            # Once per rest, not per accept that fails: while the closed connections
            # drain from the backlog, a rest can end and begin again, and says so again.
            self.assertIn(web.log().count("Cannot accept connections on"), (1, 2, 3), web.log())
            self.assertEqual(web.stop(), 0)


if __name__ == "__main__":
    unittest.main()
