"""make demo's script: a fresh scratch directory from the examples on every run, the
ports honoured, the client it suggests working, and the whole stack (a store migrated
from examples/weasel, tavelin with the management module, tavweb behind nginx): the
accounts it prints log on, also in Chromium, and Ctrl+C stops all of it."""

import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import procstate  # noqa: E402
from tavtest import binary_dir, free_port, source_dir, unique_ns  # noqa: E402

DEMO = source_dir() / "scripts" / "demo.sh"
CLIENT = source_dir() / "scripts" / "lineclient.py"


class Demo(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="tavdemo-"))
        self.run_dir = self.work / "run"
        # Ports of their own: other demos and tests run on this machine too.
        self.env = dict(os.environ, DEMO_RUN=str(self.run_dir), TAVELIN_EVENT_NS=unique_ns(),
                        DEMO_WEB_PORT=str(free_port()), DEMO_TVP_PORT=str(free_port()))

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.work)], check=False)

    def test_fresh_configuration_on_the_chosen_port_and_the_hint_works(self):
        # What an earlier run left behind, broken: it must not be used again.
        self.run_dir.mkdir()
        (self.run_dir / "tavelin.xml").write_text("<server><threads>bad</threads>")
        (self.run_dir / "tavelin.log").write_text("old\n")
        port = free_port()
        proc, text = self.start(port)
        self.assertIn(f"python3 scripts/lineclient.py 127.0.0.1 {port}", text)
        self.assertNotIn("old", (self.run_dir / "tavelin.log").read_text())
        # The suggested client, as a user would type into it.
        r = subprocess.run([sys.executable, str(CLIENT), "127.0.0.1", str(port)],
                           input="hello demo\nQUIT\n", capture_output=True, text=True, timeout=30)
        self.assertIn("Tavelin line protocol ready\n", r.stdout)
        self.assertIn("hello demo\n", r.stdout)
        stop = subprocess.run([str(self.run_dir / "tavelin"), "-k", "stop"], env=self.env,
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(stop.returncode, 0, stop.stderr)
        self.assertEqual(proc.wait(timeout=20), 0)

    def test_bad_port_is_refused(self):
        for port in ("http", "0", "70000"):
            with self.subTest(port=port):
                r = subprocess.run([str(DEMO), str(binary_dir())], env=dict(self.env, DEMO_PORT=port),
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 1)
                self.assertIn("demo: DEMO_PORT must", r.stderr)
                self.assertFalse(self.run_dir.exists())

    def test_client_says_when_nobody_listens(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        r = subprocess.run([sys.executable, str(CLIENT), "127.0.0.1", str(port)], input="",
                           capture_output=True, text=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(f"lineclient: cannot connect to 127.0.0.1:{port}", r.stderr)


    def start(self, port=None):
        """Starts the demo (the line protocol on port); waits for its banner."""
        out = open(self.work / "console", "wb")
        self.addCleanup(out.close)
        port = port or free_port()
        proc = subprocess.Popen([str(DEMO), str(binary_dir())], env=dict(self.env, DEMO_PORT=str(port)),
                                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        console = self.work / "console"
        deadline = time.monotonic() + 60
        while "Ctrl+C stops all of it" not in console.read_text(errors="replace"):
            self.assertIsNone(proc.poll(), console.read_text(errors="replace"))
            self.assertLess(time.monotonic(), deadline, console.read_text(errors="replace"))
            time.sleep(0.1)
        return proc, console.read_text()

    def test_the_whole_stack_and_its_accounts(self):
        proc, text = self.start()
        url = re.search(r"open  (http://127\.0\.0\.1:(\d+)/tavweb/)", text)
        self.assertIsNotNone(url, text)
        port = int(url.group(2))
        accounts = re.findall(r"^\s+(\S+@example\.org)\s+(\S+)\s+(.+)$", text, re.M)
        self.assertEqual([(a, w.split()[0]) for a, _, w in accounts],
                         [("postmaster@example.org", "administrator"), ("ops@example.org", "domain"),
                          ("alice@example.org", "user")])
        # Every printed account logs on through nginx.
        for address, password, _ in accounts:
            with self.subTest(address=address):
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                body = f"username={address.replace('@', '%40')}&password={password}"
                c.request("POST", "/tavweb/logon.tw", body=body,
                          headers={"Content-Type": "application/x-www-form-urlencoded"})
                r = c.getresponse()
                r.read()
                c.close()
                self.assertEqual((r.status, r.getheader("Location")), (303, "profile.tw"))
        # And in a browser: the user's own card, editable for her.
        from browser import Browser
        with Browser() as b:
            page = b.page(b.context())
            b.goto(page, url.group(1))
            b.fill(page, "#f-username", accounts[2][0])
            b.fill(page, "#f-password", accounts[2][1])
            b.click(page, "button[type=submit].primary", nav=True)
            self.assertTrue(b.url(page).endswith("/tavweb/profile.tw"), b.url(page))
            self.assertEqual(b.attr(page, "#f-FN", "value"), "Alice Example")
            self.assertEqual(b.attr(page, "#f-N-family", "value"), "")  # no N line yet
            events = b.events(page)
            self.assertEqual((events["console"], events["pageErrors"]), ([], []))
        # Ctrl+C stops all of it: every program the demo started (nginx's workers
        # too) is gone. The ports are not probed: once free, another test on the
        # machine may take them.
        started = []
        todo = [proc.pid]
        while todo:
            for pid, _state, name in procstate.children(todo.pop()):
                started.append((pid, name))
                todo.append(pid)
        self.assertTrue({"tavelin", "tavweb", "nginx"} <= {name for _, name in started}, started)
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=30), 0)
        left = procstate.wait_for(lambda: [(p, n) for p, n in started if procstate.running(p)] == [], timeout=10)
        self.assertTrue(left, [(p, n) for p, n in started if procstate.running(p)])
        self.assertFalse((self.run_dir / "nginx" / "nginx.pid").exists())
        self.assertFalse((self.run_dir / "web" / "run" / "web.sock").exists())

    def test_ports_must_differ_and_be_free(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        self.addCleanup(busy.close)
        cases = [
            ({"DEMO_WEB_PORT": str(busy.getsockname()[1])}, "is taken"),
            ({"DEMO_TVP_PORT": "2525", "DEMO_PORT": "2525"}, "must differ"),
            ({"DEMO_WEB_PORT": "x"}, "DEMO_WEB_PORT must be a port number"),
        ]
        for extra, text in cases:
            with self.subTest(extra=extra):
                r = subprocess.run([str(DEMO), str(binary_dir())], env=dict(self.env, **extra),
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 1)
                self.assertIn(text, r.stderr)
                self.assertFalse(self.run_dir.exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)
