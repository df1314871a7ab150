"""The server as a system service: the service manager's notifications, the switch
to the run-as user, the modes of the files it creates, binds that fail, and -k
between installations and users."""

import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from nettest import LISTEN_RE, config as net_config  # noqa: E402
from tavtest import Server, minimal_config, tavelin_binary  # noqa: E402

IS_ROOT = os.geteuid() == 0
NOBODY = 65534


class NotifyListener:
    """A datagram socket where the server's notifications arrive (NOTIFY_SOCKET)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tavnotify-")
        self.path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o777)

    def next(self, timeout=15.0):
        """The fields of the next notification as a dict."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(4096).decode()
        except socket.timeout:
            raise AssertionError(f"no notification within {timeout}s")
        return dict(line.split("=", 1) for line in data.splitlines() if "=" in line)

    def close(self):
        self.sock.close()
        os.unlink(self.path)
        os.rmdir(self.dir)


def status_ids(pid):
    """The Uid, Gid and Groups lines of a process, as lists of numbers, and its
    capability sets (CapInh, CapPrm, CapEff, CapAmb) as numbers."""
    out = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("Uid", "Gid", "Groups"):
            out[key] = [int(v) for v in value.split()]
        elif key in ("CapInh", "CapPrm", "CapEff", "CapAmb"):
            out[key] = int(value.strip(), 16)
    return out


CAP_NET_BIND_SERVICE = 1 << 10


def free_low_port():
    """A port below 1024 on 127.0.0.1 that is free a moment ago (root only)."""
    for port in range(700, 1000):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise AssertionError("no free port below 1024")


class Notifications(unittest.TestCase):
    def test_ready_after_listening_reloading_and_stopping(self):
        listener = NotifyListener()
        self.addCleanup(listener.close)
        with Server(net_config(), env={"NOTIFY_SOCKET": listener.path}) as srv:
            srv.start(ready=False)
            ready = listener.next()
            self.assertEqual(ready.get("READY"), "1", f"first notification: {ready}")
            # READY comes after the hosts listen: a client is served at once.
            port = int(LISTEN_RE.search(srv.log()).group(1))
            with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                self.assertEqual(c.recv(100), b"hello\r\n")
            self.assertEqual(srv.control("reconfig"), 0)
            reloading = listener.next()
            self.assertEqual(reloading.get("RELOADING"), "1", f"got {reloading}")
            self.assertIn("MONOTONIC_USEC", reloading)
            self.assertEqual(listener.next().get("READY"), "1")
            # A bad file: the reload ends with READY all the same (the old one serves).
            srv.write_config("<server><threads>3000</threads></server>")
            self.assertEqual(srv.control("reconfig"), 0)
            self.assertEqual(listener.next().get("RELOADING"), "1")
            self.assertEqual(listener.next().get("READY"), "1")
            self.assertEqual(srv.control("stop"), 0)
            self.assertEqual(listener.next().get("STOPPING"), "1")
            self.assertEqual(srv.wait_exit(), 0)


class Files(unittest.TestCase):
    def test_modes_of_the_files_a_run_creates(self):
        old = os.umask(0)  # the server's own modes, not the caller's umask
        try:
            config = minimal_config("<pid-file/>").replace("<level>", "<history>2</history><level>")
            with Server(config) as srv:
                srv.start()
                self.assertEqual(srv.control("rotate"), 0)
                srv.wait_console("Log file rotation signal.")
                srv.stop()
                modes = {p.name: p.stat().st_mode & 0o777 for p in srv.dir.iterdir()
                         if p.name.startswith("tavelin") and p.suffix == ".log"}
                self.assertGreaterEqual(len(modes), 2, f"log files: {modes}")
                for name, mode in modes.items():
                    self.assertEqual(mode, 0o640, f"{name}: got {mode:o}, want 640")
        finally:
            os.umask(old)


class Binding(unittest.TestCase):
    def test_failed_bind_says_why_and_that_nothing_listens(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            hosts = f"<host><bind>127.0.0.1:{port}</bind></host>"
            # The module's own extra port is left out: this host is the only one.
            with Server(net_config(hosts=hosts).replace("<any-port>1</any-port>", "")) as srv:
                srv.start()
                log = srv.log()
                self.assertIn(f"Failed to bind address 127.0.0.1:{port} to the host socket: (98) "
                              "Address already in use", log)
                self.assertRegex(log, r"\d{6} 1 Main\.CFG None of the 1 listening hosts could "
                                      r"bind an address: nothing listens")
                self.assertEqual(srv.stop(), 0)


class PrivilegeDrop(unittest.TestCase):
    @unittest.skipUnless(IS_ROOT, "needs root")
    def test_root_binds_then_runs_as_the_run_as_user(self):
        with Server(net_config(extra="<pid-file/><run-as>nobody</run-as>")) as srv:
            # The directory stays the user's to rotate the log and remove the PID file.
            os.chown(srv.dir, NOBODY, NOBODY)
            srv.start()
            ids = status_ids(srv.pid)
            self.assertEqual(ids["Uid"], [NOBODY] * 4, f"Uid: {ids['Uid']}")
            self.assertEqual(ids["Gid"], [NOBODY] * 4, f"Gid: {ids['Gid']}")
            self.assertEqual(ids["Groups"], [NOBODY], f"Groups: {ids['Groups']}")
            # Of root's capabilities only the one for ports below 1024 stays, and
            # nothing passes on to programs the server starts.
            self.assertEqual(ids["CapEff"], CAP_NET_BIND_SERVICE, f"CapEff {ids['CapEff']:x}")
            self.assertEqual(ids["CapPrm"], CAP_NET_BIND_SERVICE, f"CapPrm {ids['CapPrm']:x}")
            self.assertEqual((ids["CapInh"], ids["CapAmb"]), (0, 0))
            self.assertIn("Running as nobody (uid 65534, gid 65534)", srv.log())
            self.assertEqual(srv.path("tavelin.log").stat().st_uid, NOBODY, "log not handed over")
            # The user keeps serving, re-reading (the log reopened) and rotating.
            port = int(LISTEN_RE.search(srv.log()).group(1))
            with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                self.assertEqual(c.recv(100), b"hello\r\n")
            before = len(srv.log())
            self.assertEqual(srv.control("reconfig"), 0)
            srv.wait_log("Configuration used", after=before)
            self.assertEqual(srv.control("rotate"), 0)
            srv.wait_console("Log file rotation signal.")
            self.assertEqual(srv.stop(), 0)
            self.assertFalse(srv.path("tavelin.pid").exists(), "PID file left after the stop")

    @unittest.skipUnless(IS_ROOT, "needs root")
    def test_low_port_is_bound_again_after_the_switch(self):
        # A re-configuration closes the listeners and binds them anew, as the user.
        port = free_low_port()
        hosts = f"<host><bind>127.0.0.1:{port}</bind></host>"
        config = net_config(hosts=hosts, extra="<run-as>nobody</run-as>")
        with Server(config.replace("<any-port>1</any-port>", "")) as srv:
            os.chown(srv.dir, NOBODY, NOBODY)
            srv.start()
            before = len(srv.log())
            self.assertEqual(srv.control("reconfig"), 0)
            srv.wait_log("Configuration used", after=before)
            log = srv.log()[before:]
            self.assertIn(f"Listening address: 127.0.0.1:{port}", log)
            self.assertNotIn("Failed to bind", log)
            with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                self.assertEqual(c.recv(100), b"hello\r\n")
            self.assertEqual(srv.stop(), 0)

    @unittest.skipUnless(IS_ROOT, "needs root")
    def test_k_of_another_user_is_refused_and_said(self):
        with Server(minimal_config("<run-as>nobody</run-as>")) as srv:
            os.chown(srv.dir, NOBODY, NOBODY)
            os.chmod(srv.dir, 0o755)  # the other user runs the program link in it
            srv.start()
            env = dict(srv.env)
            r = subprocess.run([str(srv.program), "-k", "rotate"], env=env, user=1, group=1,
                               capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 4, f"exit code: got {r.returncode}; {r.stderr}")
            self.assertIn("refused the request", r.stderr)
            self.assertNotIn("Log file rotation signal.", srv.console())
            self.assertEqual(srv.stop(), 0)

    def test_run_as_another_user_without_root_is_refused(self):
        if IS_ROOT:
            # The same path as a user that is not root: the server drops to nobody first.
            self.skipTest("covered when not root")
        with Server(minimal_config("<run-as>root</run-as>")) as srv:
            srv.start(ready=False)
            self.assertEqual(srv.wait_exit(), 3)
            self.assertIn("Cannot run as root: the server was not started as root", srv.console())


class Installations(unittest.TestCase):
    def test_two_installations_ignore_each_others_k(self):
        # No TAVELIN_EVENT_NS: the namespace comes from each program's directory.
        a, b = Server(minimal_config()), Server(minimal_config())
        with a, b:
            for srv in (a, b):
                del srv.env["TAVELIN_EVENT_NS"]
                srv.start()
            env = dict(a.env)
            r = subprocess.run([str(a.program), "-k", "stop"], env=env, capture_output=True,
                               text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(a.wait_exit(), 0)
            self.assertTrue(b.running(), "b stopped by a's -k")
            time.sleep(0.2)
            self.assertNotIn("Stop signal", b.console())
            # Another copy of the program, elsewhere, finds no server of its own.
            other = Path(tempfile.mkdtemp(prefix="tavinst-"))
            self.addCleanup(lambda: (os.unlink(other / "tavelin"), other.rmdir()))
            os.symlink(tavelin_binary(), other / "tavelin")
            r = subprocess.run([str(other / "tavelin"), "-k", "stop"], env=env,
                               capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 4)
            self.assertEqual(r.stderr, "tavelin: No running copy of this installation was found.\n")
            self.assertTrue(b.running())
            r = subprocess.run([str(b.program), "-k", "stop"], env=env, capture_output=True,
                               text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(b.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
