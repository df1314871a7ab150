"""procstate -- what a running process holds, read from /proc: its open descriptors
and its child processes with their states. For tests that prove that a server
leaves nothing behind (no zombie, no descriptor, no temporary file).

    base = procstate.descriptors(srv.pid)
    ...
    procstate.wait_for(lambda: not procstate.children(srv.pid))
    assert procstate.descriptors(srv.pid).keys() == base.keys()
"""

import os
import time


def descriptors(pid):
    """{descriptor number: what it refers to} of a process ({} when it is gone)."""
    out = {}
    base = f"/proc/{pid}/fd"
    try:
        names = os.listdir(base)
    except OSError:
        return out
    for name in names:
        try:
            out[int(name)] = os.readlink(f"{base}/{name}")
        except OSError:
            pass  # closed while we looked
    return out


def _stat(pid):
    """(state, parent pid, command name) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            line = f.read()
    except OSError:
        return None
    # "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    close = line.rfind(")")
    fields = line[close + 2:].split()
    return fields[0], int(fields[1]), line[line.find("(") + 1:close]


def children(pid):
    """[(pid, state, command name)] of the processes whose parent is pid; state "Z"
    is a zombie."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        stat = _stat(int(name))
        if stat is not None and stat[1] == pid:
            out.append((int(name), stat[0], stat[2]))
    return out


def running(pid):
    """True while the process exists and is not a zombie."""
    stat = _stat(pid)
    return stat is not None and stat[0] != "Z"


def wait_for(predicate, timeout=10.0, interval=0.05):
    """Calls predicate until it returns something true or the time is up; returns
    its last result."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result or time.monotonic() > deadline:
            return result
        time.sleep(interval)
