"""TLS settings through the real server and the lineproto module: every configuration
error of the SSL- keys and of cert-username at start-up, the warnings at load,
settings inherited from the server level by the module's hosts, and a CA file that
breaks or a certificate renewed without its key before a reconfiguration (the
running configuration stays and serves)."""

import socket
import ssl
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from certs import Certs  # noqa: E402
from tavtest import Server, binary_dir, free_port, run_tavelin  # noqa: E402


def config(server="", module="", hosts="<host/>"):
    mods = binary_dir() / "modules"
    return (f'<?xml version="1.0"?>\n<server>\n<logging><file>tavelin.log</file>'
            f"<screen>1</screen><level>5</level></logging>\n"
            f"<module-dir>{mods}</module-dir>\n{server}\n"
            f"<load-module>lineproto.so</load-module>\n"
            f"<module-lineproto><greeting>hello</greeting>{module}{hosts}</module-lineproto>\n"
            f"</server>\n")


def el(name, value):
    return f"<{name}>{value}</{name}>"


def cert_key(pair):
    return el("SSL-certificate-file", pair.chain) + el("SSL-key-file", pair.key)


def greeted(port):
    """Connects to the plain port and returns the greeting line."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.settimeout(10)
        data = b""
        while b"\n" not in data:
            chunk = s.recv(256)
            if not chunk:
                break
            data += chunk
        return data


class Configuration(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.c = Certs.shared()

    def test_errors_stop_the_start(self):
        c = self.c
        missing = "/nonexistent/tavelin-test.pem"
        enc = c.encrypted()
        garbage = c.concat("garbage.pem", "no certificates here\n")
        cases = [
            ("server certificate missing", el("SSL-certificate-file", missing), "", "<host/>",
             [f"Error opening certificate chain file {missing}",
              f"<SSL-certificate-file>, Unable to set certificate file: {missing}"]),
            ("module key without password", "", el("SSL-key-file", enc.key), "<host/>",
             [f"File {enc.key} requires a password", f"Unable to set private key file: {enc.key}"]),
            ("host key with a wrong password", "", "",
             f"<host>{el('SSL-key-file', enc.key)}{el('SSL-key-password', 'wrong')}</host>",
             [f"Error reading private key file {enc.key}"]),
            ("host CA file without certificates", "", "",
             f"<host>{el('SSL-ca-file', garbage)}</host>",
             [f"Error loading CA certificates file: {garbage}",
              f"<SSL-ca-file>, Unable to set CA certificates file: {garbage}"]),
            ("CA file missing", el("SSL-ca-file", missing), "", "<host/>",
             [f"Unable to set CA certificates file: {missing}"]),
            ("unknown minimum version", el("SSL-min-version", "TLSV9"), "", "<host/>",
             ["<SSL-min-version>, Unknown value"]),
            ("depth out of range", "", el("SSL-verify-depth", "99"), "<host/>",
             ["<SSL-verify-depth>"]),
            ("invalid san-email", "<cert-username><san-email>maybe</san-email></cert-username>", "",
             "<host/>", ["<san-email>, Invalid switch value"]),
        ]
        for name, server, module, hosts, messages in cases:
            with self.subTest(name), Server(config(server, module, hosts)) as srv:
                srv.start(ready=False)
                self.assertEqual(srv.wait_exit(), 3, srv.console())
                console = srv.console()
                for m in messages:
                    self.assertIn(m, console)
                self.assertIn("There is a serious configuration error", console)
                self.assertNotIn(enc.password, console, "the key password is never logged")

    def test_warnings_at_load(self):
        c = self.c
        key = c.concat("readable.key", c.expiring().key)
        key.chmod(0o644)
        server = (el("SSL-certificate-file", c.expiring().chain) + el("SSL-key-file", key) +
                  "<cert-username><dn>CN noSuchName</dn></cert-username>")
        with Server(config(server)) as srv:
            srv.start()
            console = srv.console()
            self.assertIn(f"<SSL-certificate-file>, The certificate in {c.expiring().chain} expires on",
                          console)
            self.assertIn(f"<SSL-key-file>, The private key file {key} can be read by every user", console)
            self.assertIn('<dn>, Invalid name "noSuchName"', console)
            self.assertEqual(srv.stop(), 0)

    def test_hosts_inherit_from_the_server_level(self):
        port, tls_port, cleared_port = free_port(), free_port(), free_port()
        hosts = (f'<host><bind>127.0.0.1:{port}</bind><bind SSL="1">127.0.0.1:{tls_port}</bind>'
                 f'</host><host><SSL-certificate-file/><bind SSL="1">127.0.0.1:{cleared_port}</bind>'
                 f'</host>')
        with Server(config(cert_key(self.c.server()), "", hosts)) as srv:
            srv.start()
            srv.wait_log(f"Listening address: 127.0.0.1:{tls_port} (SSL)")
            # An empty certificate file stops inheritance: that host has no context.
            srv.wait_log("Certificate usage failed")
            srv.wait_log(f"Failed to bind address 127.0.0.1:{cleared_port} to the host SSL socket")
            self.assertEqual(greeted(port), b"hello\r\n")
            self.assertEqual(srv.stop(), 0)


class Reconfiguration(unittest.TestCase):
    def test_broken_ca_file_keeps_the_running_configuration(self):
        c = Certs.shared()
        port, tls_port = free_port(), free_port()
        hosts = f'<host><bind>127.0.0.1:{port}</bind><bind SSL="1">127.0.0.1:{tls_port}</bind></host>'
        with Server(None) as srv:
            ca = srv.write_file("ca.pem", c.ca_bundle(intermediate=True).read_text())
            srv.write_config(config(cert_key(c.server()) + el("SSL-ca-file", "ca.pem") +
                                    el("SSL-verify-peer", "OPTIONAL"), "", hosts))
            srv.start()
            srv.wait_log(f"Listening address: 127.0.0.1:{tls_port} (SSL)")
            srv.wait_log("CA certificates file ca.pem: 2 certificates, 0 revocation lists")

            ca.write_text("-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n")
            mark = len(srv.log())
            self.assertEqual(srv.control("reconfig"), 0)
            text = srv.wait_log("There is a serious configuration error", after=mark)
            self.assertIn("Error loading CA certificates file: ca.pem", text)
            self.assertIn("<SSL-ca-file>, Unable to set CA certificates file: ca.pem", text)
            # The running hosts were never touched: both sockets still listen.
            self.assertEqual(greeted(port), b"hello\r\n")
            socket.create_connection(("127.0.0.1", tls_port), timeout=5).close()

            # A CA file with its revocation lists makes the next reconfiguration good.
            ca.write_text(c.ca_bundle(intermediate=True, crls=True).read_text())
            mark = len(srv.log())
            self.assertEqual(srv.control("reconfig"), 0)
            text = srv.wait_log("Configuration used", after=mark)
            self.assertIn("2 certificates, 2 revocation lists, revocation checked", text)
            srv.wait_log(f"Listening address: 127.0.0.1:{tls_port} (SSL)", after=mark)
            self.assertEqual(greeted(port), b"hello\r\n")
            self.assertEqual(srv.stop(), 0)

    def test_certificate_renewed_with_another_key_keeps_the_running_configuration(self):
        c = Certs.shared()
        port, tls_port = free_port(), free_port()
        hosts = f'<host><bind>127.0.0.1:{port}</bind><bind SSL="1">127.0.0.1:{tls_port}</bind></host>'
        with Server(None) as srv:
            cert = srv.write_file("cert.pem", c.server().chain.read_text())
            key = srv.write_file("key.pem", c.server().key.read_text())
            key.chmod(0o600)
            srv.write_config(config(el("SSL-certificate-file", "cert.pem") +
                                    el("SSL-key-file", "key.pem"), "", hosts))
            srv.start()
            srv.wait_log(f"Listening address: 127.0.0.1:{tls_port} (SSL)")

            # The new certificate is in place, the key is still the old one.
            cert.write_text(c.server(key="ec").chain.read_text())
            mark = len(srv.log())
            self.assertEqual(srv.control("reconfig"), 0)
            text = srv.wait_log("There is a serious configuration error", after=mark)
            self.assertIn("Private key does not match the certificate public key", text)
            self.assertIn("<SSL-key-file>, Unable to set private key file: key.pem", text)
            # The hosts were never touched: the TLS socket still listens and greets.
            self.assertEqual(greeted(port), b"hello\r\n")
            ctx = ssl.create_default_context(cafile=str(c.ca_bundle()))
            with ctx.wrap_socket(socket.create_connection(("127.0.0.1", tls_port), timeout=10),
                                 server_hostname="localhost") as t:
                self.assertEqual(t.recv(100), b"hello\r\n")

            key.write_text(c.server(key="ec").key.read_text())
            mark = len(srv.log())
            self.assertEqual(srv.control("reconfig"), 0)
            srv.wait_log(f"Listening address: 127.0.0.1:{tls_port} (SSL)", after=mark)
            self.assertEqual(srv.stop(), 0)

    def test_certificate_and_key_from_different_levels_must_match(self):
        # The certificate is the module's, the key the host's: the pair is only used
        # together in the host's context, and a mismatch there is an error of the file.
        c = Certs.shared()
        port, tls_port = free_port(), free_port()

        def cfg(key_pair):
            hosts = (f"<host>{el('SSL-key-file', key_pair.key)}<bind>127.0.0.1:{port}</bind>"
                     f'<bind SSL="1">127.0.0.1:{tls_port}</bind></host>')
            return config("", el("SSL-certificate-file", c.server().chain), hosts)

        with Server(None) as srv:
            srv.write_config(cfg(c.server()))
            r = run_tavelin(["-t"], program=srv.program, cwd=srv.dir)
            self.assertEqual(r.returncode, 0, r.stdout)
            srv.start()
            srv.wait_log(f"Listening address: 127.0.0.1:{tls_port} (SSL)")

            srv.write_config(cfg(c.server(key="ec")))
            r = run_tavelin(["-t"], program=srv.program, cwd=srv.dir)
            self.assertEqual(r.returncode, 3, r.stdout)
            self.assertIn("Private key does not match the certificate public key", r.stdout)
            self.assertIn(f"<host>, Unable to set private key file: {c.server(key='ec').key}",
                          r.stdout)
            self.assertIn("has errors.", r.stdout)

            mark = len(srv.log())
            self.assertEqual(srv.control("reconfig"), 0)
            text = srv.wait_log("There is a serious configuration error", after=mark)
            self.assertIn("Private key does not match the certificate public key", text)
            self.assertIn("The configuration in force stays", srv.wait_log(
                "The configuration in force stays", after=mark))
            # The running host keeps its TLS socket and its certificate.
            self.assertEqual(greeted(port), b"hello\r\n")
            ctx = ssl.create_default_context(cafile=str(c.ca_bundle()))
            with ctx.wrap_socket(socket.create_connection(("127.0.0.1", tls_port), timeout=10),
                                 server_hostname="localhost") as t:
                self.assertEqual(t.recv(100), b"hello\r\n")
            self.assertEqual(srv.stop(), 0)


if __name__ == "__main__":
    unittest.main()
