"""Checks the web benchmark's tools (nothing about speed): refcgi answers the 404 page
over TCP and a local socket, fcgiload's modes complete and count what they should."""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

tools = Path(sys.argv[1])
PAGE_TEXT = b"Tavelin management application:\r\nThe requested page does not exist"
EXPECT = (b"Status: 404 Not found\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n"
          % len(PAGE_TEXT) + PAGE_TEXT)


def fields(text):
    words = text.split()
    return {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)}


def run(*args):
    r = subprocess.run([str(tools / "fcgiload"), *args], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return fields(r.stdout)


with tempfile.TemporaryDirectory(prefix="webtools-") as d:
    (Path(d) / "expect.txt").write_bytes(EXPECT)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    for address in (f"127.0.0.1:{port}", f"{d}/ref.sock"):
        ref = subprocess.Popen([str(tools / "refcgi"), address, "upload"], stdout=subprocess.PIPE,
                               env=dict(os.environ, TMP=d))
        try:
            assert b"listening" in ref.stdout.readline()
            time.sleep(0.1)
            for churn in ([], ["--churn"]):
                f = run("get", "--address", address, "--connections", "2", "--duration", "0.3",
                        "--warmup", "0.1", "--expect", f"{d}/expect.txt", *churn)
                assert f["requests"] > 0 and f["errors"] == 0, (address, churn, f)
            f = run("upload", "--address", address, "--size-mb", "2")
            assert f["seconds"] > 0, f
        finally:
            ref.send_signal(signal.SIGTERM)
            ref.wait(timeout=10)
    f = run("copy", "--dir", d, "--size-mb", "2")
    assert f["mb_per_s"] > 0, f
    assert not [n for n in os.listdir(d) if n.startswith(("fcgiload-", "refcgi-"))], os.listdir(d)
print("web tools ok")
