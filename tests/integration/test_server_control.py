"""The tavelin program from the outside: command line, control by -k and by signals,
re-configuration that keeps a bad file from taking the server down, log rotation,
the PID file, and separate control namespaces for servers side by side."""

import os
import re
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from tavtest import (EventSquatter, Server, binary_dir, minimal_config, run_tavelin,  # noqa: E402
                     source_dir, tavelin_binary, unique_ns)

VERSION_LINE = "Tavelin server 2.1.6\n"
USAGE = ("Tavelin server 2.1.6\n\nUsage: tavelin [-v|-c file|-k <stop|reconfig|rotate>]\nWhere:\n"
         "  -v   Print version and exit.\n  -c   Alternate configuration file.\n"
         "  -k   Signal to a running instance.\n"
         "  -t   Check the configuration (with -c: that file) and exit: 0 when it is sound,\n"
         "       3 when it has errors.\n"
         "  --help, --version   The same as -h and -v.\n")
NO_SERVER = "tavelin: No running copy of this installation was found.\n"
HINT = "The tavelin -h command provides additional information.\n"


class CommandLine(unittest.TestCase):
    def test_options_without_a_server(self):
        # (args, exit code, stdout, text expected in stderr)
        cases = [
            (["-v"], 0, VERSION_LINE, ""),
            (["--version"], 0, VERSION_LINE, ""),
            (["-h"], 0, USAGE, ""),
            (["--help"], 0, USAGE, ""),
            (["--verbose"], 2, "", HINT),
            (["extra"], 2, "", 'unexpected argument "extra"\n' + HINT),
            (["-v", "-k", "stop"], 0, VERSION_LINE, ""),
            (["-h", "-v"], 0, USAGE, ""),
            (["-k", "restart"], 2, "", "Invalid argument for -k.\n" + HINT),
            (["-k", "stop"], 4, "", NO_SERVER),
            (["-k", "Rotate"], 4, "", NO_SERVER),
            (["-k", "RECONFIG"], 4, "", NO_SERVER),
            (["-x"], 2, "", HINT),
            (["-k"], 2, "", HINT),
        ]
        with Server(None) as srv:  # only for the program link named "tavelin"
            for args, rc, out, err in cases:
                with self.subTest(args=args):
                    r = run_tavelin(args, program=srv.program)
                    self.assertEqual(r.returncode, rc, f"exit code: got {r.returncode}, want {rc}")
                    self.assertEqual(r.stdout, out, f"stdout: got {r.stdout!r}, want {out!r}")
                    if err:
                        self.assertIn(err, r.stderr, f"stderr: got {r.stderr!r}, want {err!r}")
                    elif rc == 0:
                        self.assertEqual(r.stderr, "", f"stderr: got {r.stderr!r}, want nothing")

    def test_missing_configuration_file_exits_3_with_the_reason(self):
        with Server(None) as srv:
            srv.start(["-c", str(srv.path("missing.xml"))], ready=False)
            rc = srv.wait_exit()
            self.assertEqual(rc, 3, f"exit code: got {rc}, want 3")
            console = srv.console()
            self.assertIn(f"0 Main.CFG Cannot open the configuration file {srv.path('missing.xml')}: "
                          "(2) No such file or directory", console)
            self.assertIn(f"Could not load configuration from {srv.path('missing.xml')}", console)

    def test_relative_c_is_taken_from_the_current_directory(self):
        # The program lives in srv.dir; the file is given relative to another directory.
        with Server(None) as srv:
            here = srv.path("elsewhere")
            here.mkdir()
            (here / "my.xml").write_text(minimal_config(log_file=None))
            srv.write_config("<server><threads>bad</threads></server>")  # must not be read
            srv.start(["-c", "my.xml"], cwd=here)
            self.assertIn(f"*** Reading the configuration file: {here / 'my.xml'}", srv.console())
            self.assertEqual(srv.stop(), 0)

    def test_check_option(self):
        mods = binary_dir() / "tests" / "modules"
        good = minimal_config(f"<module-dir>{mods}</module-dir><load-module>tm_gamma.so"
                              "</load-module>", log_file="logs/t.log")
        # (name, tavelin.xml, exit code, texts in stdout)
        cases = [
            ("sound", good, 0, ["is sound."]),
            ("bad value", minimal_config("<threads>3000</threads>"), 3,
             ["tavelin.xml:4 <threads>, The value is too large", "has errors."]),
            ("broken XML", "<server><threads>5</threads>", 3, ["Error parsing file", "has errors."]),
            ("missing module", minimal_config(f"<module-dir>{mods}</module-dir>"
                                              "<load-module>nosuch.so</load-module>"), 3,
             ["nosuch.so", "has errors."]),
            ("unknown run-as user", minimal_config("<run-as>no-such-user-tavtest</run-as>"), 3,
             ["<run-as>, Unknown user in no-such-user-tavtest"]),
            ("missing file", None, 3, ["Cannot open the configuration file", "has errors."]),
        ]
        for name, config, rc, texts in cases:
            with self.subTest(name=name), Server(config) as srv:
                srv.path("logs").mkdir()
                r = run_tavelin(["-t"], program=srv.program, cwd=srv.dir)
                self.assertEqual(r.returncode, rc, f"exit code: got {r.returncode}, want {rc}; "
                                                   f"stdout:\n{r.stdout}")
                for text in texts:
                    self.assertIn(text, r.stdout)
                # Nothing is created: no log file, no PID file.
                self.assertFalse(srv.path("logs/t.log").exists(), "-t created the log file")
                self.assertFalse(srv.path("tavelin.log").exists(), "-t created the log file")
        # -t -c names another file; the order of the options does not matter.
        with Server(None) as srv:
            srv.write_config(minimal_config(), name="other.xml")
            for args in (["-t", "-c", "other.xml"], ["-c", "other.xml", "-t"]):
                r = run_tavelin(args, program=srv.program, cwd=srv.dir)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertIn(f"{srv.path('other.xml')} is sound.", r.stdout)

    def test_default_configuration_is_read_from_the_program_directory(self):
        # Started from another directory: tavelin.xml next to the program is used.
        with Server(minimal_config()) as srv:
            srv.start()
            # Before the configuration is applied, messages reach the console only.
            self.assertIn("1 Main.CFG *** Reading the configuration file: tavelin.xml",
                          srv.console())
            self.assertEqual(srv.stop(), 0)


class RunningServer(unittest.TestCase):
    def test_stop_by_k_and_by_signals(self):
        for how in ("-k stop", "SIGTERM", "SIGINT", "SIGABRT"):
            with self.subTest(how=how), Server(minimal_config("<pid-file/>")) as srv:
                srv.start()
                self.assertTrue(srv.path("tavelin.pid").exists(), "PID file missing while running")
                # -v ends before -k: the server must not see a request.
                r = run_tavelin(["-v", "-k", "stop"], ns=srv.ns, program=srv.program)
                self.assertEqual(r.returncode, 0)
                # SIGPIPE is ignored: a peer that went away must not end the server.
                srv.signal(signal.SIGPIPE)
                if how == "-k stop":
                    self.assertEqual(srv.control("stop"), 0)
                else:
                    srv.signal(getattr(signal, how))
                rc = srv.wait_exit()
                self.assertEqual(rc, 0, f"exit code: got {rc}, want 0")
                log = srv.log()
                self.assertEqual(log.count("Stop signal. Shutdown."), 1,
                                 f"stop messages in log:\n{log}")
                self.assertRegex(log, r"\d{8} \d{6} 2 Main\.APP Stop signal\. Shutdown\.")
                self.assertFalse(srv.path("tavelin.pid").exists(), "PID file left after a stop")

    def test_reconfiguration_by_k_and_by_sighup(self):
        for how in ("-k reconfig", "SIGHUP"):
            with self.subTest(how=how), Server(minimal_config("<pid-file/><threads>6</threads>")) as srv:
                srv.start()
                self.assertIn("Threads keep: 6, maximum: 16", srv.log())
                srv.write_config(minimal_config(
                    "<pid-file/><threads>7</threads><threads-max>9</threads-max>"))
                if how == "SIGHUP":
                    srv.signal(signal.SIGHUP)
                else:
                    self.assertEqual(srv.control("reconfig"), 0)
                # The new configuration's PID file is written after its thread
                # limits are logged: wait for the second record of it.
                srv.wait_log(re.compile(r'(?s)PID file "tavelin\.pid" created\..*'
                                        r'Threads keep: 7, maximum: 9.*PID file "tavelin\.pid" created\.'))
                log = srv.log()
                self.assertIn("4 Main.APP Reconfiguration signal.", log)
                self.assertEqual(srv.console().count("*** Reading the configuration file: tavelin.xml"),
                                 2)
                self.assertTrue(srv.running(), "server ended after a good re-configuration")
                # The old configuration's PID file is deleted, the new one writes it again.
                created = log.count('PID file "tavelin.pid" created.')
                self.assertEqual(created, 2, f"PID file created: got {created} times, want 2")
                self.assertNotIn("already exists", log)
                self.assertEqual(srv.path("tavelin.pid").read_text(), f"{srv.pid}\n")
                self.assertEqual(srv.stop(), 0)

    def test_bad_reconfiguration_keeps_the_running_configuration(self):
        start = minimal_config("<pid-file/>\n<threads>6</threads>", level=5)
        # Level 2 would hide the level-4 rotation message below if it took effect.
        # The same PID file named explicitly: releasing the rejected record must not
        # delete the running server's file.
        bad = minimal_config("<pid-file>tavelin.pid</pid-file>\n<threads>3000</threads>", level=2)
        with Server(start) as srv:
            srv.start()
            pid_text = srv.path("tavelin.pid").read_text()
            srv.write_config(bad)
            self.assertEqual(srv.control("reconfig"), 0)
            srv.wait_log("The configuration in force stays")
            log = srv.log()
            self.assertIn("tavelin.xml:5 <threads>, The value is too large", log)
            # Said at level 1, so that the default level shows it.
            self.assertRegex(log, r"\d{6} 1 Main\.CFG The configuration in force stays")
            self.assertTrue(srv.running(), "a bad file took the server down")
            self.assertEqual(srv.path("tavelin.pid").read_text(), pid_text,
                             "PID file changed by a failed re-configuration")
            self.assertEqual(srv.control("rotate"), 0)
            srv.wait_console("Log file rotation signal.")
            self.assertEqual(srv.stop(), 0)
            self.assertFalse(srv.path("tavelin.pid").exists(), "PID file left after a stop")

    def test_reconfiguration_without_logging_keeps_the_log_settings(self):
        with Server(minimal_config(level=5)) as srv:
            srv.start()
            srv.write_config(minimal_config("<threads>8</threads>", log_file=None))
            self.assertEqual(srv.control("reconfig"), 0)
            # Level 5 and the file stay in force.
            srv.wait_log("Threads keep: 8, maximum: 16")
            self.assertEqual(srv.stop(), 0)

    def test_failed_apply_on_reconfiguration_stops_the_server(self):
        mods = binary_dir() / "tests" / "modules"
        base = f"<pid-file/><module-dir>{mods}</module-dir><load-module>tm_gamma.so</load-module>"
        with Server(minimal_config(base)) as srv:
            srv.start()
            srv.write_config(minimal_config(
                base + "<module-gamma><fail-apply>yes</fail-apply></module-gamma>"))
            self.assertEqual(srv.control("reconfig"), 0)
            rc = srv.wait_exit()
            # A failure, so that a service manager restarts the server.
            self.assertEqual(rc, 3, f"exit code: got {rc}, want 3")
            log = srv.log()
            self.assertIn("Application of gamma module configuration failed.", log)
            self.assertIn("Configuration application failed", log)
            self.assertIn("0 Main.APP The new configuration could not be applied: the server "
                          "stops.", log)
            # The module was kept loaded across the switch and unloaded at the end.
            inits = srv.console().count("gamma: init")
            self.assertEqual(inits, 1, f"gamma initialised: got {inits} times, want 1")
            self.assertIn("gamma: done", log)
            self.assertFalse(srv.path("tavelin.pid").exists(), "PID file left after the stop")

    def test_module_error_at_start_exits_3(self):
        mods = binary_dir() / "tests" / "modules"
        config = minimal_config(f"<module-dir>{mods}</module-dir><load-module>tm_needlog.so"
                                "</load-module>")
        with Server(config) as srv:
            srv.start(ready=False)
            rc = srv.wait_exit()
            self.assertEqual(rc, 3, f"exit code: got {rc}, want 3")
            self.assertIn("Module needlog depends on not loaded module log", srv.console())
            self.assertIn("There is a serious configuration error", srv.console())

    def test_broken_xml_on_reconfiguration_keeps_running(self):
        with Server(minimal_config()) as srv:
            srv.start()
            srv.write_config("<server><threads>5</threads>")
            self.assertEqual(srv.control("reconfig"), 0)
            srv.wait_log("There is a serious configuration error")
            self.assertIn("Error parsing file: ", srv.log())
            self.assertTrue(srv.running())
            self.assertEqual(srv.stop(), 0)

    def test_log_rotation_by_k_and_by_sigalrm(self):
        config = minimal_config("", level=5).replace("<level>", "<history>3</history><level>")
        for how in ("-k Rotate", "SIGALRM"):
            with self.subTest(how=how), Server(config) as srv:
                srv.start()
                if how == "SIGALRM":
                    srv.signal(signal.SIGALRM)
                else:
                    self.assertEqual(srv.control("Rotate"), 0)
                srv.wait_console("Log file rotation signal.")
                # The rotated file carries the stamp of its last record.
                stamped = re.compile(r"tavelin-\d{8}-\d{6}\.log")
                rotated = []
                deadline = time.monotonic() + 10
                while not rotated and time.monotonic() < deadline:
                    rotated = [p.name for p in srv.dir.iterdir() if stamped.fullmatch(p.name)]
                    time.sleep(0.05)
                self.assertEqual(len(rotated), 1, f"rotated files: got {rotated}, want one")
                old = srv.log(rotated[0])
                self.assertIn("is running, process", old)
                self.assertIn("Log file rotation signal.", old)
                self.assertEqual(srv.stop(), 0)
                new = srv.log()
                self.assertNotIn("is running, process", new)
                self.assertIn("Stop signal. Shutdown.", new)


class PidFile(unittest.TestCase):
    def test_pid_file_modes(self):
        # (pid-file element, stale file content or None, warning wanted, file owned)
        cases = [
            ("<pid-file/>", None, None, True),
            ("<pid-file> </pid-file>", None, None, True),
            ("<pid-file>run/t.pid</pid-file>", None, None, True),
            ("<pid-file/>", "99999\n", "already exists", False),
            ('<pid-file overwrite="yes"/>', "99999\n", "already exists", False),
            ('<pid-file overwrite="1"/>', "99999\n", "will be overwritten", True),
        ]
        for element, stale, warning, owned in cases:
            with self.subTest(element=element, stale=stale), Server(minimal_config(element)) as srv:
                m = re.search(r">([^<]*)<", element)
                name = (m.group(1).strip() if m else "") or "tavelin.pid"
                path = srv.path(name)
                path.parent.mkdir(parents=True, exist_ok=True)
                if stale is not None:
                    path.write_text(stale)
                srv.start()
                log = srv.log()
                if warning:
                    self.assertIn(f'PID file "{name}" {warning}. Did the previous work terminate '
                                  "abnormally?", log)
                if owned:
                    got = path.read_text()
                    self.assertEqual(got, f"{srv.pid}\n", f"PID file: got {got!r}, want pid and LF")
                else:
                    self.assertEqual(path.read_text(), stale, "kept PID file was changed")
                if stale is None:
                    self.assertIn(f'PID file "{name}" created.', log)
                self.assertEqual(srv.stop(), 0)
                if owned:
                    self.assertFalse(path.exists(), "owned PID file left after a stop")
                else:
                    self.assertEqual(path.read_text(), stale, "kept PID file removed or changed")

    def test_pid_file_that_cannot_be_created_is_not_fatal(self):
        with Server(minimal_config("<pid-file>no/such/dir/t.pid</pid-file>")) as srv:
            srv.start()
            self.assertIn('1 Main.CFG Failed to create PID file "no/such/dir/t.pid": (2) ', srv.log())
            self.assertEqual(srv.stop(), 0)

    def test_unixroot_default_path(self):
        with Server(minimal_config("<pid-file/>")) as srv:
            root = srv.path("root")
            (root / "var" / "run").mkdir(parents=True)
            srv.env["UNIXROOT"] = str(root)
            srv.start()
            pid_path = root / "var" / "run" / "tavelin.pid"
            self.assertEqual(pid_path.read_text(), f"{srv.pid}\n")
            self.assertFalse(srv.path("tavelin.pid").exists())
            self.assertEqual(srv.stop(), 0)
            self.assertFalse(pid_path.exists())


class Namespaces(unittest.TestCase):
    def test_servers_with_own_namespaces_do_not_see_each_other(self):
        with Server(minimal_config()) as a, Server(minimal_config()) as b:
            a.start()
            b.start()
            self.assertEqual(a.control("stop"), 0)
            self.assertEqual(a.wait_exit(), 0)
            self.assertTrue(b.running(), "server b stopped by a's control event")
            self.assertNotIn("Stop signal", b.log())
            self.assertEqual(b.stop(), 0)

    def test_second_server_in_one_namespace_runs_without_events(self):
        ns = unique_ns()
        with Server(minimal_config(), ns=ns) as a, Server(minimal_config(), ns=ns) as b:
            a.start()
            b.start()
            self.assertEqual(b.control("stop"), 0)  # reaches a, the owner
            self.assertEqual(a.wait_exit(), 0)
            self.assertTrue(b.running(), "the second server took the first one's event")
            self.assertIn("1 Main.APP The control events could not be created "
                          f"(\\SEM32\\Tavelin_shutdown is held by process {a.pid} of user ",
                          b.console())
            b.signal(signal.SIGTERM)
            self.assertEqual(b.wait_exit(), 0)

    def test_next_start_after_sigkill_owns_the_names(self):
        with Server(minimal_config("<pid-file/>")) as srv:
            srv.start()
            srv.kill()
            srv.restart_process()
            srv.start()
            self.assertIn('PID file "tavelin.pid" already exists', srv.console()[srv.console_start:])
            self.assertEqual(srv.control("stop"), 0)
            self.assertEqual(srv.wait_exit(), 0)


def user_text(uid):
    import pwd
    try:
        return f"user {pwd.getpwuid(uid).pw_name} (uid {uid})"
    except KeyError:
        return f"uid {uid}"


class TakenEvents(unittest.TestCase):
    """Any local user can bind the control event names before the server starts.
    The server then runs on signals and says who holds the names; -k must neither
    post to that process nor believe its answers."""

    def check_refused(self, srv, squatter, expected):
        for word in ("stop", "reconfig", "rotate"):
            with self.subTest(word=word):
                r = run_tavelin(["-k", word], ns=srv.ns, program=srv.program)
                self.assertEqual(r.returncode, 4, r.stderr)
                self.assertEqual(
                    r.stderr, f"tavelin: The control event is held by process {squatter.pid} of "
                    f"{user_text(squatter.uid)}, which is not {expected}; the request was not "
                    "sent.\n")
        self.assertTrue(srv.running())
        log = srv.log()
        for text in ("Stop signal", "Reconfiguration signal", "Log file rotation signal"):
            self.assertNotIn(text, log)
        self.assertEqual(squatter.posts(), 0, "a request reached the squatter")

    def start_beside(self, srv, squatter):
        srv.start()
        self.assertIn(
            "1 Main.APP The control events could not be created (\\SEM32\\Tavelin_shutdown is "
            f"held by process {squatter.pid} of {user_text(squatter.uid)}); only signals control "
            "this server.", srv.console())

    def test_a_process_that_is_not_the_pid_files_gets_no_request(self):
        # The same user as the server: only the PID file tells them apart.
        with Server(minimal_config("<pid-file/>")) as srv, EventSquatter(srv.ns) as squatter:
            self.start_beside(srv, squatter)
            pid_file = os.path.realpath(srv.dir) + "/tavelin.pid"
            self.check_refused(srv, squatter, f"the server of the PID file {pid_file} "
                               f"(process {srv.pid})")
            # Signals still control it.
            srv.signal(signal.SIGALRM)
            srv.wait_console("Log file rotation signal.")
            srv.signal(signal.SIGTERM)
            self.assertEqual(srv.wait_exit(), 0)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the squatter as another user")
    def test_another_users_process_gets_no_request(self):
        # No PID file: a process of this user, of root or of this program would do.
        with Server(minimal_config()) as srv, EventSquatter(srv.ns, uid=65534) as squatter:
            self.start_beside(srv, squatter)
            self.check_refused(srv, squatter,
                               "a process of this user, of root or of this program")
            srv.signal(signal.SIGTERM)
            self.assertEqual(srv.wait_exit(), 0)

    def test_a_stale_pid_file_falls_back_to_the_user(self):
        # A PID file whose process has ended names nobody: the server of this user
        # that holds the events is the one (-k after a crash keeps working).
        with Server(minimal_config("<pid-file/>")) as srv:
            srv.write_file("tavelin.pid", "999999999\n")
            srv.start()
            self.assertIn("already exists", srv.console())
            self.assertEqual(srv.control("reconfig"), 0)
            srv.wait_log("Reconfiguration signal.")
            self.assertEqual(srv.stop(), 0)


class LogrotateSnippet(unittest.TestCase):
    """examples/logrotate.tavelin: its postrotate script run against a server whose
    control events another process holds (a -k rotate would not reach it)."""

    def script(self, paths):
        text = (source_dir() / "examples" / "logrotate.tavelin").read_text()
        body = re.search(r"postrotate\n(.*?)\n\s*endscript", text, re.S).group(1)
        for installed, here in paths.items():
            self.assertIn(installed, body)
            body = body.replace(installed, here)
        return body

    def test_postrotate_signals_the_server_without_systemd(self):
        # The snippet is meant for a server that keeps no history of its own.
        config = minimal_config("<pid-file/>", level=5).replace("<level>",
                                                                 "<history>0</history><level>")
        with Server(config) as srv, EventSquatter(srv.ns) as squatter:
            srv.start()
            body = self.script({"/run/systemd/system": str(srv.dir / "no-systemd"),
                                "/run/tavelin/tavelin.pid": str(srv.path("tavelin.pid")),
                                "/usr/sbin/tavelin": os.path.realpath(tavelin_binary())})
            os.rename(srv.path("tavelin.log"), srv.path("tavelin.log.1"))
            r = subprocess.run(["sh", "-c", body], capture_output=True, text=True, timeout=10)
            self.assertEqual(r.returncode, 0, r.stderr)
            # The request is logged into the renamed file, the records after it
            # into a new tavelin.log.
            srv.wait_log("Log file rotation signal.", name="tavelin.log.1")
            self.assertEqual(squatter.posts(), 0)
            srv.signal(signal.SIGTERM)
            self.assertEqual(srv.wait_exit(), 0)
            self.assertIn("Stop signal. Shutdown.", srv.log())
            self.assertNotIn("Stop signal", srv.log("tavelin.log.1"))

    def test_postrotate_leaves_other_processes_alone(self):
        # A PID file that names a process of another program is not signalled.
        with Server(None) as srv:
            other = subprocess.Popen(["sleep", "30"])
            try:
                srv.write_file("tavelin.pid", f"{other.pid}\n")
                body = self.script({"/run/systemd/system": str(srv.dir / "no-systemd"),
                                    "/run/tavelin/tavelin.pid": str(srv.path("tavelin.pid")),
                                    "/usr/sbin/tavelin": os.path.realpath(tavelin_binary())})
                r = subprocess.run(["sh", "-c", body], capture_output=True, text=True, timeout=10)
                self.assertEqual(r.returncode, 0, r.stderr)
                time.sleep(0.2)
                self.assertIsNone(other.poll(), "the snippet signalled another program")
            finally:
                other.kill()
                other.wait()

    def test_postrotate_asks_systemd_to_signal_the_main_process(self):
        with Server(None) as srv:
            stub = srv.dir / "bin" / "systemctl"
            stub.parent.mkdir()
            stub.write_text(f'#!/bin/sh\necho "$@" > {srv.dir}/systemctl.args\n')
            stub.chmod(0o755)
            (srv.dir / "systemd").mkdir()
            body = self.script({"/run/systemd/system": str(srv.dir / "systemd")})
            env = dict(os.environ, PATH=f"{stub.parent}:{os.environ['PATH']}")
            r = subprocess.run(["sh", "-c", body], capture_output=True, text=True, timeout=10,
                               env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual((srv.dir / "systemctl.args").read_text(),
                             "kill --kill-whom=main --signal=ALRM tavelin.service\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
