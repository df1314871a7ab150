"""tavtest -- shared helpers for integration tests that run the real tavelin binary.

A Server lives in a temporary directory of its own: its tavelin.xml, any extra files,
and a symbolic link to the built binary (the server makes its program directory the
current directory, so relative names in the configuration resolve inside the
temporary directory). Every Server gets a unique TAVELIN_EVENT_NS, so servers of
tests that run in parallel never see each other's control events, and an ETC of its
own (the directory "etc" in it), so that the resolver never reads the machine's
resolver files.

    from tavtest import Server, run_tavelin
    with Server(CONFIG, files={"mods/x.so": data}) as srv:
        srv.start()                        # waits for the ready line
        assert srv.control("reconfig") == 0
        srv.wait_console("Reconfiguration signal.")
        srv.stop()                         # -k stop, waits for the exit; returns its code
    print(srv.console())                   # still readable until the directory is gone

Console text is what the server prints (log lines without the date); log files are
read from the server's directory with srv.log(name). Waits are bounded and raise
AssertionError with what was seen so far.
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import uuid
from pathlib import Path

# Logged on "Main.APP" once the control events are open and the main loop runs.
READY_TEXT = "is running, process"

DEFAULT_TIMEOUT = 15.0


def binary_dir():
    return Path(os.environ.get("TAVELIN_BINARY_DIR", Path(__file__).resolve().parents[2] / "build"))


def source_dir():
    return Path(os.environ.get("TAVELIN_SOURCE_DIR", Path(__file__).resolve().parents[2]))


def tavelin_binary():
    """Path of the built server program."""
    path = binary_dir() / "server" / "tavelin"
    if not path.exists():
        raise AssertionError(f"tavelin binary not built: {path}")
    return path


def unique_ns():
    return "tavtest-" + uuid.uuid4().hex[:16]


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago (for configurations that
    need a fixed port number)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def on_cpus(count):
    """preexec_fn that puts the server on the first count CPUs this process may use:
    it makes one event loop per CPU, so a test sees the same number of loops on any
    machine."""
    cpus = sorted(os.sched_getaffinity(0))[:count]
    return lambda: os.sched_setaffinity(0, cpus)


def start_on_free_port(make, attempts=8, **start_args):
    """make(port) -> an unstarted Server listening on 127.0.0.1:port; starts it and
    returns (server, port). A port found free may be taken by another process (an
    outgoing connection's local port, another test's server) before the server binds
    it: the server then reports that it could not bind it, and this tries again with
    another port. The servers of failed attempts are cleaned up."""
    for _ in range(attempts):
        port = free_port()
        srv = make(port)
        try:
            srv.start(**start_args)
        except BaseException:
            srv.cleanup()
            raise
        if f"Failed to bind address 127.0.0.1:{port} " not in srv.console():
            return srv, port
        srv.cleanup()
    raise AssertionError(f"no free port for the server after {attempts} attempts")


def run_tavelin(args, ns=None, cwd=None, timeout=DEFAULT_TIMEOUT, env=None, program=None):
    """Runs the binary to completion (for -v, -h, -k ...) and returns the
    subprocess.CompletedProcess with text stdout and stderr."""
    e = dict(os.environ)
    e["TAVELIN_EVENT_NS"] = ns or unique_ns()
    if env:
        e.update(env)
    return subprocess.run([str(program or tavelin_binary()), *args], cwd=cwd, env=e,
                          capture_output=True, text=True, timeout=timeout)


def thread_states(pid):
    """One line per thread of process pid: its id, name, scheduler state and where
    it waits in the kernel (wchan), followed by its kernel stack where that is
    readable (root). For the message of a wait that timed out while the process
    was alive."""
    lines = []
    try:
        tids = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except OSError as e:
        return f"(threads not readable: {e})"
    for tid in tids:
        base = f"/proc/{pid}/task/{tid}"

        def read(name):
            try:
                with open(f"{base}/{name}", errors="replace") as f:
                    return f.read().strip()
            except OSError:
                return ""

        stat = read("stat")
        state = stat.rsplit(")", 1)[-1].split()[0] if ")" in stat else "?"
        main = " (main thread)" if tid == str(pid) else ""
        lines.append(f"{tid}{main} {read('comm')!r} {state} {read('wchan') or '-'}")
        frames = [f for f in read("stack").splitlines()
                  if "do_syscall_64" not in f and "entry_SYSCALL" not in f]
        lines.extend("    " + frame for frame in frames[:3])
    return "\n".join(lines)


def _matches(pattern, text):
    if isinstance(pattern, re.Pattern):
        return pattern.search(text) is not None
    return pattern in text


class Server:
    """One tavelin process in a temporary directory.

    config: text of tavelin.xml (None: write none). files: {relative path: str or
    bytes} written next to it. env: extra environment variables. ns: the event
    namespace (default: a unique one). Subclasses for the other programs change the
    class attributes below."""

    PROGRAM = "tavelin"  # name of the link to the binary in the directory
    CONFIG = "tavelin.xml"
    LOG = "tavelin.log"
    READY = READY_TEXT

    @staticmethod
    def binary():
        return tavelin_binary()

    def start_dir(self):
        """Working directory of the process: another one than its own, so that the
        server's change to its program directory matters."""
        return tempfile.gettempdir()

    def __init__(self, config, files=None, env=None, ns=None):
        self.dir = Path(tempfile.mkdtemp(prefix="tavtest-"))
        self.ns = ns or unique_ns()
        self.env = dict(os.environ)
        self.env["TAVELIN_EVENT_NS"] = self.ns
        self.env.pop("UNIXROOT", None)
        # The resolver reads its files from $ETC: an empty directory of the server's
        # own, so that no test asks the machine's name servers (tests that need
        # resolver files write them there, or set ETC themselves).
        self.env["ETC"] = str(self.dir / "etc")
        self.env.pop("USE_HOSTS_FIRST", None)
        if env:
            self.env.update(env)
        self.program = self.dir / self.PROGRAM
        os.symlink(self.binary(), self.program)
        self.console_path = self.dir / "console.out"
        self.proc = None
        self.last_control = None  # (word, CompletedProcess) of the latest control()
        self._console_file = None
        self.console_start = 0  # console offset where the latest start() began
        if config is not None:
            self.write_config(config)
        for name, data in (files or {}).items():
            self.write_file(name, data)

    # -- files -------------------------------------------------------------
    def write_file(self, name, data):
        path = self.dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(data, bytes):
            path.write_bytes(data)
        else:
            path.write_text(data)
        return path

    def write_config(self, text, name=None):
        return self.write_file(name or self.CONFIG, text)

    def path(self, name):
        return self.dir / name

    def log(self, name=None):
        """Text of a log file in the server's directory ('' when missing)."""
        p = self.dir / (name or self.LOG)
        return p.read_text(errors="replace") if p.exists() else ""

    def console(self):
        """Everything the server printed on stdout and stderr so far."""
        if not self.console_path.exists():
            return ""
        return self.console_path.read_text(errors="replace")

    # -- process -----------------------------------------------------------
    def start(self, args=(), ready=True, timeout=DEFAULT_TIMEOUT, preexec_fn=None, cwd=None):
        """Starts the server (from cwd, by default from another directory, so that
        its own change of directory matters). With ready, waits for its ready line.
        preexec_fn runs in the child before the program (resource limits, for
        example)."""
        assert self.proc is None, "server already started"
        self.console_start = len(self.console())
        self._console_file = open(self.console_path, "ab")
        self.proc = subprocess.Popen([str(self.program), *args], cwd=cwd or self.start_dir(),
                                     env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self._console_file, stderr=subprocess.STDOUT,
                                     preexec_fn=preexec_fn)
        if ready:
            self.wait_console(self.READY, timeout=timeout, after=self.console_start)
        return self

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def control(self, word, timeout=DEFAULT_TIMEOUT):
        """PROGRAM -k word in this server's namespace; returns the exit code."""
        result = run_tavelin(["-k", word], ns=self.ns, timeout=timeout, program=self.program)
        self.last_control = (word, result)
        return result.returncode

    def signal(self, signum):
        self.proc.send_signal(signum)

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the process to end; returns its exit code."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"server did not exit within {timeout}s; console:\n{self.console()}")

    def stop(self, timeout=DEFAULT_TIMEOUT):
        """Stops a running server with -k stop (SIGTERM when that fails) and returns
        its exit code; None when it was not started."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            if self.control("stop") != 0:
                self.proc.terminate()
        rc = self.wait_exit(timeout)
        self._close_console()
        return rc

    def kill(self):
        """SIGKILL, as a crash would end it."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=DEFAULT_TIMEOUT)
        self._close_console()

    def restart_process(self):
        """Forget the ended process so that start() may run the server again in the
        same directory."""
        assert self.proc is None or self.proc.poll() is not None
        self._close_console()
        self.proc = None

    def _close_console(self):
        if self._console_file:
            self._console_file.close()
            self._console_file = None

    # -- waiting -----------------------------------------------------------
    def _wait(self, what, read, pattern, timeout, after):
        deadline = time.monotonic() + timeout
        while True:
            text = read()[after:]
            if _matches(pattern, text):
                return text
            if self.proc is not None and self.proc.poll() is not None:
                text = read()[after:]
                if _matches(pattern, text):
                    return text
                raise AssertionError(f"server exited ({self.proc.returncode}) before {what} "
                                     f"showed {pattern!r}; console:\n{self.console()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"{what} did not show {pattern!r} within {timeout}s; "
                                     f"got:\n{text}{self._running_state()}")
            time.sleep(0.05)

    def _running_state(self):
        """What a wait that timed out adds: the outcome of the last -k and the
        threads of the server while it runs."""
        out = ""
        if self.last_control is not None:
            word, result = self.last_control
            out += (f"\nlast -k {word}: exit {result.returncode}, "
                    f"output {(result.stdout + result.stderr).strip()!r}")
        if self.proc is not None and self.proc.poll() is None:
            out += f"\nthreads of the server (process {self.proc.pid}):\n"
            out += thread_states(self.proc.pid)
        return out

    def wait_console(self, pattern, timeout=DEFAULT_TIMEOUT, after=0):
        """Waits until the console (from character offset after) holds pattern (a
        substring or a compiled regular expression); returns that console text."""
        return self._wait("console", self.console, pattern, timeout, after)

    def wait_log(self, pattern, name=None, timeout=DEFAULT_TIMEOUT, after=0):
        """The same for a log file in the server's directory."""
        name = name or self.LOG
        return self._wait(name, lambda: self.log(name), pattern, timeout, after)

    def cleanup(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=DEFAULT_TIMEOUT)
        self._close_console()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if exc[0] is not None:
            print(f"--- console of the server in {self.dir}:\n{self.console()}")
        self.cleanup()
        return False


_SQUATTER = r"""
import select, socket, sys
ns, names = sys.argv[1].encode(), sys.argv[2:]
socks = []
for name in names:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(b"\0tavelin.event:" + ns + b"\0" + name.upper().encode())
    socks.append(s)
print("ready", flush=True)
while True:
    for s in select.select(socks, [], [])[0]:
        data, sender = s.recvfrom(16)
        print("post", flush=True)
        if sender:
            s.sendto(b"Y", sender)  # says "taken" to whoever asks
"""

SERVER_EVENTS = ("\\SEM32\\Tavelin_shutdown", "\\SEM32\\Tavelin_reconfig",
                 "\\SEM32\\Tavelin_rotate")


class EventSquatter:
    """A process that binds the control event names of namespace ns before a server
    does (as any local user can), answers every post with 'taken' and counts the
    posts. uid: run it as that user (needs root; None: the test's own user)."""

    def __init__(self, ns, names=SERVER_EVENTS, uid=None):
        self.uid = os.getuid() if uid is None else uid

        def become():
            if uid is not None:
                os.setgroups([])
                os.setgid(uid)
                os.setuid(uid)
        # The system's interpreter: another user may not be able to run the test's.
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", _SQUATTER, ns, *names],
                                     stdout=subprocess.PIPE, text=True, preexec_fn=become)
        if self.proc.stdout.readline().strip() != "ready":
            self.proc.kill()
            raise AssertionError("the squatter could not bind the event names")

    @property
    def pid(self):
        return self.proc.pid

    def posts(self):
        """Stops it and returns how many posts reached it."""
        self.stop()
        return self.proc.stdout.read().count("post")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=DEFAULT_TIMEOUT)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        self.proc.stdout.close()
        return False


def minimal_config(extra="", level=5, log_file="tavelin.log", screen=1):
    """A tavelin.xml with a log file and the given extra elements inside <server>."""
    logging = (f"<logging><file>{log_file}</file><screen>{screen}</screen>"
               f"<level>{level}</level></logging>") if log_file else ""
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<server>\n{logging}\n{extra}\n</server>\n'
