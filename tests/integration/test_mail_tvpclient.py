#!/usr/bin/env python3
"""The project's own TVP client (webadmin/tvp, through the tvpcli test program)
against the management module: logon by CRAM-MD5 over TCP and a local socket, the
fall-back to PLAIN after NO (UNSUPPORTED) on a local socket, the command set, the
settings view as the profile page reads it, password changes as the profile page
and the change-password endpoint send them (a raw user and a quoted or literal
password), a card sent as a file literal and read back as a streamed literal, LOG
with a number, and BYE."""

import hashlib
import os
import shutil
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from storefix import MailServer, make_store  # noqa: E402
from tvpcli import esc, run, unesc  # noqa: E402

CARD = b"BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Carol C\r\nTEL;TYPE=home:+1 555\r\nEND:VCARD\r\n"


class Client(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="mailclient-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.store = make_store(self.dir)
        self.srv = MailServer(self.store)
        self.srv.__enter__()
        self.addCleanup(self.srv.__exit__, None, None, None)
        self.tcp = "tcp://127.0.0.1:%d" % self.srv.port

    def run_client(self, script):
        return run(["init"] + script, env={"TAVELIN_SOCKET_DIR": self.srv.sockdir})[1:]

    def until_final(self, count):
        """Script lines that read an answer of count lines: status and its tokens."""
        return ["status", "line"] * count

    def lines_of(self, out):
        """(untagged lines, final status, final tokens) from until_final's output."""
        lines = []
        for status, tokens in zip(out[0::2], out[1::2]):
            words = [unesc(t.split(":", 1)[1]) for t in tokens[2:]]
            if status[2] == "*":
                lines.append(words)
            else:
                return lines, status[2], words
        raise AssertionError("no final line in %r" % out)

    def test_logon_command_set_and_the_settings_view(self):
        self.store.set_line("bob@a.example", "copy_to", "bob@elsewhere.example")
        self.store.set_line("bob@a.example", "limit", "1048576")
        self.store.set_line("bob@a.example", "login_time", "1700000000")
        out = self.run_client([f"connect {self.tcp}", "login bob@a.example bob-secret",
                               "module spamchk", "module banip", "module Nothing",
                               "cmd SET USER ?", "arg 0 quoted bob@a.example", "send"]
                              + self.until_final(7))
        self.assertEqual(out[0][:2], ["connect", "0"])
        self.assertEqual(out[1], ["login", "0", "1", "bob@a.example"])
        self.assertEqual([o[1] for o in out[2:5]], ["1", "1", "0"])
        self.assertEqual(out[6:8], [["arg", "0"], ["send", "0"]])
        lines, status, _ = self.lines_of(out[8:])
        self.assertEqual(status, "OK")
        self.assertEqual(lines, [[b"FLAGS", b""], [b"LIMIT", b"1048576"], [b"USED", b"0"],
                                 [b"COPYTO", b"bob@elsewhere.example"], [b"DEPTHMAX", b"0"],
                                 [b"LOGINTIME", b"2023-11-14 22:13:20"]])

    def test_passwords_as_the_pages_send_them(self):
        out = self.run_client([
            f"connect {self.tcp}", "login bob@a.example bob-secret",
            # The profile page: the user name as the server reported it, raw.
            "cmd SET USER ? PASSWORD ?", "arg 0 raw bob@a.example",
            "arg 1 quoted " + esc("new secret"), "send", "reply",
            # The change-password endpoint sends the password as a literal.
            "cmd SET USER ? PASSWORD ?", "arg 0 raw bob@a.example",
            "arg 1 literal " + esc("x\nflags ADMIN"), "send", "reply", "line",
        ])
        self.assertEqual(out[1][:3], ["login", "0", "1"])
        self.assertEqual(out[6], ["reply", "0", "OK"])
        self.assertEqual(out[11], ["reply", "0", "NO"])
        self.assertEqual(out[12][2:4], ["OPEN:(", "ATOM:INVALID-VALUE"])
        dat = self.store.user_dat("bob@a.example")
        self.assertIn(b"pswd_plain new secret\n", dat)
        self.assertNotIn(b"ADMIN", dat)
        out = self.run_client([f"connect {self.tcp}", "login bob@a.example " + esc("new secret")])
        self.assertEqual(out[1][:3], ["login", "0", "1"])

    def test_a_card_as_a_file_literal_and_back_as_a_streamed_literal(self):
        card = os.path.join(self.dir, "card.vcf")
        with open(card, "wb") as f:
            f.write(CARD)
        out = self.run_client([
            f"connect {self.tcp}", "login carol@a.example carol-secret",
            "cmd VCARD ? ?", "arg 0 quoted carol@a.example", "arg 1 file " + esc(card),
            "send", "reply",
            "cmd VCARD ?", "arg 0 quoted carol@a.example", "send", "status", "literal",
        ])
        self.assertEqual(out[6], ["reply", "0", "OK"])
        self.assertEqual(out[10], ["status", "0", "OK"])
        self.assertEqual(out[11], ["literal", "0", str(len(CARD)), str(len(CARD)),
                                   hashlib.sha256(CARD).hexdigest()])
        self.assertEqual(self.store.vcard("carol@a.example"), CARD)

    def test_log_with_a_number(self):
        out = self.run_client([f"connect {self.tcp}", "login postmaster@a.example pm-secret",
                               "cmd LOG ?", "num 0 0", "send", "reply", "line"])
        self.assertEqual(out[5], ["reply", "0", "OK"])
        last, complete = out[6][2:]
        self.assertRegex(last, r"^ATOM:[1-9]\d*$")
        self.assertEqual(complete, "ATOM:1")

    def test_a_local_socket_and_the_fall_back_to_plain(self):
        self.store.set_line("oper@a.example", "pswd_plain", None)
        self.store.set_line("oper@a.example", "pswd_hash", "salt " + "0" * 64)
        local = "\\socket\\tvp"
        out = self.run_client([f"connect {esc(local)}", "login bob@a.example bob-secret",
                               f"connect {esc(local)}", "login oper@a.example op-secret"])
        self.assertEqual(out[1], ["login", "0", "1", "bob@a.example"])
        # CRAM-MD5 is UNSUPPORTED for a password not kept in clear; the client then
        # tries PLAIN on the same connection (refused here: hashed passwords are not
        # checked yet).
        self.assertEqual(out[3][:2], ["login", "10"])
        log = self.srv.log()
        self.assertIn("< AUTHENTICATE CRAM-MD5", log)
        self.assertIn("< AUTHENTICATE PLAIN ***", log)
        self.assertNotIn("op-secret", log)

    def test_a_wrong_password_and_bye(self):
        start = time.monotonic()
        out = self.run_client([f"connect {self.tcp}", "login bob@a.example wrong",
                               "login bob@a.example bob-secret", "simple LOGOUT", "status",
                               "simple NOOP"])
        self.assertEqual(out[1][:2], ["login", "10"])
        self.assertGreaterEqual(time.monotonic() - start, 0.9)
        self.assertEqual(out[2][:3], ["login", "0", "1"])
        self.assertEqual(out[4], ["status", "0", "BYE"])
        self.assertEqual(out[5], ["simple", "13"])


if __name__ == "__main__":
    unittest.main()
