"""nettest -- shared helpers for the integration tests that run the server with the
lineproto module: the configuration, a line client with bounded waits, the server
with its host's port, descriptor, CPU and memory readings, and the test case base
that stops the servers and checks their consoles for sanitizer reports.

    from nettest import NetTestCase, config
    class T(NetTestCase):
        def test_x(self):
            srv = self.server(config()).start()
            c = srv.client()          # greeted: b"hello\r\n" was read
            c.send(b"ping\n")
            assert c.line() == b"ping\r\n"
"""

import os
import re
import socket
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from tavtest import Server, binary_dir  # noqa: E402

LISTEN_RE = re.compile(r"LINEPROTO Listening address: 127\.0\.0\.1:(\d+)")


def config(hosts="<host/>", extra="", level=5, module=True):
    mods = binary_dir() / "modules"
    section = (f"<load-module>lineproto.so</load-module>\n<module-lineproto>"
               f"<greeting>hello</greeting><any-port>1</any-port>{hosts}</module-lineproto>"
               if module else "")
    return (f'<?xml version="1.0"?>\n<server>\n<logging><file>tavelin.log</file>'
            f"<screen>1</screen><level>{level}</level></logging>\n"
            f"<module-dir>{mods}</module-dir>\n{extra}\n{section}\n</server>\n")


_open_clients = []


class Client:
    """A line client with bounded waits; closed at the end of the test."""

    def __init__(self, address, family=socket.AF_INET, timeout=10.0, rcvbuf=None):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        _open_clients.append(self.sock)
        if rcvbuf:  # before the handshake, so the window is announced small
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect(address)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def read_until(self, marker, timeout=10.0):
        deadline = time.monotonic() + timeout
        buf = bytearray(self.buf)
        start = 0
        while (i := buf.find(marker, start)) < 0:
            start = max(0, len(buf) - len(marker) + 1)
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {marker!r} within {timeout}s; got {bytes(buf[-200:])!r}")
            self.sock.settimeout(left)
            chunk = self.sock.recv(262144)
            if not chunk:
                raise AssertionError(f"closed before {marker!r}; got {bytes(buf[-200:])!r}")
            buf += chunk
        i += len(marker)
        out, self.buf = bytes(buf[:i]), bytes(buf[i:])
        return out

    def line(self, timeout=10.0):
        return self.read_until(b"\r\n", timeout)

    def expect_closed(self, timeout=10.0):
        """Reads until the server closes; returns what came before."""
        deadline = time.monotonic() + timeout
        data = bytearray(self.buf)
        self.buf = b""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"connection not closed within {timeout}s; got {bytes(data[-200:])!r}")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(262144)
            except ConnectionResetError:
                return bytes(data)
            if not chunk:
                return bytes(data)
            data += chunk

    def start_tls(self, context, server_hostname="localhost", session=None):
        """Switches the connection to TLS: at once on an implicit-TLS port, or after
        a STARTTLS answer (nothing may have been read past it), resuming session when
        given (an ssl.SSLSession). A failed handshake raises ssl.SSLError; a close
        without close_notify raises ssl.SSLEOFError on the next read (it is never
        taken for the server's clean end)."""
        assert not self.buf, f"bytes read past the answer before the handshake: {self.buf!r}"
        self.sock.settimeout(10.0)
        self.sock = context.wrap_socket(self.sock, server_hostname=server_hostname,
                                        suppress_ragged_eofs=False, session=session)
        _open_clients.append(self.sock)
        return self

    def close(self):
        self.sock.close()


class NetServer(Server):
    """A server with lineproto; port() is the host's system-chosen port."""

    def start(self, *args, **kwargs):
        super().start(*args, **kwargs)
        if kwargs.get("ready", True):
            self._port = int(LISTEN_RE.search(self.wait_log(LISTEN_RE)).group(1))
        return self

    def port(self, after=0):
        if after:
            return int(LISTEN_RE.search(self.wait_log(LISTEN_RE, after=after)).group(1))
        return self._port

    def client(self, greet=True, rcvbuf=None):
        c = Client(("127.0.0.1", self._port), rcvbuf=rcvbuf)
        if greet:
            got = c.line()
            assert got == b"hello\r\n", f"greeting: got {got!r}, want b'hello\\r\\n'"
        return c

    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def cpu_seconds(self):
        fields = Path(f"/proc/{self.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_kib(self):
        for line in Path(f"/proc/{self.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def assert_clean_console(self):
        assert_clean_console(self)


def assert_clean_console(srv):
    """No sanitizer report in the console of a Server (of any module)."""
    text = srv.console()
    for marker in ("ThreadSanitizer", "AddressSanitizer", "runtime error:", "LeakSanitizer"):
        at = text.find(marker)
        assert at < 0, f"sanitizer report in the console:\n{text[max(at - 200, 0):at + 8000]}"


def sanitized_build():
    """True when the build under test is instrumented: its allocator keeps freed
    memory in quarantine, so resident memory says nothing about leaks there (the
    leak checker at exit does)."""
    cache = binary_dir() / "CMakeCache.txt"
    if not cache.exists():
        return False
    m = re.search(r"^TAVELIN_SANITIZE:\w+=(.*)$", cache.read_text(), re.M)
    return bool(m and m.group(1).strip())


def wait_until(predicate, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not reached within {timeout}s")
        time.sleep(0.05)


class NetTestCase(unittest.TestCase):
    def server(self, cfg, env=None):
        srv = NetServer(cfg, env=env)
        self.addCleanup(srv.cleanup)
        self.servers = getattr(self, "servers", []) + [srv]
        return srv

    def tearDown(self):
        while _open_clients:
            _open_clients.pop().close()
        keep = os.environ.get("NETHOST_KEEP_LOGS")
        for i, srv in enumerate(getattr(self, "servers", [])):
            if keep:
                Path(keep).mkdir(parents=True, exist_ok=True)
                (Path(keep) / f"{self.id()}.{i}.log").write_text(srv.log())
            if srv.proc is not None:
                rc = srv.stop() if srv.running() else 0
                srv.assert_clean_console()
                self.assertEqual(rc, 0, "exit code of the server")


# A lineproto configuration with a client host for outbound sessions.
OUTBOUND_CLIENT = "<host/><client><host><timeout>5</timeout></host></client>"


def outbound_session(test, cfg=None):
    """Starts a server with a client host (OUTBOUND_CLIENT), lets a client of it ask
    for an outbound session to a peer socket of the test and accepts it; returns the
    server, the peer's end of the connection (10 s time-out) and the peer's port."""
    peer = socket.socket()
    test.addCleanup(peer.close)
    peer.bind(("127.0.0.1", 0))
    peer.listen(1)
    peer.settimeout(10)
    port = peer.getsockname()[1]
    srv = test.server(cfg or config(OUTBOUND_CLIENT)).start()
    srv.wait_log("client host created")
    c = srv.client()
    c.send(b"\x01CONNECT %d\n" % port)
    test.assertEqual(c.line(), b"CONNECTING\r\n")
    conn, _ = peer.accept()
    test.addCleanup(conn.close)
    conn.settimeout(10)
    return srv, conn, port
