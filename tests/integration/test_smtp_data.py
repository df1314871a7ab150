"""Spooling and filtering through the real server: the SMTP-like test module spools
DATA into a context and pipes it through an external program named in its section,
or saves it. Spoken to by smtplib and by a raw socket; the filters are real
programs (sha256sum, cat, printf, head, sleep). After every test the server has no
child process (no zombie), holds the descriptors it held before, and its temporary
directory is empty."""

import contextlib
import hashlib
import os
import resource
import shutil
import smtplib
import socket
import stat
import sys
import tempfile
import time
import unittest
from pathlib import Path
from xml.sax.saxutils import escape

sys.path.insert(0, str(Path(__file__).resolve().parent))
import procstate  # noqa: E402
from tavtest import Server, free_port  # noqa: E402
from test_smtptest import smtp_config  # noqa: E402


def message(size):
    """A message of about size bytes, CR LF lines, with lines that begin with dots
    (the client stuffs them, the server must take the stuffing off again)."""
    lines = [b"Subject: spool test", b"", b".", b"..two dots", b". dot and blank", b""]
    total = sum(len(x) + 2 for x in lines)
    n = 0
    while total < size:
        lines.append(b".stuffed %d" % n if n % 97 == 0 else b"line %08d " % n + b"x" * (n % 70))
        total += len(lines[-1]) + 2
        n += 1
    return b"\r\n".join(lines) + b"\r\n"


def fsize_limit(limit):
    """preexec_fn for a server whose files may grow to limit bytes (a full disk)."""
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


class Spool(unittest.TestCase):
    @contextlib.contextmanager
    def serving(self, data="", extra_server="", preexec_fn=None):
        """A server whose smtptest section has the given "data" element, its TMP a
        directory of its own; yields (server, port, tmp). On the way out: no child,
        the descriptors of the start, nothing in TMP, a clean stop."""
        port = free_port()
        tmp = tempfile.mkdtemp(prefix="tavspool-")
        try:
            with Server(smtp_config(port, extra_section=f"<data>{data}</data>",
                                    extra_server=extra_server, level=4),
                        env={"TMP": tmp}) as srv:
                srv.start(preexec_fn=preexec_fn)
                srv.wait_console("SMTPTEST 1 hosts created")
                before = procstate.descriptors(srv.pid)
                yield srv, port, tmp
                gone = procstate.wait_for(lambda: not procstate.children(srv.pid))
                self.assertTrue(gone, f"children left: {procstate.children(srv.pid)}")
                same = procstate.wait_for(
                    lambda: procstate.descriptors(srv.pid).keys() == before.keys())
                self.assertTrue(same, f"descriptors: before {before}, "
                                      f"after {procstate.descriptors(srv.pid)}")
                self.assertEqual(os.listdir(tmp), [], "files left in TMP")
                self.assertEqual(srv.stop(), 0, srv.console())
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def transaction(self, client, body, sender="sender@test", recipients=("rcpt@test",)):
        """MAIL, RCPT and DATA with the addresses as given; DATA's (code, text)."""
        self.assertEqual(client.docmd("MAIL", f"FROM:<{sender}>")[0], 250)
        for r in recipients:
            self.assertEqual(client.docmd("RCPT", f"TO:<{r}>")[0], 250)
        return client.data(body)

    def test_the_filter_reads_what_was_spooled(self):
        # Rows: the context's sizes, and the message sizes sent through one server.
        rows = [
            ("", [0, 200, 70000]),                                        # in memory
            ("<memory-limit>64 KB</memory-limit>", [70000, 3 << 20]),     # spilled
            ("<chunk-size>1000</chunk-size><max-chunk>3000</max-chunk>"
             "<memory-limit>5000</memory-limit>", [4999, 5001, 1 << 20]),  # odd sizes
        ]
        for sizes_xml, sizes in rows:
            with self.subTest(sizes_xml), \
                    self.serving(f"<filter>sha256sum</filter>{sizes_xml}") as (srv, port, tmp):
                with smtplib.SMTP("127.0.0.1", port, timeout=30) as c:
                    c.ehlo("client.test")
                    for size in sizes:
                        body = message(size) if size else b""
                        spooled = body if body.endswith(b"\r\n") else body + b"\r\n"
                        code, text = self.transaction(c, body)
                        self.assertEqual(code, 250, text)
                        want = hashlib.sha256(spooled).hexdigest().encode()
                        self.assertIn(want + b"  -", text, f"{size} bytes")

    def test_spill_file_lives_while_the_message_does(self):
        filter_xml = "<filter>sha256sum</filter><memory-limit>64 KB</memory-limit>"
        with self.serving(filter_xml) as (srv, port, tmp):
            body = message(1 << 20)
            stuffed = body.replace(b"\r\n.", b"\r\n..")
            for finish in ("dot", "disconnect"):
                with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                    f = s.makefile("rb")
                    f.readline()
                    s.sendall(b"HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n")
                    for _ in range(4):
                        f.readline()
                    s.sendall(stuffed)
                    spill = procstate.wait_for(
                        lambda: [n for n in os.listdir(tmp) if n.endswith(".ctx")])
                    self.assertTrue(spill, f"no spill file in TMP while spooling ({finish})")
                    self.assertRegex(spill[0], r"^[0-9a-z]{8}\.ctx$")
                    if finish == "dot":
                        s.sendall(b".\r\n")
                        reply = f.readline()
                        self.assertIn(hashlib.sha256(body).hexdigest().encode(), reply)
                        f.readline()
                    f.close()
                self.assertTrue(procstate.wait_for(lambda: not os.listdir(tmp)),
                                f"spill file left after {finish}: {os.listdir(tmp)}")

    def test_addresses_reach_the_filter_as_one_argument_each(self):
        addresses = ["a;b$(touch pwned)@x", "q'uo\"te@x", "`touch pwned`@x", "sp ace@x",
                     "|cat /etc/passwd", "back\\slash@x", "$HOME@x", "*@x"]
        with self.serving("<filter>printf '[%s]\\n' \"$@\"</filter>") as (srv, port, tmp):
            with smtplib.SMTP("127.0.0.1", port, timeout=30) as c:
                c.ehlo("client.test")
                code, text = self.transaction(c, b"hello\r\n", sender=addresses[0],
                                              recipients=addresses[1:])
            self.assertEqual(code, 250, text)
            lines = text.decode().split("\n")
            self.assertEqual(lines[:-1], [f"[{a}]" for a in addresses])
            self.assertEqual(lines[-1], "2.0.0 Filter output %d bytes"
                             % sum(len(a.encode()) + 3 for a in addresses))
            self.assertFalse((srv.dir / "pwned").exists(), "an address ran as a command")

    def test_large_data_both_ways(self):
        with self.serving("<filter>cat</filter>") as (srv, port, tmp):
            body = message(8 << 20)
            with smtplib.SMTP("127.0.0.1", port, timeout=60) as c:
                c.ehlo("client.test")
                code, text = self.transaction(c, body)
            self.assertEqual(code, 250, text)
            self.assertTrue(text.startswith(b"Subject: spool test\n"), text[:100])
            self.assertTrue(text.endswith(b"Filter output %d bytes" % len(body)), text[-60:])

    def test_filters_that_end_early_or_hang(self):
        rows = [
            ("head -c 10", b"250", b"Filter output 10 bytes"),
            ("exit 3", b"250", b"Filter output 0 bytes"),
            ("sleep 30", b"451", b"did not answer"),
            ("exec >&-; sleep 30", b"451", b"did not answer"),
        ]
        for filter_cmd, code, text in rows:
            with self.subTest(filter_cmd), \
                    self.serving(f"<filter>{escape(filter_cmd)}</filter>",
                                 extra_server="<program-timeout>1</program-timeout>") \
                    as (srv, port, tmp):
                with smtplib.SMTP("127.0.0.1", port, timeout=30) as c:
                    c.ehlo("client.test")
                    got_code, got_text = self.transaction(c, message(1 << 20))
                    self.assertEqual(str(got_code).encode(), code, got_text)
                    self.assertIn(text, got_text)
                    self.assertEqual(c.noop()[0], 250, "the session goes on")

    def test_save_writes_the_message_to_a_new_file(self):
        saved = tempfile.mkdtemp(prefix="tavsaved-")
        try:
            with self.serving(f"<save>{saved}/msg-??????.eml</save>"
                              "<memory-limit>64 KB</memory-limit>") as (srv, port, tmp):
                with smtplib.SMTP("127.0.0.1", port, timeout=30) as c:
                    c.ehlo("client.test")
                    for size in (100, 300000):
                        body = message(size)
                        code, text = self.transaction(c, body)
                        self.assertEqual((code, text), (250, b"2.0.0 Saved"))
                        files = os.listdir(saved)
                        self.assertEqual(len(files), 1, files)
                        self.assertRegex(files[0], r"^msg-[0-9a-z]{6}\.eml$")
                        path = os.path.join(saved, files[0])
                        self.assertEqual(Path(path).read_bytes(), body)
                        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                        os.unlink(path)
        finally:
            shutil.rmtree(saved, ignore_errors=True)

    def test_a_full_disk_fails_the_message_and_the_server_goes_on(self):
        # Files of the server may grow to 1 MiB: a spill or a save beyond fails with
        # EFBIG (SIGXFSZ is ignored); smaller messages still pass.
        saved = tempfile.mkdtemp(prefix="tavsaved-")
        rows = [
            ("<filter>sha256sum</filter><memory-limit>64 KB</memory-limit>",
             3 << 20, 452, b"Insufficient system storage"),
            (f"<save>{saved}/msg-????.eml</save><memory-limit>4 MB</memory-limit>",
             3 << 19, 451, b"Could not save the message"),
        ]
        try:
            for data, size, code, text in rows:
                with self.subTest(data), \
                        self.serving(data, preexec_fn=fsize_limit(1 << 20)) as (srv, port, tmp):
                    with smtplib.SMTP("127.0.0.1", port, timeout=30) as c:
                        c.ehlo("client.test")
                        got = self.transaction(c, message(size))
                        self.assertEqual(got[0], code, got[1])
                        self.assertIn(text, got[1])
                        self.assertEqual(os.listdir(saved), [], "a partial file was left")
                        self.assertEqual(os.listdir(tmp), [], "a spill file was left")
                        small = message(100000)
                        got = self.transaction(c, small)
                        self.assertEqual(got[0], 250, got[1])
                    for name in os.listdir(saved):
                        self.assertEqual(Path(saved, name).read_bytes(), small)
                        os.unlink(os.path.join(saved, name))
        finally:
            shutil.rmtree(saved, ignore_errors=True)

    def test_transaction_rules(self):
        with self.serving("<max-size>1000</max-size>") as (srv, port, tmp):
            with smtplib.SMTP("127.0.0.1", port, timeout=30) as c:
                rows = [
                    ("MAIL", "FROM:<a@b>", 503),  # before EHLO
                    ("EHLO", "client.test", 250),
                    ("DATA", "", 503),
                    ("RCPT", "TO:<c@d>", 503),
                    ("MAIL", "FROM:a@b", 501),
                    ("MAIL", "TO:<a@b>", 501),
                    ("MAIL", "FROM: <a@b>", 250),
                    ("MAIL", "FROM:<a@b>", 503),
                    ("RCPT", "TO:c@d", 501),
                    ("DATA", "", 503),
                    ("RSET", "", 250),
                    ("RCPT", "TO:<c@d>", 503),
                    ("MAIL", "FROM:<>", 250),
                    ("RCPT", "TO:<c@d>", 250),
                ]
                for command, argument, code in rows:
                    got = c.docmd(command, argument)
                    self.assertEqual(got[0], code, f"{command} {argument}: {got}")
                code, text = c.data(message(5000))
                self.assertEqual((code, text), (552, b"5.3.4 Message too big"))
                code, text = self.transaction(c, b"small\r\n")
                self.assertEqual((code, text), (250, b"2.0.0 Dropped"))


if __name__ == "__main__":
    unittest.main()
