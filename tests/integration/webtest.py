"""webtest -- helpers for integration tests of tavweb: the program in a directory of
its own (WebServer, a tavtest.Server for tavweb) and nginx in front of it (Nginx).

    from webtest import WebServer, Nginx, web_config
    with WebServer(web_config(binds=["web.sock"])) as web:
        web.start()
        with Nginx(fastcgi=web.socket("web.sock")) as nx:
            status, headers, body = nx.http("GET", "/logon.tw")

A WebServer runs in its directory (tavweb.xml and relative paths resolve there),
with TAVELIN_SOCKET_DIR set to its "run" folder, so local socket names map to files
there, and a unique TAVELIN_EVENT_NS. nginx gets a prefix, pid, temporary and log
paths of its own in a temporary folder and listens on a free loopback port.
"""

import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

from tavtest import DEFAULT_TIMEOUT, Server, binary_dir, free_port, source_dir, unique_ns


def tavweb_binary():
    path = binary_dir() / "webadmin" / "tavweb"
    if not path.exists():
        raise AssertionError(f"tavweb binary not built: {path}")
    return path


def run_tavweb(args, ns=None, cwd=None, timeout=DEFAULT_TIMEOUT, env=None):
    """Runs tavweb to completion (usage, errors, -k); the CompletedProcess."""
    e = dict(os.environ)
    e["TAVELIN_EVENT_NS"] = ns or unique_ns()
    if env:
        e.update(env)
    return subprocess.run([str(tavweb_binary()), *args], cwd=cwd or tempfile.gettempdir(), env=e,
                          capture_output=True, text=True, timeout=timeout)


def web_config(binds=(), extra="", level=5, log_file="tavweb.log", screen=1, acl=None):
    """A tavweb.xml: logging, the bindings (texts as for -b), an optional access list
    (list of (addr, type)) and extra elements."""
    logging = (f"<logging><file>{log_file}</file><screen>{screen}</screen>"
               f"<level>{level}</level></logging>") if log_file else ""
    bind = "".join(f"<bind>{b}</bind>" for b in binds)
    acl_xml = ""
    if acl is not None:
        acl_xml = "<acl>" + "".join(f'<addr type="{t}">{a}</addr>' for a, t in acl) + "</acl>"
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<tavweb>\n{logging}\n{bind}\n{acl_xml}\n'
            f'{extra}\n</tavweb>\n')


class WebServer(Server):
    PROGRAM = "tavweb"
    CONFIG = "tavweb.xml"
    LOG = "tavweb.log"
    READY = "is running, process"

    @staticmethod
    def binary():
        return tavweb_binary()

    def start_dir(self):
        return str(self.dir)

    def __init__(self, config, files=None, env=None, ns=None):
        super().__init__(config, files=files, env=env, ns=ns)
        self.run_dir = self.dir / "run"
        self.run_dir.mkdir(mode=0o700, exist_ok=True)
        self.env.setdefault("TAVELIN_SOCKET_DIR", str(self.run_dir))
        # Spool files and the session directory ($TMP/tavweb, which the program's
        # own link in the directory would otherwise stand in for).
        self.tmp_dir = self.dir / "tmp"
        self.tmp_dir.mkdir(mode=0o700, exist_ok=True)
        self.env.setdefault("TMP", str(self.tmp_dir))

    def socket(self, name):
        """The file of the local socket name."""
        return str(Path(self.env["TAVELIN_SOCKET_DIR"]) / name)

    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def threads(self):
        return len(os.listdir(f"/proc/{self.pid}/task"))

    def cpu_seconds(self):
        fields = Path(f"/proc/{self.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def assert_clean_console(self):
        text = self.console()
        for marker in ("ThreadSanitizer", "AddressSanitizer", "LeakSanitizer"):
            assert marker not in text, f"{marker} in the console:\n{text}"
        # UBSan's reports ("file.cpp:12:5: runtime error: ..."), not the stylesheet
        # processor's messages that tavweb logs ("runtime error: file main.xsl ...").
        assert not re.search(r":\d+:\d+: runtime error:", text), f"UBSan report in the console:\n{text}"


def wait_connectable(address, timeout=DEFAULT_TIMEOUT):
    deadline = time.monotonic() + timeout
    family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
    while True:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            try:
                s.connect(address)
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError(f"nothing listens on {address} after {timeout}s")
        time.sleep(0.05)


NGINX_CONFIG = """
daemon off;
master_process on;
worker_processes 2;
{user}
pid {prefix}/nginx.pid;
error_log {prefix}/error.log info;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    include mime.types;
    default_type application/octet-stream;
    client_body_temp_path {prefix}/body;
    fastcgi_temp_path {prefix}/fastcgi;
    proxy_temp_path {prefix}/proxy;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    client_max_body_size 64m;
{site}
}}
"""

NGINX_SITE = """
    upstream tavweb {{
        server {upstream};
        keepalive 32;
    }}
    server {{
        listen 127.0.0.1:{port};
        location / {{
            fastcgi_pass tavweb;
            fastcgi_keep_conn {keep_conn};
            fastcgi_param QUERY_STRING $query_string;
            fastcgi_param REQUEST_METHOD $request_method;
            fastcgi_param CONTENT_TYPE $content_type;
            fastcgi_param CONTENT_LENGTH $content_length;
            fastcgi_param REQUEST_URI $request_uri;
            fastcgi_param PATH_INFO $document_uri;
            fastcgi_param REQUEST_SCHEME $scheme;
            fastcgi_param REMOTE_ADDR $remote_addr;
            fastcgi_param SERVER_PROTOCOL $server_protocol;
        }}
    }}
"""


def sample_site(fastcgi, port):
    """examples/nginx-tavweb.conf with the test's upstream and a plain listener on
    the port (no certificate)."""
    text = (source_dir() / "examples" / "nginx-tavweb.conf").read_text()
    upstream = f"unix:{fastcgi}" if fastcgi.startswith("/") else fastcgi
    text = text.replace("unix:/run/tavweb/tavweb.sock", upstream)
    text = text.replace("listen 443 ssl;", f"listen 127.0.0.1:{port};")
    return "\n".join(line for line in text.splitlines() if "ssl_certificate" not in line)


class Nginx:
    """nginx on a free loopback port passing every request to fastcgi: a local socket
    path or "127.0.0.1:PORT". site(fastcgi, port), when given, makes the upstream and
    server blocks instead of the test's own."""

    def __init__(self, fastcgi, keep_conn=True, site=None):
        self.prefix = Path(tempfile.mkdtemp(prefix="tavnginx-"))
        self.port = free_port()
        upstream = f"unix:{fastcgi}" if fastcgi.startswith("/") else fastcgi
        # Workers of a root master run as nobody by default, who cannot reach the
        # test's socket directory: run them as the current user.
        user = "user root;" if os.geteuid() == 0 else ""
        if site is None:
            site_text = NGINX_SITE.format(port=self.port, upstream=upstream,
                                          keep_conn="on" if keep_conn else "off")
        else:
            site_text = site(fastcgi, self.port)
        (self.prefix / "nginx.conf").write_text(NGINX_CONFIG.format(
            prefix=self.prefix, user=user, site=site_text))
        # Sites include the distribution's parameter list by its relative name.
        params = Path("/etc/nginx/fastcgi_params")
        if params.exists():
            shutil.copy(params, self.prefix / "fastcgi_params")
        # The types of static files, as the distribution's nginx.conf includes them.
        types = Path("/etc/nginx/mime.types")
        if types.exists():
            shutil.copy(types, self.prefix / "mime.types")
        else:
            (self.prefix / "mime.types").write_text(
                "types { text/html html; text/css css; application/javascript js; image/svg+xml svg; }\n")
        self.proc = None

    def start(self):
        binary = shutil.which("nginx") or "/usr/sbin/nginx"
        self.proc = subprocess.Popen([binary, "-e", str(self.prefix / "error.log"), "-p", str(self.prefix),
                                      "-c", str(self.prefix / "nginx.conf")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(self.prefix / "stderr.log", "wb"))
        try:
            wait_connectable(("127.0.0.1", self.port))
        except AssertionError:
            raise AssertionError("nginx did not start:\n" + self.error_log() +
                                 (self.prefix / "stderr.log").read_text(errors="replace"))
        return self

    def error_log(self):
        p = self.prefix / "error.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def http(self, method, path, body=None, headers=None, timeout=20):
        """(status, headers dict with lower-case names, body bytes)."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            data = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        finally:
            c.close()

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(timeout=DEFAULT_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=DEFAULT_TIMEOUT)
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if exc[0] is not None:
            print(f"--- nginx error log:\n{self.error_log()}")
        self.stop()
        shutil.rmtree(self.prefix, ignore_errors=True)
        return False
