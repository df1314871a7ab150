"""SASL through the real server and real clients: the SMTP-like test module offers
AUTH with the server's mechanisms, and GNU SASL (every mechanism it shares with us,
DIGEST-MD5 with realm, service and host), Python's smtplib (CRAM-MD5, PLAIN, LOGIN)
and swaks log on with the right password and are refused with a wrong one, in the
clear and after STARTTLS; EXTERNAL names the user of a client certificate. The
module's own AUTH replies (unknown mechanism, cancel, bad base64, order) are
checked with a raw socket. Finally the log of the whole run, written at the
highest level, must hold no password in any form the clients sent it."""

import base64
import shutil
import smtplib
import socket
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from certs import Certs  # noqa: E402
from tavtest import Server, free_port  # noqa: E402
from test_smtptest import smtp_config  # noqa: E402
from tlspeer import client_context  # noqa: E402

# The module's fixed accounts, and a wrong password for each.
ACCOUNTS = {
    "tim": "tanstaaftanstaaf",
    "user": "pencil",
    "j\u00fcrgen": "p\u00e4ssw\u00f6rd",
}
WRONG = "not-the-password"
REALM = "mx.test"
CLIENT_TIMEOUT = 20


def secret_forms():
    """Every form in which a client sends a password: in clear, base64 of it alone
    (LOGIN), base64 of the PLAIN message, and the UTF-8 and Latin-1 bytes."""
    forms = set()
    for user, password in list(ACCOUNTS.items()) + [("tim", WRONG)]:
        for data in {password.encode(), password.encode("latin-1", "ignore")}:
            forms.add(data)
            forms.add(base64.b64encode(data))
            forms.add(base64.b64encode(b"\0" + user.encode() + b"\0" + data))
    return forms


class SaslClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        c = cls.certs = Certs.shared()
        # STARTTLS with a certificate for 127.0.0.1; client certificates are asked
        # for, and their UID names the user.
        tls = (f"<SSL-certificate-file>{c.server().chain}</SSL-certificate-file>"
               f"<SSL-key-file>{c.server().key}</SSL-key-file>"
               f"<SSL-ca-file>{c.ca_bundle()}</SSL-ca-file><SSL-verify-peer>OPTIONAL</SSL-verify-peer>"
               "<cert-username><dn>UID</dn></cert-username>")
        cls.srv = Server(smtp_config(cls.port, extra_section=f"<realm>{REALM}</realm>{tls}"))
        cls.srv.start()
        cls.srv.wait_console("SMTPTEST 1 hosts created")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    # -- GNU SASL -------------------------------------------------------------
    def gsasl(self, mech, user, password):
        args = ["gsasl", "--smtp", "--connect", f"127.0.0.1:{self.port}", "--no-starttls",
                "-m", mech, "-a", user, "-p", password]
        if mech == "DIGEST-MD5":
            args += ["--realm", REALM, "--service", "smtp", "--hostname", "mx.test",
                     "--quality-of-protection=qop-auth"]
        return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=CLIENT_TIMEOUT)

    def test_1_gsasl_every_mechanism(self):
        for mech in ["PLAIN", "LOGIN", "CRAM-MD5", "DIGEST-MD5", "SCRAM-SHA-256", "SCRAM-SHA-1"]:
            for user, password in ACCOUNTS.items():
                with self.subTest(mech=mech, user=user):
                    run = self.gsasl(mech, user, password)
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                    self.assertIn("235 2.7.0", run.stdout)
            with self.subTest(mech=mech, password="wrong"):
                run = self.gsasl(mech, "tim", WRONG)
                self.assertNotEqual(run.returncode, 0, run.stdout)
                self.assertIn("535 5.7.8", run.stdout)
                self.assertNotIn("235 ", run.stdout)
        with self.subTest(mech="CRAM-MD5", user="nobody"):
            run = self.gsasl("CRAM-MD5", "nobody", WRONG)
            self.assertIn("535 5.7.8", run.stdout)

    def test_1_gsasl_external_needs_a_certificate(self):
        # Without TLS there is no client certificate to name the user.
        run = subprocess.run(["gsasl", "--smtp", "--connect", f"127.0.0.1:{self.port}",
                              "--no-starttls", "-m", "EXTERNAL", "-z", "tim"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=CLIENT_TIMEOUT)
        self.assertIn("535 5.7.8", run.stdout)

    # -- smtplib --------------------------------------------------------------
    def test_2_smtplib(self):
        for mech in ["CRAM-MD5", "PLAIN", "LOGIN"]:
            for user, password in [("tim", ACCOUNTS["tim"]), ("user", ACCOUNTS["user"])]:
                with self.subTest(mech=mech, user=user):
                    with smtplib.SMTP("127.0.0.1", self.port, timeout=CLIENT_TIMEOUT) as c:
                        c.ehlo("client.test")
                        self.assertIn(mech, c.esmtp_features["auth"].split())
                        c.user, c.password = user, password
                        method = getattr(c, "auth_" + mech.lower().replace("-", "_"))
                        code, _ = c.auth(mech, method)
                        self.assertEqual(code, 235)
                        # A second AUTH in the same session is refused.
                        self.assertEqual(c.docmd("AUTH", "PLAIN")[0], 503)
            with self.subTest(mech=mech, password="wrong"):
                with smtplib.SMTP("127.0.0.1", self.port, timeout=CLIENT_TIMEOUT) as c:
                    c.ehlo("client.test")
                    c.user, c.password = "tim", WRONG
                    method = getattr(c, "auth_" + mech.lower().replace("-", "_"))
                    with self.assertRaises(smtplib.SMTPAuthenticationError) as caught:
                        c.auth(mech, method)
                    self.assertEqual(caught.exception.smtp_code, 535)
        with smtplib.SMTP("127.0.0.1", self.port, timeout=CLIENT_TIMEOUT) as c:
            self.assertEqual(c.login("tim", ACCOUNTS["tim"])[0], 235)  # smtplib's own choice

    # -- swaks ----------------------------------------------------------------
    @unittest.skipUnless(shutil.which("swaks"), "swaks is not installed")
    def test_3_swaks(self):
        for mech in ["CRAM-MD5", "LOGIN", "PLAIN"]:
            for password, want in [(ACCOUNTS["tim"], 0), (WRONG, None)]:
                with self.subTest(mech=mech, right=want == 0):
                    run = subprocess.run(
                        ["swaks", "--server", "127.0.0.1", "--port", str(self.port),
                         "--auth", mech, "--auth-user", "tim", "--auth-password", password,
                         "--quit-after", "AUTH", "--timeout", str(CLIENT_TIMEOUT)],
                        stdin=subprocess.DEVNULL, capture_output=True, text=True,
                        timeout=CLIENT_TIMEOUT + 5)
                    if want == 0:
                        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                        self.assertIn("235 2.7.0", run.stdout)
                    else:
                        self.assertNotEqual(run.returncode, 0, run.stdout)
                        self.assertIn("535 5.7.8", run.stdout)

    # -- over TLS -------------------------------------------------------------
    def test_5_gsasl_after_starttls(self):
        ca = f"--x509-ca-file={self.certs.ca_bundle()}"
        alice = self.certs.client_subject_email()
        cases = [
            # mechanism, arguments, logged on
            ("PLAIN", ["-a", "tim", "-p", ACCOUNTS["tim"]], True),
            ("PLAIN", ["-a", "tim", "-p", WRONG], False),
            ("CRAM-MD5", ["-a", "user", "-p", ACCOUNTS["user"]], True),
            ("SCRAM-SHA-256", ["-a", "tim", "-p", ACCOUNTS["tim"]], True),
            ("EXTERNAL", ["-z", "alice", f"--x509-cert-file={alice.chain}",
                          f"--x509-key-file={alice.key}"], True),
            ("EXTERNAL", ["-z", "tim", f"--x509-cert-file={alice.chain}",
                          f"--x509-key-file={alice.key}"], False),  # the certificate names alice
            ("EXTERNAL", ["-z", "alice"], False),  # no certificate
        ]
        for mech, args, good in cases:
            with self.subTest(mech=mech, args=args[:2]):
                run = subprocess.run(["gsasl", "--smtp", "--connect", f"127.0.0.1:{self.port}",
                                      # TLS 1.3 has no tls-unique for gsasl's channel binding
                                      "--starttls", "--no-cb", ca, "-m", mech, *args],
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                     timeout=CLIENT_TIMEOUT)
                self.assertIn("220 2.0.0 Ready to start TLS", run.stdout)
                if good:
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                    self.assertIn("235 2.7.0", run.stdout)
                else:
                    self.assertIn("535 5.7.8", run.stdout, run.stdout + run.stderr)

    def test_5_smtplib_after_starttls(self):
        trusting = client_context(self.certs.ca_bundle())
        with_cert = client_context(self.certs.ca_bundle(), self.certs.client_subject_email())
        cases = [
            # context, mechanism, user, password or authorization identity, code
            (trusting, "CRAM-MD5", "tim", ACCOUNTS["tim"], 235),
            (trusting, "PLAIN", "user", ACCOUNTS["user"], 235),
            (trusting, "LOGIN", "tim", WRONG, 535),
            (with_cert, "EXTERNAL", None, "alice", 235),
            (with_cert, "EXTERNAL", None, "", 235),  # the certificate's user
            (trusting, "EXTERNAL", None, "", 535),
        ]
        for ctx, mech, user, secret, code in cases:
            with self.subTest(mech=mech, user=user, secret=secret != WRONG,
                              cert=ctx is with_cert), \
                    smtplib.SMTP("127.0.0.1", self.port, timeout=CLIENT_TIMEOUT) as c:
                c.ehlo("client.test")
                self.assertEqual(c.starttls(context=ctx)[0], 220)
                c.ehlo("client.test")
                if mech == "EXTERNAL":
                    method = lambda challenge=None: secret  # noqa: E731
                else:
                    c.user, c.password = user, secret
                    method = getattr(c, "auth_" + mech.lower().replace("-", "_"))
                try:
                    got = c.auth(mech, method)[0]
                except smtplib.SMTPAuthenticationError as e:
                    got = e.smtp_code
                self.assertEqual(got, code)

    # -- the module's AUTH dialogue --------------------------------------------
    def dialogue(self, lines):
        """Sends each line and returns the reply line to each (the greeting first)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=CLIENT_TIMEOUT) as s:
            f = s.makefile("rb")

            def reply():
                text = b""
                while True:
                    line = f.readline()
                    self.assertTrue(line, "connection closed")
                    text += line
                    if line[3:4] != b"-":
                        return text.decode().strip()

            got = [reply()]
            for line in lines:
                s.sendall(line.encode() + b"\r\n")
                got.append(reply())
            return got

    def test_4_auth_replies(self):
        plain = base64.b64encode(b"\0tim\0" + ACCOUNTS["tim"].encode()).decode()
        cases = [
            ("before EHLO", ["AUTH PLAIN"], ["503 "]),
            ("no mechanism", ["EHLO x", "AUTH"], ["250", "501 5.5.4"]),
            ("unknown mechanism", ["EHLO x", "AUTH GSSAPI"], ["250", "504 5.5.4"]),
            ("APOP is not offered", ["EHLO x", "AUTH APOP"], ["250", "504 5.5.4"]),
            ("cancelled", ["EHLO x", "AUTH LOGIN", "*", "NOOP"],
             ["250", "334 VXNlcm5hbWU6", "501 5.0.0", "250"]),
            ("invalid base64", ["EHLO x", "AUTH PLAIN AHRpbQB0YW5z dGFhZg=="],
             ["250", "501 5.5.2"]),
            ("initial response to CRAM-MD5", ["EHLO x", "AUTH CRAM-MD5 dGlt"],
             ["250", "501 5.5.2"]),
            ("empty response with '='", ["EHLO x", "AUTH PLAIN =", "NOOP"],
             ["250", "535 5.7.8", "250"]),
            ("PLAIN after an empty challenge", ["EHLO x", "AUTH plain", plain],
             ["250", "334", "235 2.7.0"]),
        ]
        for name, lines, want in cases:
            with self.subTest(name):
                got = self.dialogue(lines)[1:]
                self.assertEqual(len(got), len(want))
                for g, w in zip(got, want):
                    self.assertTrue(g.startswith(w), f"got {g!r}, want {w!r}")

    # -- the log --------------------------------------------------------------
    def test_9_log_holds_no_secret(self):
        log = self.srv.log().encode(errors="replace") + self.srv.console().encode(errors="replace")
        self.assertIn(b"< AUTH PLAIN ***", log, "commands are logged at level 5")
        self.assertIn(b"AUTH CRAM-MD5 succeeded for tim", log)
        for form in secret_forms():
            self.assertNotIn(form, log, f"{form!r} is in the log")


if __name__ == "__main__":
    unittest.main()
