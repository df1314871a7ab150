"""The TVP client (webadmin/tvp) against the scripted TVP server (tvpserver.py) over
TCP, a local socket, TLS and STARTTLS, driven by the tvpcli program: connecting and
the greeting, logging on (CRAM-MD5, PLAIN only where the password cannot be read on
the way), replies split anywhere, literals, failures with their codes and detail
texts, commands on the wire. The certificate check has its own file (test_certcheck)."""

import base64
import hashlib
import ssl
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from certs import Certs  # noqa: E402
from tvpcli import esc, run, unesc  # noqa: E402
from tvpserver import CLOSE, SILENT, TvpServer, line, literal, ok, quote  # noqa: E402

USER = "admin@example.org"
PASSWORD = "secret"


def logon_script(endpoint, *extra, connect_opts=""):
    return [f"connect {esc(endpoint)} {connect_opts}".rstrip(),
            f"login {USER} {PASSWORD}", "flags", *extra]


def commands_text(srv):
    return b"".join(srv.commands())


class Logon(unittest.TestCase):
    def test_cram_md5_over_tcp(self):
        with TvpServer() as srv:
            out = run(logon_script(srv.endpoint, "module spamchk", "module banip", "module ldap", "user"))
            self.assertEqual(["connect", "0", "-"], out[0])
            self.assertEqual(["login", "0", "3", USER], out[1])
            self.assertEqual(["flags", "3"], out[2])
            self.assertEqual(["module", "1"], out[3], "words of COMMAND-SET match without case")
            self.assertEqual(["module", "1"], out[4])
            self.assertEqual(["module", "0"], out[5])
            self.assertEqual(["user", USER], out[6])
            cmds = srv.commands()
            self.assertEqual(b"AUTHENTICATE CRAM-MD5\r\n", cmds[0])
            # The response is the RFC 2195 form: user, blank, lower-case hex digest.
            name, digest = base64.b64decode(cmds[1].strip()).decode().split(" ")
            self.assertEqual(USER, name)
            self.assertRegex(digest, "^[0-9a-f]{32}$")
            self.assertNotIn(b"PLAIN", commands_text(srv))

    def test_challenges_with_padding_and_plus(self):
        # The decoder must not count "=" padding as data, or the digest is over the
        # wrong challenge and the server refuses it.
        for nonce in (b"<1.2@x>", b"<12.2@x>", b"<123.2@x>"):
            for prefix in (b"", b"+ "):
                with self.subTest(nonce=nonce, prefix=prefix), TvpServer() as srv:
                    srv.challenge = prefix + base64.b64encode(nonce) + b"\r\n"
                    out = run(logon_script(srv.endpoint))
                    self.assertEqual(["login", "0", "3", USER], out[1])

    def test_refusals_and_bad_replies(self):
        # (name, attributes of the server, login result, level, user)
        cases = [
            ("wrong password", {"users": {USER: ("other", "admin")}}, "10", "0", "-"),
            ("challenge not base64", {"challenge": b"abc!\r\n"}, "9", "0", "-"),
            ("challenge with bad padding", {"challenge": b"YWJj=\r\n"}, "9", "0", "-"),
            ("two USER lines: the first counts",
             {"logon_lines": b"* USER oper " + quote(USER) + b"\r\n* USER admin other@x\r\n"}, "0", "2", USER),
            ("OK without a USER line", {"logon_lines": b""}, "9", "0", "-"),
            ("USER line with an unknown level", {"logon_lines": b"* USER root x@y\r\n"}, "9", "0", "-"),
            ("USER in lower case is not the USER line", {"logon_lines": b"* user admin x@y\r\n"}, "9", "0",
             "-"),
            ("USER with a literal name", {"logon_lines": b"* USER user " + literal(USER) + b"\r\n"}, "0", "1",
             USER),
            ("USER line, then BYE", {"cram_result": b"* USER admin x@y\r\nBYE\r\n"}, "10", "0", "-"),
            ("USER line, then NO", {"cram_result": b"* USER admin x@y\r\nNO\r\n"}, "10", "0", "-"),
            ("untagged lines before the challenge are ignored",
             {"challenge": b"* NOTE hello\r\n" + base64.b64encode(b"<1@x>") + b"\r\n"}, "0", "3", USER),
        ]
        for name, attrs, result, level, user in cases:
            with self.subTest(name), TvpServer(users=attrs.pop("users", None)) as srv:
                for k, v in attrs.items():
                    setattr(srv, k, v)
                out = run(logon_script(srv.endpoint))
                self.assertEqual(["login", result, level, user], out[1], out)

    def test_bye_at_logon_closes_the_connection(self):
        with TvpServer() as srv:
            srv.cram_result = b'BYE "too many tries"\r\n'
            out = run(logon_script(srv.endpoint, "status", "simple NOOP", f"login {USER} {PASSWORD}"))
            self.assertEqual("10", out[1][1])
            self.assertEqual(["status", "13", "-"], out[3])
            self.assertEqual(["simple", "13"], out[4])
            self.assertEqual("13", out[5][1])

    def test_no_plain_in_clear_over_tcp(self):
        # A refusal of CRAM-MD5, by the server or by someone on the way, must not make
        # the client send the password readable: over TCP the logon fails.
        refusal = b'NO (UNSUPPORTED) "hashed password"\r\n'
        for where in ("challenge", "cram_result"):
            with self.subTest(where), TvpServer() as srv:
                setattr(srv, where, refusal)
                out = run(logon_script(srv.endpoint))
                self.assertEqual(["login", "10", "0", "-"], out[1])
                self.assertNotIn(b"PLAIN", commands_text(srv))

    def test_plain_after_refusal_on_a_local_socket(self):
        refusal = b'NO (UNSUPPORTED) "hashed password"\r\n'
        with tempfile.TemporaryDirectory(prefix="tvpsock-") as d:
            env = {"TAVELIN_SOCKET_DIR": d}
            cases = [
                ("refused at the challenge", "challenge", refusal, "CRAM-MD5 PLAIN", "0"),
                ("refused after the response", "cram_result", refusal, "CRAM-MD5 PLAIN", "0"),
                ("PLAIN not offered", "cram_result", refusal, "CRAM-MD5", "10"),
                ("refused for another reason", "cram_result", b'NO (AUTH-FAILED) "no"\r\n', "CRAM-MD5 PLAIN",
                 "10"),
            ]
            for name, attr, value, sasl, result in cases:
                with self.subTest(name), TvpServer(unix=Path(d) / "tvp", sasl=sasl) as srv:
                    setattr(srv, attr, value)
                    out = run(logon_script(srv.endpoint), env=env)
                    self.assertEqual(["connect", "0", "-"], out[0])
                    self.assertEqual(result, out[1][1], out)
                    plain = [c for c in srv.commands() if c.startswith(b"AUTHENTICATE PLAIN ")]
                    self.assertEqual(1 if result == "0" else 0, len(plain))
                    if plain:
                        message = base64.b64decode(plain[0].split(b" ")[2].strip())
                        self.assertEqual(b"TVP\0" + USER.encode() + b"\0" + PASSWORD.encode() + b"\0", message)

    def test_empty_user_or_password_and_second_logon(self):
        with TvpServer() as srv:
            out = run([f"connect {srv.endpoint}", "login \\x secret", f"login {USER} \\x",
                       f"login {USER} {PASSWORD}", f"login {USER} {PASSWORD}"])
            self.assertEqual(["2", "2", "0", "10"], [o[1] for o in out[1:]])
            self.assertEqual(2, len(srv.commands()), "the refused calls sent nothing")


class Greeting(unittest.TestCase):
    def test_greeting_table(self):
        big = " ".join(f"MOD{i}" for i in range(1200)) + " LAST"
        # (name, greeting bytes, connect result, module looked up, found)
        cases = [
            ("quoted command set", b'* COMMAND-SET "AB SPAMCHK"\r\nOK\r\n', "0", "spamchk", "1"),
            ("atom command set", b"* command-set AB\r\nOK\r\n", "0", "ab", "1"),
            ("empty literal command set", b"* COMMAND-SET {0}\r\n\r\nOK\r\n", "0", "ab", "0"),
            ("literal across the buffer end", b"* COMMAND-SET " + literal(big) + b"\r\nOK\r\n", "0", "last",
             "1"),
            ("no command set", b"* SASL CRAM-MD5\r\nOK\r\n", "0", "ab", "0"),
            ("lone CR and blanks", b"*\t COMMAND-SET\r \"AB\" \r\r\n\r\nOK\r\n", "0", "ab", "1"),
            ("unknown lines ignored", b"* HELLO there\r\n* COMMAND-SET AB\r\nOK (X) \"hi\"\r\n", "0", "ab", "1"),
            ("greeting NO", b'NO "maintenance"\r\n', "10", None, None),
            ("greeting BYE", b'BYE "too many connections"\r\n', "10", None, None),
            ("not a status", b"HELLO\r\n", "9", None, None),
            ("bare LF", b"* COMMAND-SET AB\nOK\n", "9", None, None),
            ("closed in the greeting", b"* COMMAND-SET AB\r\n", "8", None, None),
        ]
        for name, greeting, result, module, found in cases:
            with self.subTest(name), TvpServer() as srv:
                srv.greeting = greeting
                if result == "8":
                    srv.on_connect = lambda s, g=greeting: s.send(g) or True
                script = [f"connect {srv.endpoint}"] + ([f"module {module}"] if module else [])
                out = run(script)
                self.assertEqual(["connect", result, "-"], out[0])
                if module:
                    self.assertEqual(["module", found], out[1])

    def test_dribbled_one_byte_per_write(self):
        with TvpServer() as srv:
            srv.chunk, srv.chunk_pause = 1, 0.0005
            srv.reply("SET USER", line(b"FLAGS", "ADMIN") + line(b"DATA", literal(b"x\r\ny")) + ok())
            out = run(logon_script(srv.endpoint, f"cmd SET\\x20USER\\x20?", f"arg 0 quoted {USER}", "send",
                                   "status", "line", "status", "line", "status"))
            self.assertEqual(["connect", "0", "-"], out[0])
            self.assertEqual(["login", "0", "3", USER], out[1])
            self.assertEqual(["line", "0", "ATOM:FLAGS", "STRING:ADMIN"], out[7])
            self.assertEqual(["line", "0", "ATOM:DATA", "LITERAL:x\\r\\ny"], out[9])
            self.assertEqual(["status", "0", "OK"], out[10])

    def test_silent_server_times_out(self):
        with TvpServer() as srv:
            srv.on_connect = lambda s: s.sock.recv(1) or True  # silent until the client leaves
            t0 = time.monotonic()
            out = run([f"connect {srv.endpoint} timeout=400"])
            self.assertEqual(["connect", "8", "-"], out[0])
            self.assertLess(time.monotonic() - t0, 2.5)

    def test_connect_failures(self):
        with tempfile.TemporaryDirectory(prefix="tvpsock-") as d:
            out = run(["connect tcp://127.0.0.1:1", "connect nosuchhost.invalid:8100",
                       "connect host:70000", "connect tcp://:25", "connect " + esc("\\socket\\none"),
                       "connect ../escape", "connect \\x"], env={"TAVELIN_SOCKET_DIR": d})
        self.assertEqual(["4", "3", "2", "2", "4", "2", "2"], [o[1] for o in out])


class Commands(unittest.TestCase):
    def test_view_and_lists_on_the_wire(self):
        with TvpServer() as srv:
            entries = b"".join(line(f"d{i}.org") for i in range(300))
            srv.reply("LIST DOMAINS", entries + ok())
            out = run(logon_script(
                srv.endpoint, "cmd SET\\x20USER\\x20?", f"arg 0 quoted {USER}", "send", "reply",
                "cmd LIST\\x20DOMAINS\\x20?\\x20?", "num 0 250", "num 1 251", "send", "status", "line",
                "simple NOOP", "reply", "flags"))
            self.assertEqual(["reply", "0", "OK"], out[6])
            self.assertEqual(["line", "0", "STRING:d0.org"], out[12])
            self.assertEqual(["reply", "0", "OK"], out[14], "the rest of the list was dropped")
            self.assertEqual(["flags", "3"], out[15])
            cmds = srv.commands()
            self.assertIn(b'SET USER "admin@example.org"\r\n', cmds)
            self.assertIn(b"LIST DOMAINS 250 251\r\n", cmds)
            self.assertEqual(b"NOOP\r\n", cmds[-1])

    def test_literals_both_ways(self):
        card = bytes(range(256)) * 400  # 102400 bytes, every byte value
        with TvpServer() as srv, tempfile.NamedTemporaryFile() as f:
            f.write(card)
            f.flush()
            srv.reply('VCARD "', lambda s, c: ok() if c.literals else b"OK " + literal(card) + b"\r\n")
            out = run(logon_script(
                srv.endpoint, "cmd VCARD\\x20?", f"arg 0 quoted {USER}", "send", "status", "literal",
                "line", "cmd VCARD\\x20?\\x20?", f"arg 0 quoted {USER}", f"arg 1 file {esc(f.name)}", "send",
                "reply", "cmd VCARD\\x20?", f"arg 0 quoted {USER}", "send", "status", "literal refuse-size",
                "simple NOOP", "reply", "flags"))
            self.assertEqual(["literal", "0", "102400", "102400", hashlib.sha256(card).hexdigest()], out[7])
            self.assertEqual(["line", "0"], out[8])
            self.assertEqual(["reply", "0", "OK"], out[13])
            self.assertEqual("11", out[18][1], "a refused literal")
            self.assertEqual(["reply", "0", "OK"], out[20], "the refused literal was skipped")
            self.assertEqual(["flags", "3"], out[21])
            sent = [c for c in srv.sessions[0].commands if c.literals]
            self.assertEqual(1, len(sent))
            self.assertEqual(card, sent[0].literals[0])
            self.assertIn(b"{102400+}\r\n", sent[0].raw)

    def test_silence_and_close_after_a_command(self):
        for reply in (SILENT, CLOSE):
            with self.subTest("silent" if reply is SILENT else "close"), TvpServer() as srv:
                srv.reply("LOG", reply)
                out = run(logon_script(srv.endpoint, "simple LOG\\x200", "status", "flags",
                                       connect_opts="timeout=400"))
                self.assertEqual(["status", "8", "-"], out[4])
                self.assertEqual(["flags", "3", "IOERROR", "PENDING"], out[5])

    def test_unsolicited_bye(self):
        with TvpServer() as srv:
            srv.reply("NOOP", b'BYE "idle for too long"\r\n')
            out = run(logon_script(srv.endpoint, "simple NOOP", "status", "line", "simple NOOP", "status",
                                   "flags"))
            self.assertEqual(["simple", "0"], out[3])
            self.assertEqual(["status", "0", "BYE"], out[4])
            self.assertEqual(["line", "0", "STRING:idle\\x20for\\x20too\\x20long"], out[5])
            self.assertEqual(["simple", "13"], out[6])
            self.assertEqual(["status", "13", "-"], out[7])
            self.assertEqual(["flags", "3", "CLOSED"], out[8])


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = Certs.shared()
        cls.leaf = cls.certs.server()
        cls.ca = str(cls.certs.ca_bundle())

    def server(self, **kw):
        return TvpServer(tls=(self.leaf.chain, self.leaf.key), **kw)

    def test_implicit_tls_logs_on_with_plain(self):
        for host, sni in (("localhost", "localhost"), ("127.0.0.1", None)):
            with self.subTest(host), self.server(implicit=True) as srv:
                out = run([f"init {esc(self.ca)}", f"connect ssl://{host}:{srv.port}",
                           f"login {USER} {PASSWORD}", "flags"])
                self.assertEqual(["init", "0"], out[0])
                self.assertEqual(["connect", "0", "-"], out[1])
                self.assertEqual(["login", "0", "3", USER], out[2])
                self.assertEqual(["flags", "3", "TLS"], out[3])
                cmds = srv.commands()
                self.assertEqual(1, len(cmds))
                self.assertTrue(cmds[0].startswith(b"AUTHENTICATE PLAIN "), cmds)
                self.assertEqual([sni], srv.server_names)

    def test_starttls(self):
        with self.server() as srv:
            out = run([f"init {esc(self.ca)}", f"connect tls://localhost:{srv.port}",
                       f"login {USER} {PASSWORD}", "flags", "module ab"])
            self.assertEqual(["connect", "0", "-"], out[1])
            self.assertEqual(["login", "0", "3", USER], out[2])
            self.assertEqual(["flags", "3", "TLS"], out[3])
            self.assertEqual(["module", "1"], out[4], "the greeting under TLS")
            cmds = srv.commands()
            self.assertEqual(b"STARTTLS\r\n", cmds[0])
            self.assertTrue(cmds[1].startswith(b"AUTHENTICATE PLAIN "))
            self.assertTrue(srv.sessions[0].tls)

    def test_starttls_failures(self):
        # (name, server arguments, attributes, connect result, commands the server saw)
        cases = [
            ("not offered", {"starttls": False}, {"sasl": "CRAM-MD5 PLAIN"}, "5", []),
            ("STARTTLS refused", {}, {"starttls_reply": b'NO "not now"\r\n'}, "9", [b"STARTTLS\r\n"]),
            ("STARTTLS BYE", {}, {"starttls_reply": b'BYE "no"\r\n'}, "9", [b"STARTTLS\r\n"]),
            ("bytes behind the OK", {}, {"after_starttls": b'* COMMAND-SET "EVIL"\r\nOK\r\n'}, "9",
             [b"STARTTLS\r\n"]),
        ]
        for name, args, attrs, result, seen in cases:
            with self.subTest(name), self.server(**args) as srv:
                for k, v in attrs.items():
                    setattr(srv, k, v)
                out = run([f"init {esc(self.ca)}", f"connect tls://localhost:{srv.port}"])
                self.assertEqual(["connect", result, "-"], out[1])
                self.assertEqual(seen, srv.commands())

    def test_certificate_refused_or_not_checked(self):
        with self.server(implicit=True) as srv:
            out = run(["init", f"connect ssl://localhost:{srv.port}",
                       f"connect ssl://localhost:{srv.port} nocheck", f"login {USER} {PASSWORD}"])
            self.assertEqual("7", out[1][1])
            self.assertEqual("Validation of 'localhost' certificate issued by 'O=Tavelin Tests,"
                             "CN=Tavelin Test Intermediate CA' failed: unable to locally verify the issuer's authority.",
                             unesc(out[1][2]).decode())
            self.assertEqual(["connect", "0", "-"], out[2])
            self.assertEqual("0", out[3][1])

    def test_old_protocol_versions_fail(self):
        with self.server(implicit=True, tls_versions=(ssl.TLSVersion.TLSv1_1, ssl.TLSVersion.TLSv1_1)) as srv:
            out = run([f"init {esc(self.ca)}", f"connect ssl://localhost:{srv.port}"])
            self.assertEqual("6", out[1][1])
            detail = unesc(out[1][2]).decode()
            self.assertTrue(detail.startswith("SSL: error:"), detail)
            for part in detail.split("\r\n"):
                self.assertTrue(part.startswith("SSL: ") and part == part.rstrip(), detail)

    def test_tls_context(self):
        out = run(["init /nonexistent/ca.pem", "connect ssl://127.0.0.1:1", "init \\x"])
        self.assertEqual(["init", "11"], out[0])
        self.assertEqual("4", out[1][1])
        self.assertEqual(["init", "0"], out[2])


if __name__ == "__main__":
    unittest.main()
