"""tvpcli -- runs the TVP client (webadmin/tvp) through the test program tvpcli
(tests/webadmin/tvpcli.cpp): a script of calls in, one result line per call out.

    from tvpcli import run, esc, unesc
    out = run(["init", f"connect {srv.endpoint}", "login admin@example.org secret"])
    out[1] == ["connect", "0", "-"]          # each line split into words

Values in the script and texts in the results use the escapes of the program
(\\\\ \\r \\n \\t \\0 \\xNN, a blank as \\x20); esc() writes them, unesc() reads them.
"""

import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from tavtest import binary_dir  # noqa: E402


def program():
    path = binary_dir() / "tests" / "tvpcli"
    if not path.exists():
        raise AssertionError(f"tvpcli not built: {path}")
    return path


def esc(value):
    """A value for a script line (str or bytes)."""
    if isinstance(value, str):
        value = value.encode()
    out = []
    for b in value:
        c = chr(b)
        if c == "\\":
            out.append("\\\\")
        elif 0x21 <= b < 0x7F:
            out.append(c)
        else:
            out.append("\\x%02x" % b)
    return "".join(out) or "\\x"  # never an empty word


def unesc(word):
    """The bytes of a printed text ("-" is the empty text)."""
    if word == "-":
        return b""
    out, i = bytearray(), 0
    while i < len(word):
        c = word[i]
        if c == "\\" and i + 1 < len(word):
            n = word[i + 1]
            if n == "x":
                out.append(int(word[i + 2:i + 4], 16))
                i += 4
                continue
            out += {"r": b"\r", "n": b"\n", "t": b"\t", "0": b"\0"}.get(n, n.encode())
            i += 2
            continue
        out += c.encode()
        i += 1
    return bytes(out)


def run(script, env=None, timeout=60):
    """Runs the calls (a list of lines) and returns the result lines split into words.
    Raises AssertionError when the program fails or hangs."""
    e = dict(os.environ)
    if env:
        e.update(env)
    r = subprocess.run([str(program())], input="\n".join(script) + "\n", capture_output=True,
                       text=True, timeout=timeout, env=e)
    if r.returncode != 0:
        raise AssertionError(f"tvpcli exited with {r.returncode}:\n{r.stdout}\n{r.stderr}")
    return [ln.split(" ") for ln in r.stdout.splitlines()]
