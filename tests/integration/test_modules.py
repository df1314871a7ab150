"""Module loader with the real server: purpose-built modules (tests/modules) log
every lifecycle call as "<name>: <call>" on facility TESTMOD, the line-protocol
module on LINEPROTO; the tests read the order of those calls from the console,
which (unlike the log file, opened only when the first configuration is applied)
also shows the loading of the first configuration."""

import os
import re
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from tavtest import Server, binary_dir, minimal_config  # noqa: E402

TEST_MODS = binary_dir() / "tests" / "modules"
LINEPROTO = binary_dir() / "modules" / "lineproto.so"

# A log file line, or a console line (the console leaves the date out).
LINE = re.compile(r"^(?:\d{8} )?\d{6} \d (TESTMOD|LINEPROTO) (.*)$", re.M)


def calls(log):
    """Lifecycle calls in log order: "alpha: init", "lineproto: readConfig ..."."""
    out = []
    for facility, text in LINE.findall(log):
        out.append(text if facility == "TESTMOD" else "lineproto: " + text)
    return out


def of(name, seen):
    """The calls of one module, without its name."""
    prefix = name + ": "
    return [c[len(prefix):] for c in seen if c.startswith(prefix)]


def config(modules, extra="", module_dir=TEST_MODS):
    loads = "\n".join(f"<load-module>{m}</load-module>" for m in modules)
    return minimal_config(f"<module-dir>{module_dir}</module-dir>\n{loads}\n{extra}")


class LoadApplyRelease(unittest.TestCase):
    def test_dependency_order(self):
        # alpha needs beta, beta needs gamma (and optionally a module "log", absent).
        cfg = config(["tm_alpha.so", "tm_beta.so", "tm_gamma.so"],
                     "<module-alpha><tag>first</tag></module-alpha>")
        with Server(cfg) as srv:
            srv.start()
            self.assertEqual(srv.stop(), 0)
            seen = calls(srv.console())
            want = [
                "alpha: init", "alpha: readConfig section",
                "beta: init", "beta: readConfig none",
                "gamma: init", "gamma: readConfig none",
                # applied dependencies first
                "gamma: applyConfig",
                "gamma: sees interface of alpha", "gamma: sees interface of beta",
                "gamma: sees interface of gamma",
                "beta: applyConfig",
                "beta: sees interface of alpha", "beta: sees interface of beta",
                "beta: sees interface of gamma",
                "alpha: applyConfig tag first",
                "alpha: sees interface of alpha", "alpha: sees interface of beta",
                "alpha: sees interface of gamma",
                # released dependents first
                "alpha: freeConfig", "alpha: done",
                "beta: freeConfig", "beta: done",
                "gamma: freeConfig", "gamma: done",
            ]
            self.assertEqual(seen, want, f"got {seen}, want {want}")

    def test_same_library_twice(self):
        cfg = config(["tm_gamma.so", "tm_gamma.so", str(TEST_MODS / "tm_gamma.so")])
        with Server(cfg) as srv:
            srv.start()
            self.assertEqual(srv.stop(), 0)
            log = srv.console()
            self.assertEqual(log.count("Module 'gamma' has already been loaded"), 2, log)
            seen = of("gamma", calls(log))
            want = ["init", "readConfig none", "applyConfig", "sees interface of gamma",
                    "freeConfig", "done"]
            self.assertEqual(seen, want, f"got {seen}, want {want}")

    def test_optional_dependency_without_module(self):
        # beta lists "?log": no module named log is needed.
        cfg = config(["tm_beta.so", "tm_gamma.so"])
        with Server(cfg) as srv:
            srv.start()
            self.assertEqual(srv.stop(), 0)
            self.assertIn("applyConfig", of("beta", calls(srv.console())))
            self.assertNotIn("depends on not loaded module", srv.console())


class ServicesFromC(unittest.TestCase):
    def test_service_slots_called_from_a_c_module(self):
        section = ('<module-svccheck flag="yes"><word>two</word><period>2m</period>'
                   "<size>3k</size><list>a b</list><list>c</list>"
                   '<acl><addr type="permit">10.0.0.0/8</addr></acl></module-svccheck>')
        with Server(config(["tm_svccheck.so"], section)) as srv:
            srv.start()
            self.assertEqual(srv.stop(), 0)
            got = of("svccheck", calls(srv.console()))
            failed = [c for c in got if c.startswith("FAIL")]
            self.assertEqual(failed, [], f"got {got}")
            self.assertRegex(" ".join(got), r"\b\d+ checks, 0 failed", f"got {got}")


class LoadFailures(unittest.TestCase):
    """Each configuration fails to load at start: exit code 3, the message of the
    failure, and the modules loaded so far are unloaded again."""

    def run_failing(self, modules, extra="", module_dir=TEST_MODS):
        with Server(config(modules, extra, module_dir)) as srv:
            srv.start(ready=False)
            rc = srv.wait_exit()
            return rc, srv.console()

    def test_failure_table(self):
        long_name = "x" * 250 + ".so"
        cases = [
            ("required dependency missing", ["tm_needlog.so"], "",
             "Module needlog depends on not loaded module log",
             {"needlog": ["init", "readConfig none", "freeConfig", "done"]}),
            ("no entry point", ["tm_noinit.so"], "",
             f"modInit was not found in module {TEST_MODS}/tm_noinit.so", {}),
            ("entry point returns none", ["tm_initnone.so"], "",
             f"{TEST_MODS}/tm_initnone.so module initialization error",
             {"initnone": ["init"]}),
            ("library missing", ["tm_absent.so"], "",
             f"{TEST_MODS}/tm_absent.so module loading error", {}),
            ("path too long", [long_name], "",
             f"The path to the '{long_name}' module is too long.", {}),
            ("readConfig fails", ["tm_gamma.so"],
             "<module-gamma><fail-read>yes</fail-read></module-gamma>",
             "gamma: readConfig fails",
             {"gamma": ["init", "readConfig section", "readConfig fails", "done"]}),
            ("readConfig fails after another module loaded", ["tm_gamma.so", "tm_beta.so"],
             "<module-beta><fail-read>on</fail-read></module-beta>",
             "beta: readConfig fails",
             {"gamma": ["init", "readConfig none", "freeConfig", "done"],
              "beta": ["init", "readConfig section", "readConfig fails", "done"]}),
        ]
        for name, modules, extra, message, want_calls in cases:
            with self.subTest(name):
                rc, text = self.run_failing(modules, extra)
                self.assertEqual(rc, 3, f"got exit code {rc}, want 3:\n{text}")
                self.assertIn(message, text)
                seen = calls(text)
                for module, want in want_calls.items():
                    got = of(module, seen)
                    self.assertEqual(got, want, f"{module}: got {got}, want {want}")

    def test_module_dir_is_prefixed(self):
        # A relative "load-module" text is looked up in the module directory, with
        # a backslash taken as the separator.
        rc, text = self.run_failing(["sub\\tm_absent.so"], module_dir="/nonexistent\\mods")
        self.assertEqual(rc, 3)
        self.assertIn("/nonexistent/mods/sub/tm_absent.so module loading error", text)

    def test_absolute_path_is_kept(self):
        rc, text = self.run_failing(["\\nonexistent\\tm_absent.so"])
        self.assertEqual(rc, 3)
        self.assertIn("/nonexistent/tm_absent.so module loading error", text)


class Reconfiguration(unittest.TestCase):
    def test_unchanged_file(self):
        cfg = config(["tm_gamma.so", str(LINEPROTO)],
                     "<module-lineproto><greeting>hello there</greeting></module-lineproto>")
        with Server(cfg) as srv:
            srv.start()
            mark = len(srv.console())
            self.assertEqual(srv.control("reconfig"), 0)
            srv.wait_console("gamma: applyConfig", after=mark)
            srv.wait_console('LINEPROTO applyConfig greeting "hello there"', after=mark)
            after = calls(srv.console()[mark:])
            self.assertEqual(of("gamma", after),
                             ["readConfig none", "freeConfig", "applyConfig",
                              "sees interface of gamma"],
                             f"got {after}")
            self.assertEqual(of("lineproto", after),
                             ['readConfig greeting "hello there"',
                              'freeConfig greeting "hello there"',
                              'applyConfig greeting "hello there"'],
                             f"got {after}")
            self.assertEqual(srv.stop(), 0)

    def test_dropped_and_added_modules(self):
        first = config(["tm_gamma.so", str(LINEPROTO)])
        second = config([str(LINEPROTO), "tm_delta.so"])
        with Server(first) as srv:
            srv.start()
            mark = len(srv.console())
            srv.write_config(second)
            self.assertEqual(srv.control("reconfig"), 0)
            srv.wait_console("delta: applyConfig", after=mark)
            after = calls(srv.console()[mark:])
            self.assertEqual(of("gamma", after), ["freeConfig", "done"], f"got {after}")
            self.assertEqual(of("delta", after),
                             ["init", "readConfig none", "applyConfig"], f"got {after}")
            got = of("lineproto", after)
            self.assertNotIn("init", got)
            self.assertNotIn("done", got)
            self.assertEqual(srv.stop(), 0)
            end = calls(srv.console())
            self.assertEqual(end[-4:], ['lineproto: freeConfig greeting "lineproto ready"',
                                        "lineproto: done", "delta: freeConfig", "delta: done"],
                             f"got {end}")

    def test_cycle_stops_the_server_and_release_terminates(self):
        first = config(["tm_gamma.so"])
        cycle = config(["tm_cycb.so", "tm_cyca.so"])
        with Server(first) as srv:
            srv.start()
            mark = len(srv.console())
            srv.write_config(cycle)
            self.assertEqual(srv.control("reconfig"), 0)
            rc = srv.wait_exit()
            log = srv.console()[mark:]
            self.assertIn("A cyclic dependence of modules cyca and cycb was found", log)
            after = calls(log)
            for name in ("cyca", "cycb"):
                got = of(name, after)
                self.assertEqual(got, ["init", "readConfig none", "freeConfig", "done"],
                                 f"{name}: got {got}")
            self.assertEqual(of("gamma", after), ["freeConfig", "done"], f"got {after}")
            self.assertIsNotNone(rc)


if __name__ == "__main__":
    unittest.main(verbosity=2)
