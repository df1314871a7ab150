"""webstack -- tavweb with its shipped run-time files (webadmin/data) behind nginx, set
up the way examples/nginx-tavweb.conf installs it: nginx serves /tavweb/static/ from
the data directory and hands every other /tavweb/ request to tavweb over a local
socket. The management servers are whatever the test names: a scripted TvpServer,
the real server with the management module (storefix.MailServer), or both.

    from webstack import WebStack, server_entry
    with TvpServer() as srv, WebStack(server_entry(srv.endpoint, "Test")) as stack:
        status, headers, body = stack.http("GET", "logon.tw")
        r = stack.fcgi("POST", "logon.tw", form={"username": "a", "password": "b"})

stack.base is "http://127.0.0.1:PORT/tavweb/". stack.fcgi() speaks FastCGI to tavweb
directly (no nginx) with the CGI variables a web server would send; both take
cookies as a dict. Everything started here stops with the with block.
"""

import os
import shutil
import tempfile
import urllib.parse
from pathlib import Path

import fcgiclient as fc
from tavtest import source_dir
from webtest import Nginx, WebServer, web_config


def data_dir():
    return source_dir() / "webadmin" / "data"


def server_entry(addr, caption, no_check_cert=False, change_password=""):
    """A tvp/server element of tavweb.xml (addr None: the local server)."""
    a = f' addr="{addr}"' if addr is not None else ""
    n = ' no-check-cert="yes"' if no_check_cert else ""
    return f"<server{a}{n}><caption>{caption}</caption>{change_password}</server>"


def site(data, tvp_endpoint=None):
    """examples/nginx-tavweb.conf for a test: the upstream, a plain listener, the data
    directory and, optionally, the TAVELIN_TVP parameter."""

    def make(fastcgi, port):
        text = (source_dir() / "examples" / "nginx-tavweb.conf").read_text()
        text = text.replace("unix:/run/tavweb/tavweb.sock", f"unix:{fastcgi}")
        text = text.replace("listen 443 ssl;", f"listen 127.0.0.1:{port};")
        text = text.replace("/usr/share/tavweb/static/", f"{data}/static/")
        if tvp_endpoint is not None:
            text = text.replace('# fastcgi_param TAVELIN_TVP "tls://mail.example.org:4321";',
                                f'fastcgi_param TAVELIN_TVP "{tvp_endpoint}";')
        return "\n".join(line for line in text.splitlines() if "ssl_certificate" not in line)

    return make


class WebStack:
    """servers: tvp/server elements; extra: more elements of tavweb.xml; data: the data
    directory (default: the shipped one); tvp_endpoint: TAVELIN_TVP set by nginx;
    nginx: False runs tavweb alone (fcgi() only); env: more environment variables of tavweb."""

    def __init__(self, servers="", extra="", data=None, tvp_endpoint=None, nginx=True, level=5, env=None):
        self.data = Path(data) if data is not None else data_dir()
        tvp = f"<tvp>{servers}</tvp>" if servers else ""
        config = web_config(binds=["web.sock"], level=level,
                            extra=f"<data-path>{self.data}</data-path>{extra}{tvp}")
        self.web = WebServer(config, env=env)
        self.nginx = Nginx(self.web.socket("web.sock"), site=site(self.data, tvp_endpoint)) if nginx else None
        self.base = None

    def start(self):
        self.web.start()
        if self.nginx is not None:
            self.nginx.start()
            self.base = f"http://127.0.0.1:{self.nginx.port}/tavweb/"
        return self

    def url(self, page):
        return self.base + page

    def http(self, method, page, body=None, headers=None, cookies=None):
        """Through nginx: (status, headers with lower-case names, body bytes)."""
        h = dict(headers or {})
        if cookies:
            h["Cookie"] = "; ".join(f"{k}={v}" for k, v in cookies.items())
        return self.nginx.http(method, "/tavweb/" + page, body=body, headers=h)

    def fcgi(self, method, page, form=None, body=None, content_type=None, cookies=None, secure=False,
             **extra):
        """Straight to tavweb: a fcgiclient.Response. form: a dict (or list of pairs)
        sent URL-encoded; extra: more CGI variables (HTTP_ORIGIN=..., TAVELIN_TVP=...)."""
        if form is not None:
            body = urllib.parse.urlencode(form).encode()
            content_type = "application/x-www-form-urlencoded"
        items = fc.cgi(method, "/tavweb/" + page)
        items["REQUEST_SCHEME"] = "https" if secure else "http"
        items["HTTP_HOST"] = "127.0.0.1"
        if body is not None:
            items["CONTENT_LENGTH"] = str(len(body))
            items["CONTENT_TYPE"] = content_type or "application/octet-stream"
        if cookies:
            items["HTTP_COOKIE"] = "; ".join(f"{k}={v}" for k, v in cookies.items())
        items.update(extra)
        return fc.request(self.web.socket("web.sock"), items, body or b"", timeout=30)

    def log(self):
        return self.web.log()

    def stop(self):
        if self.nginx is not None:
            self.nginx.stop()
        if self.web.running():
            code = self.web.stop()
            assert code == 0, f"tavweb exited with {code}:\n{self.web.console()}"
            self.web.assert_clean_console()

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.__exit__(AssertionError, None, None)
            raise

    def __exit__(self, *exc):
        try:
            if exc[0] is None:
                self.stop()
        finally:
            if self.nginx is not None:
                self.nginx.__exit__(*exc)
            self.web.__exit__(*exc)
        return False


def set_cookies(response):
    """{name: value} of a fcgiclient.Response's Set-Cookie lines."""
    out = {}
    for name, value in response.headers:
        if name.lower() == "set-cookie":
            pair = value.split(";", 1)[0]
            k, _, v = pair.partition("=")
            out[k.strip()] = v
    return out


def cookie_lines(response):
    """The whole Set-Cookie lines of a response, by cookie name."""
    out = {}
    for name, value in response.headers:
        if name.lower() == "set-cookie":
            out[value.split("=", 1)[0].strip()] = value
    return out


def copy_data(target):
    """A copy of the shipped data directory (tests that change main.xsl or lang.xml)."""
    shutil.copytree(data_dir(), target)
    return Path(target)


def scratch(prefix="tavweb-data-"):
    return Path(tempfile.mkdtemp(prefix=prefix))
