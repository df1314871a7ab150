"""dnscheck -- the DNS test module (tests/modules/dnscheck.c) from Python: the server
configuration that loads it, and a client for its one-line commands, which call the
resolver and name server slots of the service table.

    with Server(dns_config(port, servers=[f"127.0.0.1:{dm.port}"])) as srv:
        srv.start()
        with Check(port) as c:
            c.resolve("multi.test")          # Resolved(verdict, needed, addresses)
            c.query("mx.test", 15)           # Answer(rc, type, ttl, name, data) with .texts()

StubCase.start runs scripted name servers (dnsstub) and a server asking them, for the
tests that need answers a real name server will not give.
"""

import socket
import struct
import time
import unittest
from collections import namedtuple
from pathlib import Path

from dnsstub import Stub, a, reply
from tavtest import Server, binary_dir, free_port, minimal_config, start_on_free_port

TEST_MODS = binary_dir() / "tests" / "modules"

A, NS, CNAME, SOA, PTR, MX, TXT, AAAA = 1, 2, 5, 6, 12, 15, 16, 28


def dns_config(port, servers=(), hosts_first=None, domains=(), greeting=None, binds=None,
               extra="", level=5):
    """tavelin.xml loading the test module with one host on 127.0.0.1:port (or the
    given bind texts) and the name-resolution settings given."""
    nr = "".join(f"<server>{s}</server>" for s in servers)
    if hosts_first is not None:
        nr += f"<use-hosts-first>{'yes' if hosts_first else 'no'}</use-hosts-first>"
    nr += "".join(f"<domain>{d}</domain>" for d in domains)
    binds = binds or [f"127.0.0.1:{port}"]
    section = "".join(f"<bind>{b}</bind>" for b in binds)
    greet = f"<greeting>{greeting}</greeting>" if greeting else ""
    return minimal_config(
        (f"<name-resolution>{nr}</name-resolution>\n" if nr else "")
        + f"<module-dir>{TEST_MODS}</module-dir><load-module>tm_dnscheck.so</load-module>\n"
        f"<module-dnscheck>{greet}<host>{section}</host></module-dnscheck>\n{extra}",
        level=level)


Resolved = namedtuple("Resolved", "verdict needed count items")


class Answer(namedtuple("Answer", "rc type ttl size name data")):
    def texts(self):
        """The NUL-terminated texts of a name or TXT answer, without the empty end."""
        assert self.data is not None and self.data.endswith(b"\0"), self.data
        texts = self.data.split(b"\0")
        return [t.decode() for t in texts[:texts.index(b"")]]

    def addresses(self):
        """The addresses of an A or AAAA answer."""
        count = struct.unpack("=I", self.data[:4])[0]
        size = 4 if self.type == A else 16
        family = socket.AF_INET if self.type == A else socket.AF_INET6
        return [socket.inet_ntop(family, self.data[4 + i * size:4 + (i + 1) * size])
                for i in range(count)]


class Check:
    """One session with the test module. source: local address to connect from (the
    module sees it as the peer, for %n and friends)."""

    def __init__(self, port, source=None, timeout=30.0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.file = self.sock.makefile("rb")
        self.greeting = self.line()

    def line(self):
        data = self.file.readline()
        if not data:
            raise AssertionError("the module closed the session")
        return data.rstrip(b"\r\n").decode("utf-8", "replace")

    def cmd(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.line()

    def timed(self, text):
        """(answer line, seconds it took)."""
        start = time.monotonic()
        answer = self.cmd(text)
        return answer, time.monotonic() - start

    def resolve(self, name, family=2, size=4096):
        words = self.cmd(f"resolve {name} {family} {size}").split(" ")
        assert words[0] in ("OK", "SHORT", "NONE") and "BADLAYOUT" not in words, words
        return Resolved(words[0], int(words[1]), int(words[2]), words[3:])

    def reverse(self, address, family=2, size=4096):
        words = self.cmd(f"reverse {family} {address} {size}").split(" ")
        assert words[0] in ("OK", "SHORT", "NONE") and "BADLAYOUT" not in words, words
        return Resolved(words[0], int(words[1]), int(words[2]), words[3:])

    def query(self, name, qtype):
        return parse_answer(self.cmd(f"query {name} {qtype}"))

    def close(self):
        try:
            self.sock.sendall(b"quit\r\n")
        except OSError:
            pass
        self.file.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def parse_answer(line):
    words = line.split(" ")
    if words[0] == "RC":
        return Answer(int(words[1]), None, None, None, None, None)
    assert words[0] == "OK", line
    data = None if words[5] == "-" else bytes.fromhex(words[5])
    return Answer(0, int(words[1]), int(words[2]), int(words[3]), words[4], data)


def module_port():
    return free_port()


def fd_count(pid):
    return len(list(Path(f"/proc/{pid}/fd").iterdir()))


def addresses(q, *items, ttl=300):
    return reply(q, [a(q.name, x, ttl) for x in items])


def good(q):
    """An honest server: every A query gets 192.0.2.1, anything else NXDOMAIN."""
    if q.type == A:
        return addresses(q, "192.0.2.1")
    return reply(q, rcode=3)


class StubCase(unittest.TestCase):
    def start(self, *handlers, before=(), **config):
        """A stub per handler and a server that asks them in that order (after the
        server addresses in before); the session with the test module."""
        stubs = []
        for h in handlers:
            stub = Stub(h)
            self.addCleanup(stub.close)
            stubs.append(stub)
        servers = [*before, *(f"127.0.0.1:{s.port}" for s in stubs)]
        srv, port = start_on_free_port(
            lambda p: Server(dns_config(p, servers=servers, **config)))
        self.addCleanup(srv.cleanup)
        check = Check(port)
        self.addCleanup(check.close)
        return check, stubs
