"""The test certificate maker (certs.py): every kind is what its method says, checked
with the openssl tool, so TLS tests that use them fail for their own reasons only."""

import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from certs import Certs  # noqa: E402


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *map(str, args)], capture_output=True, text=True, input=stdin, timeout=30)


def verify(cafile, pair, *flags, untrusted=None):
    """openssl verify of a leaf with the intermediate offered as untrusted chain."""
    extra = ["-untrusted", untrusted] if untrusted else []
    return openssl("verify", *flags, "-CAfile", cafile, *extra, pair.cert)


class Kinds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.c = Certs.shared()

    def test_verification_outcome_of_each_kind(self):
        c = self.c
        inter = c.intermediate_ca().cert
        cases = [
            # name, pair, ca file, flags, error text expected (None: verifies)
            ("rsa server", c.server(), c.ca_bundle(), [], None),
            ("ec server", c.server(key="ec"), c.ca_bundle(), [], None),
            ("no san", c.server_no_san(), c.ca_bundle(), [], None),
            ("wildcard", c.wildcard(), c.ca_bundle(), [], None),
            ("ip san", c.ip_san(), c.ca_bundle(), [], None),
            ("expired", c.expired(), c.ca_bundle(), [], "certificate has expired"),
            ("untrusted", c.untrusted(), c.ca_bundle(), [], "unable to get local issuer"),
            ("host name", c.wrong_host(), c.ca_bundle(), ["-verify_hostname", "localhost"], "hostname mismatch"),
            ("host name ok", c.server(), c.ca_bundle(), ["-verify_hostname", "localhost"], None),
            ("wildcard name", c.wildcard(), c.ca_bundle(), ["-verify_hostname", "a.example.test"], None),
            ("ip", c.ip_san(), c.ca_bundle(), ["-verify_ip", "127.0.0.1"], None),
            ("revoked", c.revoked(), c.ca_bundle(crls=True), ["-crl_check_all"], "certificate revoked"),
            ("not revoked", c.server(), c.ca_bundle(crls=True), ["-crl_check_all"], None),
            ("client", c.client_subject_email(), c.ca_bundle(), ["-purpose", "sslclient"], None),
        ]
        for name, pair, cafile, flags, error in cases:
            with self.subTest(name):
                r = verify(cafile, pair, *flags, untrusted=inter)
                if error is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                else:
                    self.assertNotEqual(r.returncode, 0, r.stdout)
                    self.assertIn(error, r.stderr)

    def test_chain_file_is_leaf_then_intermediate(self):
        text = self.c.server().chain.read_text()
        self.assertEqual(text.count("BEGIN CERTIFICATE"), 2)
        self.assertTrue(text.startswith(self.c.server().cert.read_text()))
        # The server's chain alone verifies against the root.
        r = openssl("verify", "-CAfile", self.c.ca_bundle(), "-untrusted", self.c.server().chain,
                    self.c.server().cert)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_key_types(self):
        for name, pair, want in [("rsa", self.c.server(), "Public-Key: (2048 bit)"),
                                 ("ec", self.c.server(key="ec"), "NIST CURVE: P-256")]:
            with self.subTest(name):
                self.assertIn(want, openssl("x509", "-in", pair.cert, "-noout", "-text").stdout)

    def test_nul_is_in_the_der(self):
        raw = subprocess.run(["openssl", "x509", "-in", str(self.c.client_nul().cert), "-outform", "DER"],
                             capture_output=True).stdout
        self.assertIn(b"evil\0@example.test", raw)
        self.assertIn(b"dave@example.test\0.evil", raw)

    def test_encrypted_key_needs_its_password(self):
        p = self.c.encrypted()
        self.assertIn("ENCRYPTED PRIVATE KEY", p.key.read_text())
        self.assertNotEqual(openssl("pkey", "-in", p.key, "-passin", "pass:wrong", "-noout").returncode, 0)
        self.assertEqual(openssl("pkey", "-in", p.key, "-passin", "pass:" + p.password, "-noout").returncode, 0)

    def test_mismatched_key_is_another_key(self):
        p = self.c.mismatched()
        cert_pub = openssl("x509", "-in", p.cert, "-noout", "-pubkey").stdout
        key_pub = openssl("pkey", "-in", p.key, "-pubout").stdout
        self.assertTrue(cert_pub and key_pub)
        self.assertNotEqual(cert_pub, key_pub)

    def test_made_once_per_process(self):
        self.assertIs(self.c.server(), Certs.shared().server())
        self.assertIs(self.c.ca_bundle(crls=True), self.c.ca_bundle(crls=True))


if __name__ == "__main__":
    unittest.main()
