"""Listening sockets across a reconfiguration, through the real server and the
lineproto module: a bind that stays keeps its socket, so connections waiting in its
backlog while the switch runs are served (not reset) and none is refused, and the new
host's settings (access list, certificate) apply to the connections accepted after
it; a bind whose SSL attribute changed keeps its port with the new TLS setting, one
that moved between the any-address and one address opens anew, a removed one closes."""

import os
import socket
import ssl
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import procstate  # noqa: E402
from certs import Certs  # noqa: E402
from nettest import Client, NetTestCase, config  # noqa: E402
from tavtest import free_port  # noqa: E402


def el(name, value):
    return f"<{name}>{value}</{name}>"


def lineproto(hosts):
    return config(hosts).replace("<any-port>1</any-port>", "")


def connect_from(source, port):
    """A line client bound to a loopback source address (127.0.0.0/8 all routes to
    lo), so access lists can tell clients apart."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(10)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    c = Client.__new__(Client)
    c.sock, c.buf = s, b""
    return c


def admitted(source, port):
    """True when a client from source is greeted, False when it is closed unheard."""
    c = connect_from(source, port)
    try:
        data = c.sock.recv(100)
    except ConnectionResetError:
        data = b""
    finally:
        c.close()
    if data not in (b"", b"hello\r\n"):
        raise AssertionError(f"greeting from {source}: {data!r}")
    return data == b"hello\r\n"


def peer_certificate(port, ctx):
    """DER of the certificate a TLS handshake on port shows; the greeting must follow."""
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                         server_hostname="localhost") as t:
        if t.recv(100) != b"hello\r\n":
            raise AssertionError("no greeting over TLS")
        return t.getpeercert(binary_form=True)


def der(pair):
    return ssl.PEM_cert_to_DER_cert(pair.cert.read_text())


def ping(c, tag):
    c.send(tag + b"\n")
    got = c.line()
    if got != tag + b"\r\n":
        raise AssertionError(f"echo of {tag!r}: {got!r}")
    c.send(b"QUIT\n")
    if c.expect_closed() != b"BYE\r\n":
        raise AssertionError("QUIT not answered with BYE")


def reconfigure_held(srv, sleeper, connect):
    """Reconfigures while a session (sleeper, greeted) is busy in a long step, which
    holds the switch back (the loops stop until every step has ended): what connect()
    opens meanwhile waits in the backlogs of the listening sockets. Returns it."""
    sleeper.send(b"\x01SLEEP 1500\n")
    time.sleep(0.2)
    mark = len(srv.log())
    if srv.control("reconfig") != 0:
        raise AssertionError("reconfig not posted")
    srv.wait_log("Reading the configuration file", after=mark)
    made = connect()
    srv.wait_log("Configuration used", after=mark)
    got = sleeper.line()
    if got != b"SLEPT\r\n":
        raise AssertionError(f"sleeper: {got!r}")
    return made


class KeptListeners(NetTestCase):
    def test_backlog_is_served_and_the_new_settings_apply(self):
        certs = Certs.shared()
        port, tls_port = free_port(), free_port()
        ctx = ssl.create_default_context(cafile=str(certs.ca_bundle()))

        def cfg(pair, denied):
            acl = (f'<acl><addr type="deny">{denied}</addr>'
                   f'<addr type="permit">0.0.0.0/0</addr></acl>')
            return lineproto(f"<host>{el('SSL-certificate-file', pair.chain)}"
                             f"{el('SSL-key-file', pair.key)}{acl}"
                             f"<bind>127.0.0.1:{port}</bind>"
                             f'<bind SSL="1">127.0.0.1:{tls_port}</bind></host>')

        old, new = certs.server(), certs.server(key="ec")
        srv = self.server(cfg(old, "127.0.0.2")).start()
        srv.wait_log(f"Listening address: 127.0.0.1:{tls_port} (SSL)")
        self.assertFalse(admitted("127.0.0.2", port))
        self.assertTrue(admitted("127.0.0.3", port))
        self.assertEqual(peer_certificate(tls_port, ctx), der(old))

        sleeper = srv.client()
        srv.write_config(cfg(new, "127.0.0.3"))
        waiting, waiting_tls = reconfigure_held(srv, sleeper, lambda: (
            [Client(("127.0.0.1", port)) for _ in range(8)],
            [socket.create_connection(("127.0.0.1", tls_port), timeout=10) for _ in range(3)]))

        for i, c in enumerate(waiting):
            self.assertEqual(c.line(), b"hello\r\n", f"waiting client {i}")
            ping(c, b"waited %d" % i)
        for i, s in enumerate(waiting_tls):
            with ctx.wrap_socket(s, server_hostname="localhost") as t:
                self.assertEqual(t.recv(100), b"hello\r\n", f"waiting TLS client {i}")
        ping(sleeper, b"after the switch")

        # Accepted after the switch: the new access list and certificate.
        self.assertTrue(admitted("127.0.0.2", port))
        self.assertFalse(admitted("127.0.0.3", port))
        self.assertEqual(peer_certificate(tls_port, ctx), der(new))
        self.assertNotIn("Failed to bind", srv.log())

    def test_changed_and_removed_binds(self):
        certs = Certs.shared()
        pair = certs.server()
        tls = el("SSL-certificate-file", pair.chain) + el("SSL-key-file", pair.key)
        ctx = ssl.create_default_context(cafile=str(certs.ca_bundle()))

        def plain(p):
            return admitted("127.0.0.1", p)

        def over_tls(p):
            return peer_certificate(p, ctx) == der(pair)

        running = []

        def refused(p):
            # The server holds no listening socket there (a connect could reach
            # another program that took the freed port at once).
            return p not in procstate.listening_ports(running[0].pid)

        cases = [
            # name, binds before, binds after (P and Q: two free ports), check after
            ("plain to SSL", "<bind>127.0.0.1:P</bind>", '<bind SSL="1">127.0.0.1:P</bind>',
             lambda p, q: over_tls(p)),
            ("SSL to plain", '<bind SSL="1">127.0.0.1:P</bind>', "<bind>127.0.0.1:P</bind>",
             lambda p, q: plain(p)),
            ("any-address to one address", "<bind>*:P</bind>", "<bind>127.0.0.1:P</bind>",
             lambda p, q: plain(p)),
            ("one address to the any-address", "<bind>127.0.0.1:P</bind>", "<bind>*:P</bind>",
             lambda p, q: plain(p)),
            ("removed, another added", "<bind>127.0.0.1:P</bind>", "<bind>127.0.0.1:Q</bind>",
             lambda p, q: refused(p) and plain(q)),
        ]
        for name, before, after, check in cases:
            with self.subTest(name=name):
                p, q = free_port(), free_port()

                def cfg(binds):
                    binds = binds.replace(":P<", f":{p}<").replace(":Q<", f":{q}<")
                    return lineproto(f"<host>{tls}{binds}</host>")

                srv = self.server(cfg(before)).start(ready=False)
                running[:] = [srv]
                srv.wait_log("Configuration used")
                srv.write_config(cfg(after))
                mark = len(srv.log())
                self.assertEqual(srv.control("reconfig"), 0)
                srv.wait_log("Configuration used", after=mark)
                self.assertNotIn("Failed to bind", srv.log())
                self.assertTrue(check(p, q), f"{name}: after the switch")
                self.assertEqual(srv.stop(), 0)

    def test_kept_local_socket(self):
        sockdir = tempfile.mkdtemp(prefix="tvs")
        self.addCleanup(lambda: os.path.isdir(sockdir) and os.rmdir(sockdir))
        path = f"{sockdir}/kept"
        srv = self.server(lineproto("<host><bind>\\socket\\kept</bind></host>"),
                          env={"TAVELIN_SOCKET_DIR": sockdir}).start(ready=False)
        srv.wait_log(f"Listening local name: {path}")
        sleeper = Client(path, family=socket.AF_UNIX)
        self.assertEqual(sleeper.line(), b"hello\r\n")
        # Connected before the switch, accepted after it: served on the same socket.
        waiting = reconfigure_held(srv, sleeper, lambda: Client(path, family=socket.AF_UNIX))
        self.assertEqual(waiting.line(), b"hello\r\n")
        ping(waiting, b"local")
        later = Client(path, family=socket.AF_UNIX)
        self.assertEqual(later.line(), b"hello\r\n")
        later.close()
        self.assertEqual(srv.stop(), 0)
        self.assertFalse(os.path.exists(path), "the socket file stayed after the stop")

if __name__ == "__main__":
    unittest.main(verbosity=2)
