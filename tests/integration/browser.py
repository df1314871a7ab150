"""browser -- headless Chromium for page tests: Debian's chromium driven through
playwright-core (tests/browser, installed by scripts/install-browser.sh) by the
small node program tests/browser/driver.mjs, one JSON line per command.

    from browser import Browser
    with Browser() as b:
        ctx = b.context(width=1280, height=800)       # a cookie jar of its own
        page = b.page(ctx)
        b.goto(page, "http://127.0.0.1:8080/tavweb/logon.tw")
        b.fill(page, "#f-username", "bob@a.example")
        b.click(page, "button[type=submit]", nav=True)
        events = b.events(page)    # console errors, page errors, dialogs, failed requests

Every command waits at most its time-out (20 s in the driver, 60 s here). The browser
and the driver end with the with block; nothing is left running.
"""

import json
import os
import shutil
import subprocess
import threading
from pathlib import Path

from tavtest import source_dir

DRIVER_TIMEOUT = 60.0


def browser_dir():
    return source_dir() / "tests" / "browser"


def missing():
    """Why the browser cannot run here, or None."""
    if shutil.which("node") is None:
        return "node is not installed (scripts/install-deps.sh)"
    if not (browser_dir() / "node_modules" / "playwright-core").exists():
        return "playwright-core is not installed (scripts/install-browser.sh)"
    if shutil.which("chromium") is None and not os.environ.get("TAVELIN_CHROMIUM"):
        return "chromium is not installed (scripts/install-deps.sh)"
    return None


class BrowserError(AssertionError):
    pass


class Browser:
    def __init__(self):
        reason = missing()
        if reason:
            raise BrowserError(reason)
        self.proc = subprocess.Popen(["node", str(browser_dir() / "driver.mjs")], cwd=str(browser_dir()),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self._next = 0
        self._stderr = []
        self._reader = threading.Thread(target=self._drain, daemon=True)
        self._reader.start()

    def _drain(self):
        for line in self.proc.stderr:
            self._stderr.append(line)

    def call(self, cmd, **args):
        self._next += 1
        args.update(id=self._next, cmd=cmd)
        self.proc.stdin.write(json.dumps(args) + "\n")
        self.proc.stdin.flush()
        answer = [None]

        def read():
            answer[0] = self.proc.stdout.readline()

        t = threading.Thread(target=read, daemon=True)
        t.start()
        t.join(DRIVER_TIMEOUT)
        line = answer[0]
        if not line:
            raise BrowserError(f"the browser driver did not answer {cmd}: {''.join(self._stderr)[-2000:]}")
        reply = json.loads(line)
        if not reply.get("ok"):
            raise BrowserError(f"{cmd} {args}: {reply.get('error')}")
        return reply.get("result")

    # -- commands -----------------------------------------------------------
    def context(self, width=1280, height=800, mobile=False, locale="en-US", scale=1):
        return self.call("context", width=width, height=height, mobile=mobile, locale=locale, scale=scale)

    def page(self, context):
        return self.call("page", context=context)

    def goto(self, page, url):
        return self.call("goto", page=page, url=url)

    def fill(self, page, selector, value):
        return self.call("fill", page=page, selector=selector, value=value)

    def select(self, page, selector, value):
        return self.call("select", page=page, selector=selector, value=value)

    def click(self, page, selector, nav=False):
        return self.call("click", page=page, selector=selector, nav=nav)

    def press(self, page, selector, key, nav=False):
        return self.call("press", page=page, selector=selector, key=key, nav=nav)

    def keys(self, page, keys):
        return self.call("keys", page=page, keys=list(keys))

    def focused(self, page):
        return self.call("focused", page=page)

    def text(self, page, selector):
        return self.call("text", page=page, selector=selector)

    def count(self, page, selector):
        return self.call("count", page=page, selector=selector)

    def attr(self, page, selector, name):
        return self.call("attr", page=page, selector=selector, name=name)

    def url(self, page):
        return self.call("url", page=page)

    def html(self, page):
        return self.call("html", page=page)

    def viewport(self, page, width, height):
        return self.call("viewport", page=page, width=width, height=height)

    def screenshot(self, page, path, full_page=True):
        return self.call("screenshot", page=page, path=str(path), fullPage=full_page)

    def cookies(self, context):
        return self.call("cookies", context=context)

    def events(self, page):
        return self.call("events", page=page)

    def download(self, page, selector, directory):
        return self.call("download", page=page, selector=selector, dir=str(directory))

    def evaluate(self, page, expression):
        return self.call("evaluate", page=page, expression=expression)

    def close(self, context):
        return self.call("close", context=context)

    # -- lifetime -----------------------------------------------------------
    def quit(self):
        if self.proc.poll() is None:
            try:
                self.call("quit")
            except BrowserError:
                pass
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=15)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.quit()
        return False
