"""storefix -- mail stores for integration tests, made the way an installation gets
one: a small Weasel installation is written here and converted by the real tavmigr.

    from storefix import make_store, ACCOUNTS
    store = make_store(tmpdir)                 # the standard fixture (below)
    store.user_dat("bob@a.example")            # bytes of a.example/bob/user.dat
    store.set_line("bob@a.example", "flags", "VCEDIT")

The standard fixture, two domains (a.example has the domain alias mail.a.example):

    address               password       level  how it is set up
    postmaster@a.example  pm-secret      admin  postmaster: ADMIN by the migration
    oper@a.example        op-secret      oper   "flags OPER" added afterwards
    oper2@a.example       op2-secret     oper   the same
    bob@a.example         bob-secret     user   RealName: the migration writes user.vcf
    carol@a.example       carol-secret   user   "flags VCEDIT" added afterwards
    dave@a.example        dave-secret    -      Active 0: DISABLED
    postmaster@b.example  pmb-secret     admin
    boss@b.example        boss-secret    oper
    zed@b.example         zed-secret     user

MailServer runs the real server with the management module over such a store.
tni() and write() are the file helpers the tavmigr tests use as well.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tavtest import binary_dir

# address: (password, level at logon, or None when it cannot log on)
ACCOUNTS = {
    "postmaster@a.example": ("pm-secret", "admin"),
    "oper@a.example": ("op-secret", "oper"),
    "oper2@a.example": ("op2-secret", "oper"),
    "bob@a.example": ("bob-secret", "user"),
    "carol@a.example": ("carol-secret", "user"),
    "dave@a.example": ("dave-secret", None),
    "postmaster@b.example": ("pmb-secret", "admin"),
    "boss@b.example": ("boss-secret", "oper"),
    "zed@b.example": ("zed-secret", "user"),
}

# Weasel user sections of the standard fixture: domain -> [(name, keys)].
STANDARD_USERS = {
    "a.example": [
        ("postmaster", {"Password": "pm-secret", "Active": "(1)1"}),
        ("oper", {"Password": "op-secret", "Active": "(1)1"}),
        ("oper2", {"Password": "op2-secret", "Active": "(1)1"}),
        ("bob", {"Password": "bob-secret", "Active": "(1)1", "RealName": "'Bob Smith'"}),
        ("carol", {"Password": "carol-secret", "Active": "(1)1"}),
        ("dave", {"Password": "dave-secret", "Active": "(1)0"}),
    ],
    "b.example": [
        ("postmaster", {"Password": "pmb-secret", "Active": "(1)1"}),
        ("boss", {"Password": "boss-secret", "Active": "(1)1"}),
        ("zed", {"Password": "zed-secret", "Active": "(1)1"}),
    ],
}
STANDARD_LOCAL = {"a.example": "mail.a.example"}
# Flags lines the migration cannot write, added to user.dat afterwards.
STANDARD_FLAGS = {
    "oper@a.example": "OPER",
    "oper2@a.example": "OPER",
    "carol@a.example": "VCEDIT",
    "boss@b.example": "OPER",
}


def tavmigr_binary():
    return binary_dir() / "migrate" / "tavmigr"


def write(path, data, mtime=None):
    """Writes bytes (or text as UTF-8) to path, making its folders."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def tni(text):
    """TNI files are OS/2 text files: CR LF line ends."""
    return text.strip("\n").replace("\n", "\r\n").encode("latin-1") + b"\r\n"


def write_weasel(base, users, local=None):
    """A multi-domain Weasel installation under base: base/weasel/Weasel.TNI and a
    mail root base/mailroot with a DOMAIN.TNI and a folder per user. Returns
    (source folder, mail root)."""
    src = os.path.join(base, "weasel")
    root = os.path.join(base, "mailroot")
    domains = "\n".join("      " + d for d in users)
    write(os.path.join(src, "Weasel.TNI"), tni(
        "[$SYS]\n   MailRoot=D:\\Weasel\\MailRoot\\\n   MultiDomainEnabled=(1)1\n"
        "   [Domains]\n%s\n   [/Domains]\n[/$SYS]\n" % domains))
    for domain, entries in users.items():
        sections = []
        if local and domain in local:
            sections.append("[$SYS]\n   Local=%s\n[/$SYS]" % local[domain])
        for name, keys in entries:
            body = "\n".join("   %s=%s" % kv for kv in keys.items())
            sections.append("[%s]\n%s\n[/%s]" % (name, body, name))
            os.makedirs(os.path.join(root, domain, name), exist_ok=True)
        write(os.path.join(root, domain, "DOMAIN.TNI"), tni("\n".join(sections)))
    return src, root


class Store:
    """A mail store folder made by tavmigr, with helpers to read and change it."""

    def __init__(self, path):
        self.path = Path(path)

    def user_dir(self, address):
        user, domain = address.rsplit("@", 1)
        return self.path / domain / user

    def user_dat(self, address):
        return (self.user_dir(address) / "user.dat").read_bytes()

    def vcard(self, address):
        p = self.user_dir(address) / "user.vcf"
        return p.read_bytes() if p.exists() else None

    def set_line(self, address, key, value):
        """Sets (or with value None removes) the line of key in user.dat, keeping
        the other lines; the file is replaced as the store's writers do."""
        p = self.user_dir(address) / "user.dat"
        lines = [l for l in p.read_bytes().split(b"\n") if l]
        lines = [l for l in lines if l.split(b" ", 1)[0] != key.encode()]
        if value is not None:
            lines.append(("%s %s" % (key, value)).encode())
        tmp = p.with_name(".user.dat.test")
        tmp.write_bytes(b"".join(l + b"\n" for l in lines))
        os.replace(tmp, p)

    def write_aliases(self, domain, pairs):
        """<domain>/.tavelin/aliases.dat from [(alias local part, user)]."""
        write(str(self.path / domain / ".tavelin" / "aliases.dat"),
              "".join("%s %s\n" % p for p in sorted(pairs)))

    def snapshot(self):
        """{relative path: bytes} of every file of the store but its lock file, for
        checking that a refused command changed nothing."""
        out = {}
        for base, _dirs, files in os.walk(self.path):
            for f in files:
                full = os.path.join(base, f)
                rel = os.path.relpath(full, self.path)
                if rel != os.path.join(".tavelin", "store.lock"):
                    with open(full, "rb") as fh:
                        out[rel] = fh.read()
        return out


def migrate(src, root, dest, args=(), timeout=60):
    """Runs the real tavmigr (-s src -d dest -m root, plus args) in dest's parent;
    returns the subprocess.CompletedProcess."""
    cmd = [str(tavmigr_binary()), "-s", src, "-d", str(dest), "-m", root, *args]
    return subprocess.run(cmd, cwd=os.path.dirname(str(dest)), capture_output=True,
                          timeout=timeout)


def make_store(base, users=None, local=None, flags=None):
    """The standard fixture (or the given users, Local values and flags) written as
    a Weasel installation under base and converted by tavmigr into base/store."""
    users = STANDARD_USERS if users is None else users
    local = STANDARD_LOCAL if local is None else local
    flags = STANDARD_FLAGS if flags is None else flags
    src, root = write_weasel(base, users, local)
    dest = Path(base) / "store"
    r = migrate(src, root, dest)
    if r.returncode != 0:
        raise AssertionError("tavmigr failed (%d): %s" % (r.returncode, r.stdout + r.stderr))
    store = Store(dest)
    for address, words in flags.items():
        old = [l for l in store.user_dat(address).split(b"\n") if l.startswith(b"flags ")]
        mine = old[0].decode()[6:] + " " + words if old else words
        store.set_line(address, "flags", mine)
    return store


class MailServer:
    """The real server with the management module over a store, on a free loopback
    port and a local socket:

        with MailServer(store) as srv:     # started; srv.server is the tavtest.Server
            with srv.login("bob@a.example") as c:   # a logged-on tvpclient.Tvp
                ...
            srv.tcp(), srv.unix()          # connections with the greeting read

    section: more elements of "module-mail"; host: more elements of its "host";
    server: more elements of "server"; level: the log level; logging: more elements
    of "logging" (the tail's size)."""

    def __init__(self, store, section="", host="", server="", level=5, env=None, logging=""):
        from tavtest import Server, free_port
        self.store = store
        self.port = free_port()
        self.sockdir = tempfile.mkdtemp(prefix="tvpsock-")
        self.socket_path = os.path.join(self.sockdir, "tvp")
        modules = binary_dir() / "modules"
        config = (f'<?xml version="1.0"?>\n<server>\n<logging><file>tavelin.log</file>'
                  f"<screen>1</screen><level>{level}</level>{logging}</logging>\n"
                  f"<module-dir>{modules}</module-dir>\n{server}\n"
                  f"<load-module>mail.so</load-module>\n"
                  f"<module-mail><store>{store.path}</store>{section}"
                  f"<host><bind>127.0.0.1:{self.port}</bind><bind>\\socket\\tvp</bind>{host}"
                  f"</host></module-mail>\n</server>\n")
        e = {"TAVELIN_SOCKET_DIR": self.sockdir}
        e.update(env or {})
        self.server = Server(config, env=e)

    def start(self, timeout=15):
        """Starts the server and waits until the module greets on its port."""
        from tvpclient import Tvp
        self.server.start(ready=False)
        deadline = time.monotonic() + timeout
        while True:
            try:
                Tvp.tcp(self.port).close()
                return self
            except OSError:
                if not self.server.running() or time.monotonic() > deadline:
                    raise AssertionError("the mail module does not answer on port %d; "
                                         "console:\n%s" % (self.port, self.server.console()))
                time.sleep(0.05)

    def tcp(self):
        from tvpclient import Tvp
        return Tvp.tcp(self.port)

    def unix(self):
        from tvpclient import Tvp
        return Tvp.unix(self.socket_path)

    def login(self, address, password=None, local=False):
        """A connection logged on as address (its fixture password by default)."""
        c = self.unix() if local else self.tcp()
        r = c.login(address, ACCOUNTS[address][0] if password is None else password)
        if r.status != "OK":
            c.close()
            raise AssertionError("logon of %s refused: %r" % (address, r))
        return c

    def log(self):
        return self.server.log()

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.server.__exit__(*sys.exc_info())
            shutil.rmtree(self.sockdir, ignore_errors=True)
            raise

    def __exit__(self, *exc):
        try:
            if exc[0] is None and self.server.running():
                self.server.stop()
        finally:
            self.server.__exit__(*exc)
            shutil.rmtree(self.sockdir, ignore_errors=True)
        return False
