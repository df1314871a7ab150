"""TLS sessions through the real server and real clients: implicit TLS binds and
STARTTLS with openssl s_client, Python's smtplib and ssl (the smtptest module); client
certificates (none, untrusted, valid) under OPTIONAL and REQUIRE and the verify depth;
the user names CERTUSER finds (attribute orders, SAN e-mail and other names, case
folding, hidden NULs, both messages); settings chosen per server name and refused by
the module's resolver; settings inherited from the server level down to a host, as
handshakes see them; outbound TLS to openssl s_server with and without verification
(lineproto); and the session's own rules: input pipelined after STARTTLS, handshakes
that fail or are cut off, records left inside the TLS object, close_notify and
resumption, hosts retired by a reconfiguration, and a thousand handshakes that leave
no descriptor or memory behind; session tickets (one per handshake, resumed by s_client
and Python's ssl, accepted for one key rotation and not two, never logged)."""

import concurrent.futures
import os
import re
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from certs import Certs  # noqa: E402
from nettest import Client, NetTestCase, assert_clean_console, config, sanitized_build, wait_until  # noqa: E402
from tavtest import Server, free_port  # noqa: E402
from test_smtptest import smtp_config  # noqa: E402
from tlspeer import RecordClient, SServer, client_context, der_of, s_client  # noqa: E402

GREETING = b"220 mx.test smtptest ready\r\n"
UPN = "1.3.6.1.4.1.311.20.2.3"
TEST_OTHERNAME = "1.3.6.1.4.1.99999.1"


def el(name, value=""):
    return f"<{name}>{value}</{name}>"


def cert_key(pair):
    return el("SSL-certificate-file", pair.chain) + el("SSL-key-file", pair.key)


def host(port, *settings, ssl_bind=True, plain=None):
    """A "host" element: an SSL bind on port (or a plain one), a plain bind on plain."""
    binds = f'<bind SSL="1">127.0.0.1:{port}</bind>' if ssl_bind else f"<bind>127.0.0.1:{port}</bind>"
    if plain:
        binds += f"<bind>127.0.0.1:{plain}</bind>"
    return f"<host>{''.join(settings)}{binds}</host>"


def handshake_fails(port, ctx, hostname="localhost"):
    """Connects over implicit TLS: the SSL error text when the handshake (or, for a
    client certificate the server refuses after a TLS 1.3 handshake, the greeting)
    fails; None when the greeting came."""
    c = Client(("127.0.0.1", port))
    try:
        c.start_tls(ctx, server_hostname=hostname)
        line = c.line()
    except (ssl.SSLError, ConnectionError, AssertionError) as e:
        return str(e) or type(e).__name__
    finally:
        c.close()
    assert line == GREETING, f"greeting: got {line!r}"
    return None


def ask(c, command):
    c.send(command + b"\r\n")
    return c.line()


class Sessions(unittest.TestCase):
    """One server, one host per case of client certificate and user-name settings."""

    @classmethod
    def setUpClass(cls):
        c = cls.c = Certs.shared()
        cls.ca = c.ca_bundle()
        cls.trusting = client_context(cls.ca)
        p = cls.port = {name: free_port() for name in (
            "plain", "tls", "cnfirst", "san", "other", "empty", "require", "depth0", "depth1")}
        cls.sni_a = c.leaf("sni-a", cn="a.test", san=["DNS:a.test"], key="ec")
        cls.sni_new = c.leaf("sni-new", cn="new.test", san=["DNS:new.test"], key="ec")
        module = (cert_key(c.server()) + el("SSL-ca-file", cls.ca) + el("SSL-verify-peer", "OPTIONAL") +
                  "<cert-username><dn>emailAddress CN</dn><san-email>1</san-email></cert-username>")
        names = (f'<server-name name="a.test">{cert_key(cls.sni_a)}</server-name>'
                 f'<server-name name="new.test">{cert_key(cls.sni_new)}'
                 f"{el('SSL-min-version', 'TLSV1.3')}</server-name>"
                 '<server-name name="refused.test" refuse="1"/>')
        require = el("SSL-verify-peer", "REQUIRE")
        hosts = "".join([
            host(p["tls"], plain=p["plain"]),
            host(p["cnfirst"], "<cert-username><dn>CN emailAddress</dn></cert-username>"),
            host(p["san"], "<cert-username><san-email>1</san-email></cert-username>"),
            host(p["other"], f"<cert-username><san-othername>{UPN} {TEST_OTHERNAME}"
                             "</san-othername></cert-username>"),
            host(p["empty"], "<cert-username/>"),
            host(p["require"], require),
            host(p["depth0"], require, el("SSL-verify-depth", 0)),
            host(p["depth1"], require, el("SSL-verify-depth", 1)),
        ])
        cls.srv = Server(smtp_config(0, module + names, hosts=hosts))
        cls.srv.start()
        cls.srv.wait_console("SMTPTEST 8 hosts created")

    @classmethod
    def tearDownClass(cls):
        try:
            rc = cls.srv.stop()
            assert_clean_console(cls.srv)
            assert rc == 0, f"exit code {rc}"
        finally:
            cls.srv.cleanup()

    def setUp(self):
        self.mark = len(self.srv.log())

    def log(self):
        return self.srv.log()[self.mark:]

    def wait_log(self, pattern):
        return self.srv.wait_log(pattern, after=self.mark)

    def greeted(self, port, ctx=None, hostname="localhost"):
        c = Client(("127.0.0.1", port)).start_tls(ctx or self.trusting, server_hostname=hostname)
        self.addCleanup(c.close)
        self.assertEqual(c.line(), GREETING)
        return c

    # -- implicit TLS and STARTTLS with real clients ----------------------------------
    def test_implicit_tls_with_s_client(self):
        for option, version in [("-tls1_3", "TLSv1.3"), ("-tls1_2", "TLSv1.2")]:
            with self.subTest(version):
                self.mark = len(self.srv.log())
                run = s_client(self.port["tls"], "-CAfile", self.ca, "-showcerts", option,
                               input=b"EHLO client.test\r\nQUIT\r\n")
                out = run.stdout
                self.assertIn("Verify return code: 0 (ok)", out)
                self.assertEqual(out.count("-----BEGIN CERTIFICATE-----"), 2, "leaf and intermediate")
                self.assertIn(f"New, {version}", out)
                self.assertIn("220 mx.test smtptest ready", out)
                self.assertIn("250-mx.test greets client.test", out)
                self.assertNotIn("STARTTLS", out, "a secure session is not offered STARTTLS")
                self.assertIn("221 2.0.0 Bye", out)
                text = self.wait_log("End of session with 127.0.0.1")
                self.assertRegex(text, r"New client 127\.0\.0\.1 on 127\.0\.0\.1:\d+ \(SSL\)")
                self.assertIn("Secure server connection established", text)
                self.assertIn(f"Protocol: {version}, cipher: ", text)

    def test_starttls_with_s_client(self):
        run = s_client(self.port["plain"], "-starttls", "smtp", "-CAfile", self.ca,
                       input=b"EHLO again.test\r\nCERTUSER\r\nQUIT\r\n")
        out = run.stdout
        self.assertIn("Verify return code: 0 (ok)", out)
        self.assertIn("250-mx.test greets again.test", out)
        self.assertNotIn("250-STARTTLS", out)
        self.assertIn("550 5.7.1", out, "no client certificate, no user name")
        self.assertIn("221 2.0.0 Bye", out)
        text = self.wait_log("End of session")
        self.assertIn("< STARTTLS", text)
        self.assertIn("Secure server connection established", text)
        self.assertIn("Certificate not provided by host 127.0.0.1", text)

    def test_smtplib_starttls_and_smtp_ssl(self):
        ctx = client_context(self.ca)
        with smtplib.SMTP("127.0.0.1", self.port["plain"], timeout=10) as s:
            s.ehlo("client.test")
            self.assertTrue(s.has_extn("starttls"))
            self.assertEqual(s.starttls(context=ctx)[0], 220)
            code, text = s.ehlo("client.test")
            self.assertEqual(code, 250)
            self.assertFalse(s.has_extn("starttls"), text)
            self.assertEqual(s.noop()[0], 250)
            self.assertEqual(s.docmd("STARTTLS")[0], 503, "TLS already active")
        with smtplib.SMTP_SSL("127.0.0.1", self.port["tls"], context=ctx, timeout=10) as s:
            self.assertEqual(s.ehlo("client.test")[0], 250)
            self.assertFalse(s.has_extn("starttls"))
            self.assertEqual(s.noop()[0], 250)

    def test_pipelined_starttls_never_delivers_the_next_command(self):
        c = Client(("127.0.0.1", self.port["plain"]))
        self.addCleanup(c.close)
        self.assertEqual(c.line(), GREETING)
        c.send(b"EHLO x\r\nSTARTTLS\r\nNOOP\r\n")  # one segment
        self.assertIn(b"250-STARTTLS", c.read_until(b"250 HELP\r\n"))
        self.assertEqual(c.line(), b"220 2.0.0 Ready to start TLS\r\n")
        c.start_tls(self.trusting)
        # The first answer over TLS is the one to this EHLO, not one to the NOOP.
        self.assertEqual(ask(c, b"EHLO y"), b"250-mx.test greets y\r\n")
        c.read_until(b"250 HELP\r\n")
        c.send(b"QUIT\r\n")
        self.assertEqual(c.expect_closed(), b"221 2.0.0 Bye\r\n")
        text = self.wait_log("End of session")
        self.assertIn("< STARTTLS", text)
        self.assertNotIn("< NOOP", text)

    # -- handshakes that fail ---------------------------------------------------------
    def test_failed_and_cut_handshakes_never_start_the_session(self):
        def garbage(port):
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(b"EHLO plain text on a TLS port\r\n")
                s.settimeout(10)
                data = b""
                try:
                    while chunk := s.recv(4096):
                        data += chunk
                except ConnectionResetError:  # closed with the text unread
                    pass
                return data

        def hello_then(reset):
            def run(port):
                r = RecordClient(port, self.trusting)
                r.hello()
                r.close(linger_reset=reset)
                return b""
            return run

        def connect_and_close(port):
            socket.create_connection(("127.0.0.1", port), timeout=10).close()
            return b""

        cases = [("plain text", garbage, r"SSL: error:"),
                 ("hello, then a close", hello_then(False), None),
                 ("hello, then a reset", hello_then(True), None),
                 ("a close at once", connect_and_close, None)]
        for name, client, detail in cases:
            with self.subTest(name):
                self.mark = len(self.srv.log())
                got = client(self.port["tls"])
                self.assertNotIn(b"smtptest ready", got)
                text = self.wait_log(re.compile(r"Error establishing a secure connection \(\d+\)"))
                if detail:
                    self.assertRegex(text, detail)
                self.assertNotIn("End of session", self.log(), "onStart was never called")

        # After STARTTLS the session has started: it ends (onEnd) when its handshake fails.
        self.mark = len(self.srv.log())
        c = Client(("127.0.0.1", self.port["plain"]))
        self.addCleanup(c.close)
        c.line()
        self.assertEqual(ask(c, b"STARTTLS"), b"220 2.0.0 Ready to start TLS\r\n")
        c.send(b"not a client hello\r\n")
        c.expect_closed()
        self.wait_log("Error establishing a secure connection")
        self.wait_log("End of session with")

    # -- client certificates ------------------------------------------------------------
    def test_client_certificates_optional_require_and_depth(self):
        c = self.c
        valid, untrusted = c.client_subject_email(), c.client_untrusted()
        cases = [
            # host, certificate, handshake fails with (None: greeted), log text
            ("tls", None, None, None),
            ("tls", untrusted, "alert", "Certificate verification: unable to get local issuer certificate"),
            ("tls", valid, None, None),
            ("require", None, "alert", "SSL: error:"),
            ("require", untrusted, "alert", "unable to get local issuer certificate"),
            ("require", valid, None, None),
            ("depth0", valid, "alert", "Certificate verification: certificate chain too long"),
            ("depth1", valid, None, None),
        ]
        for port, pair, failure, logged in cases:
            with self.subTest(host=port, cert=pair.subject if pair else None):
                self.mark = len(self.srv.log())
                failed = handshake_fails(self.port[port], client_context(self.ca, pair))
                if failure is None:
                    self.assertIsNone(failed)
                    self.wait_log("End of session")
                else:
                    self.assertIsNotNone(failed)
                    self.assertIn(failure, failed.lower())
                    text = self.wait_log("Error establishing a secure connection")
                    self.wait_log(logged)
                    self.assertNotIn("End of session", text)

    def test_certuser_names(self):
        c = self.c
        alice, bob, carol = c.client_subject_email(), c.client_san_email(), c.client_othername()
        dave, omega = c.client_nul(), c.client_unicode()
        not_found = "The username {}was not found in the certificate provided by host 127.0.0.1"
        cases = [
            # host, certificate, CERTUSER argument, answer, log text
            ("tls", alice, "", "250 alice@example.test", None),
            ("cnfirst", alice, "", "250 Alice Example", None),
            ("tls", alice, "ALICE@Example.Test", "250 ALICE@Example.Test", None),
            ("tls", alice, "alice example", "250 alice example", None),
            ("tls", alice, "bob", "550", not_found.format("bob ")),
            ("san", bob, "", "250 bob@example.test", None),
            ("san", bob, "robert@example.test", "250 robert@example.test", None),
            ("tls", bob, "", "250 Bob", None),  # a subject attribute answers before the SAN
            ("other", carol, "", "250 carol@example.test", None),  # the SEQUENCE is skipped
            ("other", carol, "CAROL-TEST", "250 CAROL-TEST", None),
            ("tls", dave, "", "250 dave@example.test", None),  # names with a NUL are skipped
            ("tls", dave, "evil", "550", not_found.format("evil ")),
            ("other", dave, "", "550", not_found.format("")),
            ("tls", omega, "", "250 \u03a9mega \u00c4rger", None),  # a BMPString CN
            ("tls", omega, "\u03c9MEGA \u00e4RGER", "250 \u03c9MEGA \u00e4RGER", None),
            ("other", omega, "", "250 \u03a9mega@example.test", None),
            ("empty", alice, "", "550", not_found.format("")),
            ("tls", None, "", "550", "Certificate not provided by host 127.0.0.1"),
            ("tls", None, "alice@example.test", "550", "Certificate not provided by host 127.0.0.1"),
        ]
        for port, pair, name, answer, logged in cases:
            with self.subTest(host=port, cert=pair.subject if pair else None, name=name):
                self.mark = len(self.srv.log())
                t = self.greeted(self.port[port], client_context(self.ca, pair))
                command = ("CERTUSER " + name if name else "CERTUSER").encode()
                got = ask(t, command).decode()
                self.assertTrue(got.startswith(answer + "\r\n") or got.startswith(answer + " "),
                                f"got {got!r}, want {answer!r}")
                if logged:
                    self.wait_log(logged)

    def test_certuser_on_a_resumed_session(self):
        with tempfile.TemporaryDirectory() as d:
            session = Path(d) / "session.pem"
            alice = self.c.client_subject_email()
            args = ["-CAfile", self.ca, "-cert", alice.cert, "-cert_chain", alice.chain,
                    "-key", alice.key]
            first = s_client(self.port["tls"], *args, "-sess_out", session,
                             input=b"CERTUSER\r\nQUIT\r\n").stdout
            again = s_client(self.port["tls"], "-CAfile", self.ca, "-sess_in", session,
                             input=b"CERTUSER\r\nQUIT\r\n").stdout
        self.assertIn("New, TLSv1.3", first)
        self.assertIn("Reused, TLSv1.3", again, "the session was resumed")
        for out in (first, again):
            self.assertIn("250 alice@example.test", out)

    # -- server names -------------------------------------------------------------------
    def test_server_names_choose_settings_or_refuse(self):
        anything = client_context(verify=False)
        up_to_12 = client_context(verify=False, maximum=ssl.TLSVersion.TLSv1_2)
        cases = [
            # name, client context, certificate served (None: refused), log text
            (None, anything, self.c.server(), None),
            ("a.test", anything, self.sni_a, None),
            ("other.test", anything, self.c.server(), None),
            ("new.test", anything, self.sni_new, None),
            ("refused.test", anything, None, "Error establishing a secure connection"),
            ("new.test", up_to_12, None, "The protocol version TLSv1.2 is below the minimum TLSV1.3 "
                                         "for the name new.test"),
        ]
        for name, ctx, served, logged in cases:
            with self.subTest(name=name, context=ctx.maximum_version.name):
                self.mark = len(self.srv.log())
                if served is None:
                    self.assertIsNotNone(handshake_fails(self.port["tls"], ctx, hostname=name))
                    self.wait_log(logged)
                    continue
                t = self.greeted(self.port["tls"], ctx, hostname=name)
                self.assertEqual(t.sock.getpeercert(binary_form=True), der_of(served))


class Streams(NetTestCase):
    """lineproto over implicit TLS: what arrives in records the TLS object holds."""

    def setUp(self):
        c = Certs.shared()
        self.tls_port = free_port()
        self.srv = self.server(config(cert_key(c.server()) + host(self.tls_port))).start()
        self.ctx = client_context(c.ca_bundle())

    def records_client(self):
        r = RecordClient(self.tls_port, self.ctx).handshake()
        self.addCleanup(r.close)
        self.assertEqual(r.line(), b"hello\r\n")
        return r

    def test_records_left_inside_the_tls_object_are_delivered(self):
        many = b"".join(b"line %d\n" % i for i in range(300))
        cases = [("two records in one segment", [b"one\n", b"two\n"], [b"one\r\n", b"two\r\n"]),
                 ("one record of 300 lines", [many], [b"line %d\r\n" % i for i in range(300)]),
                 ("a raw block in two records", [b"\x01RAW 8 8\n", b"abcd", b"efgh"], [b"RAW 8\r\n"])]
        for name, pieces, answers in cases:
            with self.subTest(name):
                r = self.records_client()
                r.sock.sendall(r.records(*pieces))
                for want in answers:
                    self.assertEqual(r.line(), want)

    def test_close_notify_both_ways(self):
        # The server's close ends with close_notify: a read ends cleanly, never with
        # the "EOF in violation of protocol" of a cut connection.
        c = Client(("127.0.0.1", self.tls_port)).start_tls(self.ctx)
        self.assertEqual(c.line(), b"hello\r\n")
        c.send(b"QUIT\n")
        self.assertEqual(c.expect_closed(), b"BYE\r\n")
        # A client that closes with close_notify, or without it, has closed.
        for name, end in [("close_notify", lambda s: s.unwrap().close()), ("plain close", lambda s: s.close())]:
            with self.subTest(name):
                mark = len(self.srv.log())
                c = Client(("127.0.0.1", self.tls_port)).start_tls(self.ctx)
                self.assertEqual(c.line(), b"hello\r\n")
                end(c.sock)
                # The session before this one may still be ending: only the records of
                # this session count, up to its end.
                opened = self.srv.wait_log(re.compile(r"LINEPROTO \S+ New client"), after=mark)
                sid = re.search(r"LINEPROTO (\S+) New client", opened).group(1)
                text = self.srv.wait_log(f"LINEPROTO session {sid} ended", after=mark)
                mine = "\n".join(line for line in text.splitlines() if f" LINEPROTO {sid} " in line)
                self.assertIn("Connection closed by peer", mine)
                self.assertNotIn("Connection lost", mine)
                self.assertNotIn("SSL_read()", mine)


class Stalls(NetTestCase):
    def test_clients_stuck_in_their_handshake_hold_no_thread(self):
        c = Certs.shared()
        port = free_port()
        one_cpu = next(iter(os.sched_getaffinity(0)))
        srv = self.server(config(cert_key(c.server()) + host(port, el("timeout", 1)),
                                 extra="<threads>0</threads><threads-max>1</threads-max>"))
        # One loop and one thread beyond it: a handshake that waited for its peer
        # on a thread would stop the server.
        srv.start(preexec_fn=lambda: os.sched_setaffinity(0, {one_cpu}))
        ctx = client_context(c.ca_bundle())
        stuck = []
        for _ in range(40):
            r = RecordClient(port, ctx)
            self.addCleanup(r.close)
            r.hello()  # and then nothing
            stuck.append(r)
        silent = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(silent.close)
        t = Client(("127.0.0.1", port)).start_tls(ctx)
        self.assertEqual(t.line(), b"hello\r\n")
        self.assertEqual(ask(t, b"ping"), b"ping\r\n")
        t.send(b"QUIT\n")
        self.assertEqual(t.expect_closed(), b"BYE\r\n")
        # The host's time-out ends the others; they never started.
        wait_until(lambda: srv.log().count("Session timed out") >= 41, "41 time-outs", timeout=20)
        self.assertEqual(srv.log().count("LINEPROTO session"), 1, "only the greeted session started")


class Reconfiguration(unittest.TestCase):
    def test_a_retired_host_keeps_its_tls(self):
        c = Certs.shared()
        plain, tls = free_port(), free_port()
        ctx = client_context(c.ca_bundle())
        with Server(smtp_config(0, cert_key(c.server()), hosts=host(tls, plain=plain))) as srv:
            srv.start()
            srv.wait_console("SMTPTEST 1 hosts created")
            old_plain = Client(("127.0.0.1", plain))
            self.addCleanup(old_plain.close)
            self.assertEqual(old_plain.line(), GREETING)
            old_tls = Client(("127.0.0.1", tls)).start_tls(ctx)
            self.addCleanup(old_tls.close)
            self.assertEqual(old_tls.line(), GREETING)

            mark = len(srv.log())
            self.assertEqual(srv.control("reconfig"), 0)
            srv.wait_log("Configuration used", after=mark)
            # Both sessions live on with the retired host's context.
            self.assertEqual(ask(old_tls, b"NOOP"), b"250 2.0.0 OK\r\n")
            self.assertEqual(ask(old_plain, b"STARTTLS"), b"220 2.0.0 Ready to start TLS\r\n")
            old_plain.start_tls(ctx)
            self.assertEqual(ask(old_plain, b"NOOP"), b"250 2.0.0 OK\r\n")
            fresh = Client(("127.0.0.1", tls)).start_tls(ctx)
            self.addCleanup(fresh.close)
            self.assertEqual(fresh.line(), GREETING)
            self.assertEqual(srv.stop(), 0)
            assert_clean_console(srv)


    def test_reconfigurations_while_handshakes_run(self):
        # Handshake steps run on threads of their own; a reconfiguration stops every
        # thread and must find each session handed back to its loop.
        c = Certs.shared()
        port = free_port()
        ctx = client_context(c.ca_bundle())
        with Server(smtp_config(0, cert_key(c.server()), hosts=host(port))) as srv:
            srv.start()
            srv.wait_console("SMTPTEST 1 hosts created")
            stop = threading.Event()
            done = [0]

            def client():
                while not stop.is_set():
                    try:
                        t = Client(("127.0.0.1", port), timeout=5).start_tls(ctx)
                        if t.line() == GREETING:
                            done[0] += 1
                        t.close()
                    except (OSError, AssertionError):
                        pass  # a listener closed by the reconfiguration

            threads = [threading.Thread(target=client) for _ in range(6)]
            for t in threads:
                t.start()
            try:
                for _ in range(5):
                    mark = len(srv.log())
                    self.assertEqual(srv.control("reconfig"), 0)
                    srv.wait_log("Configuration used", after=mark)
            finally:
                stop.set()
                for t in threads:
                    t.join(timeout=30)
            self.assertGreater(done[0], 0)
            fresh = Client(("127.0.0.1", port)).start_tls(ctx)
            self.addCleanup(fresh.close)
            self.assertEqual(fresh.line(), GREETING)
            self.assertEqual(srv.stop(), 0)
            assert_clean_console(srv)


class Inheritance(unittest.TestCase):
    """server level -> module section (the host list) -> host, through handshakes."""

    def test_settings_inherited_through_the_levels(self):
        c = Certs.shared()
        module, own = (c.leaf(n, cn="localhost", san=["DNS:localhost", "IP:127.0.0.1"], key="ec")
                       for n in ("level-module", "level-host"))
        p = {n: free_port() for n in ("inherits", "own", "cipher", "cleared")}
        # The server level gives a certificate (the module's replaces it) and a
        # minimum version (nobody replaces it but the host "own").
        server = cert_key(c.server()) + el("SSL-min-version", "TLSV1.3")
        hosts = "".join([
            host(p["inherits"]),
            host(p["own"], cert_key(own), el("SSL-min-version", "TLSV1.2")),
            # Only a cipher list: certificate and key come from above, and with them
            # TLS is wanted on a plain bind (STARTTLS is offered).
            host(p["cipher"], el("SSL-cipher", "HIGH"), ssl_bind=False),
            # An empty certificate file stops inheritance: no TLS for this host.
            host(p["cleared"], el("SSL-certificate-file"), ssl_bind=False),
        ])
        anything = client_context(verify=False)
        up_to_12 = client_context(verify=False, maximum=ssl.TLSVersion.TLSv1_2)
        with Server(smtp_config(0, cert_key(module), extra_server=server, hosts=hosts)) as srv:
            srv.start()
            srv.wait_console("SMTPTEST 4 hosts created")
            cases = [
                # port, client context, certificate served (None: refused)
                ("inherits", anything, module),
                ("inherits", up_to_12, None),
                ("own", up_to_12, own),
            ]
            for port, ctx, served in cases:
                with self.subTest(port=port, context=ctx.maximum_version.name):
                    if served is None:
                        self.assertIsNotNone(handshake_fails(p[port], ctx))
                        continue
                    t = Client(("127.0.0.1", p[port])).start_tls(ctx)
                    self.addCleanup(t.close)
                    self.assertEqual(t.sock.getpeercert(binary_form=True), der_of(served))
            with smtplib.SMTP("127.0.0.1", p["cipher"], timeout=10) as s:
                s.ehlo()
                self.assertTrue(s.has_extn("starttls"))
                s.starttls(context=anything)
                self.assertEqual(s.sock.getpeercert(binary_form=True), der_of(module))
            with smtplib.SMTP("127.0.0.1", p["cleared"], timeout=10) as s:
                s.ehlo()
                self.assertFalse(s.has_extn("starttls"))
                self.assertEqual(s.docmd("STARTTLS")[0], 454)
            self.assertEqual(srv.stop(), 0)
            assert_clean_console(srv)


class Outbound(NetTestCase):
    """lineproto's outbound sessions (^ACONNECT port TLS) to openssl s_server."""

    def run_outbound(self, client_settings, far):
        srv = self.server(config(host(free_port()) + f"<client><host>{client_settings}</host></client>"))
        srv.start()
        srv.wait_log("LINEPROTO client host created")
        c = srv.client()
        mark = len(srv.log())
        self.assertEqual(ask(c, b"\x01CONNECT %d TLS" % far.port), b"CONNECTING\r\n")
        return srv, mark

    def test_outbound_tls_to_s_server(self):
        c = Certs.shared()
        ca = el("SSL-ca-file", c.ca_bundle())
        verify = el("SSL-verify-peer", "REQUIRE") + ca
        cases = [
            # client host settings, far end's certificate, s_server options, outcome
            ("", c.server(), [], "outbound got otorpenil morf olleh"),
            ("", c.untrusted(), [], "outbound got otorpenil morf olleh"),  # nothing verified
            (verify, c.server(), [], "outbound got otorpenil morf olleh"),
            (verify, c.untrusted(), [], "outbound connect failed (reason 0)"),
            (cert_key(c.client_subject_email()), c.server(), ["-Verify", "1", "-CAfile", c.ca_bundle()],
             "outbound got otorpenil morf olleh"),
        ]
        for settings, far_cert, options, outcome in cases:
            with self.subTest(settings=settings[:40], far=far_cert.subject, options=options):
                with SServer(far_cert, "-rev", "-naccept", "1", *options) as far:
                    srv, mark = self.run_outbound(settings, far)
                    text = srv.wait_log(outcome, after=mark)
                    self.assertIn("Connected to 127.0.0.1:", text)
                    if "got" in outcome:
                        self.assertIn("Secure client connection established", text)
                        self.assertIn("outbound secure", text)
                        self.assertIn("Protocol: TLSv1.3, cipher: ", text)
                    else:
                        self.assertIn("Error establishing a secure connection", text)
                        self.assertIn("Certificate verification: unable to get local issuer certificate",
                                      text)
                        self.assertNotIn("outbound secure", text)
                srv.stop()


class Handshakes(NetTestCase):
    def test_a_thousand_handshakes_leave_nothing_behind(self):
        c = Certs.shared()
        port = free_port()
        srv = self.server(config(cert_key(c.server()) + host(port), level=3)).start()
        ctx = client_context(c.ca_bundle())

        def one(i):
            kind = i % 10
            if kind == 9:  # not TLS at all
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    s.sendall(b"QUIT\n")
                    s.settimeout(10)
                    while s.recv(4096):
                        pass
                return
            t = Client(("127.0.0.1", port)).start_tls(ctx)
            try:
                assert t.line() == b"hello\r\n"
                if kind == 8:  # gone without a word
                    return
                t.send(b"QUIT\n")
                assert t.expect_closed() == b"BYE\r\n"
            finally:
                t.close()

        def rounds(start, count):
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                list(pool.map(one, range(start, start + count)))

        rounds(0, 200)  # the server's threads, caches and arenas settle
        fds, rss = srv.fds(), srv.rss_kib()
        rounds(200, 1000)
        # Every session has ended once its client has seen the end; the server's
        # descriptors return to where they were.
        wait_until(lambda: srv.fds() <= fds, f"descriptors back to {fds} (now {srv.fds()})")
        if not sanitized_build():
            grown = srv.rss_kib() - rss
            self.assertLess(grown, 16 * 1024, f"resident memory grew by {grown} KiB")


if __name__ == "__main__":
    unittest.main()


def session_secrets(path):
    """The session ticket (bytes) and the secrets (hex texts, upper case) of a session
    file written by s_client -sess_out, as openssl sess_id shows them."""
    text = subprocess.run(["openssl", "sess_id", "-in", str(path), "-noout", "-text"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=10,
                          check=True).stdout.decode()
    ticket = bytearray()
    for dump in re.findall(r"^\s+[0-9a-f]{4} - ((?:[0-9a-f]{2}[ -]){1,16})", text.split(
            "TLS session ticket:")[-1] if "TLS session ticket:" in text else "", re.M):
        ticket += bytes.fromhex(dump.replace("-", " "))
    secrets = re.findall(r"(?:Master-Key|Resumption PSK): ([0-9A-F]{32,})", text)
    return bytes(ticket), secrets


class Tickets(NetTestCase):
    """Resumption from session tickets through real clients, on a server whose ticket
    keys rotate every ROTATION seconds (TAVELIN_TLS_TICKET_ROTATION)."""

    ROTATION = 2

    def setUp(self):
        c = Certs.shared()
        self.ca = c.ca_bundle()
        self.port = free_port()
        self.srv = self.server(config(cert_key(c.server()) + host(self.port), level=5),
                               env={"TAVELIN_TLS_TICKET_ROTATION": str(self.ROTATION)}).start()
        scratch = tempfile.TemporaryDirectory(prefix="tickets-")
        self.addCleanup(scratch.cleanup)
        self.dir = Path(scratch.name)

    def connect(self, *args):
        """s_client: one line and QUIT; the output text."""
        out = s_client(self.port, "-CAfile", self.ca, *args, input=b"QUIT\r\n").stdout
        self.assertIn("BYE", out)
        return out

    def new_ticket(self, name):
        path = self.dir / name
        out = self.connect("-sess_out", path)
        self.assertIn("New, TLSv1.3", out)
        ticket, _ = session_secrets(path)
        self.assertGreaterEqual(len(ticket), 16, "a ticket was issued")
        return path, ticket[:16]

    def resumes(self, path):
        out = self.connect("-sess_in", path)
        self.assertRegex(out, r"(New|Reused), TLSv1\.3")
        return "Reused, TLSv1.3" in out

    def test_one_ticket_per_handshake_full_and_resumed(self):
        # -msg shows every handshake message the client receives.
        path = self.dir / "session"
        full = self.connect("-sess_out", path, "-msg")
        resumed = self.connect("-sess_in", path, "-msg")
        self.assertIn("New, TLSv1.3", full)
        self.assertIn("Reused, TLSv1.3", resumed)
        self.assertIn("Server Temp Key: X25519", resumed, "resumption keeps the key exchange")
        for text in (full, resumed):
            self.assertEqual(len(re.findall(r"<<< TLS 1.3, Handshake .*NewSessionTicket", text)), 1,
                             text)

    def test_python_ssl_reuses_its_session(self):
        for version in (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_2):
            with self.subTest(version.name):
                ctx = client_context(self.ca, maximum=version)
                session = None
                for attempt in range(3):
                    c = Client(("127.0.0.1", self.port))
                    c.start_tls(ctx, session=session)
                    try:
                        self.assertEqual(c.line(), b"hello\r\n")
                        self.assertEqual(c.sock.session_reused, attempt > 0, f"connection {attempt}")
                        self.assertEqual(c.sock.version(), version.name.replace("v1_", "v1."))
                        session = c.sock.session
                        c.send(b"QUIT\r\n")
                        self.assertEqual(c.expect_closed(), b"BYE\r\n")
                    finally:
                        c.close()

    def test_a_ticket_outlives_one_rotation_and_not_two(self):
        # The key changes at a rotation: tickets are taken until their key name
        # changes, which puts the next steps just after a rotation.
        deadline = time.monotonic() + self.ROTATION * 3
        _, name = self.new_ticket("probe")
        while True:
            self.assertLess(time.monotonic(), deadline, "the ticket key never changed")
            time.sleep(0.05)
            path, now = self.new_ticket("ticket")
            if now != name:
                break
        issued = time.monotonic()
        self.assertTrue(self.resumes(path), "resumed under the current key")
        time.sleep(max(0, issued + self.ROTATION + 0.3 - time.monotonic()))
        self.assertTrue(self.resumes(path), "resumed under the previous key, after one rotation")
        time.sleep(max(0, issued + 2 * self.ROTATION + 0.3 - time.monotonic()))
        self.assertFalse(self.resumes(path), "a full handshake after two rotations")

    def test_no_ticket_or_secret_in_the_log_at_level_5(self):
        keylog = self.dir / "keylog"
        path = self.dir / "session"
        self.connect("-sess_out", path, "-keylogfile", keylog)
        self.assertIn("Reused", self.connect("-sess_in", path, "-keylogfile", keylog))
        ticket, secrets = session_secrets(path)
        secrets += [line.split()[-1].upper() for line in keylog.read_text().splitlines()
                    if line and not line.startswith("#")]
        self.assertGreaterEqual(len(secrets), 5, "secrets of both handshakes")
        self.srv.wait_log("Protocol: TLSv1.3")
        log = self.srv.log()
        self.assertIn("Secure server connection established", log)
        flat = re.sub(r"[^0-9A-F]", "", log.upper())
        for secret in secrets + [ticket[:16].hex().upper(), ticket[16:48].hex().upper()]:
            self.assertNotIn(secret[:32], flat)
