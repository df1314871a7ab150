"""certs -- test certificates made at test time with the openssl command-line tool.

Every kind of certificate a TLS test needs has one method on Certs; the files live in
a temporary folder of the test process and are made once per process (the first call
makes them, later calls return the same files; the folder is removed at exit).

    from certs import Certs
    c = Certs.shared()
    srv = c.server()                 # RSA-2048 leaf for "localhost", issued by the intermediate
    srv.cert, srv.key, srv.chain     # Paths: leaf alone, its key, leaf + intermediate
    c.ca_bundle()                    # root CA only: what a client trusts
    c.server(key="ec").chain         # the same with a P-256 key
    c.expired(), c.wrong_host(), c.wildcard(), c.ip_san(), c.server_no_san()
    c.client_subject_email()         # client certificates for user-name lookups
    c.encrypted()                    # .key is encrypted with .password
    c.revoked(), c.ca_bundle(intermediate=True, crls=True)
    c.mismatched()                   # .key does not belong to .cert
    c.leaf("sni-a", cn="a.test", san=["DNS:a.test"])   # anything else, made the same way

The hierarchy: "Tavelin Test Root CA" (RSA-2048, self-signed) issues "Tavelin Test
Intermediate CA", which issues every leaf unless issuer="root" is asked for. A leaf's
chain file holds the leaf and the intermediates below the root, as a server sends it.
Subject alternative names are openssl extension values ("DNS:x", "IP:1.2.3.4",
"email:a@b"), or raw DER from san_der() where a test needs values the text syntax
cannot write (an embedded NUL, a BMPString, a SEQUENCE other-name).

Tests in other languages run "python3 certs.py DIR": every kind below is made in DIR
(which must not exist yet) under the file names the methods use: NAME.pem, NAME.key
and NAME.chain.pem for the leaves (server-rsa, server-ec, server-no-san, wildcard,
ip-san, expired, expiring-10, wrong-host, untrusted, self-signed, revoked,
client-subject-email, client-san-email, client-othername, client-nul, client-unicode,
client-untrusted), root.pem, intermediate.pem, other-root.pem (with their .key),
server-encrypted.key (password "test-key-password", the key of server-rsa),
root.crl.pem, intermediate.crl.pem, and the CA files ca.pem (root), ca-int.pem (root
and intermediate), ca-crl.pem and ca-int-crl.pem (the same with both CRLs).

Nothing here reads the system openssl.cnf: every command runs with a small
configuration of this module, so the files are the same on every machine.
"""

import atexit
import os
import shutil
import subprocess
import tempfile
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

ROOT_SUBJECT = "/CN=Tavelin Test Root CA/O=Tavelin Tests"
INTERMEDIATE_SUBJECT = "/CN=Tavelin Test Intermediate CA/O=Tavelin Tests"

# Object identifier of the Microsoft user principal name other-name.
UPN_OID = "1.3.6.1.4.1.311.20.2.3"
# An other-name type of our own for tests that need a second one.
TEST_OTHERNAME_OID = "1.3.6.1.4.1.99999.1"

# Placeholder written into a request and replaced by a NUL byte in its DER (the
# openssl tool cannot write a NUL in a subject).
_NUL_MARK = b"NULMARK"

_REQ_CONFIG = """\
[req]
distinguished_name = req_dn
string_mask = {mask}
utf8 = yes
[req_dn]
"""

_CA_CONFIG = """\
[ca]
default_ca = this
[this]
database = {db}/index.txt
new_certs_dir = {db}
serial = {db}/serial
default_md = sha256
policy = any
unique_subject = no
default_crl_days = 3650
copy_extensions = copy
[any]
commonName = optional
emailAddress = optional
organizationName = optional
"""

_SERVER_EXT = ["basicConstraints=critical,CA:FALSE", "keyUsage=critical,digitalSignature,keyEncipherment",
               "extendedKeyUsage=serverAuth"]
_CLIENT_EXT = ["basicConstraints=critical,CA:FALSE", "keyUsage=critical,digitalSignature,keyEncipherment",
               "extendedKeyUsage=clientAuth"]
_CA_EXT = ["basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"]


@dataclass(frozen=True)
class Pair:
    """A certificate with its key. cert: the certificate alone (PEM); key: its private
    key (PEM, PKCS#8; encrypted when password is set); chain: the certificate followed
    by the intermediate CAs that issued it (what a server or client sends); subject:
    the -subj text it was made with; serial: its serial number."""
    cert: Path
    key: Path
    chain: Path
    subject: str
    serial: int
    password: Optional[str] = None

    def key_and_chain(self):
        """Text of one PEM file holding the chain and then the key (a combined file)."""
        return self.chain.read_text() + self.key.read_text()


def _der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def der(tag, content):
    """One DER element: tag byte, length, content."""
    return bytes([tag]) + _der_len(len(content)) + content


def der_oid(dotted):
    parts = [int(p) for p in dotted.split(".")]
    out = bytearray([40 * parts[0] + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.append(0x80 | (p & 0x7F))
            p >>= 7
        out += bytes(reversed(chunk))
    return der(0x06, bytes(out))


def san_email(value: bytes):
    """GeneralName rfc822Name (IA5String, may hold any bytes, a NUL included)."""
    return der(0x81, value)


def san_dns(value: bytes):
    return der(0x82, value)


def san_othername(oid, value: bytes, string_tag=0x0C):
    """GeneralName otherName of type oid whose value is a string of ASN.1 tag
    string_tag (0x0C UTF8String, 0x16 IA5String, 0x1E BMPString with value in
    UTF-16BE, 0x30 for a SEQUENCE whose content is value)."""
    return der(0xA0, der_oid(oid) + der(0xA0, der(string_tag, value)))


def san_der(*names):
    """subjectAltName extension value in the openssl DER syntax from GeneralName
    elements (san_email, san_dns, san_othername)."""
    return "subjectAltName=DER:" + der(0x30, b"".join(names)).hex()


class Certs:
    """Certificates of one test process in one temporary folder (see the module text).
    Every method makes its files on the first call and returns the same objects later;
    methods may be called from several threads."""

    _shared = None
    _shared_lock = threading.Lock()

    @classmethod
    def shared(cls):
        """The instance of this process, made on first use and removed at exit."""
        with cls._shared_lock:
            if cls._shared is None:
                cls._shared = Certs()
                atexit.register(cls._shared.cleanup)
            return cls._shared

    def __init__(self, directory=None):
        self.dir = Path(directory or tempfile.mkdtemp(prefix="tavcerts-"))
        self.dir.mkdir(parents=True, exist_ok=True)
        self._memo = {}
        self._lock = threading.RLock()
        self._serial = 0x1000
        self._env = dict(os.environ)
        self._env["OPENSSL_CONF"] = str(self._write("openssl-none.cnf", ""))
        for mask in ("utf8only", "default"):
            self._write(f"req-{mask}.cnf", _REQ_CONFIG.format(mask=mask))

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    # -- plumbing ----------------------------------------------------------
    def _write(self, name, data):
        p = self.dir / name
        if isinstance(data, bytes):
            p.write_bytes(data)
        else:
            p.write_text(data)
        return p

    def _openssl(self, *args, stdin=None):
        r = subprocess.run(["openssl", *map(str, args)], cwd=self.dir, env=self._env, input=stdin,
                           capture_output=True, timeout=60)
        if r.returncode != 0:
            raise RuntimeError(f"openssl {' '.join(map(str, args))} failed:\n"
                               f"{r.stderr.decode(errors='replace')}")
        return r.stdout

    def _once(self, key, make):
        with self._lock:
            if key not in self._memo:
                self._memo[key] = make()
            return self._memo[key]

    def _next_serial(self):
        with self._lock:
            self._serial += 1
            return self._serial

    def _new_key(self, name, kind):
        path = self.dir / f"{name}.key"
        if kind == "rsa":
            self._openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path)
        elif kind == "ec":
            self._openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)
        else:
            raise ValueError(f"key kind {kind!r}: rsa or ec")
        return path

    def _request(self, name, key, subject, mask, nul):
        csr = self.dir / f"{name}.csr"
        if nul:
            # The mark becomes a byte 0x01 in the request, which is then found by the
            # text around it and replaced by the NUL, keeping every DER length.
            subject = subject.replace(_NUL_MARK.decode(), "\x01")
        self._openssl("req", "-new", "-config", self.dir / f"req-{mask}.cnf", "-key", key, "-subj", subject,
                      "-outform", "DER", "-out", csr)
        if nul:
            data = csr.read_bytes()
            for part in subject.split("/"):
                if "\x01" in part:
                    value = part.split("=", 1)[1].encode()
                    if data.count(value) != 1:
                        raise ValueError(f"subject value {value!r} of {name} not found once in its request")
                    data = data.replace(value, value.replace(b"\x01", b"\0"))
            # The request's self-signature breaks; req -x509 below does not check it.
            csr.write_bytes(data)
        return csr

    # -- the general maker -------------------------------------------------
    def leaf(self, name, cn=None, subject=None, san=(), key="rsa", issuer="intermediate", days=825,
             expired=False, client=False, extensions=(), string_mask="utf8only"):
        """A certificate named name (unique within the process; the same name returns
        the first one made). subject: a -subj text (default "/CN=cn"); a subject
        holding "NULMARK" gets a NUL byte in its place. san: extension values joined
        into subjectAltName, or one san_der() text. key: "rsa" (2048 bits) or "ec"
        (P-256). issuer: "intermediate", "root" or a CA (other_root_ca()). expired:
        valid from 2020-01-01 to 2021-01-01. client: extended key usage clientAuth
        instead of serverAuth. extensions: more -addext values (one named like a
        default extension replaces it). string_mask: "utf8only"
        or "default" (BMPString for text beyond Latin-1)."""
        return self._once(("leaf", name), lambda: self._make(name, cn, subject, san, key, issuer, days,
                                                             expired, client, extensions, string_mask))

    def _make(self, name, cn, subject, san, key, issuer, days, expired, client, extensions, string_mask):
        subject = subject or f"/CN={cn or name}"
        ca = self._issuer(issuer)
        keyfile = self._new_key(name, key)
        ext = list(_CLIENT_EXT if client else _SERVER_EXT)
        if isinstance(san, str):
            ext.append(san)
        elif san:
            ext.append("subjectAltName=" + ",".join(san))
        # An extension given by the caller replaces the default of the same name.
        given = {e.split("=", 1)[0] for e in extensions}
        ext = [e for e in ext if e.split("=", 1)[0] not in given] + list(extensions)
        return self._sign(name, keyfile, subject, ext, ca, days, expired, string_mask)

    def _sign(self, name, keyfile, subject, ext, ca, days, expired, string_mask="utf8only", self_signed=False):
        nul = _NUL_MARK.decode() in subject
        csr = self._request(name, keyfile, subject, string_mask, nul)
        cert = self.dir / f"{name}.pem"
        serial = self._next_serial()
        if expired:
            # The ca command alone can date a certificate in the past.
            db = self.dir / f"db-{name}"
            db.mkdir()
            (db / "index.txt").write_text("")
            (db / "serial").write_text(f"{serial:X}\n")
            extfile = self._write(f"{name}.ext", "[x]\n" + "\n".join(e.replace("=", " = ", 1) for e in ext) + "\n")
            self._openssl("ca", "-config", self._write(f"{name}-ca.cnf", _CA_CONFIG.format(db=db)), "-batch",
                          "-notext", "-preserveDN", "-in", csr, "-inform", "DER", "-cert", ca.cert, "-keyfile",
                          ca.key, "-extfile", extfile, "-extensions", "x", "-startdate", "20200101000000Z",
                          "-enddate", "20210101000000Z", "-out", cert)
        else:
            args = ["req", "-x509", "-config", self.dir / f"req-{string_mask}.cnf", "-in", csr, "-inform", "DER",
                    "-days", days, "-set_serial", serial, "-out", cert]
            if self_signed:
                args += ["-key", keyfile]
            else:
                args += ["-CA", ca.cert, "-CAkey", ca.key]
            for e in ext:
                args += ["-addext", e]
            self._openssl(*args)
        if self_signed or ca.chain_below_root is None:
            chain_text = cert.read_text()
        else:
            chain_text = cert.read_text() + ca.chain_below_root.read_text()
        chain = self._write(f"{name}.chain.pem", chain_text)
        return Pair(cert=cert, key=keyfile, chain=chain, subject=subject, serial=serial)

    def _issuer(self, issuer):
        if issuer == "intermediate":
            return self.intermediate_ca()
        if issuer == "root":
            return self.root_ca()
        return issuer

    # -- authorities -------------------------------------------------------
    def root_ca(self):
        """The self-signed root (RSA-2048): .cert, .key; .chain_below_root is None."""
        def make():
            keyfile = self._new_key("root", "rsa")
            p = self._sign("root", keyfile, ROOT_SUBJECT, _CA_EXT, None, 3650, False, self_signed=True)
            return CA(p, None, self.dir / "db-root")
        return self._once("root", make)

    def intermediate_ca(self):
        """The intermediate CA issued by the root; leaves are issued by it by default."""
        def make():
            root = self.root_ca()
            keyfile = self._new_key("intermediate", "rsa")
            ext = ["basicConstraints=critical,CA:TRUE,pathlen:0", "keyUsage=critical,keyCertSign,cRLSign"]
            p = self._sign("intermediate", keyfile, INTERMEDIATE_SUBJECT, ext, root, 3650, False)
            return CA(p, p.cert, self.dir / "db-intermediate")
        return self._once("intermediate", make)

    def other_root_ca(self):
        """A second self-signed root that nothing here trusts (for untrusted peers)."""
        def make():
            keyfile = self._new_key("other-root", "rsa")
            p = self._sign("other-root", keyfile, "/CN=Untrusted Test Root CA", _CA_EXT, None, 3650, False,
                           self_signed=True)
            return CA(p, None, self.dir / "db-other-root")
        return self._once("other-root", make)

    # -- server leaves -----------------------------------------------------
    def server(self, key="rsa"):
        """Leaf for "localhost" with DNS:localhost and IP:127.0.0.1 (key "rsa" or "ec")."""
        return self.leaf(f"server-{key}", cn="localhost", san=["DNS:localhost", "IP:127.0.0.1"], key=key)

    def server_no_san(self):
        """Leaf with CN=localhost and no subject alternative names at all."""
        return self.leaf("server-no-san", cn="localhost", key="ec")

    def wildcard(self):
        """Leaf for "*.example.test" (CN and DNS SAN)."""
        return self.leaf("wildcard", cn="*.example.test", san=["DNS:*.example.test"], key="ec")

    def ip_san(self):
        """Leaf with CN=127.0.0.1 and only IP:127.0.0.1 (no DNS name)."""
        return self.leaf("ip-san", cn="127.0.0.1", san=["IP:127.0.0.1"], key="ec")

    def expired(self):
        """Leaf for "localhost" valid 2020-01-01 to 2021-01-01."""
        return self.leaf("expired", cn="localhost", san=["DNS:localhost", "IP:127.0.0.1"], key="ec", expired=True)

    def expiring(self, days=10):
        """Leaf for "localhost" that expires in days days."""
        return self.leaf(f"expiring-{days}", cn="localhost", san=["DNS:localhost"], key="ec", days=days)

    def wrong_host(self):
        """Leaf for "wrong.example.test" only (a valid chain for another host)."""
        return self.leaf("wrong-host", cn="wrong.example.test", san=["DNS:wrong.example.test"], key="ec")

    def untrusted(self):
        """Leaf for "localhost" issued by other_root_ca()."""
        return self.leaf("untrusted", cn="localhost", san=["DNS:localhost", "IP:127.0.0.1"], key="ec",
                         issuer=self.other_root_ca())

    def self_signed(self):
        """Self-signed leaf for "localhost"."""
        def make():
            keyfile = self._new_key("self-signed", "ec")
            ext = _SERVER_EXT + ["subjectAltName=DNS:localhost,IP:127.0.0.1"]
            return self._sign("self-signed", keyfile, "/CN=localhost", ext, None, 825, False, self_signed=True)
        return self._once("self-signed", make)

    # -- client leaves for user names --------------------------------------
    def client_subject_email(self):
        """Client: subject CN "Alice Example", emailAddress "alice@example.test" and UID
        "alice" (in that order), no SAN."""
        return self.leaf("client-subject-email", key="ec", client=True,
                         subject="/CN=Alice Example/emailAddress=alice@example.test/UID=alice")

    def client_san_email(self):
        """Client: CN "Bob", SAN e-mails "bob@example.test" then "Robert@Example.TEST"."""
        return self.leaf("client-san-email", cn="Bob", key="ec", client=True,
                         san=["email:bob@example.test", "email:Robert@Example.TEST"])

    def client_othername(self):
        """Client: CN "Carol", SAN: a SEQUENCE other-name of UPN type (not a string),
        the UPN "carol@example.test" (UTF8String), the test type TEST_OTHERNAME_OID
        "carol-test" and the e-mail "carol.mail@example.test"."""
        san = san_der(san_othername(UPN_OID, der(0x0C, b"seq"), string_tag=0x30),
                      san_othername(UPN_OID, b"carol@example.test"),
                      san_othername(TEST_OTHERNAME_OID, b"carol-test"),
                      san_email(b"carol.mail@example.test"))
        return self.leaf("client-othername", cn="Carol", key="ec", client=True, san=san)

    def client_nul(self):
        """Client whose names hide a NUL: CN "evil\\0@example.test", then SAN e-mail
        "dave@example.test\\0.evil", UPN "dave@example.test\\0.evil", and last the
        clean SAN e-mail "dave@example.test"."""
        san = san_der(san_email(b"dave@example.test\0.evil"),
                      san_othername(UPN_OID, b"dave@example.test\0.evil"),
                      san_email(b"dave@example.test"))
        return self.leaf("client-nul", key="ec", client=True, subject="/CN=evilNULMARK@example.test", san=san)

    def client_unicode(self):
        """Client: CN "Ωmega Ärger" written as a BMPString, SAN e-mail
        "omega@example.test", UPN as a BMPString "Ωmega@example.test"."""
        san = san_der(san_email(b"omega@example.test"),
                      san_othername(UPN_OID, "Ωmega@example.test".encode("utf-16-be"), string_tag=0x1E))
        return self.leaf("client-unicode", key="ec", client=True, subject="/CN=Ωmega Ärger", san=san,
                         string_mask="default")

    def client_untrusted(self):
        """Client with subject e-mail "mallory@example.test" issued by other_root_ca()."""
        return self.leaf("client-untrusted", key="ec", client=True, issuer=self.other_root_ca(),
                         subject="/CN=Mallory/emailAddress=mallory@example.test")

    # -- keys, revocation, mismatches --------------------------------------
    def encrypted(self, password="test-key-password"):
        """server() (RSA) with its key encrypted (AES-256, PKCS#8) with password."""
        def make():
            base = self.server()
            path = self.dir / "server-encrypted.key"
            self._openssl("pkey", "-in", base.key, "-aes256", "-passout", "pass:" + password, "-out", path)
            return Pair(base.cert, path, base.chain, base.subject, base.serial, password)
        return self._once(("encrypted", password), make)

    def mismatched(self):
        """server() (RSA) with the key of another certificate."""
        def make():
            base = self.server()
            return Pair(base.cert, self.server(key="ec").key, base.chain, base.subject, base.serial)
        return self._once("mismatched", make)

    def revoked(self):
        """Leaf for "localhost" (also usable as a client certificate, subject e-mail
        "revoked@example.test") that the intermediate's CRL revokes."""
        return self.leaf("revoked", key="ec", subject="/CN=localhost/emailAddress=revoked@example.test",
                         san=["DNS:localhost", "IP:127.0.0.1"],
                         extensions=["extendedKeyUsage=serverAuth,clientAuth"])

    def crl(self, ca="intermediate"):
        """PEM CRL of ca ("intermediate" or "root"); the intermediate's revokes revoked(),
        the root's revokes nothing."""
        def make():
            authority = self._issuer(ca)
            db = authority.db
            db.mkdir(exist_ok=True)
            (db / "index.txt").write_text("")
            (db / "serial").write_text("01\n")
            cnf = self._write(f"{ca}-crl.cnf", _CA_CONFIG.format(db=db))
            if ca == "intermediate":
                self._openssl("ca", "-config", cnf, "-revoke", self.revoked().cert, "-cert", authority.cert,
                              "-keyfile", authority.key, "-crl_reason", "keyCompromise")
            out = self.dir / f"{ca}.crl.pem"
            self._openssl("ca", "-config", cnf, "-gencrl", "-cert", authority.cert, "-keyfile", authority.key,
                          "-out", out)
            return out
        return self._once(("crl", ca), make)

    def ca_bundle(self, intermediate=False, crls=False, other_root=False):
        """A CA file: the root certificate, with intermediate the intermediate CA, with
        crls the CRLs of both (so that a check of the whole chain finds one for each),
        with other_root the untrusted root too."""
        def make():
            parts = [self.root_ca().cert]
            if intermediate:
                parts.append(self.intermediate_ca().cert)
            if other_root:
                parts.append(self.other_root_ca().cert)
            if crls:
                parts += [self.crl("root"), self.crl("intermediate")]
            name = "ca" + "-int" * intermediate + "-crl" * crls + "-other" * other_root + ".pem"
            return self._write(name, "".join(p.read_text() for p in parts))
        return self._once(("bundle", intermediate, crls, other_root), make)

    def concat(self, name, *parts):
        """A new file name in the folder holding the given files (Paths) or texts one
        after the other; made anew on every call."""
        return self._write(name, "".join(p.read_text() if isinstance(p, Path) else p for p in parts))


@dataclass(frozen=True)
class CA:
    """A certificate authority: pair (cert, key), chain_below_root (the file of the
    CAs between it and the root that a leaf's chain carries, None for a root) and its
    ca database folder (for CRLs)."""
    pair: Pair
    chain_below_root: Optional[Path]
    db: Path

    @property
    def cert(self):
        return self.pair.cert

    @property
    def key(self):
        return self.pair.key


def make_all(directory):
    """Every kind of Certs in directory (see the module text)."""
    c = Certs(directory)
    for kind in ("server", "server_no_san", "wildcard", "ip_san", "expired", "expiring", "wrong_host",
                 "untrusted", "self_signed", "client_subject_email", "client_san_email", "client_othername",
                 "client_nul", "client_unicode", "client_untrusted", "encrypted", "mismatched", "revoked",
                 "other_root_ca"):
        getattr(c, kind)()
    c.server(key="ec")
    for intermediate in (False, True):
        for crls in (False, True):
            c.ca_bundle(intermediate=intermediate, crls=crls)
    return c


if __name__ == "__main__":
    import sys
    if len(sys.argv) != 2:
        sys.exit("usage: certs.py DIR")
    target = Path(sys.argv[1])
    if target.exists():
        sys.exit(f"certs.py: {target} exists")
    make_all(target)
