"""The SMTP-like test module through the real server, spoken to by Python's smtplib:
the greeting, EHLO with its extension lines, NOOP, unknown commands and QUIT. Later
features (TLS, SASL, spooling) extend the module and test it with their own clients."""

import smtplib
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from tavtest import Server, binary_dir, free_port  # noqa: E402


def smtp_config(port, extra_section="", extra_server="", level=5, hosts=None):
    """tavelin.xml with smtptest: one host on 127.0.0.1:port, or the "host" elements
    given in hosts (port is then unused)."""
    mods = binary_dir() / "tests" / "modules"
    hosts = hosts if hosts is not None else f"<host><bind>127.0.0.1:{port}</bind></host>"
    return (f'<?xml version="1.0"?>\n<server>\n<logging><file>tavelin.log</file>'
            f"<screen>1</screen><level>{level}</level></logging>\n"
            f"<module-dir>{mods}</module-dir>\n{extra_server}\n"
            f"<load-module>smtptest.so</load-module>\n"
            f"<module-smtptest><name>mx.test</name>{extra_section}"
            f"{hosts}</module-smtptest>\n</server>\n")


class Dialogue(unittest.TestCase):
    def test_smtplib_dialogue(self):
        port = free_port()
        with Server(smtp_config(port)) as srv:
            srv.start()
            srv.wait_console("SMTPTEST 1 hosts created")
            with smtplib.SMTP("127.0.0.1", port, timeout=10) as c:
                code, banner = c.ehlo("client.test")
                self.assertEqual(code, 250)
                self.assertIn(b"mx.test greets client.test", banner)
                self.assertTrue(c.has_extn("pipelining"))
                self.assertEqual(c.noop()[0], 250)
                self.assertEqual(c.docmd("FROB")[0], 500)
                self.assertEqual(c.docmd("helo", "x")[0], 250)  # words ignore case
            self.assertEqual(srv.stop(), 0)


if __name__ == "__main__":
    unittest.main()
