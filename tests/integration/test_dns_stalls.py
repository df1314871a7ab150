"""Lookups that wait for name servers that never answer must not stall the server:
sessions whose greeting names the peer by reverse lookup (tm_dnscheck greeting
"hi %n"), from many source addresses whose PTR queries a scripted name server never
answers, while a client of another host of the same server (lineproto) must still
be greeted and answered at once.

The server runs on two CPUs (two loops) with threads-max 2, so the loops and every
thread the watchdog may add are far fewer than the waiting sessions; the bound of
2 s for the probe is a correctness bound against the lookups' 10 s deadline, not a
timing benchmark."""

import re
import select
import socket
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from dnscheck import PTR, dns_config  # noqa: E402
from dnsstub import Stub, reply  # noqa: E402
from tavtest import Server, binary_dir, on_cpus, start_on_free_port  # noqa: E402

LINEPROTO = binary_dir() / "modules" / "lineproto.so"
LINEPROTO_PORT = re.compile(r"LINEPROTO Listening address: 127\.0\.0\.1:(\d+)")
THREADS_MAX = 2
# Waiting lookups allowed beyond threads-max: 8 for each of them (nethost.cpp).
WAIT_ALLOWANCE = 8 * THREADS_MAX
PROBE_BOUND = 2.0


def no_ptr_answers(q):
    """Silent for reverse names; NXDOMAIN for anything else."""
    if q.type == PTR:
        return None
    return reply(q, rcode=3)


def asked(stub):
    """The reverse names asked for (each lookup asks again after a silent pass)."""
    return {q.name for q in stub.seen(qtype=PTR)}


def connect_from(port, source, timeout=20.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def read_line(s, timeout):
    s.settimeout(timeout)
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = s.recv(4096)
        if not chunk:
            raise AssertionError(f"closed after {data!r}")
        data += chunk
    return data


class HangingReverseLookups(unittest.TestCase):
    def start(self):
        stub = Stub(no_ptr_answers)
        self.addCleanup(stub.close)
        extra = (f"<threads>1</threads><threads-max>{THREADS_MAX}</threads-max>"
                 f"<load-module>{LINEPROTO}</load-module>"
                 "<module-lineproto><greeting>hello</greeting><any-port>1</any-port>"
                 "<host/></module-lineproto>")

        def make(port):
            return Server(dns_config(port, servers=[f"127.0.0.1:{stub.port}"], greeting="hi %n",
                                     extra=extra, level=3))
        srv, port = start_on_free_port(make, preexec_fn=on_cpus(2))
        self.addCleanup(srv.cleanup)
        probe_port = int(LINEPROTO_PORT.search(srv.console()).group(1))
        return srv, stub, port, probe_port

    def hang(self, stub, port, count, queries=None):
        """count sessions from 127.0.0.10 upward, each waiting for its PTR answer;
        returns their sockets once the stub has seen the queries expected (bounded)."""
        socks = []
        for i in range(count):
            socks.append(connect_from(port, f"127.0.0.{10 + i}"))
            self.addCleanup(socks[-1].close)
        expected = count if queries is None else queries
        deadline = time.monotonic() + 5
        while len(asked(stub)) < expected and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(len(asked(stub)), expected, "lookups sent")
        return socks

    def probe(self, probe_port):
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", probe_port), timeout=PROBE_BOUND) as c:
            self.assertEqual(read_line(c, PROBE_BOUND), b"hello\r\n")
            c.sendall(b"probe\n")
            self.assertEqual(read_line(c, PROBE_BOUND), b"probe\r\n")
        took = time.monotonic() - start
        print(f"\n  the probe was served in {took * 1000:.0f} ms", file=sys.stderr)
        self.assertLess(took, PROBE_BOUND)

    def test_waiting_lookups_leave_other_hosts_served(self):
        srv, stub, port, probe_port = self.start()
        base = threads(srv.pid)
        # Several times the two loops and the two threads the watchdog may add.
        socks = self.hang(stub, port, 12)
        self.probe(probe_port)
        # The lookups end at their deadline; every session is greeted, without a name.
        for s in socks:
            self.assertEqual(read_line(s, 15.0), b"hi \r\n")
        self.assertNotIn("Lookups waiting for name servers", srv.console())
        # The threads that waited do not stay beyond threads-max.
        wait_for(lambda: threads(srv.pid) <= base + THREADS_MAX,
                 lambda: f"{threads(srv.pid)} threads, {base} before the sessions")

    def test_over_the_allowance_lookups_fail_at_once(self):
        srv, stub, port, probe_port = self.start()
        base = threads(srv.pid)
        over = 6
        socks = self.hang(stub, port, WAIT_ALLOWANCE + over, queries=WAIT_ALLOWANCE)
        self.assertLessEqual(threads(srv.pid), base + THREADS_MAX + WAIT_ALLOWANCE + 1)
        self.probe(probe_port)
        # The sessions beyond the allowance are greeted at once, without a name;
        # their lookups never went to the name server.
        greeted = set()

        def some_greeted():
            for i, s in enumerate(socks):
                if i not in greeted and select.select([s], [], [], 0)[0]:
                    self.assertEqual(read_line(s, 1.0), b"hi \r\n")
                    greeted.add(i)
            return len(greeted) >= over
        wait_for(some_greeted, lambda: f"{len(greeted)} of {over} greeted at once", timeout=5)
        self.assertEqual(len(greeted), over)
        self.assertEqual(len(asked(stub)), WAIT_ALLOWANCE)
        srv.wait_log("Lookups waiting for name servers reached the limit of "
                     f"{WAIT_ALLOWANCE}; further lookups on busy event loops fail at once")
        # The others are greeted at their deadline; the episode is logged once.
        for i, s in enumerate(socks):
            if i not in greeted:
                self.assertEqual(read_line(s, 15.0), b"hi \r\n")
        srv.wait_log("Lookups waiting for name servers are below the limit again; "
                     f"{over} failed at once")
        self.assertEqual(srv.log().count("reached the limit"), 1, "logged once for the episode")


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("Threads:")).split()[1])


def wait_for(condition, describe, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(describe())
        time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
