"""tavweb behind nginx (fastcgi_pass to a local socket and to TCP, keep_conn on and
off): methods, a large body the page does not read, the worker limit seen through
nginx, and re-configuration under load."""

import concurrent.futures
import os
import signal
import sys
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fcgiclient as fc  # noqa: E402
from tavtest import free_port  # noqa: E402
from webtest import Nginx, WebServer, sample_site, web_config  # noqa: E402

# What nginx writes when the upstream breaks a response.
UPSTREAM_ERRORS = ("reset by peer", "prematurely closed", "upstream sent", "Broken pipe",
                   "while reading response header from upstream", "while sending request to upstream")


class Methods(unittest.TestCase):
    def test_through_nginx(self):
        port = free_port()
        with WebServer(web_config(binds=["web.sock", f"127.0.0.1:{port}"])) as web:
            web.start()
            for transport, upstream in (("local socket", web.socket("web.sock")),
                                        ("TCP", f"127.0.0.1:{port}")):
                for keep in (True, False):
                    with self.subTest(transport=transport, keep_conn=keep), Nginx(upstream, keep) as nx:
                        self.check_methods(nx)
                        self.assertFalse([e for e in UPSTREAM_ERRORS if e in nx.error_log()],
                                         nx.error_log())
            self.assertEqual(web.stop(), 0)
            web.assert_clean_console()

    def check_methods(self, nx):
        status, headers, body = nx.http("GET", "/none.tw?a=1")
        self.assertEqual(status, 404)
        self.assertEqual(headers.get("content-type"), "text/plain")
        self.assertEqual(body, b"Tavelin management application:\r\nThe requested page does not exist")
        status, headers, body = nx.http("HEAD", "/none.tw")
        self.assertEqual((status, body), (404, b""))
        status, headers, body = nx.http("OPTIONS", "/none.tw")
        self.assertEqual((status, headers.get("allow"), body), (200, "OPTIONS,HEAD,GET,POST", b""))
        status, headers, body = nx.http("DELETE", "/none.tw")
        self.assertEqual(status, 405)
        self.assertTrue(body.endswith(b"The requested method DELETE is not allowed for this URL."), body)
        # 2 MB that no page reads: the answer arrives whole, nginx sees no reset.
        big = os.urandom(2 * 1024 * 1024)
        for content_type in ("text/plain", "application/octet-stream"):
            status, headers, body = nx.http("POST", "/none.tw", body=big, headers={"Content-Type": content_type})
            self.assertEqual(status, 404, body)
        # A form body is spooled before the page runs.
        status, headers, body = nx.http("POST", "/none.tw", body=b"user=a&password=b",
                                        headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 404)

    def test_sample_site(self):
        # examples/nginx-tavweb.conf, with the test's socket and a plain listener.
        with WebServer(web_config(binds=["tavweb.sock"])) as web:
            web.start()
            with Nginx(web.socket("tavweb.sock"), site=sample_site) as nx:
                status, headers, body = nx.http("GET", "/tavweb/none.tw?x=1", headers={"Cookie": "a=b"})
                self.assertEqual(status, 404)
                self.assertEqual(headers.get("x-frame-options"), "DENY")
                self.assertTrue(body.endswith(b"The requested page does not exist"), body)
                status, headers, body = nx.http("OPTIONS", "/tavweb/x.tw")
                self.assertEqual(status, 200)
            self.assertEqual(web.stop(), 0)

    def test_parallel_clients_over_the_limit(self):
        with WebServer(web_config(binds=["web.sock"])) as web:
            web.start()
            address = web.socket("web.sock")
            with Nginx(address, keep_conn=False) as nx:
                holders = []
                try:
                    # Every worker is held by a connection that sends nothing.
                    for _ in range(64):
                        holders.append(fc.Conn(address))
                    deadline = time.monotonic() + 15
                    while web.threads() < 65 and time.monotonic() < deadline:
                        time.sleep(0.05)
                    started = time.monotonic()
                    with concurrent.futures.ThreadPoolExecutor(100) as pool:
                        statuses = list(pool.map(lambda _: nx.http("GET", "/none.tw")[0], range(100)))
                    self.assertEqual(set(statuses), {502}, statuses)
                    self.assertLess(time.monotonic() - started, 15, "refusals must not hang")
                    web.wait_log("Too many connections")
                finally:
                    for h in holders:
                        h.close()
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and nx.http("GET", "/none.tw")[0] != 404:
                    time.sleep(0.1)
                self.assertEqual(nx.http("GET", "/none.tw")[0], 404)
            self.assertEqual(web.stop(), 0)


class Reconfiguration(unittest.TestCase):
    def test_hundred_reloads_under_load(self):
        with WebServer(web_config(binds=["web.sock"], level=3)) as web:
            web.start()
            with Nginx(web.socket("web.sock"), keep_conn=True) as nx:
                nx.http("GET", "/none.tw")
                fds = web.fds()
                stop = threading.Event()
                results = []
                lock = threading.Lock()

                def drive():
                    while not stop.is_set():
                        status = nx.http("GET", "/none.tw")[0]
                        with lock:
                            results.append(status)

                drivers = [threading.Thread(target=drive) for _ in range(8)]
                for t in drivers:
                    t.start()
                try:
                    # One signal after the other has been taken: a hundred reloads.
                    for i in range(100):
                        web.signal(signal.SIGHUP)
                        deadline = time.monotonic() + 10
                        while web.console().count("*** Reading the configuration file") < i + 2:
                            self.assertLess(time.monotonic(), deadline, f"reload {i + 1} did not happen")
                            time.sleep(0.005)
                finally:
                    stop.set()
                    for t in drivers:
                        t.join(timeout=30)
                self.assertTrue(web.running(), "tavweb ended under the reloads")
                self.assertGreater(len(results), 100)
                bad = [s for s in results if s != 404]
                self.assertEqual(bad, [], f"{len(bad)} of {len(results)} requests failed")
                # Connections nginx keeps may still be open; wait for them to settle.
                nx.stop()
                deadline = time.monotonic() + 10
                while web.fds() > fds and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertLessEqual(web.fds(), fds, "descriptors leaked over the reloads")
            self.assertEqual(web.stop(), 0)
            web.assert_clean_console()


if __name__ == "__main__":
    unittest.main()
