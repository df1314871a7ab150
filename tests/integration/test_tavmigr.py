#!/usr/bin/env python3
"""tavmigr end to end: builds small Weasel installations (TNI and binary INI,
single- and multi-domain), runs the real program and compares the produced store
file by file with content written out by hand."""

import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from storefix import tni, write  # noqa: E402

BIN = os.path.join(os.environ.get("TAVELIN_BINARY_DIR", "build"), "migrate", "tavmigr")


def ini(apps):
    """Binary OS/2 profile: header, then per application its record and name, then per
    key its record, name and value. apps: [(name, [(key, bytes)])]."""
    d = bytearray(20)
    struct.pack_into("<I", d, 0, 0xFFFFFFFF)
    prev_app = None
    for name, keys in apps:
        at = len(d)
        struct.pack_into("<I", d, prev_app if prev_app is not None else 4, at)
        prev_app = at
        d += bytes(20)
        n = name.encode() + b"\0"
        struct.pack_into("<HHI", d, at + 12, len(n), len(n), len(d))
        d += n
        prev_key = None
        for key, value in keys:
            k = len(d)
            struct.pack_into("<I", d, prev_key if prev_key is not None else at + 4, k)
            prev_key = k
            d += bytes(24)
            kn = key.encode() + b"\0"
            struct.pack_into("<HHI", d, k + 8, len(kn), len(kn), len(d))
            d += kn
            struct.pack_into("<HHI", d, k + 16, len(value), len(value), len(d))
            d += value
    struct.pack_into("<I", d, 8, len(d))
    return bytes(d)


def digits36(v):
    """The base-36 figures of v, most significant first."""
    out = []
    while True:
        out.insert(0, v % 36)
        v //= 36
        if not v:
            return out


def tree(root):
    """{relative path: bytes} of every file below root; directories end in '/'. The
    store's own folder .tavelin (the store lock) is left out; lock_file() checks it."""
    out = {}
    for base, dirs, files in os.walk(root):
        rel = os.path.relpath(base, root)
        if rel == ".":
            dirs[:] = [d for d in dirs if d != ".tavelin"]
        for d in dirs:
            out[os.path.normpath(os.path.join(rel, d)) + "/"] = None
        for f in files:
            with open(os.path.join(base, f), "rb") as fh:
                out[os.path.normpath(os.path.join(rel, f))] = fh.read()
    return out


def modes(root):
    """{path: permission bits} of root and everything below it."""
    out = {root: os.stat(root).st_mode & 0o777}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            out[path] = os.lstat(path).st_mode & 0o777
    return out


class Run:
    def __init__(self, proc, out, log):
        self.code = proc.returncode
        self.out = out
        self.err = proc.stderr.decode("utf-8", "replace")
        self.log = log


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tavmigr-test-")
        self.src = os.path.join(self.dir, "weasel")
        self.root = os.path.join(self.dir, "mailroot")
        self.dest = os.path.join(self.dir, "store")
        os.makedirs(self.src)
        os.makedirs(self.root)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_migr(self, *args, stdin="", env=None, cwd=None):
        cwd = cwd or self.dir
        log = os.path.join(cwd, "tavmigr.log")
        if os.path.exists(log):
            os.unlink(log)
        e = dict(os.environ)
        e.pop("TAVMIGR_TEST_STALL_AFTER", None)
        e.update(env or {})
        p = subprocess.run([BIN] + list(args), input=stdin.encode(), capture_output=True,
                           cwd=cwd, env=e, timeout=120)
        text = ""
        if os.path.exists(log):
            with open(log, encoding="utf-8", errors="replace") as f:
                text = f.read()
        return Run(p, p.stdout.decode("utf-8", "replace"), text)

    def assertLogged(self, run, level, facility, text):
        want = " %d %s %s" % (level, facility, text)
        self.assertTrue(any(line[15:].startswith(want) for line in run.log.splitlines()),
                        "log has no line%r; log:\n%s" % (want, run.log))

    def assertTree(self, got, want):
        for path in sorted(set(got) | set(want)):
            self.assertIn(path, got, "missing %s" % path)
            self.assertIn(path, want, "unexpected %s" % path)
            self.assertEqual(got[path], want[path], "content of %s: got %r, want %r"
                             % (path, got[path], want[path]))


# The messages of the multi-domain fixture and what the store must hold for them.
I1 = b"Subject: one\n\n.leading dot stays single\nbody\n"
I1_EML = b"Subject: one\r\n\r\n.leading dot stays single\r\nbody\r\n"
I2 = b"Subject: two\r\n\r\nCR LF kept\r\n"
LOOSE = b"x\n..y\n"
LOOSE_EML = b"x\r\n..y\r\n"
S1 = b"a\rb\x00c\n\n"
S1_EML = b"a\rb\x00c\r\n\r\n"
S2 = b"no final line end"
S2_EML = b"no final line end\r\n"
A1 = b"L" * 3000 + b"\n.\n"
A1_EML = b"L" * 3000 + b"\r\n.\r\n"
D1 = b"d\n"
D1_EML = b"d\r\n"
AB = b"alice b\n"
AA = b"alice a\n"

IMAP_XML = """<?xml version="1.0" encoding="UTF-8"?>
<!-- written by the IMAP add-on -->
<home>
  <subscribe><item><![CDATA[Sent]]></item><item><![CDATA[Entw&APw-rfe]]></item></subscribe>
  <vdir>
    <name><![CDATA[Sent]]></name>
    <mbox uid-validity="1000" uid-next="5">
      <msg uid="100" flags="0x1">S1.MSG</msg>
      <msg uid="4" flags="0x3">s2.msg</msg>
    </mbox>
    <vdir>
      <name><![CDATA[2024]]></name>
      <mbox>
        <msg uid="1" flags="010">A1.MSG</msg>
      </mbox>
    </vdir>
  </vdir>
  <vdir>
    <name><![CDATA[Entw&APw-rfe]]></name>
    <mbox uid-validity="5">
      <msg uid="2" flags="0">MISSING.MSG</msg>
      <msg uid="9" flags="4">D1.MSG</msg>
    </mbox>
  </vdir>
  <vdir>
    <name><![CDATA[Bad&-name&Jjo]]></name>
    <mbox><msg uid="1">D1.MSG</msg></mbox>
  </vdir>
  <vdir>
    <name><![CDATA[inbox]]></name>
    <mbox uid-next="3">
      <msg uid="1" flags="0x21">I1.MSG</msg>
      <msg uid="2" flags="0x1">I2.MSG</msg>
    </mbox>
  </vdir>
</home>
"""

ALICE_NOTE = "x" * 100


def multi_domain_fixture(t, mail_root_value=None):
    """Weasel.TNI in mixed case, two domains with DOMAIN.TNI in other cases."""
    root_value = mail_root_value or "D:\\Weasel\\MailRoot\\"
    write(os.path.join(t.src, "Weasel.TNI"), tni("""
[$SYS]
   MailRoot=%s
   MultiDomainEnabled=(1)1
   [Domains]
      a.example
      b.example
   [/Domains]
[/$SYS]
""" % root_value))
    write(os.path.join(t.root, "a.example", "Domain.tni"), tni("""
[$SYS]
   Local=mail.a.example
[/$SYS]
[$ALIAS]
   sales=(X)01 03 01 00 62 6F 62 00 63 61 72 6F 6C 00 00
   old=(X)00 62 6F 62 00 00
   my list=(X)01 03 02 00 62 6F 62 20 78 00 00
[/$ALIAS]
[bob]
   Password=secret
   Active=(1)1
   RealName='Bob Smith, Jr.'
   Comments=(X)4D 81 6C 6C 65 72 3B 0D 0A 32 5C
[/bob]
[alice]
   Password='pa ss'
   Active=(1)1
   Comments='%s' +
          '%s'
[/alice]
[postmaster]
   Password=pm
   Active=(1)0
[/postmaster]
[carol]
   Password=c
   Active=3
   CopyTo=carol@elsewhere.example
[/carol]
[dave]
   Password=d
[/dave]
[$OTHER]
   Password=x
[/$OTHER]
[nopass]
   Active=(1)1
[/nopass]
""" % (ALICE_NOTE[:60], ALICE_NOTE[60:])))
    write(os.path.join(t.root, "b.example", "DOMAIN.TNI"), tni("""
[$SYS]
   Local=A.example
[/$SYS]
[../evil]
   Password=e
[/../evil]
[zed]
   Password=z
   Active=(1)2
   CopyTo=z@else.example
[/zed]
"""))
    bob = os.path.join(t.root, "a.example", "BOB")
    write(os.path.join(bob, "I1.MSG"), I1, mtime=1000000000)
    write(os.path.join(bob, "I2.MSG"), I2)
    write(os.path.join(bob, "LOOSE.MSG"), LOOSE)
    write(os.path.join(bob, "TEMP.###"), b"not mail\n")
    write(os.path.join(bob, "IMAP", "Imap.XML"), IMAP_XML)
    for name, data in (("S1.MSG", S1), ("S2.MSG", S2), ("A1.MSG", A1), ("D1.MSG", D1)):
        write(os.path.join(bob, "IMAP", name), data)
    alice = os.path.join(t.root, "a.example", "alice")
    write(os.path.join(alice, "B.MSG"), AB)
    write(os.path.join(alice, "a.msg"), AA)
    os.makedirs(os.path.join(t.root, "a.example", "postmaster"))
    os.makedirs(os.path.join(t.root, "a.example", "dave"))
    os.makedirs(os.path.join(t.root, "b.example", "zed"))


def multi_domain_expected():
    s_sent = len(S1_EML) + len(S2_EML)
    s_inbox = len(I1_EML) + len(I2) + len(LOOSE_EML)
    bob_total = s_sent + len(A1_EML) + len(D1_EML) + s_inbox
    alice_total = len(AB) + 1 + len(AA) + 1
    return {
        "a.example/": None,
        "b.example/": None,
        "domains.als": b"a.example mail.a.example\nb.example\n",
        "a.example/subst.dat": b"1 0 my_list bob_x\n2 1 old bob\n3 0 sales bob carol\n",
        # bob: Sent 1000 (b36 rs), Sent/2024 gets 1001 (rt), Entwuerfe keeps 5, the
        # name that fails conversion is skipped, INBOX gets 1002 (ru).
        "a.example/bob/": None,
        "a.example/bob/rs/": None,
        "a.example/bob/rs/list.dat": b"0:101\n\n100 1 %d\n4 3 %d\n" % (len(S1_EML), len(S2_EML)),
        "a.example/bob/rs/2s.eml": S1_EML,
        "a.example/bob/rs/4.eml": S2_EML,
        "a.example/bob/rt/": None,
        "a.example/bob/rt/list.dat": b"0:2\n\n1 8 %d\n" % len(A1_EML),
        "a.example/bob/rt/1.eml": A1_EML,
        "a.example/bob/5/": None,
        "a.example/bob/5/list.dat": b"0:10\n\n9 4 %d\n" % len(D1_EML),
        "a.example/bob/5/9.eml": D1_EML,
        "a.example/bob/ru/": None,
        "a.example/bob/ru/list.dat": b"0:4\n\n1 33 %d\n2 1 %d\n3 32 %d\n"
        % (len(I1_EML), len(I2), len(LOOSE_EML)),
        "a.example/bob/ru/1.eml": I1_EML,
        "a.example/bob/ru/2.eml": I2,
        "a.example/bob/ru/3.eml": LOOSE_EML,
        "a.example/bob/storage.dat": (
            "0:1003\n1000 %d Sent\n1001 %d Sent/2024\n5 %d Entw\u00fcrfe\n1002 %d INBOX\n"
            "S\nSent\nEntw\u00fcrfe\n" % (s_sent, len(A1_EML), len(D1_EML), s_inbox)).encode(),
        "a.example/bob/user.dat": b"pswd_plain secret\nstorage_used %d\n" % bob_total,
        "a.example/bob/user.vcf": (
            "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Bob Smith\\, Jr.\r\nEMAIL:bob@a.example\r\n"
            "NOTE:M\u00fcller\\;\\n2\\\\\r\nEND:VCARD\r\n").encode(),
        # alice: no imap.xml; loose files in byte order of their names.
        "a.example/alice/": None,
        "a.example/alice/1/": None,
        "a.example/alice/1/list.dat": b"0:3\n\n1 32 9\n2 32 9\n",
        "a.example/alice/1/1.eml": b"alice b\r\n",
        "a.example/alice/1/2.eml": b"alice a\r\n",
        "a.example/alice/storage.dat": b"0:2\n1 18 INBOX\n",
        "a.example/alice/user.dat": b"pswd_plain pa ss\nstorage_used %d\n" % alice_total,
        "a.example/alice/user.vcf": (
            "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:alice\r\nEMAIL:alice@a.example\r\nNOTE:"
            + "x" * 66 + "\r\n " + "x" * 34 + "\r\nEND:VCARD\r\n").encode(),
        "a.example/carol/": None,
        "a.example/carol/1/": None,
        "a.example/carol/1/list.dat": b"0:1\n\n",
        "a.example/carol/storage.dat": b"0:2\n1 0 INBOX\n",
        "a.example/carol/user.dat": b"pswd_plain c\nflags LOCALCOPY\ncopy_to carol@elsewhere.example\n"
                                    b"storage_used 0\n",
        "a.example/dave/": None,
        "a.example/dave/1/": None,
        "a.example/dave/1/list.dat": b"0:1\n\n",
        "a.example/dave/storage.dat": b"0:2\n1 0 INBOX\n",
        "a.example/dave/user.dat": b"pswd_plain d\nflags DISABLED\nstorage_used 0\n",
        "a.example/postmaster/": None,
        "a.example/postmaster/1/": None,
        "a.example/postmaster/1/list.dat": b"0:1\n\n",
        "a.example/postmaster/storage.dat": b"0:2\n1 0 INBOX\n",
        "a.example/postmaster/user.dat": b"pswd_plain pm\nflags ADMIN DISABLED\nstorage_used 0\n",
        "b.example/zed/": None,
        "b.example/zed/1/": None,
        "b.example/zed/1/list.dat": b"0:1\n\n",
        "b.example/zed/storage.dat": b"0:2\n1 0 INBOX\n",
        "b.example/zed/user.dat": b"pswd_plain z\ncopy_to z@else.example\nstorage_used 0\n",
    }


class MultiDomain(Base):
    def test_store_tree_second_run_and_recount(self):
        multi_domain_fixture(self)
        r = self.run_migr("-s", self.src, "-d", self.dest + "\\ ", "-m", self.root)
        self.assertEqual(r.code, 0, r.out + r.log)
        self.assertTree(tree(self.dest), multi_domain_expected())
        # The recount took the store lock: an empty file only its owner may open.
        lock = os.stat(os.path.join(self.dest, ".tavelin", "store.lock"))
        self.assertEqual((lock.st_size, lock.st_mode & 0o7777), (0, 0o600))

        self.assertLogged(r, 4, "MAIN", "Multi-domain mode")
        self.assertLogged(r, 4, "MAIN", "Domain (1/2): a.example")
        self.assertLogged(r, 4, "MAIN", "Domain (1/2): a.example, user (2/5): bob")
        self.assertLogged(r, 4, "MAIN", "Domain (2/2): b.example, user (2/2): zed")
        self.assertLogged(r, 1, "MAIN", "Unable to open source file ")
        self.assertLogged(r, 1, "MAIN", 'User name "../evil" refused')
        self.assertLogged(r, 2, "MAIN", "User dave has no Active key: migrated disabled")
        self.assertLogged(r, 4, "MAIN", "Summary: 2 domains (0 existed), 6 users migrated, 9 mailboxes, 9 messages")
        self.assertLogged(r, 4, "MAIN", "Summary: 2 users are disabled")
        self.assertLogged(r, 4, "MAIN", "Summary: 1 users had no Active key and were migrated disabled")
        self.assertLogged(r, 4, "MAIN", "Summary: 1 messages skipped: the source file cannot be opened")
        self.assertLogged(r, 4, "MAIN", "Summary: 1 folders skipped: the name cannot be converted")
        self.assertLogged(r, 4, "SPACE", "%d bytes in user directory " % (
            len(I1_EML) + len(I2) + len(LOOSE_EML) + len(S1_EML) + len(S2_EML) + len(A1_EML) + len(D1_EML)))

        user_dat = os.path.join(self.dest, "a.example", "bob", "user.dat")
        self.assertEqual(os.stat(user_dat).st_mode & 0o777, 0o600)
        # Mail is private: every directory 0700 and every file 0600, whatever the
        # umask; the log 0640.
        for path, mode in modes(self.dest).items():
            want = 0o700 if os.path.isdir(path) else 0o600
            self.assertEqual(mode, want, "%s: mode %o, want %o" % (path, mode, want))
        self.assertEqual(os.stat(os.path.join(self.dir, "tavmigr.log")).st_mode & 0o777, 0o640)
        eml = os.path.join(self.dest, "a.example", "bob", "ru", "1.eml")
        self.assertEqual(int(os.stat(eml).st_mtime), 1000000000)

        # A second run changes nothing and says why.
        before = tree(self.dest)
        r2 = self.run_migr("-s", self.src, "-d", self.dest, "-m", self.root)
        self.assertEqual(r2.code, 0, r2.out + r2.log)
        self.assertTree(tree(self.dest), before)
        self.assertLogged(r2, 3, "MAIN", "The domain directory exists: %s/a.example" % self.dest)
        self.assertLogged(r2, 3, "MAIN", "%s/a.example/bob user directory exists - skip" % self.dest)
        self.assertLogged(r2, 2, "MAIN", "File %s/a.example/subst.dat exists, substitution lists will not be ported" % self.dest)
        self.assertLogged(r2, 2, "MAIN", "File %s/domains.als exists, domain aliases will not be ported" % self.dest)

        # -t S recounts: a removed message and duplicate storage_used lines.
        os.unlink(os.path.join(self.dest, "a.example", "alice", "1", "2.eml"))
        alice_dat = os.path.join(self.dest, "a.example", "alice", "user.dat")
        with open(alice_dat, "wb") as f:
            f.write(b"storage_used 5\npswd_plain pa ss\n\nstorage_used 18\nflags X\n")
        # A readable-by-all user.dat becomes owner-only; its owner stays; a link planted
        # beside it is not written through.
        os.chmod(alice_dat, 0o644)
        if os.geteuid() == 0:
            os.chown(alice_dat, 12345, 12346)
        outside = os.path.join(self.dir, "outside")
        write(outside, b"keep\n")
        os.symlink(outside, alice_dat + ".tmp")
        os.makedirs(os.path.join(self.dest, "not a domain", "u"))
        write(os.path.join(self.dest, "not a domain", "u", "storage.dat"), b"0:2\n1 0 INBOX\n")
        r3 = self.run_migr("-d", self.dest, "-t", "s")
        self.assertEqual(r3.code, 0, r3.out + r3.log)
        with open(alice_dat, "rb") as f:
            self.assertEqual(f.read(), b"pswd_plain pa ss\nflags X\nstorage_used 9\n")
        self.assertEqual(os.stat(alice_dat).st_mode & 0o777, 0o600)
        if os.geteuid() == 0:
            self.assertEqual((os.stat(alice_dat).st_uid, os.stat(alice_dat).st_gid), (12345, 12346))
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), b"keep\n")
        # The rewrite's temporary file has a random name and is gone afterwards.
        self.assertEqual([n for n in os.listdir(os.path.dirname(alice_dat)) if n.startswith(".")], [])
        self.assertLogged(r3, 3, "SPACE", "9 bytes (was: 18) in user directory %s/a.example/alice" % self.dest)
        self.assertLogged(r3, 4, "SPACE", "9 bytes in mailbox %s/a.example/alice/1" % self.dest)
        self.assertFalse(os.path.exists(os.path.join(self.dest, "not a domain", "u", "user.dat")))

    @unittest.skipUnless(os.geteuid() == 0, "needs root")
    def test_u_hands_the_store_to_the_mail_user(self):
        multi_domain_fixture(self)
        r = self.run_migr("-s", self.src, "-d", self.dest, "-m", self.root, "-u", "nobody:nogroup")
        self.assertEqual(r.code, 0, r.out + r.err + r.log)
        self.assertLogged(r, 4, "MAIN", "The store %s now belongs to uid 65534, gid 65534" % self.dest)
        owners = set()
        for path in modes(self.dest):
            st = os.lstat(path)
            owners.add((st.st_uid, st.st_gid))
        self.assertEqual(owners, {(65534, 65534)}, "owners of the store")

    def test_mail_root_from_configuration(self):
        # Without -m the configured MailRoot is used with "\" read as "/".
        multi_domain_fixture(self, mail_root_value=self.root.replace("/", "\\") + "\\")
        # A relative destination means the directory current at start, not the source.
        r = self.run_migr("-s", self.src, "-d", os.path.basename(self.dest))
        self.assertEqual(r.code, 0, r.out + r.log)
        self.assertTree(tree(self.dest), multi_domain_expected())

    def test_interrupted_user_is_completed_by_the_next_run(self):
        multi_domain_fixture(self)
        bob = os.path.join(self.root, "a.example", "BOB")
        for i in range(20):
            write(os.path.join(bob, "X%07d.MSG" % i), b"extra %d\n" % i)
        log = open(os.path.join(self.dir, "kill.out"), "wb")
        p = subprocess.Popen([BIN, "-s", self.src, "-d", self.dest, "-m", self.root], cwd=self.dir,
                             stdout=log, stderr=subprocess.PIPE,
                             env=dict(os.environ, TAVMIGR_TEST_STALL_AFTER="6"))
        try:
            line = p.stderr.readline()
            self.assertIn(b"stalled", line)
            # alice has 2 messages, bob is half way: his work directory exists, he does not.
            self.assertTrue(os.path.isdir(os.path.join(self.dest, "a.example", ".tavmigr-tmp-bob")))
            self.assertFalse(os.path.exists(os.path.join(self.dest, "a.example", "bob")))
            self.assertTrue(os.path.isdir(os.path.join(self.dest, "a.example", "alice")))
        finally:
            p.send_signal(signal.SIGKILL)
            p.wait(timeout=30)
            p.stderr.close()
            log.close()
        r = self.run_migr("-s", self.src, "-d", self.dest, "-m", self.root)
        self.assertEqual(r.code, 0, r.out + r.log)
        self.assertLogged(r, 2, "MAIN", "Removed %s/a.example/.tavmigr-tmp-bob left by an interrupted run" % self.dest)
        self.assertLogged(r, 3, "MAIN", "%s/a.example/alice user directory exists - skip" % self.dest)
        got = tree(os.path.join(self.dest, "a.example", "bob"))
        inbox = b"".join(b"%d 32 %d\n" % (4 + i, len(b"extra %d\r\n" % i)) for i in range(20))
        self.assertEqual(got["ru/list.dat"][:6], b"0:24\n\n")
        self.assertTrue(got["ru/list.dat"].endswith(inbox), got["ru/list.dat"])
        for i in range(20):
            self.assertEqual(got["ru/%s.eml" % b36(4 + i)], b"extra %d\r\n" % i)
        self.assertFalse(any(n.startswith(".tavmigr") for n in os.listdir(os.path.join(self.dest, "a.example"))))

    def test_user_appearing_while_it_is_built_is_left_alone(self):
        multi_domain_fixture(self)
        bob = os.path.join(self.root, "a.example", "BOB")
        for i in range(5):
            write(os.path.join(bob, "X%07d.MSG" % i), b"extra %d\n" % i)
        p = subprocess.Popen([BIN, "-s", self.src, "-d", self.dest, "-m", self.root], cwd=self.dir,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             env=dict(os.environ, TAVMIGR_TEST_STALL_AFTER="6"))
        try:
            self.assertIn(b"stalled", p.stderr.readline())
            stat = "/proc/%d/stat" % p.pid
            for _ in range(3000):
                with open(stat) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "T":
                        break
                time.sleep(0.01)
            else:
                self.fail("tavmigr did not stop")
            # Someone makes bob (empty) while tavmigr builds him.
            os.makedirs(os.path.join(self.dest, "a.example", "bob"))
            p.send_signal(signal.SIGCONT)
            self.assertEqual(p.wait(timeout=60), 0)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=30)
            p.stderr.close()
        with open(os.path.join(self.dir, "tavmigr.log"), encoding="utf-8") as f:
            log = f.read()
        self.assertIn(" 3 MAIN %s/a.example/bob user directory exists - skip" % self.dest, log)
        # bob's copied mail is not in the store, so not in the summary either.
        self.assertIn(" 4 MAIN Summary: 2 domains (0 existed), 5 users migrated, 5 mailboxes, 2 messages, 18 bytes\n",
                      log)
        self.assertIn(" 4 MAIN Summary: 1 users skipped: the user directory exists\n", log)
        self.assertEqual(os.listdir(os.path.join(self.dest, "a.example", "bob")), [])
        self.assertEqual(sorted(os.listdir(os.path.join(self.dest, "a.example"))),
                         ["alice", "bob", "carol", "dave", "postmaster", "subst.dat"])
        self.assertTrue(os.path.isfile(os.path.join(self.dest, "a.example", "carol", "user.dat")))


def b36(n):
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    s = ""
    while True:
        s = digits[n % 36] + s
        n //= 36
        if n == 0:
            return s


class Recount(Base):
    def test_store_written_by_hand(self):
        d = os.path.join(self.dest, "r.example")
        write(os.path.join(self.dest, "domains.als"), b"r.example\n")
        # no storage.dat: user.dat stays as it is
        write(os.path.join(d, "keep", "user.dat"), b"pswd_plain k\n\nstorage_used 77\n")
        # a line that is no mailbox line is passed over, the mailboxes after it still
        # count (also one without a name); the subscriptions after "S" are no mailboxes;
        # a listed UID without its file counts nothing; no user.dat gives one with only
        # the storage_used line
        write(os.path.join(d, "new", "storage.dat"),
              b"0:9\n1 0 INBOX\nz x Later\n2 0 Counted\n4 0 \nS\n3 0 Subscribed\n")
        write(os.path.join(d, "new", "1", "list.dat"), b"0:40\n\n1 0 3\nz 0 0\n35 32 9\n36 0 1\n")
        write(os.path.join(d, "new", "1", "1.eml"), b"abc")
        write(os.path.join(d, "new", "1", "z.eml"), b"0123456789")
        write(os.path.join(d, "new", "2", "list.dat"), b"0:2\n\n1 0 5\n")
        write(os.path.join(d, "new", "2", "1.eml"), b"count")
        write(os.path.join(d, "new", "4", "list.dat"), b"0:2\n\n1 0 1\n")
        write(os.path.join(d, "new", "4", "1.eml"), b"b")
        write(os.path.join(d, "new", "3", "list.dat"), b"0:2\n\n1 0 5\n")
        write(os.path.join(d, "new", "3", "1.eml"), b"never")
        r = self.run_migr("-d", self.dest, "-t", "S")
        self.assertEqual(r.code, 0, r.out + r.log)
        with open(os.path.join(d, "keep", "user.dat"), "rb") as f:
            self.assertEqual(f.read(), b"pswd_plain k\n\nstorage_used 77\n")
        new_dat = os.path.join(d, "new", "user.dat")
        with open(new_dat, "rb") as f:
            self.assertEqual(f.read(), b"storage_used 19\n")
        self.assertEqual(os.stat(new_dat).st_mode & 0o777, 0o600)
        self.assertLogged(r, 4, "SPACE", "13 bytes in mailbox %s/new/1" % d)
        self.assertLogged(r, 2, "SPACE", "Line 3 of %s/new/storage.dat is not a mailbox line: skipped" % d)
        self.assertLogged(r, 4, "SPACE", "19 bytes in user directory %s/new" % d)


class SingleDomainIni(Base):
    def fixture(self, root_value):
        write(os.path.join(self.src, "WEASEL.INI"), ini([
            ("$SYS", [("MailRoot", root_value.encode()), ("MultiDomainEnabled", b"\0"),
                      ("Local", b"mx.one.example\0other.example\0\0")]),
            ("$ALIAS", [("team", b"\x01\x03\x01\x00ann\0ben\0\0")]),
            ("ann", [("Password", b"a1"), ("Active", b"\x01")]),
            ("ben", [("Password", b"b1\0"), ("Active", b"\x03"), ("CopyTo", b"ben@x.example")]),
        ]))
        # Weasel keeps the users directly under the mail root in this mode.
        write(os.path.join(self.root, "ann", "M1.MSG"), b"hello\n")
        write(os.path.join(self.root, "forward", "Q.FWD"), b"\x01binary")

    def test_prompt_and_users_under_mail_root(self):
        self.fixture("D:\\Weasel\\MailRoot\\")
        r = self.run_migr("-s", self.src, "-d", self.dest, "-m", self.root + "\\",
                          stdin="bad name!\none.example  \n")
        self.assertEqual(r.code, 0, r.out + r.log)
        self.assertIn("Enter the name of the target domain: The entered name cannot be used as a domain name.\n\n"
                      "Enter the name of the target domain: ", r.out)
        self.assertLogged(r, 4, "MAIN", "Single domain mode")
        self.assertTree(tree(self.dest), {
            "one.example/": None,
            "domains.als": b"one.example mx.one.example\n",
            "one.example/subst.dat": b"1 0 team ann ben\n",
            "one.example/ann/": None,
            "one.example/ann/1/": None,
            "one.example/ann/1/1.eml": b"hello\r\n",
            "one.example/ann/1/list.dat": b"0:2\n\n1 32 7\n",
            "one.example/ann/storage.dat": b"0:2\n1 7 INBOX\n",
            "one.example/ann/user.dat": b"pswd_plain a1\nstorage_used 7\n",
            "one.example/ben/": None,
            "one.example/ben/1/": None,
            "one.example/ben/1/list.dat": b"0:1\n\n",
            "one.example/ben/storage.dat": b"0:2\n1 0 INBOX\n",
            "one.example/ben/user.dat": b"pswd_plain b1\nflags LOCALCOPY\ncopy_to ben@x.example\nstorage_used 0\n",
        })

    def test_empty_answer_exits_3_without_touching_the_destination(self):
        self.fixture("D:\\Weasel\\MailRoot\\")
        os.makedirs(self.dest)
        r = self.run_migr("-s", self.src, "-d", self.dest, "-m", self.root, stdin="\n")
        self.assertEqual(r.code, 3, r.out + r.log)
        self.assertEqual(os.listdir(self.dest), [])

    def test_mail_root_missing_here_names_it_and_suggests_m(self):
        self.fixture("D:\\Weasel\\MailRoot\\")
        r = self.run_migr("-s", self.src, "-d", self.dest, stdin="one.example\n")
        self.assertEqual(r.code, 1, r.out + r.log)
        self.assertLogged(r, 0, "MAIN", "Mail root D:/Weasel/MailRoot ([$SYS]/MailRoot D:\\Weasel\\MailRoot) "
                                        "does not exist on this machine; give its location with -m path")


class Failures(Base):
    def test_command_line_and_configuration_errors(self):
        good_tni = tni("[$SYS]\n   MailRoot=%s\\\n   MultiDomainEnabled=1\n   [Domains]\n   [/Domains]\n[/$SYS]"
                       % self.root)
        cases = [
            # name, files in the source directory, arguments, exit code, log line or usage
            # (with the problem said on stderr)
            ("no destination", {}, [], 1, "the destination directory (-d) is required"),
            ("unknown type", {}, ["-d", "D", "-t", "x"], 1, '-t takes T, I or S, not "x"'),
            ("destination of backslashes only", {}, ["-d", "\\\\\\"], 1,
             "the destination directory (-d) is required"),
            ("option without its argument", {}, ["-d"], 1, "option -d needs an argument"),
            ("unknown option", {}, ["-d", "D", "-x"], 1, "unknown option -x"),
            ("unknown long option", {}, ["-d", "D", "--colour"], 1, "unknown option --colour"),
            ("stray argument", {}, ["-d", "D", "more"], 1, 'unexpected argument "more"'),
            ("unknown user", {}, ["-d", "D", "-u", "no-such-user-tavtest"], 1,
             '-u: unknown user in "no-such-user-tavtest"'),
            ("unknown group", {}, ["-d", "D", "-u", "root:no-such-group-tavtest"], 1,
             '-u: unknown group in "root:no-such-group-tavtest"'),
            ("help", {}, ["-h"], 0, ""),
            ("long help", {}, ["--help", "-d", "D"], 0, ""),
            ("source directory missing", {}, ["-s", "/nonexistent/dir", "-d", "D"], 1,
             (0, "Unable to change directory to /nonexistent/dir")),
            ("neither file", {}, ["-d", "D"], 2, (0, "WEASEL.TNI/WEASEL.INI not found")),
            ("chosen file missing", {"weasel.tni": good_tni}, ["-d", "D", "-t", "i"], 2,
             (0, "WEASEL.INI not found")),
            ("truncated INI", {"WEASEL.INI": ini([("$SYS", [("MailRoot", b"x")])])[:-4]}, ["-d", "D"], 3,
             (0, "Cannot open WEASEL.INI")),
            ("INI that is text", {"WEASEL.INI": b"[$SYS]\r\n"}, ["-d", "D"], 3, (0, "Cannot open WEASEL.INI")),
            ("no MailRoot", {"WEASEL.TNI": tni("[$SYS]\n   MultiDomainEnabled=1\n[/$SYS]")}, ["-d", "D"], 3,
             (0, "Key [$SYS]/MailRoot is not specified")),
            ("no Domains", {"WEASEL.TNI": tni("[$SYS]\n   MailRoot=%s\n   MultiDomainEnabled=1" % self.root)},
             ["-d", "D"], 3, (0, "Cannot read $SYS/Domains value")),
            ("empty domain list", {"WEASEL.TNI": good_tni}, ["-d", "D"], 3,
             (0, "There are no domains in the configuration")),
            ("domain file missing", {"WEASEL.TNI": good_tni.replace(b"   [/Domains]", b"      x.example\r\n   [/Domains]")},
             ["-d", "D"], 3, (0, "Cannot open %s/x.example/DOMAIN.TNI" % self.root)),
            # A directory in place of a file: found, but it cannot be read.
            ("both files: TNI first, domains from DOMAIN.TNI",
             {"WEASEL.TNI": good_tni.replace(b"   [/Domains]", b"      x.example\r\n   [/Domains]"),
              "WEASEL.INI": b"not read"}, ["-d", "D"], 3, (0, "Cannot open %s/x.example/DOMAIN.TNI" % self.root)),
            ("unreadable TNI", {"WEASEL.TNI": None}, ["-d", "D"], 3, (0, "Cannot open WEASEL.TNI")),
            ("unreadable INI", {"WEASEL.INI": None}, ["-d", "D", "-t", "I"], 3, (0, "Cannot open WEASEL.INI")),
            ("unreadable domain file", {"WEASEL.TNI": good_tni.replace(b"   [/Domains]", b"      y.example\r\n   [/Domains]")},
             ["-d", "D"], 3, (0, "Cannot open %s/y.example/DOMAIN.TNI" % self.root)),
        ]
        os.makedirs(os.path.join(self.root, "y.example", "DOMAIN.TNI"))
        for name, files, args, code, line in cases:
            with self.subTest(name):
                work = tempfile.mkdtemp(dir=self.dir)
                for fname, data in files.items():
                    if data is None:
                        os.makedirs(os.path.join(work, fname))
                    else:
                        write(os.path.join(work, fname), data)
                args = [a if a != "D" else os.path.join(work, "dest") for a in args]
                r = self.run_migr(*args, cwd=work)
                self.assertEqual(r.code, code, "%s: got exit %d, want %d\n%s%s" % (name, r.code, code, r.out, r.log))
                if isinstance(line, str):
                    self.assertIn("Utility to migrate users from Weasel.\n\nUsage: tavmigr <-d path>", r.out)
                    self.assertIn("  -u   ", r.out)
                    self.assertEqual(r.err, "tavmigr: %s\n" % line if line else "")
                    # The command line alone is looked at: no log file yet.
                    self.assertFalse(os.path.exists(os.path.join(work, "tavmigr.log")))
                else:
                    self.assertLogged(r, line[0], "MAIN", line[1])
                # The source is checked before anything is made.
                self.assertFalse(os.path.exists(os.path.join(work, "dest")),
                                 "%s: the destination was created" % name)

    def test_version(self):
        r = self.run_migr("--version")
        self.assertEqual((r.code, r.out), (0, "tavmigr (Tavelin) 2.1.6\n"))

    def test_damaged_store_input(self):
        # TNI without closing lines, broken imap.xml, a listed message that cannot be
        # read, a refused domain name: logged, the rest migrated, exit 0.
        write(os.path.join(self.src, "WEASEL.TNI"), tni(
            "[$SYS]\n   MailRoot=%s\n   MultiDomainEnabled=(1)1\n   [Domains]\n      ok.example\n      ..\n"
            % self.root))
        write(os.path.join(self.root, "ok.example", "DOMAIN.TNI"), tni("[u1]\n   Password=p\n   Active=1\n[/u1]\n[u2]\n   Password=q"))
        u1 = os.path.join(self.root, "ok.example", "u1")
        write(os.path.join(u1, "imap", "imap.xml"), "<home><vdir><name>INBOX</name><mbox>")
        write(os.path.join(u1, "A.MSG"), b"a\n")
        u2 = os.path.join(self.root, "ok.example", "u2")
        write(os.path.join(u2, "imap", "imap.xml"),
              "<home><vdir><name>INBOX</name><mbox><msg uid='1'>DIR.MSG</msg><msg uid='2'>../u1/A.MSG</msg>"
              "</mbox></vdir></home>")
        os.makedirs(os.path.join(u2, "DIR.MSG"))
        r = self.run_migr("-s", self.src, "-d", self.dest)
        self.assertEqual(r.code, 0, r.out + r.log)
        self.assertLogged(r, 1, "MAIN", 'Domain name ".." refused')
        self.assertLogged(r, 4, "MAIN", 'Summary: 1 domains refused: the name is empty or holds "..", "/", '
                                        '"\\" or a control character')
        self.assertLogged(r, 0, "XML", "Error parsing file: %s/imap/imap.xml" % u1)
        self.assertLogged(r, 1, "MAIN", "Unable to read source file %s/DIR.MSG" % u2)
        self.assertLogged(r, 2, "MAIN", 'Message file name "../u1/A.MSG" in %s refused' % u2)
        got = tree(self.dest)
        self.assertEqual(got["ok.example/u1/1/1.eml"], b"a\r\n")
        self.assertEqual(got["ok.example/u1/storage.dat"], b"0:2\n1 3 INBOX\n")
        self.assertEqual(got["ok.example/u2/storage.dat"], b"0:3\n2 0 INBOX\n")
        self.assertEqual(got["ok.example/u2/2/list.dat"], b"0:1\n\n")
        self.assertEqual(got["ok.example/u2/user.dat"], b"pswd_plain q\nflags DISABLED\nstorage_used 0\n")
        self.assertNotIn("ok.example/u2/2/1.eml", got)

    def test_imap_xml_larger_than_the_configuration_limit(self):
        # A user with a very large imap.xml (here padded by a comment) keeps his folders.
        write(os.path.join(self.src, "WEASEL.TNI"), tni(
            "[$SYS]\n   MailRoot=%s\n   MultiDomainEnabled=(1)1\n   [Domains]\n      big.example\n   [/Domains]\n[/$SYS]"
            % self.root))
        write(os.path.join(self.root, "big.example", "DOMAIN.TNI"), tni("[u]\n   Password=p\n   Active=1\n[/u]"))
        u = os.path.join(self.root, "big.example", "u")
        write(os.path.join(u, "imap", "imap.xml"),
              "<?xml version='1.0'?><!-- " + "p" * (9 * 1024 * 1024) + " --><home><vdir><name><![CDATA[Old]]></name>"
              "<mbox uid-validity='3'><msg uid='7' flags='0x1'>O.MSG</msg></mbox></vdir></home>")
        write(os.path.join(u, "imap", "O.MSG"), b"old\n")
        r = self.run_migr("-s", self.src, "-d", self.dest)
        self.assertEqual(r.code, 0, r.out + r.log)
        got = tree(os.path.join(self.dest, "big.example", "u"))
        self.assertEqual(got["storage.dat"], b"0:4\n3 5 Old\n1 0 INBOX\n")
        self.assertEqual(got["3/list.dat"], b"0:8\n\n7 1 5\n")
        self.assertEqual(got["3/7.eml"], b"old\r\n")

    def test_destination_entries_in_the_way(self):
        write(os.path.join(self.src, "WEASEL.TNI"), tni(
            "[$SYS]\n   MailRoot=%s\n   MultiDomainEnabled=(1)1\n   [Domains]\n      a.example\n      b.example\n"
            "   [/Domains]\n[/$SYS]" % self.root))
        for d in ("a.example", "b.example"):
            write(os.path.join(self.root, d, "DOMAIN.TNI"),
                  tni("[$SYS]\n   Local=mx.%s\n[/$SYS]\n[$ALIAS]\n   l=(X)01 03 01 00 75 00 00\n[/$ALIAS]\n"
                      "[u]\n   Password=p\n   Active=1\n[/u]" % d))
        write(os.path.join(self.dest, "a.example"), b"a file, not a directory\n")
        os.makedirs(os.path.join(self.dest, "b.example", "subst.dat"))
        os.makedirs(os.path.join(self.dest, "b.example", "u", "1"))
        # What a run killed while writing domains.als leaves beside it.
        write(os.path.join(self.dest, ".tavmigr-part-domains.als"), b"a.exam")
        r = self.run_migr("-s", self.src, "-d", self.dest)
        self.assertEqual(r.code, 0, r.out + r.log)
        self.assertLogged(r, 1, "MAIN", "Unable to create domain directory %s/a.example" % self.dest)
        self.assertLogged(r, 3, "MAIN", "The domain directory exists: %s/b.example" % self.dest)
        self.assertLogged(r, 3, "MAIN", "%s/b.example/u user directory exists - skip" % self.dest)
        self.assertLogged(r, 2, "MAIN", "File %s/b.example/subst.dat exists, substitution lists will not be ported" % self.dest)
        self.assertTree(tree(self.dest), {
            "a.example": b"a file, not a directory\n",
            "b.example/": None, "b.example/subst.dat/": None, "b.example/u/": None, "b.example/u/1/": None,
            "domains.als": b"a.example mx.a.example\nb.example mx.b.example\n",
        })


class Mends(Base):
    def one_user(self, imap_xml):
        """Domain m.example with the one user u and his imap.xml; gives his directory."""
        write(os.path.join(self.src, "WEASEL.TNI"), tni(
            "[$SYS]\n   MailRoot=%s\n   MultiDomainEnabled=(1)1\n   [Domains]\n      m.example\n   [/Domains]\n[/$SYS]"
            % self.root))
        write(os.path.join(self.root, "m.example", "DOMAIN.TNI"), tni("[u]\n   Password=p\n   Active=1\n[/u]"))
        u = os.path.join(self.root, "m.example", "u")
        write(os.path.join(u, "imap", "imap.xml"), imap_xml)
        return u

    def test_repeated_uids_and_validities_do_not_overwrite_messages(self):
        u = self.one_user(
            "<home><vdir><name>A</name><mbox uid-validity='1'><msg uid='5'>A1.MSG</msg>"
            "<msg uid='5'>A2.MSG</msg><msg>A3.MSG</msg></mbox></vdir>"
            "<vdir><name>B</name><mbox uid-validity='1'><msg uid='1'>B1.MSG</msg></mbox></vdir></home>")
        for name in ("A1", "A2", "A3", "B1"):
            write(os.path.join(u, "imap", name + ".MSG"), name.encode() + b"\n")
        write(os.path.join(u, "L.MSG"), b"L\n")
        r = self.run_migr("-s", self.src, "-d", self.dest)
        self.assertEqual(r.code, 0, r.out + r.log)
        self.assertLogged(r, 2, "MAIN", "Folder B: UID validity 1 is used already, the folder gets 2")
        self.assertTree(tree(os.path.join(self.dest, "m.example", "u")), {
            "1/": None, "2/": None, "3/": None,
            "1/5.eml": b"A1\r\n", "1/6.eml": b"A2\r\n", "1/7.eml": b"A3\r\n",
            "1/list.dat": b"0:8\n\n5 0 4\n6 0 4\n7 0 4\n",
            "2/1.eml": b"B1\r\n", "2/list.dat": b"0:2\n\n1 0 4\n",
            "3/1.eml": b"L\r\n", "3/list.dat": b"0:2\n\n1 32 3\n",
            "storage.dat": b"0:4\n1 12 A\n2 4 B\n3 3 INBOX\n",
            "user.dat": b"pswd_plain p\nstorage_used 19\n",
        })

    def test_no_message_overwrites_another_when_the_uids_run_out(self):
        u = self.one_user(
            "<home><vdir><name>INBOX</name><mbox uid-validity='1' uid-next='4294967295'>"
            "<msg>A.MSG</msg><msg>B.MSG</msg></mbox></vdir></home>")
        for name in ("A", "B", "C"):
            write(os.path.join(u, name + ".MSG"), name.encode() + b"\n")
        r = self.run_migr("-s", self.src, "-d", self.dest)
        self.assertEqual(r.code, 0, r.out + r.log)
        self.assertLogged(r, 1, "MAIN", "No free UID for message B.MSG in ")
        self.assertLogged(r, 1, "MAIN", "No free UID for message %s/C.MSG in " % u)  # B.MSG is tried again as loose mail
        self.assertLogged(r, 4, "MAIN", "Summary: 3 messages skipped: no UID left in the mailbox")
        got = tree(os.path.join(self.dest, "m.example", "u"))
        self.assertEqual(got["1/1z141z3.eml"], b"A\r\n")
        self.assertEqual(got["1/list.dat"], b"0:4294967295\n\n4294967295 0 3\n")

    def test_child_folders_and_subscriptions_of_the_inbox_are_named_below_INBOX(self):
        u = self.one_user(
            "<home><subscribe><item>inbox/Work</item><item>Inboxes</item></subscribe>"
            "<vdir><name>inbox</name><mbox uid-validity='3'><msg uid='1'>I.MSG</msg></mbox>"
            "<vdir><name>Work</name><mbox uid-validity='4'><msg uid='1'>W.MSG</msg></mbox></vdir></vdir></home>")
        write(os.path.join(u, "I.MSG"), b"i\n")
        write(os.path.join(u, "imap", "W.MSG"), b"w\n")
        r = self.run_migr("-s", self.src, "-d", self.dest)
        self.assertEqual(r.code, 0, r.out + r.log)
        got = tree(os.path.join(self.dest, "m.example", "u"))
        self.assertEqual(got["storage.dat"], b"0:5\n4 3 INBOX/Work\n3 3 INBOX\nS\nINBOX/Work\nInboxes\n")

    def test_imap_xml_takes_in_no_entity_include_or_dtd(self):
        # imap.xml is data: an external entity, an XInclude or an external DTD never
        # brings a local file into the store (here as a folder name) or the log.
        secret = os.path.join(self.dir, "secret.txt")
        write(secret, b"TOPSECRET")
        write(os.path.join(self.dir, "evil.dtd"), b'<!ENTITY leak SYSTEM "file://%s">' % secret.encode())
        u = self.one_user(
            '<?xml version="1.0"?>\n'
            '<!DOCTYPE home SYSTEM "file://%s/evil.dtd" [<!ENTITY s SYSTEM "file://%s"><!ENTITY w "Work">]>\n'
            '<home xmlns:xi="http://www.w3.org/2001/XInclude">'
            '<vdir><name>E&s;</name><mbox uid-validity="3"><msg uid="1">A.MSG</msg></mbox></vdir>'
            '<vdir><name>X<xi:include href="file://%s" parse="text"/></name>'
            '<mbox uid-validity="4"><msg uid="1">B.MSG</msg></mbox></vdir>'
            '<vdir><name>&w;</name><mbox uid-validity="5"><msg uid="1">C.MSG</msg></mbox></vdir>'
            '<subscribe><item>&s;</item></subscribe></home>' % (self.dir, secret, secret))
        for name in ("A", "B", "C"):
            write(os.path.join(u, "imap", name + ".MSG"), name.encode() + b"\n")
        r = self.run_migr("-s", self.src, "-d", self.dest)
        self.assertEqual(r.code, 0, r.out + r.log)
        stored = b"".join(v for v in tree(self.dest).values() if v)
        self.assertNotIn(b"TOPSECRET", stored)
        self.assertNotIn("TOPSECRET", r.log)
        got = tree(os.path.join(self.dest, "m.example", "u"))
        self.assertEqual(got["storage.dat"], b"0:6\n3 3 E\n4 3 X\n5 3 Work\n1 0 INBOX\nS\n")

    def test_uid_validities_out_of_range_get_new_ones(self):
        # Validities that do not fit (or would make the next one wrap) are given new
        # ones: every folder keeps its messages in a directory of its own.
        u = self.one_user(
            "<home><vdir><name>A</name><mbox uid-validity='4294967295'><msg uid='1'>A.MSG</msg></mbox></vdir>"
            "<vdir><name>B</name><mbox><msg uid='1'>B.MSG</msg></mbox></vdir>"
            "<vdir><name>C</name><mbox uid-validity='99999999999'><msg uid='1'>C.MSG</msg></mbox></vdir>"
            "<vdir><name>D</name><mbox uid-validity='4294967294'><msg uid='1'>D.MSG</msg></mbox></vdir>"
            "<vdir><name>E</name><mbox><msg uid='1'>E.MSG</msg></mbox></vdir>"
            "<vdir><name>F</name><mbox uid-validity='0'><msg uid='1'>F.MSG</msg></mbox></vdir></home>")
        for name in "ABCDEF":
            write(os.path.join(u, "imap", name + ".MSG"), name.encode() + b"\n")
        write(os.path.join(u, "I.MSG"), b"I\n")
        r = self.run_migr("-s", self.src, "-d", self.dest)
        self.assertEqual(r.code, 0, r.out + r.log)
        self.assertLogged(r, 2, "MAIN", "Folder A: UID validity 4294967295 is out of range, the folder gets 2")
        self.assertLogged(r, 2, "MAIN", "Folder C: UID validity 99999999999 is out of range, the folder gets 4")
        self.assertLogged(r, 2, "MAIN", "Folder F: UID validity 0 is out of range, the folder gets 6")
        self.assertLogged(r, 4, "MAIN", "Summary: 3 folders given a new UID validity: theirs was out of range")
        got = tree(os.path.join(self.dest, "m.example", "u"))
        # D takes the largest validity there is; E and the INBOX then get free ones below.
        self.assertEqual(got["storage.dat"],
                         b"0:4294967295\n2 3 A\n3 3 B\n4 3 C\n4294967294 3 D\n5 3 E\n6 3 F\n1 3 INBOX\n")
        for v, name in ((2, "A"), (3, "B"), (4, "C"), (4294967294, "D"), (5, "E"), (6, "F"), (1, "I")):
            b36 = "".join("0123456789abcdefghijklmnopqrstuvwxyz"[d] for d in digits36(v))
            self.assertEqual(got["%s/1.eml" % b36], name.encode() + b"\r\n", "folder %s" % name)
        self.assertIn("storage_used 21", got["user.dat"].decode())

    def test_blank_mailbox_names_are_refused_and_the_recount_goes_on(self):
        # "&ACA-" is a single space: such a folder is refused like a name that cannot
        # be converted (its child goes below its parent), and the mailboxes after it
        # are written and counted.
        u = self.one_user(
            "<home><subscribe><item>&amp;ACA-</item><item>Later</item></subscribe>"
            "<vdir><name>&amp;ACA-</name><mbox uid-validity='7'><msg uid='1'>S.MSG</msg></mbox>"
            "<vdir><name>Child</name><mbox uid-validity='8'><msg uid='1'>C.MSG</msg></mbox></vdir></vdir>"
            "<vdir><name>Later</name><mbox uid-validity='9'><msg uid='1'>L.MSG</msg></mbox></vdir></home>")
        for name in ("S", "C", "L"):
            write(os.path.join(u, "imap", name + ".MSG"), name.encode() + b"\n")
        r = self.run_migr("-s", self.src, "-d", self.dest)
        self.assertEqual(r.code, 0, r.out + r.log)
        self.assertLogged(r, 2, "MAIN", 'Folder name "&ACA-" in %s is blank: folder skipped' % u)
        got = tree(os.path.join(self.dest, "m.example", "u"))
        self.assertEqual(got["storage.dat"], b"0:10\n8 3 Child\n9 3 Later\n1 0 INBOX\nS\nLater\n")
        self.assertIn(b"storage_used 6\n", got["user.dat"])

    def test_names_from_outside_cannot_forge_log_lines(self):
        # A line feed in a folder name, a message file name or a user name comes out
        # escaped: every line of the log is a record of its own.
        forged = "\n20250101 000000 0 MAIN forged record"
        write(os.path.join(self.src, "WEASEL.TNI"), tni(
            "[$SYS]\n   MailRoot=%s\n   MultiDomainEnabled=(1)1\n   [Domains]\n      m.example\n   [/Domains]\n[/$SYS]"
            % self.root))
        write(os.path.join(self.root, "m.example", "DOMAIN.INI"), b"")
        write(os.path.join(self.root, "m.example", "DOMAIN.TNI"), tni(
            "[u]\n   Password=p\n   Active=1\n[/u]\n[v\rforged]\n   Password=p\n[/v\rforged]"))
        u = os.path.join(self.root, "m.example", "u")
        write(os.path.join(u, "imap", "imap.xml"),
              "<home><vdir><name>Bad&amp;%s</name><mbox><msg uid='1'>A.MSG</msg></mbox></vdir>"
              "<vdir><name>Ok</name><mbox><msg uid='1'>x%s.MSG</msg></mbox></vdir></home>"
              % (forged.replace("\n", "&#10;"), forged.replace("\n", "&#10;")))
        r = self.run_migr("-s", self.src, "-d", self.dest)
        self.assertEqual(r.code, 0, r.out + r.log)
        self.assertLogged(r, 2, "MAIN", 'Folder name "Bad&\\n20250101 000000 0 MAIN forged record" in')
        self.assertLogged(r, 2, "MAIN", 'Message file name "x\\n20250101 000000 0 MAIN forged record.MSG" in')
        self.assertLogged(r, 1, "MAIN", 'User name "v\\rforged" refused')
        for line in r.log.splitlines():
            self.assertRegex(line, r"^\d{8} \d{6} \d (MAIN|SPACE|XML) ", "a line that is no record")
        self.assertNotIn("\r", r.log)


if __name__ == "__main__":
    if not os.path.exists(BIN):
        print("tavmigr not built at %s" % BIN)
        sys.exit(1)
    unittest.main(verbosity=2)
