"""The server certificate check of tavweb (webadmin/certcheck) after real TLS
handshakes with openssl s_server, over certificates made at test time (certs.py):
the verdict and the texts for every leaf kind and host, and the chain verdicts against
`openssl verify` as the oracle. The tvpcli program runs the handshake with the TVP
client's TLS context (with the test CA as its CA file) and calls the check."""

import re
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from certs import Certs  # noqa: E402
from tavtest import free_port  # noqa: E402
from tvpcli import esc, run, unesc  # noqa: E402

INTERMEDIATE = "O=Tavelin Tests,CN=Tavelin Test Intermediate CA"


class SServer:
    """openssl s_server on 127.0.0.1 serving one certificate (and chain) until stopped."""

    def __init__(self, cert, key, chain=None):
        self.port = free_port()
        args = ["openssl", "s_server", "-accept", f"127.0.0.1:{self.port}", "-cert", str(cert), "-key",
                str(key), "-www"]
        if chain is not None:
            args += ["-cert_chain", str(chain)]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        deadline = time.monotonic() + 10
        while True:
            text = self.proc.stdout.readline()
            if "ACCEPT" in text:
                break
            if not text or time.monotonic() > deadline:
                self.stop()
                raise AssertionError(f"s_server did not start: {text!r}")
        # What it prints per connection must not fill the pipe.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


def no_name(host):
    return f"No certificate subject alternative name matches requested host name {host}"


def invalid(host, issuer, reason):
    return f"Validation of '{host}' certificate issued by '{issuer}' failed: {reason}."


class CertCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        c = cls.certs = Certs.shared()
        cls.ca = str(c.ca_bundle())
        inter = c.intermediate_ca().cert
        # name: (certificate pair, chain file the server sends besides the leaf)
        cls.kinds = {
            "server": (c.server(), inter),
            "no-intermediate": (c.server(), None),
            "expired": (c.expired(), inter),
            "wildcard": (c.wildcard(), inter),
            "partial-wildcard": (c.leaf("partial-wildcard", cn="f*.example.test", san=["DNS:f*.example.test"],
                                        key="ec"), inter),
            "ip-san": (c.ip_san(), inter),
            "ip-10-0-0-1": (c.leaf("ip-10-0-0-1", cn="ten", san=["IP:10.0.0.1"], key="ec"), inter),
            "dns-spelling-an-ip": (c.leaf("dns-ip", cn="dns-ip", san=["DNS:127.0.0.1"], key="ec"), inter),
            "no-san": (c.server_no_san(), inter),
            "no-dns-san-cn": (c.leaf("ip-only-cn-name", cn="mail.example.test", san=["IP:10.9.9.9"],
                                     key="ec"), inter),
            "mixed-case": (c.leaf("mixed-case", cn="x", san=["DNS:Mail.Example.Test"], key="ec"), inter),
            "wrong-host": (c.wrong_host(), inter),
            "self-signed": (c.self_signed(), None),
            "untrusted": (c.untrusted(), None),
        }

    def check(self, kind, hosts, detail=None):
        """certcheck results [(verdict, text)] of the kind's certificate for each host."""
        pair, chain = self.kinds[kind]
        opt = f" detail={detail}" if detail is not None else ""
        with SServer(pair.cert, pair.key, chain) as srv:
            out = run([f"init {esc(self.ca)}"] + [f"certcheck {srv.port} {esc(h)}{opt}" for h in hosts])
        self.assertEqual(["init", "0"], out[0])
        results = []
        for o in out[1:]:
            self.assertEqual("certcheck", o[0])
            self.assertNotIn("OVERRUN", o)
            self.assertNotEqual("error", o[1], o)
            results.append((o[1], unesc(o[2]).decode()))
        return results

    def test_verdicts_and_texts(self):
        # (kind, host, trusted, detail text)
        cases = [
            ("server", "localhost", "1", ""),
            ("server", "LocalHost", "1", ""),  # names compare without ASCII case
            ("server", "localhost.", "1", ""),  # one trailing dot is no part of the name
            ("server", "127.0.0.1", "1", ""),
            ("server", "other.test", "0", no_name("other.test")),
            ("server", "10.0.0.2", "0", no_name("10.0.0.2")),
            ("no-intermediate", "localhost", "0",
             invalid("localhost", INTERMEDIATE, "unable to locally verify the issuer's authority")),
            ("expired", "localhost", "0", invalid("localhost", INTERMEDIATE, "issued certificate has expired")),
            ("wildcard", "a.example.test", "1", ""),
            ("wildcard", "A.Example.TEST", "1", ""),
            ("wildcard", "a.example.test.", "1", ""),
            # A wildcard stands for exactly one label, never for none or two.
            ("wildcard", "b.a.example.test", "0", no_name("b.a.example.test")),
            ("wildcard", "example.test", "0", no_name("example.test")),
            ("wildcard", "xexample.test", "0", no_name("xexample.test")),
            ("partial-wildcard", "foo.example.test", "0", no_name("foo.example.test")),
            ("ip-san", "127.0.0.1", "1", ""),
            ("ip-san", "127.0.0.2", "0", no_name("127.0.0.2")),
            ("ip-san", "localhost", "0", no_name("localhost")),
            ("ip-10-0-0-1", "10.0.0.1", "1", ""),
            ("ip-10-0-0-1", "10.0.0.2", "0", no_name("10.0.0.2")),
            # An IP address matches IP entries only, never a DNS entry that spells it.
            ("dns-spelling-an-ip", "127.0.0.1", "0", no_name("127.0.0.1")),
            # Without DNS names the subject's common name is checked, by the same rules.
            ("no-san", "localhost", "1", ""),
            ("no-san", "other.test", "0", no_name("other.test")),
            ("no-dns-san-cn", "mail.example.test", "1", ""),
            ("no-dns-san-cn", "other.example.test", "0", no_name("other.example.test")),
            ("mixed-case", "mail.example.test", "1", ""),
            ("wrong-host", "localhost", "0", no_name("localhost")),
            ("self-signed", "localhost", "0",
             invalid("localhost", "CN=localhost", "self-signed certificate encountered")),
            ("self-signed", "other.test", "0",
             invalid("other.test", "CN=localhost", "self-signed certificate encountered") + "\r\n" +
             no_name("other.test")),
            ("untrusted", "localhost", "0",
             invalid("localhost", "CN=Untrusted Test Root CA", "unable to locally verify the issuer's authority")),
        ]
        by_kind = {}
        for kind, host, trusted, text in cases:
            by_kind.setdefault(kind, []).append((host, trusted, text))
        for kind, rows in by_kind.items():
            got = self.check(kind, [h for h, _, _ in rows])
            for (host, trusted, text), (verdict, detail) in zip(rows, got):
                with self.subTest(kind=kind, host=host):
                    self.assertEqual((trusted, text), (verdict, detail))

    def test_chain_verdicts_agree_with_openssl_verify(self):
        inter = str(self.certs.intermediate_ca().cert)
        for kind, (pair, chain) in self.kinds.items():
            with self.subTest(kind):
                args = ["openssl", "verify", "-CAfile", self.ca]
                if chain is not None:
                    args += ["-untrusted", inter]
                r = subprocess.run(args + [str(pair.cert)], capture_output=True, text=True, timeout=30)
                m = re.search(r"error (\d+) at", r.stdout + r.stderr)
                # The name the leaf is made for, so that only the chain can fail.
                host = {"wildcard": "a.example.test", "partial-wildcard": "localhost", "ip-san": "127.0.0.1",
                        "ip-10-0-0-1": "10.0.0.1", "dns-spelling-an-ip": "localhost",
                        "no-dns-san-cn": "mail.example.test", "mixed-case": "mail.example.test",
                        "wrong-host": "wrong.example.test"}.get(kind, "localhost")
                verdict, detail = self.check(kind, [host])[0]
                if r.returncode == 0 and m is None:
                    self.assertNotIn("Validation of", detail, r.stdout)
                else:
                    self.assertIsNotNone(m, r.stdout + r.stderr)
                    reason = {"9": "issued certificate not yet valid", "10": "issued certificate has expired",
                              "18": "self-signed certificate encountered",
                              "19": "self-signed certificate encountered",
                              "20": "unable to locally verify the issuer's authority"}[m.group(1)]
                    self.assertIn(f"failed: {reason}.", detail)
                    self.assertEqual("0", verdict)

    def test_small_detail_buffers_stay_terminated(self):
        full = (invalid("other.test", "CN=localhost", "self-signed certificate encountered") + "\r\n" +
                no_name("other.test"))
        for size in (1, 2, 30, len(full), len(full) + 1):
            with self.subTest(size=size):
                verdict, detail = self.check("self-signed", ["other.test"], detail=size)[0]
                self.assertEqual("0", verdict)
                self.assertEqual(full[:size - 1], detail)


if __name__ == "__main__":
    unittest.main()
