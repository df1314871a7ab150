"""tavweb from the outside: every command-line text and exit code, -k with and without
a running copy, signals, re-configuration (a bad file keeps the running one, a new
binding appears, a removed one goes), log rotation and copies side by side."""

import os
import signal
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fcgiclient  # noqa: E402
from tavtest import unique_ns  # noqa: E402
from webtest import WebServer, run_tavweb, web_config  # noqa: E402

USAGE = (
    "FastCGI Tavelin management, ver. 2.1.6\n\n"
    "Usage: tavweb [-c <file>] [-b <[address|hostname|*|all|any]:port|socket>]\n"
    "              [-l file] [-L...] [-r N]\n"
    "Where:\n"
    "  -c  Configuration file.\n"
    "  -b  Bind to specific IP address and port.\n"
    "      This switch can be specified multiple times.\n"
    "  -l  Log filename. By default, the log file is not used.\n"
    "  -L  Log file properties: screen=yes|no,level=N,history=N,size=N\n"
    "      Default: screen=yes,level=5,history=4\n"
    "  -p  Data directory local path. Default is \".\\tavweb\".\n"
    "  -r  The period of time after which stylesheets will be reloaded.\n"
    "      May have a suffix s,m,h or d - seconds (default), minutes, hours or\n"
    "      days respectively. Default is 15 min.\n"
    "  -k <stop reconfig rotate>\n")


def arg_error(letter, message):
    return f"-{letter}: {message}\nThe tavweb --help command provides additional information.\n"


def served(web, name="web.sock"):
    """Status of a GET through the local socket name."""
    return fcgiclient.request(web.socket(name), fcgiclient.cgi("GET", "/none.tw")).status


class CommandLine(unittest.TestCase):
    def test_texts_and_exit_codes(self):
        # (args, exit code, stdout, text in stderr)
        cases = [
            (["-h"], 1, USAGE, ""),
            (["--help"], 0, USAGE, ""),
            (["-c", "x.xml", "-h", "-k", "stop"], 1, USAGE, ""),
            (["--version"], 0, "FastCGI Tavelin management, ver. 2.1.6\n", ""),
            (["--verbose"], 1, "Unknown switch --verbose\n", ""),
            (["-r", "soon"], 1, arg_error("r", "Invalid timer value"), ""),
            (["-k", "restart"], 1, arg_error("k", "Invalid argument"), ""),
            (["-L", "screen=maybe"], 1, arg_error("L", "Invalid value for 'screen'"), ""),
            (["-L", "level=x"], 1, arg_error("L", "Invalid value for 'level'"), ""),
            (["-L", "screen=no,history=-1"], 1, arg_error("L", "Invalid value for 'history'"), ""),
            (["-L", "size=lots"], 1, arg_error("L", "Invalid value for 'size'"), ""),
            (["-L", "colour=red"], 1, arg_error("L", "Invalid argument"), ""),
            (["-b", "[127.0.0.1"], 1, arg_error("b", "Invalid binding address/port specified"), ""),
            (["-b", "a b:80"], 1, arg_error("b", "Invalid binding address/port specified"), ""),
            (["-b", "127.0.0.1:0"], 1, arg_error("b", "Invalid binding port specified"), ""),
            (["-b", "*:65536"], 1, arg_error("b", "Invalid binding port specified"), ""),
            (["-b", "*:"], 1, arg_error("b", "Invalid binding port specified"), ""),
            (["-x"], 1, "", "invalid option"),
            (["-c"], 1, "", "requires an argument"),
            (["-k", "stop"], 1, "Failed to send signal.\n", ""),
            (["-k", "Rotate"], 1, "Failed to send signal.\n", ""),
            (["-s", "x", "-L", "level=7", "-k", "RECONFIG"], 1, "Failed to send signal.\n", ""),
        ]
        for args, rc, out, err in cases:
            with self.subTest(args=args):
                r = run_tavweb(args)
                self.assertEqual(r.returncode, rc, f"exit code: got {r.returncode}, want {rc}")
                self.assertEqual(r.stdout, out, f"stdout: got {r.stdout!r}, want {out!r}")
                if err:
                    self.assertIn(err, r.stderr)

    def test_runs_without_file_and_bindings(self):
        # No configuration file, no options: the defaults, no listener, still
        # obeying control requests.
        with WebServer(None) as web:
            web.start()
            web.wait_console("There are no listening interfaces")
            self.assertNotIn("Reading the configuration file", web.console())
            self.assertEqual(web.control("stop"), 0)
            self.assertEqual(web.wait_exit(), 0)

    def test_command_line_values_over_the_file(self):
        # The same binding from -b and the file is one listener; -L level=7 passes
        # on the command line, -l and -p count once.
        config = web_config(binds=["web.sock"], level=2, log_file="file.log")
        with WebServer(config) as web:
            web.start(["-b", "web.sock", "-L", "level=7",
                       "-l", "cli.log", "-l", "other.log"], ready=False)
            web.wait_console(web.READY)
            log = web.wait_log("is running", name="cli.log")
            self.assertEqual(log.count("Bind to " + web.socket("web.sock")), 1, log)
            self.assertFalse(web.path("other.log").exists())
            self.assertFalse(web.path("file.log").exists(), "-l replaces the file's log")
            self.assertEqual(web.stop(), 0)

    def test_level_over_five_in_the_file_is_refused(self):
        with WebServer(web_config(level=7)) as web:
            web.start(ready=False)
            self.assertEqual(web.wait_exit(), 1)
            self.assertIn("<level>, The value is too large", web.console())


class Control(unittest.TestCase):
    def test_k_and_signals(self):
        with WebServer(web_config(binds=["web.sock"])) as web:
            web.start()
            self.assertEqual(served(web), 404)
            web.signal(signal.SIGPIPE)  # ignored
            self.assertEqual(web.control("rotate"), 0)
            web.signal(signal.SIGALRM)
            # Logged before the file is rotated, so it is in the old file: the console.
            web.wait_console("Alarm clock signal. Logfiles rotation.")
            at = len(web.log())
            self.assertEqual(web.control("reconfig"), 0)
            web.wait_log("*** Reading the configuration file: tavweb.xml", after=at)
            at = len(web.log())
            web.signal(signal.SIGHUP)
            web.wait_log("Hangup signal. Reconfiguration.", after=at)
            web.wait_log("*** Reading the configuration file", after=at)
            self.assertEqual(served(web), 404)
            self.assertEqual(web.control("stop"), 0)
            self.assertEqual(web.wait_exit(), 0)
            self.assertFalse(os.path.exists(web.socket("web.sock")), "socket file left after the stop")
            web.assert_clean_console()

    def test_stop_signals(self):
        for signum, text in ((signal.SIGTERM, "Terminated"), (signal.SIGINT, "Interrupt"),
                             (signal.SIGABRT, "Aborted")):
            with self.subTest(signal=text), WebServer(web_config(binds=["web.sock"])) as web:
                web.start()
                web.signal(signum)
                self.assertEqual(web.wait_exit(), 0)
                self.assertIn(f"{text} signal. Shutdown.", web.log())

    def test_bad_file_on_reconfiguration_keeps_serving(self):
        with WebServer(web_config(binds=["web.sock"])) as web:
            web.start()
            for bad in ("<tavweb><bind>[x</bind></tavweb>", "<tavweb>", "<other/>",
                        "<tavweb><tvp><server addr='a'/></tvp></tavweb>"):
                with self.subTest(bad=bad):
                    at = len(web.log())
                    web.write_config(bad)
                    self.assertEqual(web.control("reconfig"), 0)
                    web.wait_log("The configuration in force stays", after=at)
                    self.assertEqual(served(web), 404)
            self.assertIn("tavweb.xml:1 <bind>, Invalid binding address/port specified", web.log())
            self.assertIn("Could not load configuration from tavweb.xml", web.log())
            self.assertIn('The "caption" node is not specified', web.log())
            self.assertEqual(web.stop(), 0)

    def test_reconfiguration_changes_the_bindings(self):
        with WebServer(web_config(binds=["a.sock", "b.sock"])) as web:
            web.start()
            self.assertEqual(served(web, "a.sock"), 404)
            at = len(web.log())
            web.write_config(web_config(binds=["b.sock", "c.sock"]))
            self.assertEqual(web.control("reconfig"), 0)
            web.wait_log("Bind to " + web.socket("c.sock"), after=at)
            self.assertFalse(os.path.exists(web.socket("a.sock")), "removed binding still listens")
            self.assertEqual(served(web, "b.sock"), 404)
            self.assertEqual(served(web, "c.sock"), 404)
            self.assertEqual(web.stop(), 0)

    def test_copies_side_by_side(self):
        # Two namespaces: -k reaches only its own copy; a second copy in the same
        # namespace runs without the events (signals still work).
        ns = unique_ns()
        with WebServer(web_config(binds=["a.sock"]), ns=ns) as one, \
                WebServer(web_config(binds=["a.sock"]), ns=ns) as two, \
                WebServer(web_config(binds=["a.sock"])) as other:
            one.start()
            two.start()
            other.start()
            # The copy without the events says so, and who holds them.
            self.assertIn("1 TAVWEB The control events could not be created "
                          f"(\\SEM32\\tavweb_shutdown is held by process {one.pid} of ", two.log())
            self.assertIn("); only signals control this program.", two.log())
            self.assertNotIn("control events could not be created", one.log())
            self.assertEqual(other.control("stop"), 0)
            self.assertEqual(other.wait_exit(), 0)
            self.assertTrue(one.running() and two.running())
            self.assertEqual(one.control("stop"), 0)
            self.assertEqual(one.wait_exit(), 0)
            self.assertTrue(two.running(), "the copy without events took the stop")
            two.signal(signal.SIGTERM)
            self.assertEqual(two.wait_exit(), 0)

    def test_a_ca_file_that_cannot_be_loaded_is_logged(self):
        with WebServer(web_config(binds=["web.sock"], extra="<SSL-ca-file>bad.pem</SSL-ca-file>"),
                       files={"bad.pem": "not a certificate\n"}) as web:
            web.start()
            web.wait_log('Failed to load CA file "bad.pem".')
            self.assertEqual(served(web), 404)
            at = len(web.log())
            self.assertEqual(web.control("reconfig"), 0)
            web.wait_log('Failed to load CA file "bad.pem".', after=at)
            self.assertEqual(web.stop(), 0)

    def test_log_rotation_with_the_file_moved_away(self):
        with WebServer(web_config(binds=["web.sock"])) as web:
            web.start()
            os.rename(web.path("tavweb.log"), web.path("old.log"))
            self.assertEqual(web.control("rotate"), 0)
            served(web)
            time.sleep(0.2)
            self.assertEqual(web.control("stop"), 0)
            self.assertEqual(web.wait_exit(), 0)
            self.assertIn("FastCGI Tavelin management stops", web.log())


if __name__ == "__main__":
    unittest.main()
