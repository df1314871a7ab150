"""bench/benchprocs -- what the Python benchmarks share: free loopback ports, waiting for
a started program to listen, and the programs a benchmark starts (their output kept in
its scratch folder, all stopped together at the end)."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what, family, timeout=20):
    """Waits until something listens on the loopback port; ends the benchmark (its name
    family in front of the reason) when proc ends first or the time runs out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"{family}: {what} exited at start")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    sys.exit(f"{family}: {what} does not listen on {port}")


def cpu_seconds(pid):
    """The processor time (user and system) used so far by the process pid and every
    live process below it (a benchmark may run a program under a wrapper)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            children.setdefault(int(fields[1]), []).append((int(entry), fields))
    ticks = os.sysconf("SC_CLK_TCK")
    total, todo = 0, [pid]
    try:
        own = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        total += int(own[11]) + int(own[12])
    except OSError:
        return 0.0
    while todo:
        for child, fields in children.get(todo.pop(), []):
            total += int(fields[11]) + int(fields[12])
            todo.append(child)
    return total / ticks


class Programs:
    """The programs of one benchmark: started with their output in dir/<what>.out,
    stopped in reverse order (SIGTERM, SIGKILL after 15 s), dir removed at the end."""

    def __init__(self, scratch, env=None):
        self.dir = scratch
        self.env = env
        self.procs = []

    def start(self, args, what, cwd=None, env=None):
        out = open(self.dir / f"{what}.out", "wb")
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                             cwd=cwd, env=env if env is not None else self.env)
        self.procs.append(p)
        return p

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
