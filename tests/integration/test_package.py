"""The Debian package: built with cpack from the build tree, its contents and
control files, lintian's verdict, the systemd units, and the server installed into
a scratch root and run from there."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from tavtest import Server, binary_dir, free_port  # noqa: E402
from test_server_service import NOBODY, NotifyListener  # noqa: E402

IS_ROOT = os.geteuid() == 0
TOOLS = all(shutil.which(t) for t in ("cpack", "dpkg-deb", "dpkg-shlibdeps"))


def build_package(out):
    """Runs cpack on the build tree into out; the path of the .deb."""
    r = subprocess.run(["cpack", "-G", "DEB", "--config", str(binary_dir() / "CPackConfig.cmake"),
                        "-B", str(out)], capture_output=True, text=True, timeout=240)
    if r.returncode != 0:
        raise AssertionError(f"cpack failed:\n{r.stdout}\n{r.stderr}")
    debs = list(Path(out).glob("tavelin_*.deb"))
    if len(debs) != 1:
        raise AssertionError(f"cpack made {debs}; output:\n{r.stdout}")
    return debs[0]


@unittest.skipUnless(TOOLS, "needs cpack, dpkg-deb and dpkg-shlibdeps")
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="tavpkg-"))
        os.chmod(cls.work, 0o755)  # a root directory as any: the run-as user walks it
        cls.deb = build_package(cls.work / "out")
        cls.root = cls.work / "root"
        subprocess.run(["dpkg-deb", "-x", str(cls.deb), str(cls.root)], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def control(self, name):
        r = subprocess.run(["dpkg-deb", "-I", str(self.deb), name], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_files_and_control(self):
        for path, mode in [
            ("usr/sbin/tavelin", 0o755), ("usr/sbin/tavweb", 0o755), ("usr/bin/tavmigr", 0o755),
            ("usr/lib/tavelin/modules/lineproto.so", None),
            ("usr/include/tavelin/service.h", 0o644), ("usr/include/tavelin/base.h", 0o644),
            ("etc/tavelin/tavelin.xml", 0o644), ("etc/tavelin/tavweb.xml", 0o644),
            ("lib/systemd/system/tavelin.service", 0o644),
            ("lib/systemd/system/tavweb.service", 0o644),
            ("usr/share/man/man8/tavelin.8.gz", 0o644), ("usr/share/man/man8/tavweb.8.gz", 0o644),
            ("usr/share/man/man1/tavmigr.1.gz", 0o644),
            ("usr/share/man/man5/tavelin.xml.5.gz", 0o644),
            ("usr/share/man/man5/tavweb.xml.5.gz", 0o644),
            ("usr/share/doc/tavelin/copyright", 0o644),
            ("usr/share/doc/tavelin/changelog.gz", 0o644),
        ]:
            with self.subTest(path=path):
                p = self.root / path
                self.assertTrue(p.is_file(), f"{path} missing from the package")
                if mode is not None:
                    self.assertEqual(p.stat().st_mode & 0o777, mode, f"{path}: mode")
        # Nothing of the build machine: no /usr/local, no runtime directory.
        self.assertFalse((self.root / "usr" / "local").exists())
        self.assertFalse((self.root / "run").exists())
        fields = self.control("control")
        self.assertRegex(fields, r"(?m)^Package: tavelin$")
        self.assertRegex(fields, r"(?m)^Version: 2\.1\.6$")
        self.assertRegex(fields, r"(?m)^Depends: .*adduser")
        self.assertRegex(fields, r"(?m)^Depends: .*libssl3")
        self.assertEqual(set(self.control("conffiles").split()),
                         {"/etc/tavelin/tavelin.xml", "/etc/tavelin/tavweb.xml"})
        self.assertIn("adduser --quiet --system", self.control("postinst"))
        # The packaged configuration names the installation's paths.
        config = (self.root / "etc/tavelin/tavelin.xml").read_text()
        for text in ("<file>/var/log/tavelin/tavelin.log</file>",
                     "<pid-file>/run/tavelin/tavelin.pid</pid-file>",
                     "<module-dir>/usr/lib/tavelin/modules</module-dir>"):
            self.assertIn(text, config)
        version = subprocess.run([str(self.root / "usr/sbin/tavelin"), "--version"],
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(version.stdout, "Tavelin server 2.1.6\n")

    def test_server_runs_from_the_scratch_root(self):
        root = self.root
        port = free_port()
        # The packaged file with every absolute path moved into the scratch root and
        # the line-protocol module loaded.
        config = (root / "etc/tavelin/tavelin.xml").read_text()
        for path in ("/var/log/tavelin/", "/run/tavelin/", "/usr/lib/tavelin/modules"):
            config = config.replace(path, f"{root}{path}")
        config = config.replace("<!-- <load-module>lineproto.so</load-module> -->",
                                "<load-module>lineproto.so</load-module>")
        config = config.replace("127.0.0.1:2525", f"127.0.0.1:{port}")
        if IS_ROOT:
            config = config.replace("<server>", "<server>\n<run-as>nobody</run-as>", 1)
        for d in ("var/log/tavelin", "run/tavelin"):
            (root / d).mkdir(parents=True, exist_ok=True)
            if IS_ROOT:
                os.chown(root / d, NOBODY, NOBODY)
        listener = NotifyListener()
        self.addCleanup(listener.close)
        os.chmod(listener.dir, 0o755)  # the server notifies as the run-as user
        with Server(None, env={"NOTIFY_SOCKET": listener.path}) as srv:
            cfg = srv.write_config(config, name="packaged.xml")
            check = subprocess.run([str(root / "usr/sbin/tavelin"), "-t", "-c", str(cfg)],
                                   capture_output=True, text=True, timeout=60, env=srv.env)
            self.assertEqual(check.returncode, 0, check.stdout)
            srv.program = root / "usr/sbin/tavelin"
            srv.start(["-c", str(cfg)], ready=False)
            self.assertEqual(listener.next().get("READY"), "1")
            with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                self.assertEqual(c.recv(100), b"Tavelin line protocol ready\r\n")
                c.sendall(b"hello\r\n")
                self.assertEqual(c.recv(100), b"hello\r\n")
            log = root / "var/log/tavelin/tavelin.log"
            self.assertIn("is running, process", log.read_text())
            self.assertEqual(log.stat().st_mode & 0o777, 0o640)
            self.assertTrue((root / "run/tavelin/tavelin.pid").exists())
            if IS_ROOT:
                status = Path(f"/proc/{srv.pid}/status").read_text()
                self.assertRegex(status, rf"(?m)^Uid:\s+{NOBODY}\s+{NOBODY}\s+{NOBODY}\s+{NOBODY}$")
            self.assertEqual(srv.stop(), 0)
            self.assertFalse((root / "run/tavelin/tavelin.pid").exists())

    @unittest.skipUnless(shutil.which("lintian"), "needs lintian")
    def test_lintian_reports_no_errors(self):
        r = subprocess.run(["lintian", "--fail-on", "error", "--tag-display-limit", "0",
                            str(self.deb)], capture_output=True, text=True, timeout=300)
        errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], r.stdout + r.stderr)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "needs systemd-analyze")
    def test_units_verify(self):
        # The units' programs are looked up in the scratch root (their paths are
        # rewritten to it), and so are their manual pages where man is there.
        units = self.work / "units"
        units.mkdir(exist_ok=True)
        for name in ("tavelin.service", "tavweb.service"):
            text = (self.root / "lib/systemd/system" / name).read_text()
            text = re.sub(r"(?m)^(Exec\w+=)/usr/sbin/", rf"\g<1>{self.root}/usr/sbin/", text)
            (units / name).write_text(text)
        man = "yes" if shutil.which("man") else "no"
        r = subprocess.run(["systemd-analyze", "verify", f"--man={man}",
                            *(str(units / n) for n in ("tavelin.service", "tavweb.service"))],
                           capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, SYSTEMD_LOG_LEVEL="notice",
                                    MANPATH=str(self.root / "usr/share/man")))
        problems = [line for line in (r.stdout + r.stderr).splitlines()
                    if "tavelin" in line or "tavweb" in line]
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(problems, [], r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
