"""make demo's script: a fresh scratch directory from the example configuration on
every run, DEMO_PORT honoured, and the client it suggests working."""

import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from tavtest import binary_dir, free_port, source_dir, unique_ns  # noqa: E402

DEMO = source_dir() / "scripts" / "demo.sh"
CLIENT = source_dir() / "scripts" / "lineclient.py"


class Demo(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="tavdemo-"))
        self.run_dir = self.work / "run"
        self.env = dict(os.environ, DEMO_RUN=str(self.run_dir), TAVELIN_EVENT_NS=unique_ns())

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.work)], check=False)

    def test_fresh_configuration_on_the_chosen_port_and_the_hint_works(self):
        # What an earlier run left behind, broken: it must not be used again.
        self.run_dir.mkdir()
        (self.run_dir / "tavelin.xml").write_text("<server><threads>bad</threads>")
        (self.run_dir / "tavelin.log").write_text("old\n")
        port = free_port()
        out = open(self.work / "console", "wb")
        self.addCleanup(out.close)
        proc = subprocess.Popen([str(DEMO), str(binary_dir())], env=dict(self.env, DEMO_PORT=str(port)),
                                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        console = self.work / "console"
        deadline = time.monotonic() + 20
        while "is running, process" not in console.read_text(errors="replace"):
            self.assertIsNone(proc.poll(), console.read_text(errors="replace"))
            self.assertLess(time.monotonic(), deadline, console.read_text(errors="replace"))
            time.sleep(0.05)
        text = console.read_text()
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
