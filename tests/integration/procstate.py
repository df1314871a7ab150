"""procstate -- what a running process holds, read from /proc: its open descriptors,
the TCP ports it listens on and its child processes with their states. For tests that prove that a server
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


def listening_ports(pid):
    """The IPv4 TCP ports on which the process holds a listening socket. Unlike a
    refused connect, this does not depend on what other programs on the machine do
    with a port the process has let go (another test may listen there at once)."""
    inodes = set()
    for target in descriptors(pid).values():
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    try:
        with open(f"/proc/{pid}/net/tcp") as f:
            lines = f.read().splitlines()[1:]
    except OSError:
        return ports
    for line in lines:
        fields = line.split()
        # local address "0100007F:1F90", state 0A (listen), inode in field 9
        if len(fields) > 9 and fields[3] == "0A" and fields[9] in inodes:
            ports.add(int(fields[1].split(":")[1], 16))
    return ports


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
