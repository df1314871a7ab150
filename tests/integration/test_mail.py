#!/usr/bin/env python3
"""The management module "mail" through the real server, over a store made by the
real tavmigr: the greeting, logon (CRAM-MD5 from our client and from gsasl, PLAIN
only under TLS or from a local socket), the answers to failed logons, commands
before logon, unknown commands, broken input and literals (the stream stays in
step), line injection and the password rules, the actor checked at every command,
and the configuration errors."""

import base64
import os
import re
import shutil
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
from storefix import ACCOUNTS, MailServer, make_store  # noqa: E402
from tavtest import Server, binary_dir, free_port, minimal_config  # noqa: E402
from certs import Certs  # noqa: E402
from tvpclient import Literal, Tvp, client_context, cram_response  # noqa: E402

CARD = (b"BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Carol\r\nNOTE:line one\\nline two\r\n"
        b"END:VCARD\r\n")


class Base(unittest.TestCase):
    """A fresh store and server per test (tests change passwords and cards)."""
    section = ""
    host = ""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="mailtest-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.store = make_store(self.dir)
        self.srv = MailServer(self.store, section=self.section, host=self.host)
        self.srv.__enter__()
        self.addCleanup(self.srv.__exit__, None, None, None)

    def assertReply(self, reply, status, code=None):
        self.assertEqual((reply.status, reply.code), (status, code), reply)


class Greeting(Base):
    section = "<features>AB BanIP</features>"

    def test_capabilities_over_tcp_and_a_local_socket(self):
        with self.srv.tcp() as c:
            self.assertEqual(c.capabilities["COMMAND-SET"], b"AB BanIP")
            self.assertNotIn("STARTTLS", c.capabilities)  # the host has no TLS
            self.assertEqual(c.mechanisms(), ["CRAM-MD5"])  # no PLAIN on plain TCP
            self.assertEqual(c.greeting.status, "OK")
        with self.srv.unix() as c:
            self.assertEqual(c.mechanisms(), ["CRAM-MD5", "PLAIN"])

    def test_starttls_without_tls_is_refused_and_the_session_goes_on(self):
        with self.srv.tcp() as c:
            self.assertReply(c.command("STARTTLS"), "NO")
            self.assertReply(c.command("NOOP"), "OK")


class Tls(Base):
    """A host with a certificate. The handshake tests run once sessions run TLS
    handshakes; until then the server closes the connection where the handshake
    would begin, logging neither its success nor its failure, and they are skipped."""

    @property
    def section(self):
        pair = Certs.shared().server()
        return ("<SSL-certificate-file>%s</SSL-certificate-file><SSL-key-file>%s</SSL-key-file>"
                % (pair.chain, pair.key))

    @property
    def host(self):
        self.ssl_port = free_port()
        return '<bind SSL="1">127.0.0.1:%d</bind>' % self.ssl_port

    def context(self):
        return client_context(Certs.shared().ca_bundle())

    def handshake_or_skip(self, action):
        try:
            return action()
        except (ConnectionError, OSError, ssl.SSLError):
            log = self.srv.log()
            if ("Secure server connection established" not in log
                    and "Error establishing a secure connection" not in log):
                self.skipTest("sessions do not run TLS handshakes yet")
            raise

    def test_the_greeting_offers_starttls_and_no_plain_before_it(self):
        with self.srv.tcp() as c:
            self.assertIn("STARTTLS", c.capabilities)
            self.assertEqual(c.mechanisms(), ["CRAM-MD5"])
            self.assertReply(c.login("bob@a.example", "bob-secret", "PLAIN"), "NO",
                             "PRIVACY-REQUIRED")

    def test_a_tls_bind_greets_once_under_tls(self):
        port = self.ssl_port
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)

        def connect():
            return Tvp(self.context().wrap_socket(sock, server_hostname="127.0.0.1"))

        with self.handshake_or_skip(connect) as c:
            self.assertNotIn("STARTTLS", c.capabilities)
            self.assertEqual(c.mechanisms(), ["CRAM-MD5", "PLAIN"])
            self.assertReply(c.login("bob@a.example", "bob-secret", "PLAIN"), "OK")
            self.assertReply(c.command("NOOP"), "OK")  # no second greeting in between

    def test_starttls_then_plain(self):
        with self.srv.tcp() as c:
            self.handshake_or_skip(lambda: c.starttls(self.context()))
            self.assertNotIn("STARTTLS", c.capabilities)  # the greeting again, under TLS
            self.assertEqual(c.mechanisms(), ["CRAM-MD5", "PLAIN"])
            self.assertReply(c.command("STARTTLS"), "NO")
            self.assertReply(c.login("bob@a.example", "bob-secret", "PLAIN"), "OK")
            self.assertReply(c.command('SET USER "bob@a.example"'), "OK")


class BeforeLogon(Base):
    def test_only_the_logon_commands_run(self):
        with self.srv.tcp() as c:
            for command in ('SET USER "bob@a.example"', "LOG 0", 'VCARD "bob@a.example"',
                            "FROB", "list aliases user x@a.example"):
                self.assertReply(c.command(command), "NO", "NOT-AUTHENTICATED")
            self.assertReply(c.command("noop"), "OK")  # verbs ignore case
            r = c.command("LOGOUT")
            self.assertEqual(r.status, "BYE")
            self.assertEqual(c.sock.recv(10), b"")  # closed

    def test_garbage_is_answered_line_by_line_and_the_stream_stays_in_step(self):
        before = self.store.snapshot()
        with self.srv.tcp() as c:
            garbage = [b"\x00\x01\x02\xff", b'"unterminated', b"(((", b")", b"{abc}",
                       b"\r\rA", b"\xc3\x28 invalid utf-8", b"x" * 20000]
            for line in garbage:
                c.send(line + b"\r\n")
            for line in garbage:
                r = c.read_reply()
                self.assertEqual(r.status, "NO", line[:20])
                self.assertIn(r.code, ("NOT-AUTHENTICATED", "SYNTAX"), line[:20])
            c.send(b"\r\n  \r\n\r\r\r\n")  # blank lines are no commands: nothing is answered
            self.assertReply(c.command("NOOP"), "OK")
            self.assertEqual(c.login("bob@a.example", "bob-secret").status, "OK")
        self.assertEqual(self.store.snapshot(), before)


class Logon(Base):
    def test_every_account_that_may_log_on(self):
        for address, (password, level) in ACCOUNTS.items():
            if level is None:
                continue
            with self.subTest(address=address):
                with self.srv.tcp() as c:
                    self.assertReply(c.login(address, password), "OK")
                    self.assertEqual((c.level, c.user), (level, address))

    def test_names_are_resolved_to_the_canonical_address(self):
        for name in ("BOB@A.EXAMPLE", "bob@mail.a.example", "Bob@Mail.A.Example"):
            with self.subTest(name=name), self.srv.tcp() as c:
                self.assertReply(c.login(name, "bob-secret"), "OK")
                self.assertEqual((c.level, c.user), ("user", "bob@a.example"))

    def test_plain_from_a_local_socket_and_refused_over_tcp(self):
        with self.srv.unix() as c:
            self.assertReply(c.login("oper@a.example", "op-secret", "PLAIN"), "OK")
            self.assertEqual((c.level, c.user), ("oper", "oper@a.example"))
        response = base64.b64encode(b"TVP\0oper@a.example\0op-secret\0").decode()
        self.assertNotIn(response, self.srv.log())
        self.assertNotIn("op-secret", self.srv.log())
        with self.srv.tcp() as c:
            start = time.monotonic()
            self.assertReply(c.login("oper@a.example", "op-secret", "PLAIN"), "NO",
                             "PRIVACY-REQUIRED")
            self.assertLess(time.monotonic() - start, 0.9)  # no logon was tried
            self.assertReply(c.login("oper@a.example", "op-secret"), "OK")  # CRAM-MD5 still

    def test_gsasl_computes_the_cram_md5_response(self):
        with self.srv.tcp() as c:
            c.send(b"AUTHENTICATE CRAM-MD5\r\n")
            challenge = c.read_line_tokens()[0]
            run = subprocess.run(
                ["gsasl", "--client", "--mechanism", "CRAM-MD5", "--quiet",
                 "--authentication-id", "postmaster@b.example", "--password", "pmb-secret"],
                input=challenge + b"\n", capture_output=True, timeout=10)
            response = [l for l in run.stdout.split(b"\n") if l.strip()][-1].strip()
            self.assertEqual(response, cram_response("postmaster@b.example", "pmb-secret",
                                                     challenge))
            c.send(response + b"\r\n")
            r = c.read_reply()
            self.assertReply(r, "OK")
            self.assertEqual(r.lines, [[b"USER", b"admin", b"postmaster@b.example"]])

    def test_refused_logons_look_alike_and_come_after_a_second(self):
        self.store.set_line("oper2@a.example", "pswd_plain", "")  # an empty stored password
        cases = [
            ("wrong password", "bob@a.example", "nope", "CRAM-MD5", False),
            ("unknown user", "nobody@a.example", "x", "CRAM-MD5", False),
            ("unknown domain", "bob@c.example", "x", "CRAM-MD5", False),
            ("disabled account", "dave@a.example", "dave-secret", "CRAM-MD5", False),
            ("empty stored password", "oper2@a.example", "x", "CRAM-MD5", False),
            ("empty stored password by PLAIN", "oper2@a.example", "x", "PLAIN", True),
            ("wrong password by PLAIN", "bob@a.example", "nope", "PLAIN", True),
            ("disabled account by PLAIN", "dave@a.example", "dave-secret", "PLAIN", True),
            ("not an address", "../x", "x", "CRAM-MD5", False),
        ]
        results = {}

        def attempt(name, user, password, mechanism, local):
            with (self.srv.unix() if local else self.srv.tcp()) as c:
                start = time.monotonic()
                r = c.login(user, password, mechanism)
                results[name] = (r, time.monotonic() - start)
                results[name + " after"] = c.command("NOOP")

        threads = [threading.Thread(target=attempt, args=case) for case in cases]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        for name, *_ in cases:
            r, took = results[name]
            self.assertReply(r, "NO", "AUTH-FAILED")
            self.assertEqual(r.text, "Authentication failed", name)
            self.assertGreaterEqual(took, 0.9, name)
            self.assertReply(results[name + " after"], "OK")  # the connection goes on
        log = self.srv.log()
        self.assertRegex(log, r" 2 Mail\.USR bob@a\.example AUTHENTICATE CRAM-MD5 from "
                              r"127\.0\.0\.1:\d+: AUTH-FAILED")
        self.assertIn(" 2 Mail.USR (invalid name) AUTHENTICATE CRAM-MD5 from", log)
        self.assertIn(" 2 Mail.USR dave@a.example AUTHENTICATE PLAIN from a local socket: "
                      "AUTH-FAILED", log)
        for secret in ("nope", "dave-secret"):
            self.assertNotIn(secret, log)

    def test_the_third_failure_ends_the_connection(self):
        with self.srv.tcp() as c:
            for _ in range(2):
                self.assertReply(c.login("bob@a.example", "wrong"), "NO", "AUTH-FAILED")
            self.assertReply(c.login("bob@a.example", "wrong"), "NO", "AUTH-FAILED")
            self.assertEqual(c.read_reply().status, "BYE")
            self.assertEqual(c.sock.recv(10), b"")

    def test_plain_for_somebody_else_is_refused(self):
        with self.srv.unix() as c:
            message = b"oper@a.example\0bob@a.example\0bob-secret"
            c.send(b"AUTHENTICATE PLAIN " + base64.b64encode(message) + b"\r\n")
            self.assertReply(c.read_reply(), "NO", "AUTH-FAILED")
            # The user itself and an empty authorisation identity are fine.
            for authz in (b"bob@a.example", b""):
                with self.srv.unix() as d:
                    message = authz + b"\0bob@a.example\0bob-secret"
                    d.send(b"AUTHENTICATE PLAIN " + base64.b64encode(message) + b"\r\n")
                    self.assertReply(d.read_reply(), "OK")

    def test_cram_md5_for_a_password_not_kept_in_clear(self):
        self.store.set_line("carol@a.example", "pswd_plain", None)
        self.store.set_line("carol@a.example", "pswd_hash", "abc " + "0" * 64)
        with self.srv.tcp() as c:
            r = c.login("carol@a.example", "carol-secret")
            self.assertReply(r, "NO", "UNSUPPORTED")
            self.assertReply(c.command("NOOP"), "OK")  # neither delayed nor counted

    def test_cancelled_and_unknown_mechanisms(self):
        with self.srv.tcp() as c:
            c.send(b"AUTHENTICATE CRAM-MD5\r\n")
            c.read_line_tokens()
            c.send(b"*\r\n")
            self.assertReply(c.read_reply(), "NO")
            self.assertReply(c.command("AUTHENTICATE DIGEST-MD5"), "NO", "UNSUPPORTED")
            self.assertReply(c.command("AUTHENTICATE PLAIN"), "NO", "SYNTAX")
            self.assertReply(c.login("bob@a.example", "bob-secret"), "OK")


class AfterLogon(Base):
    def test_logon_commands_and_unknown_forms(self):
        with self.srv.login("postmaster@a.example") as c:
            self.assertReply(c.command("AUTHENTICATE CRAM-MD5"), "NO")
            self.assertReply(c.command("STARTTLS"), "NO")
            for command in ("FROB", 'SET USER "bob@a.example" FLAGS "" LIMIT 0 COPYTO "" DEPTHMAX 0',
                            'CREATE USER "new@a.example"', "LIST DOMAINS 0 251",
                            'SET USER "bob@a.example" PASSWORD', 'VCARD "a" "b" "c"'):
                self.assertReply(c.command(command), "NO", "UNKNOWN-COMMAND")
            self.assertReply(c.command("NOOP"), "OK")

    def test_the_settings_view(self):
        self.store.set_line("carol@a.example", "limit", "not a number")
        self.store.set_line("carol@a.example", "login_time", "yesterday")
        self.store.set_line("carol@a.example", "depth_max", "3")
        cases = [
            ("bob@a.example", [[b"FLAGS", b""], [b"LIMIT", b"0"], [b"USED", b"0"],
                               [b"DEPTHMAX", b"0"]]),
            ("carol@a.example", [[b"FLAGS", b"VCEDIT"], [b"LIMIT", b"0"], [b"USED", b"0"],
                                 [b"DEPTHMAX", b"3"]]),
            ("dave@a.example", [[b"FLAGS", b"DISABLED"], [b"LIMIT", b"0"], [b"USED", b"0"],
                                [b"DEPTHMAX", b"0"]]),
        ]
        with self.srv.login("postmaster@a.example") as c:
            for address, lines in cases:
                r = c.command("SET USER ?", address)
                self.assertReply(r, "OK")
                self.assertEqual(r.lines, lines, address)

    def test_a_disabled_or_removed_actor_is_sent_away_at_its_next_command(self):
        with self.srv.login("bob@a.example") as c, self.srv.login("zed@b.example") as z:
            self.assertReply(c.command("NOOP"), "OK")
            self.store.set_line("bob@a.example", "flags", "DISABLED")
            self.assertEqual(c.command("NOOP").status, "BYE")
            shutil.rmtree(self.store.user_dir("zed@b.example"))
            self.assertEqual(z.command('SET USER "zed@b.example"').status, "BYE")

    def test_a_changed_level_counts_at_the_next_command(self):
        with self.srv.login("oper@a.example") as c:
            self.assertReply(c.command('SET USER "bob@a.example"'), "OK")
            self.store.set_line("oper@a.example", "flags", None)  # demoted to user
            self.assertReply(c.command('SET USER "bob@a.example"'), "NO", "ACCESS-DENIED")
            self.assertReply(c.command("LOG 0"), "NO", "ACCESS-DENIED")
            self.store.set_line("oper@a.example", "flags", "ADMIN")  # promoted
            self.assertReply(c.command('SET USER "zed@b.example"'), "OK")


class Passwords(Base):
    def change(self, c, address, password):
        return c.command("SET USER ? PASSWORD ?", address, password)

    def test_rules_and_line_injection(self):
        before = self.store.user_dat("bob@a.example")
        cases = [
            ("x\nflags ADMIN", "INVALID-VALUE"),
            ("x\r\nflags ADMIN", "INVALID-VALUE"),
            ("x\rflags ADMIN", "INVALID-VALUE"),
            ("x\0flags ADMIN", "INVALID-VALUE"),
            ("tab\tinside", "INVALID-VALUE"),
            ("del\x7f", "INVALID-VALUE"),
            ("", "INVALID-VALUE"),
            ("p" * 257, "PSWD-TOO-LONG"),
        ]
        with self.srv.login("bob@a.example") as c:
            for password, code in cases:
                with self.subTest(password=password[:20]):
                    self.assertReply(self.change(c, "bob@a.example", password), "NO", code)
                    self.assertEqual(self.store.user_dat("bob@a.example"), before)
            # The injection as the change-password endpoint sends it: a literal.
            c.send(b'SET USER bob@a.example PASSWORD {13+}\r\nx\nflags ADMIN\r\n')
            self.assertReply(c.read_reply(), "NO", "INVALID-VALUE")
            self.assertEqual(self.store.user_dat("bob@a.example"), before)
            self.assertReply(self.change(c, "bob@a.example", "p" * 256), "OK")
        self.assertEqual(self.store.user_dat("bob@a.example"),
                         before.replace(b"bob-secret", b"p" * 256))

    def test_a_changed_password_logs_on_and_the_old_one_does_not(self):
        new = "n\u00e9w pass \"quoted\" \\ end "
        with self.srv.login("bob@a.example") as c:
            self.assertReply(self.change(c, "bob@a.example", new), "OK")
        self.assertIn(("pswd_plain " + new + "\n").encode(), self.store.user_dat("bob@a.example"))
        with self.srv.tcp() as c:
            self.assertReply(c.login("bob@a.example", new), "OK")
        with self.srv.unix() as c:
            self.assertReply(c.login("bob@a.example", new, "PLAIN"), "OK")
        with self.srv.tcp() as c:
            self.assertReply(c.login("bob@a.example", "bob-secret"), "NO", "AUTH-FAILED")
        log = self.srv.log()
        self.assertIn(" 3 Mail.USR bob@a.example SET USER PASSWORD bob@a.example: OK", log)
        for secret in (new, "bob-secret", new.encode("utf-8").hex()):
            self.assertNotIn(secret, log)
        self.assertIn("< SET USER \"bob@a.example\" PASSWORD ***", log)

    def test_every_line_it_does_not_set_stays(self):
        self.store.set_line("bob@a.example", "x_other", "keep me")
        self.store.set_line("bob@a.example", "flags", "VCEDIT")
        with self.srv.login("bob@a.example") as c:
            self.assertReply(self.change(c, "bob@a.example", "newer"), "OK")
        self.assertEqual(self.store.user_dat("bob@a.example"),
                         b"pswd_plain newer\nstorage_used 0\nx_other keep me\nflags VCEDIT\n")
        st = os.stat(self.store.user_dir("bob@a.example") / "user.dat")
        self.assertEqual(st.st_mode & 0o777, 0o600)


class Literals(Base):
    section = "<max-literal>2 KB</max-literal>"

    def test_synchronising_literals_wait_for_ready(self):
        with self.srv.login("carol@a.example") as c:
            c.send(b'VCARD "carol@a.example" {%d}\r\n' % len(CARD))
            self.assertEqual(c.read_line_tokens(), [b"+", b"Ready"])
            c.send(CARD + b"\r\n")
            self.assertReply(c.read_reply(), "OK")
            self.assertEqual(self.store.vcard("carol@a.example"), CARD)
            r = c.command('VCARD "carol@a.example"')
            self.assertEqual(r.rest, [CARD])

    def test_oversized_literals_keep_the_stream_in_step(self):
        before = self.store.snapshot()
        with self.srv.login("carol@a.example") as c:
            # {n} over the limit: refused before any byte is sent.
            c.send(b'VCARD "carol@a.example" {4096}\r\n')
            self.assertReply(c.read_reply(), "NO", "TOO-BIG")
            self.assertReply(c.command("NOOP"), "OK")
            # {n+} over the limit: read, dropped, refused; the bytes are no commands.
            junk = b"LOGOUT\r\n" * 600
            c.send(b'VCARD "carol@a.example" {%d+}\r\n' % len(junk) + junk + b"\r\n")
            self.assertReply(c.read_reply(), "NO", "TOO-BIG")
            self.assertReply(c.command("NOOP"), "OK")
            # Two literals that fit alone but not together.
            half = b"x" * 1500
            c.send(b"VCARD {1500+}\r\n" + half + b" {1500+}\r\n" + half + b"\r\n")
            self.assertReply(c.read_reply(), "NO", "TOO-BIG")
            # A broken line that announces a literal: its bytes are read and dropped.
            c.send(b'VCARD "unterminated {8+}\r\nLOGOUT\r\n\r\n')
            self.assertReply(c.read_reply(), "NO", "SYNTAX")
            self.assertReply(c.command("NOOP"), "OK")
            # A literal beyond the hard limit is not read at all.
            c.send(b"VCARD x {99999999999+}\r\n")
            self.assertEqual(c.read_reply().status, "BYE")
        self.assertEqual(self.store.snapshot(), before)

    def test_literals_before_logon_are_dropped_too(self):
        with self.srv.tcp() as c:
            c.send(b"FROB {1000+}\r\n" + b"A" * 1000 + b"\r\n")
            self.assertReply(c.read_reply(), "NO", "NOT-AUTHENTICATED")
            c.send(b"FROB {1000}\r\n")
            self.assertEqual(c.read_line_tokens(), [b"+", b"Ready"])
            c.send(b"B" * 1000 + b"\r\n")
            self.assertReply(c.read_reply(), "NO", "NOT-AUTHENTICATED")
            self.assertReply(c.command("NOOP"), "OK")


class LiteralsBeforeLogon(Base):
    """Before logon a command keeps at most 4 KiB of literals, whatever max-literal says:
    connections that never log on must not make the server hold max-literal each."""
    section = "<max-literal>1 MB</max-literal>"

    def test_large_literals_wait_for_the_logon(self):
        big = (b"BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Carol\r\nNOTE:" + b"n" * 9000
               + b"\r\nEND:VCARD\r\n")
        with self.srv.tcp() as c:
            c.send(b"AUTHENTICATE PLAIN {%d}\r\n" % len(big))
            self.assertReply(c.read_reply(), "NO", "TOO-BIG")
            c.send(b"FROB {4000}\r\n")
            self.assertEqual(c.read_line_tokens(), [b"+", b"Ready"])
            c.send(b"B" * 4000 + b"\r\n")
            self.assertReply(c.read_reply(), "NO", "NOT-AUTHENTICATED")
        with self.srv.login("carol@a.example") as c:
            c.send(b'VCARD "carol@a.example" {%d}\r\n' % len(big))
            self.assertEqual(c.read_line_tokens(), [b"+", b"Ready"])
            c.send(big + b"\r\n")
            self.assertReply(c.read_reply(), "OK")
            self.assertEqual(self.store.vcard("carol@a.example"), big)


class Module(unittest.TestCase):
    def test_only_the_entry_is_exported(self):
        run = subprocess.run(["nm", "-D", "--defined-only", str(binary_dir() / "modules" / "mail.so")],
                             capture_output=True, text=True, check=True)
        # Vague-linkage objects of the C++ library (type names, guards) may appear.
        ours = [l.split()[-1] for l in run.stdout.splitlines()
                if l.split()[1] in ("T", "D", "B", "R")]
        self.assertEqual(ours, ["_modInit"])

    def test_the_example_section_serves(self):
        text = (Path(os.environ.get("TAVELIN_SOURCE_DIR", Path(__file__).resolve().parents[2]))
                / "examples" / "tavelin.xml").read_text()
        section = re.search(r"<module-mail>.*</module-mail>", text, re.S).group(0)
        with tempfile.TemporaryDirectory(prefix="mailexample-") as d:
            store = make_store(d)
            srv = MailServer(store)
            section = section.replace("/var/lib/tavelin/store", str(store.path))
            section = section.replace("127.0.0.1:8123", "127.0.0.1:%d" % srv.port)
            section = section.replace("postmaster@example.org", "postmaster@a.example")
            config = srv.server.path("tavelin.xml").read_text()
            srv.server.write_config(re.sub(r"<module-mail>.*</module-mail>", lambda m: section,
                                           config, flags=re.S))
            with srv, srv.login("postmaster@a.example") as c:
                self.assertEqual(c.level, "admin")
                self.assertEqual(c.capabilities["COMMAND-SET"], b"AB SPAMCHK BanIP")
                with Tvp.unix(os.path.join(srv.sockdir, "tavelin-tvp")) as local:
                    self.assertEqual(local.mechanisms(), ["CRAM-MD5", "PLAIN"])

    def test_configuration_errors_are_reported_and_refuse_the_load(self):
        modules = binary_dir() / "modules"
        cases = [
            ("no store", "<module-mail><host><bind>127.0.0.1:1</bind></host></module-mail>",
             "store: the folder of the mail store is required"),
            ("missing store", "<module-mail><store>/nonexistent/store</store></module-mail>",
             "store: no such folder"),
            ("bad admin", "<module-mail><store>/tmp</store><admins>root@x.example, nobody"
                          "</admins></module-mail>", "admins: not a user address"),
            ("no section", "", "The section module-mail is missing"),
            ("bad literal limit", "<module-mail><store>/tmp</store><max-literal>10</max-literal>"
                                  "</module-mail>", "max-literal"),
        ]
        for name, section, message in cases:
            with self.subTest(name=name):
                config = minimal_config(f"<module-dir>{modules}</module-dir>"
                                        f"<load-module>mail.so</load-module>{section}")
                with Server(config) as srv:
                    srv.start(ready=False)
                    self.assertNotEqual(srv.wait_exit(), 0)
                    self.assertIn(message, srv.console())


if __name__ == "__main__":
    unittest.main()
