"""The lineproto module's test commands at and past their bounds, and client text in
the server's log: numbers a client sends are checked before they size a block, a
pause or a sleep; what a client sends is logged without control characters."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from nettest import NetTestCase, config, outbound_session  # noqa: E402


class CommandBounds(NetTestCase):
    def test_numbers_out_of_bounds_are_refused(self):
        srv = self.server(config(level=3)).start()
        c = srv.client()
        cases = [
            ("BIG whose size wraps to 0", b"\x01BIG 18446744073709551615\n"),
            ("BIG past 2 GiB (a negative length)", b"\x01BIG 3000000000\n"),
            ("BIG just past 64 MiB", b"\x01BIG 67108865\n"),
            ("BIG negative", b"\x01BIG -1\n"),
            ("BIG without a number", b"\x01BIG x\n"),
            ("RAW count past 32 bits", b"\x01RAW 4294967296 10\n"),
            ("RAW without a block", b"\x01RAW 5\n"),
            ("RAW block 0", b"\x01RAW 5 0\n"),
            ("PAUSE past ten minutes", b"\x01PAUSE 600001\n"),
            ("SLEEP that wraps 32 bits", b"\x01SLEEP 4294967297\n"),
            ("SLEEP with text after the number", b"\x01SLEEP 10x\n"),
            ("TIMEOUT past three hours", b"\x01TIMEOUT 10800001\n"),
            ("CONNECT to port 70000", b"\x01CONNECT 70000\n"),
            ("CONNECT to port 0", b"\x01CONNECT 0\n"),
        ]
        for name, sent in cases:
            with self.subTest(name):
                c.send(sent)
                self.assertEqual(c.line(), b"ERR\r\n", name)
        # At the bounds the commands still work, and the session goes on.
        c.send(b"\x01BIG 67108864\n")
        block = c.read_until(b"\r\n", timeout=60)
        self.assertEqual(len(block), 64 * 1024 * 1024 + 2)
        self.assertEqual(block.count(b"x"), 64 * 1024 * 1024)
        c.send(b"\x01TIMEOUT 10800000\n\x01SLEEP 1\nafter\n")
        self.assertEqual(c.read_until(b"after\r\n"), b"TIMEOUT\r\nSLEPT\r\nafter\r\n")
        # A new client is served: the server is alive.
        d = srv.client()
        d.send(b"QUIT\n")
        self.assertEqual(d.line(), b"BYE\r\n")


class ClientTextInTheLog(NetTestCase):
    def test_control_characters_a_peer_sends_are_logged_escaped(self):
        # The outbound session logs the first line its peer sends: an escape sequence
        # and a carriage return inside it must not reach the log file as they are.
        srv, conn, _ = outbound_session(self)
        conn.sendall(b"pong\x1b[2J\r20250101 000000 0 Main.APP forged\x07\n")
        srv.wait_log("outbound session ended")
        log = (srv.dir / "tavelin.log").read_bytes()
        self.assertIn(rb"outbound got pong\x1b[2J\r20250101 000000 0 Main.APP forged\x07", log)
        for byte in (b"\x1b", b"\r", b"\x07"):
            self.assertNotIn(byte, log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
