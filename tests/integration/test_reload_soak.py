"""Reload soak: 100 reconfigurations of a running server (SIGHUP and -k reconfig in
turn, each followed by a log rotation, SIGALRM and -k rotate in turn) while 50
connections ping-pong lines and other clients connect and leave. Every session of
the host that stays must go on without losing or doubling a reply; clients that
come and go get their greeting and answer, and none is refused or reset (the bind
stays, so its listening socket does); descriptors (and, without sanitizers,
memory) are back at their level at the end."""

import os
import re
import selectors
import signal
import socket
import sys
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from nettest import NetTestCase, config, sanitized_build, wait_until  # noqa: E402
from tavtest import free_port  # noqa: E402

RECONFIGURATIONS = 100
PINGPONG = 50


def soak_config(port, greeting):
    hosts = f"<host><bind>127.0.0.1:{port}</bind></host>"
    text = config(hosts, level=4).replace("<any-port>1</any-port>", "")
    text = text.replace("<greeting>hello</greeting>", f"<greeting>{greeting}</greeting>")
    # Numbered rotation (a size limit far away): every rotation keeps its file.
    return text.replace("<level>4</level>", "<level>4</level><history>250</history>"
                        "<size-max>1 GB</size-max>")


def read_line(sock, have=b""):
    """Receives on a blocking socket until have holds a CR LF; gives have, or None
    when the peer closed (or reset) before sending anything."""
    start = len(have)
    while b"\r\n" not in have:
        try:
            chunk = sock.recv(4096)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            if len(have) > start:
                raise AssertionError(f"closed inside a line: {have!r}")
            return None
        have += chunk
    return have


def read_to_close(sock):
    """What a blocking socket receives until the peer closes."""
    got = b""
    while chunk := sock.recv(4096):
        got += chunk
    return got


class PingPong(threading.Thread):
    """PINGPONG connections, each with one line in flight; every reply must be the
    line sent, once, in order."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.error = None
        self.rounds = [0] * PINGPONG
        self.socks = []
        for i in range(PINGPONG):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            if read_line(s) is None:
                raise AssertionError(f"connection {i} closed before its greeting")
            s.setblocking(False)
            self.socks.append(s)

    def line(self, i):
        return b"c%d seq %d\n" % (i, self.rounds[i])

    def run(self):
        try:
            self.loop()
        except Exception as e:  # reported by the test
            self.error = e

    def loop(self):
        sel = selectors.DefaultSelector()
        pending = [b""] * PINGPONG
        for i, s in enumerate(self.socks):
            s.sendall(self.line(i))
            sel.register(s, selectors.EVENT_READ, i)
        last_progress = time.monotonic()
        while not self.stop.is_set():
            events = sel.select(timeout=0.5)
            if not events and time.monotonic() - last_progress > 15:
                raise AssertionError(f"no reply for 15 s; rounds {self.rounds}")
            for key, _ in events:
                i = key.data
                data = key.fileobj.recv(4096)
                if not data:
                    raise AssertionError(f"connection {i} closed after {self.rounds[i]} rounds")
                pending[i] += data
                while b"\r\n" in pending[i]:
                    got, pending[i] = pending[i].split(b"\r\n", 1)
                    want = self.line(i)[:-1]
                    if got != want:
                        raise AssertionError(f"connection {i}: got {got!r}, want {want!r}")
                    if pending[i]:
                        raise AssertionError(f"connection {i}: more than one reply: {pending[i]!r}")
                    self.rounds[i] += 1
                    last_progress = time.monotonic()
                    key.fileobj.sendall(self.line(i))
        # The last line in flight is answered too; then QUIT ends each session.
        for i, s in enumerate(self.socks):
            s.setblocking(True)
            s.settimeout(10)
            last = read_line(s, pending[i])
            if last is None:
                raise AssertionError(f"connection {i} closed at the end")
            if last != self.line(i)[:-1] + b"\r\n":
                raise AssertionError(f"connection {i}: last reply {last!r}")
            s.sendall(b"QUIT\n")
            tail = read_to_close(s)
            if tail != b"BYE\r\n":
                raise AssertionError(f"connection {i}: QUIT answered {tail!r}")
            s.close()


class Churn(threading.Thread):
    """Clients that connect, read the greeting, say QUIT and go; every third one
    leaves without a word."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.stop = threading.Event()
        self.error = None
        self.done = 0
        self.refused = 0
        self.reset = 0

    def run(self):
        try:
            n = 0
            while not self.stop.is_set():
                n += 1
                self.one(n % 3 == 0)
        except Exception as e:
            self.error = e

    def one(self, silent):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        except (ConnectionRefusedError, ConnectionResetError):
            # The bind stays: its listening socket must never be closed.
            self.refused += 1
            time.sleep(0.01)
            return
        with s:
            if silent:
                return
            got = read_line(s)
            if got is None:
                # Closed (or reset) unheard: a connection lost in a switch.
                self.reset += 1
                return
            if got not in (b"hello\r\n", b"hi\r\n"):
                raise AssertionError(f"greeting {got!r}")
            s.sendall(b"QUIT\n")
            got = read_to_close(s)
            if got != b"BYE\r\n":
                raise AssertionError(f"QUIT answered {got!r}")
            self.done += 1


class ReloadSoak(NetTestCase):
    def test_reconfigurations_and_rotations_under_load(self):
        port = free_port()
        srv = self.server(soak_config(port, "hello")).start()
        # Level before the load: after a first client, so lazily made things exist.
        warm = srv.client()
        warm.send(b"QUIT\n")
        warm.expect_closed()
        srv.wait_log(re.compile(r"LINEPROTO session \w+ ended"))  # its descriptor is closed
        time.sleep(0.2)
        fds_before, rss_before = srv.fds(), srv.rss_kib()

        pingpong = PingPong(port)
        pingpong.start()
        churn = Churn(port)
        churn.start()
        applied = srv.console().count("Apply configuration")
        rotated = srv.console().count("Log file rotation signal.")
        for i in range(RECONFIGURATIONS):
            srv.write_config(soak_config(port, "hi" if i % 2 == 0 else "hello"))
            if i % 2 == 0:
                srv.signal(signal.SIGHUP)
            else:
                self.assertEqual(srv.control("reconfig"), 0, f"reconfiguration {i}")
            applied += 1
            wait_until(lambda: srv.console().count("Apply configuration") >= applied,
                       f"reconfiguration {i} applied", timeout=30)
            if i % 2 == 0:
                srv.signal(signal.SIGALRM)
            else:
                self.assertEqual(srv.control("rotate"), 0, f"rotation {i}")
            rotated += 1
            wait_until(lambda: srv.console().count("Log file rotation signal.") >= rotated,
                       f"rotation {i} done", timeout=30)
            for t in (pingpong, churn):
                if t.error:
                    raise AssertionError(f"after {i} reconfigurations, {type(t).__name__}: {t.error!r}")
        churn.stop.set()
        churn.join(30)
        pingpong.stop.set()
        pingpong.join(60)
        for t in (pingpong, churn):
            self.assertFalse(t.is_alive(), f"{type(t).__name__} did not finish")
            if t.error:
                raise t.error
        self.assertGreater(min(pingpong.rounds), RECONFIGURATIONS // 10,
                           f"a ping-pong connection hardly moved: {pingpong.rounds}")
        self.assertGreater(churn.done, 0)
        print(f"soak: {sum(pingpong.rounds)} round trips, {churn.done} short sessions, "
              f"{churn.refused} connects refused and {churn.reset} reset during "
              f"reconfigurations", file=sys.stderr)
        # The bind is the same in every configuration: clients never notice a switch.
        self.assertEqual((churn.refused, churn.reset), (0, 0), "connects refused, reset")

        # Every rotated file is there: nothing was renamed over another.
        rotated_files = [p for p in os.listdir(srv.dir) if p.startswith("tavelin-")]
        self.assertEqual(len(rotated_files), RECONFIGURATIONS)

        wait_until(lambda: srv.fds() <= fds_before, f"descriptors back at {fds_before} "
                   f"(now {srv.fds()})", timeout=15)
        if not sanitized_build():
            self.assertLess(srv.rss_kib() - rss_before, 16 * 1024,
                            f"resident memory grew from {rss_before} KiB to {srv.rss_kib()} KiB")


if __name__ == "__main__":
    unittest.main(verbosity=2)
