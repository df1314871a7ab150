"""tools_check -- checks that the network benchmark tools measure what they claim:
loadgen runs every mode against refecho, and notices servers that misbehave (a wrong
echo, a close without the QUIT answer, silence, nothing listening).

Run by ctest with the directory of the built tools as its argument. No timing is
judged; the runs are short and only their outcome is checked.
"""

import os
import re
import socket
import subprocess
import sys
import threading
import unittest

TOOLS = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join("build", "bench", "net")
LOADGEN = os.path.join(TOOLS, "loadgen")
REFECHO = os.path.join(TOOLS, "refecho")
SHORT = ["--duration", "0.2", "--warmup", "0.05"]


def loadgen(*args, timeout=30):
    return subprocess.run([LOADGEN, *args], capture_output=True, text=True, timeout=timeout)


def result_of(run):
    """The RESULT line as a dict."""
    m = re.search(r"^RESULT (.*)$", run.stdout, re.M)
    if not m:
        raise AssertionError(f"no RESULT line; stdout:\n{run.stdout}\nstderr:\n{run.stderr}")
    return dict(kv.split("=", 1) for kv in m.group(1).split())


class FakeServer:
    """A line server on 127.0.0.1 whose answer to each line is chosen by `reply`
    (line -> bytes to send, or None to close the connection)."""

    def __init__(self, reply, greeting=b"fake ready\r\n"):
        self.reply = reply
        self.greeting = greeting
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self.threads.append(t)
            t.start()

    def _serve(self, conn):
        conn.settimeout(10)
        with conn:
            try:
                if self.greeting:
                    conn.sendall(self.greeting)
                data = b""
                while not self.stop.is_set():
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                    while b"\n" in data:
                        line, data = data.split(b"\n", 1)
                        answer = self.reply(line.rstrip(b"\r"))
                        if answer is None:
                            return
                        conn.sendall(answer)
            except OSError:
                return

    def close(self):
        self.stop.set()
        self.sock.close()
        for t in self.threads:
            t.join(timeout=5)


class AgainstReference(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = subprocess.Popen([REFECHO, "--port", "0", "--lifetime", "60"],
                                      stdout=subprocess.PIPE, text=True)
        line = cls.server.stdout.readline()
        m = re.match(r"refecho listening on 127\.0\.0\.1:(\d+)$", line.strip())
        if not m:
            cls.server.kill()
            raise AssertionError(f"refecho printed {line!r}, want its listening line")
        cls.port = m.group(1)

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=10)

    def test_every_mode_completes(self):
        cases = [
            ("probe", [], None),
            ("pingpong", ["--conns", "3"], "rtps"),
            ("pingpong", ["--conns", "60"], "rtps"),
            ("connrate", ["--concurrency", "4"], "cps"),
            ("idle", ["--conns", "2", "--idle", "50", "--pid", str(self.server.pid)], "idle_rtps"),
        ]
        for mode, extra, key in cases:
            with self.subTest(mode=mode, extra=extra):
                run = loadgen(mode, "--port", self.port, *SHORT, *extra)
                self.assertEqual(run.returncode, 0, f"stderr: {run.stderr}")
                if key is None:
                    self.assertIn("greeting: refecho ready", run.stdout)
                    continue
                r = result_of(run)
                self.assertGreater(float(r[key]), 0, f"got {r}, want some {key}")
                self.assertEqual(r.get("errors", "0"), "0", f"got {r}")
        r = result_of(run)  # the idle case, last in the table
        self.assertEqual((r["idle_closed"], r["idle_written"]), ("0", "0"),
                         f"got {r}, want the idle connections left alone")
        self.assertGreater(int(r["rss_after_kib"]), 0, f"got {r}, want the server's VmRSS")

    def test_refecho_answers_quit_and_refuses_overlong_lines(self):
        with socket.create_connection(("127.0.0.1", int(self.port)), timeout=5) as s:
            f = s.makefile("rb")
            self.assertEqual(f.readline(), b"refecho ready\r\n")
            s.sendall(b"a\r\nb\n\rc\r\n\r\nQUIT\r\nafter\r\n")
            got = f.read()
        self.assertEqual(got, b"a\r\nb\r\n\rc\r\n\r\nBYE\r\n",
                         "want each line echoed, QUIT answered and nothing after it")
        with socket.create_connection(("127.0.0.1", int(self.port)), timeout=5) as s:
            f = s.makefile("rb")
            f.readline()
            s.sendall(b"x" * 40000)
            try:
                rest = f.read()
            except ConnectionResetError:   # closed before it read all we sent
                rest = b""
            self.assertEqual(rest, b"", "want a line over 32768 bytes to close")


class Misbehaviour(unittest.TestCase):
    """Each server fault ends the run with exit 2 and a message that names it."""

    def run_against(self, reply, args, greeting=b"fake ready\r\n"):
        server = FakeServer(reply, greeting)
        try:
            return loadgen(args[0], "--port", str(server.port), "--timeout", "1", *SHORT,
                           *args[1:])
        finally:
            server.close()

    def test_faults_are_reported(self):
        counter = {"n": 0}

        def garble_tenth(line):
            counter["n"] += 1
            return (b"garbled" if counter["n"] == 10 else line) + b"\r\n"

        cases = [
            ("wrong echo", garble_tenth, ["pingpong", "--conns", "1"], None,
             "echo mismatch"),
            ("no echo", lambda line: b"", ["pingpong", "--conns", "2"], None,
             "no echo within 1.0 s"),
            ("close without BYE", lambda line: None, ["connrate", "--concurrency", "2"], None,
             "without answering QUIT"),
            ("no greeting", lambda line: b"", ["probe"], b"", "no greeting within 1.0 s"),
            ("close in ping-pong", lambda line: None, ["pingpong", "--conns", "1"], None,
             "the server closed the connection"),
        ]
        for name, reply, args, greeting, message in cases:
            with self.subTest(name):
                counter["n"] = 0
                run = self.run_against(reply, args,
                                       greeting if greeting is not None else b"fake ready\r\n")
                self.assertEqual(run.returncode, 2, f"stdout: {run.stdout}")
                self.assertIn(message, run.stderr)

    def test_early_closes_counted_with_max_errors(self):
        run = self.run_against(lambda line: None,
                               ["connrate", "--concurrency", "2", "--max-errors", "1000000"])
        self.assertEqual(run.returncode, 0, f"stderr: {run.stderr}")
        r = result_of(run)
        self.assertGreater(int(r["errors"]), 0, f"got {r}, want the early closes counted")
        self.assertEqual(float(r["cps"]), 0.0, f"got {r}, want no complete connection counted")

    def test_unreachable_and_foreign_targets(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = str(s.getsockname()[1])   # bound, not listening: refused
            cases = [
                (["pingpong", "--port", port], "nothing listens on 127.0.0.1:" + port),
                (["pingpong", "--port", port, "--host", "192.0.2.1"], "not a loopback address"),
                (["pingpong"], "--port is required"),
                (["flood", "--port", port], "unknown mode"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    run = loadgen(*args)
                    self.assertEqual(run.returncode, 2, f"stdout: {run.stdout}")
                    self.assertIn(message, run.stderr)


if __name__ == "__main__":
    unittest.main()
