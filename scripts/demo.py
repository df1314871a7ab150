#!/usr/bin/env python3
"""make demo: the whole system on this machine, in a fresh scratch directory.

1. tavmigr converts the sample Weasel installation of examples/weasel into a mail
   store (RUN/store); the demo then makes one user a domain operator and lets one
   edit her own address card (flags the migration cannot write).
2. tavelin runs on examples/tavelin.xml with the line protocol on DEMO_PORT and the
   management module over that store on DEMO_TVP_PORT (its log is echoed here).
3. tavweb serves the web administration over a local socket, with the shipped
   stylesheet and texts of webadmin/data.
4. nginx, as examples/nginx-tavweb.conf sets it up, listens on 127.0.0.1:DEMO_WEB_PORT
   and serves the pages' static files itself.

It prints the URL and the demo accounts; Ctrl+C (or RUN/tavelin -k stop) stops all of
it. Environment: DEMO_PORT (2525), DEMO_WEB_PORT (8080), DEMO_TVP_PORT (8123), DEMO_RUN
(demo-run). Usage: scripts/demo.py BUILD_DIR (scripts/demo.sh calls it).
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]

# (address, password, what the account shows)
ACCOUNTS = [
    ("postmaster@example.org", "demo-admin", "administrator"),
    ("ops@example.org", "demo-oper", "domain operator of example.org"),
    ("alice@example.org", "demo-user", "user (may edit her own address card)"),
]
# Flags the migration cannot write: user.dat lines added after it.
FLAGS = {"example.org/ops": "OPER", "example.org/alice": "VCEDIT"}


def fail(text):
    print(f"demo: {text}", file=sys.stderr)
    sys.exit(1)


def port_of(name, default):
    text = os.environ.get(name, str(default))
    if not text.isdigit():
        fail(f"{name} must be a port number, not '{text}'")
    port = int(text)
    if not 1 <= port <= 65535:
        fail(f"{name} must lie between 1 and 65535, not {port}")
    return port


def wait_for(what, connect, proc, log, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        try:
            connect().close()
            return
        except OSError:
            pass
        if proc.poll() is not None:
            fail(f"{what} ended at start (exit {proc.returncode}); see {log}")
        if time.monotonic() > deadline:
            fail(f"{what} does not answer after {timeout} s; see {log}")
        time.sleep(0.05)


def tcp(port):
    return lambda: socket.create_connection(("127.0.0.1", port), timeout=1)


def unix(path):
    def connect():
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(1)
        try:
            s.connect(str(path))
        except OSError:
            s.close()
            raise
        return s
    return connect


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def add_flags(store):
    for user, flag in FLAGS.items():
        path = store / user / "user.dat"
        lines = [l for l in path.read_text().splitlines() if l]
        old = [l for l in lines if l.startswith("flags ")]
        lines = [l for l in lines if not l.startswith("flags ")]
        lines.append((old[0] + " " + flag) if old else "flags " + flag)
        temp = path.with_name(".user.dat.demo")
        temp.write_text("".join(l + "\n" for l in lines))
        os.chmod(temp, 0o600)
        os.replace(temp, path)


def server_config(run, port, tvp_port):
    """examples/tavelin.xml with the demo's ports, store and the management module."""
    text = (SOURCE / "examples" / "tavelin.xml").read_text()
    if "127.0.0.1:2525" not in text:
        fail("examples/tavelin.xml has no 127.0.0.1:2525 bind to move to the demo's port")
    text = text.replace("127.0.0.1:2525", f"127.0.0.1:{port}")
    mail = re.search(r"(\s*)<module-mail>.*?</module-mail>", text, re.S)
    if mail is None:
        fail("examples/tavelin.xml has no module-mail section")
    section = mail.group(0)
    section = re.sub(r"<store>.*?</store>", f"<store>{run / 'store'}</store>", section)
    section = re.sub(r"<bind>127\.0\.0\.1:\d+</bind>", f"<bind>127.0.0.1:{tvp_port}</bind>", section)
    # Out of the comment the example keeps it in, and loaded.
    text = text.replace(mail.group(0), "")
    text = text.replace("</server>", f"  <load-module>mail.so</load-module>{section}\n</server>")
    return text


def web_config(data, tvp_port):
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<tavweb>
  <logging><file>tavweb.log</file><screen>no</screen><level>4</level></logging>
  <bind>web.sock</bind>
  <data-path>{data}</data-path>
  <tvp>
    <server addr="tcp://127.0.0.1:{tvp_port}"><caption>Demo mail server</caption></server>
  </tvp>
</tavweb>
"""


def nginx_config(run, web_port, socket_path, data):
    site = (SOURCE / "examples" / "nginx-tavweb.conf").read_text()
    site = site.replace("unix:/run/tavweb/tavweb.sock", f"unix:{socket_path}")
    site = site.replace("listen 443 ssl;", f"listen 127.0.0.1:{web_port};")
    site = site.replace("/usr/share/tavweb/static/", f"{data}/static/")
    site = "\n".join(l for l in site.splitlines() if "ssl_certificate" not in l)
    prefix = run / "nginx"
    user = "user root;" if os.geteuid() == 0 else ""
    for name in ("fastcgi_params", "mime.types"):
        if Path("/etc/nginx", name).exists():
            shutil.copy(Path("/etc/nginx", name), prefix / name)
    return f"""daemon off;
master_process on;
worker_processes 1;
{user}
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 256; }}
http {{
    include mime.types;
    default_type application/octet-stream;
    access_log {prefix}/access.log;
    client_body_temp_path {prefix}/body;
    fastcgi_temp_path {prefix}/fastcgi;
    proxy_temp_path {prefix}/proxy;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
{site}
}}
"""


def stop(procs):
    """Asks each program to stop (last started first), then waits; kills what hangs."""
    for name, proc, how in reversed(procs):
        if proc.poll() is None:
            try:
                proc.send_signal(how)
            except ProcessLookupError:
                pass
    for name, proc, how in reversed(procs):
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            print(f"demo: {name} does not stop; killing it", file=sys.stderr)
            proc.kill()
            proc.wait()


def main():
    if len(sys.argv) != 2:
        fail("usage: scripts/demo.py BUILD_DIR")
    build = Path(sys.argv[1]).resolve()
    binaries = {"tavelin": build / "server" / "tavelin", "tavweb": build / "webadmin" / "tavweb",
                "tavmigr": build / "migrate" / "tavmigr"}
    for name, path in binaries.items():
        if not os.access(path, os.X_OK):
            fail(f"{path} is not built (run make build)")
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.access(nginx, os.X_OK):
        fail("nginx is not installed (scripts/install-deps.sh installs nginx-light)")
    port = port_of("DEMO_PORT", 2525)
    web_port = port_of("DEMO_WEB_PORT", 8080)
    tvp_port = port_of("DEMO_TVP_PORT", 8123)
    if len({port, web_port, tvp_port}) != 3:
        fail("DEMO_PORT, DEMO_WEB_PORT and DEMO_TVP_PORT must differ")
    for name, p in (("DEMO_PORT", port), ("DEMO_WEB_PORT", web_port), ("DEMO_TVP_PORT", tvp_port)):
        if not port_free(p):
            fail(f"port {p} on 127.0.0.1 is taken: choose another with {name}=...")

    run = Path(os.environ.get("DEMO_RUN", "demo-run")).resolve()
    shutil.rmtree(run, ignore_errors=True)
    (run / "web" / "run").mkdir(parents=True)
    (run / "web" / "tmp").mkdir(mode=0o700)
    (run / "nginx").mkdir()
    data = SOURCE / "webadmin" / "data"

    # 1. The store, from the sample Weasel installation.
    weasel = SOURCE / "examples" / "weasel"
    with open(run / "tavmigr.out", "wb") as out:
        r = subprocess.run([str(binaries["tavmigr"]), "-s", str(weasel), "-d", str(run / "store"),
                            "-m", str(weasel / "mailroot")], cwd=run, stdout=out, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        fail(f"tavmigr failed ({r.returncode}); see {run / 'tavmigr.out'}")
    add_flags(run / "store")
    print(f"demo: tavmigr converted examples/weasel into {run / 'store'}")

    # 2-4. The programs. The server makes its own directory the current one, so it
    # runs from a link inside the scratch directory.
    os.symlink(binaries["tavelin"], run / "tavelin")
    os.symlink(build / "modules", run / "modules")
    (run / "tavelin.xml").write_text(server_config(run, port, tvp_port))
    (run / "web" / "tavweb.xml").write_text(web_config(data, tvp_port))
    (run / "nginx" / "nginx.conf").write_text(nginx_config(run, web_port, run / "web" / "run" / "web.sock", data))

    procs = []
    # Local sockets of the demo's own (the management module also listens on one).
    (run / "sockets").mkdir(mode=0o700)
    env = dict(os.environ, TAVELIN_SOCKET_DIR=str(run / "sockets"))
    web_env = dict(env, TAVELIN_SOCKET_DIR=str(run / "web" / "run"), TMP=str(run / "web" / "tmp"))
    interrupted = []
    signal.signal(signal.SIGINT, lambda *a: interrupted.append(1))
    signal.signal(signal.SIGTERM, lambda *a: interrupted.append(1))
    try:
        server = subprocess.Popen([str(run / "tavelin")], cwd=run, env=env, stdin=subprocess.DEVNULL)
        procs.append(("tavelin", server, signal.SIGTERM))
        wait_for("tavelin's management module", tcp(tvp_port), server, run / "tavelin.log")
        web = subprocess.Popen([str(binaries["tavweb"])], cwd=run / "web", env=web_env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        procs.append(("tavweb", web, signal.SIGTERM))
        wait_for("tavweb", unix(run / "web" / "run" / "web.sock"), web, run / "web" / "tavweb.log")
        front = subprocess.Popen([nginx, "-e", str(run / "nginx" / "error.log"), "-p", str(run / "nginx"),
                                  "-c", str(run / "nginx" / "nginx.conf")], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        procs.append(("nginx", front, signal.SIGQUIT))
        wait_for("nginx", tcp(web_port), front, run / "nginx" / "error.log")

        width = max(len(a) for a, _, _ in ACCOUNTS)
        print(f"\ndemo: open  http://127.0.0.1:{web_port}/tavweb/  and log on as")
        for address, password, what in ACCOUNTS:
            print(f"        {address.ljust(width)}  {password:<12} {what}")
        print(f"      the line protocol listens on 127.0.0.1:{port}:"
              f"  python3 scripts/lineclient.py 127.0.0.1 {port}")
        print(f"      logs: {run / 'tavelin.log'}, {run / 'web' / 'tavweb.log'}, {run / 'nginx'}")
        print("      Ctrl+C stops all of it\n", flush=True)

        # Until Ctrl+C, or until one of them ends (tavelin -k stop, a crash).
        while not interrupted and all(p.poll() is None for _, p, _ in procs):
            time.sleep(0.2)
        ended = [(n, p.returncode) for n, p, _ in procs if p.poll() is not None]
        stop(procs)
        if interrupted:
            print("\ndemo: stopped")
            return 0
        name, code = ended[0]
        if name == "tavelin" and code == 0:
            return 0
        print(f"demo: {name} ended (exit {code}); the others were stopped", file=sys.stderr)
        return code or 1
    except SystemExit:
        stop(procs)
        raise
    except BaseException:
        stop(procs)
        raise


if __name__ == "__main__":
    sys.exit(main())
