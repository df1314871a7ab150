"""dnsmasqpeer -- dnsmasq (Debian dnsmasq-base) as a real name server for tests: on a
free port of 127.0.0.1, authoritative for the names it is given and nothing else
(no upstream, no system files), with its query log on standard output, which the
tests read to see which queries reached it.

    with Dnsmasq(hosts="192.0.2.11 multi.test\n", options=["--mx-host=mx.test,a.test,10"]) as dm:
        ... dm.port ... dm.queries("multi.test", "A")   # query log entries
"""

import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
from pathlib import Path

DNSMASQ = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
QUERY = re.compile(r"query\[(\w+)\] (\S+) from ")


def free_udp_tcp_port():
    """A port of 127.0.0.1 free for both UDP and TCP a moment ago."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.bind(("127.0.0.1", 0))
            port = u.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
                try:
                    t.bind(("127.0.0.1", port))
                except OSError:
                    continue
                return port
    raise AssertionError("no free port for dnsmasq")


class Dnsmasq:
    """hosts: text of an extra hosts file it serves (A/AAAA and PTR from it);
    options: further dnsmasq options (--mx-host, --txt-record, --cname,
    --ptr-record, ...). Every name it does not know is NXDOMAIN (it asks no one);
    answers live ttl seconds."""

    def __init__(self, hosts="", options=(), ttl=300):
        self.dir = Path(tempfile.mkdtemp(prefix="dnsmasq-"))
        (self.dir / "hosts").write_text(hosts)
        self.out_path = self.dir / "dnsmasq.out"
        self.args = [f"--addn-hosts={self.dir / 'hosts'}", f"--local-ttl={ttl}",
                     "--local=/#/", *options]
        self.proc = None
        self.port = None
        self._start()

    def _start(self):
        for _ in range(5):
            self.port = free_udp_tcp_port()
            out = open(self.out_path, "wb")
            self.proc = subprocess.Popen(
                [DNSMASQ, "--keep-in-foreground", f"--port={self.port}",
                 "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                 "--no-poll", "--log-queries", "--log-facility=-", "--pid-file=",
                 "--conf-file=/dev/null", *(["--user=root"] if os.geteuid() == 0 else []),
                 *self.args],
                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            out.close()
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                if self.proc.poll() is not None:
                    break
                if "started, version" in self.log():
                    return
                time.sleep(0.02)
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            if "Address already in use" not in self.log():
                raise AssertionError(f"dnsmasq did not start:\n{self.log()}")
        raise AssertionError(f"dnsmasq found no free port:\n{self.log()}")

    def log(self):
        return self.out_path.read_text(errors="replace") if self.out_path.exists() else ""

    def queries(self, name=None, qtype=None):
        """(type, name) of the queries in its log, in order, optionally filtered."""
        return [(t, n) for t, n in QUERY.findall(self.log())
                if (name is None or n.lower() == name.lower()) and (qtype is None or t == qtype)]

    def wait_queries(self, count, name=None, qtype=None, timeout=5.0):
        """Waits until the log holds at least count such queries; returns them."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.queries(name, qtype)
            if len(got) >= count or time.monotonic() > deadline:
                return got
            time.sleep(0.02)

    def sync(self, marker):
        """Asks dnsmasq for the name marker itself and waits until its log shows it:
        every query it received before is in the log then (it writes in order)."""
        message = struct.pack(">HHHHHH", 0x5a5a, 0x0100, 1, 0, 0, 0)
        message += b"".join(bytes([len(p)]) + p.encode() for p in marker.split("."))
        message += b"\0" + struct.pack(">HH", 1, 1)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            s.sendto(message, ("127.0.0.1", self.port))
            s.recv(4096)
        if not self.wait_queries(1, marker):
            raise AssertionError(f"dnsmasq did not log {marker}:\n{self.log()}")

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
