"""Web benchmark: tavweb against a minimal threaded responder on libfcgi (refcgi)
sending the same bytes, in alternating rounds with the same load generators:

  fcgi16      our FastCGI load generator, 16 kept connections, straight to the server
  fcgichurn   the same with a new connection per request (not a target; the accept path)
  wrk_keep    wrk through nginx (fastcgi_keep_conn on, upstream keepalive)
  wrk_close   wrk through nginx, a new FastCGI connection per request
  upload      a 100 MB multipart upload spooled by tavweb, against refcgi copying the
              same body to the temporary directory, and a plain write of the bytes there

Medians of the rounds with their spread (min-max) and the ratios against the targets.
Environment: WEBBENCH_DURATION (3 s per run), WEBBENCH_WARMUP (0.5), WEBBENCH_ROUNDS (5),
WEBBENCH_UPLOAD_MB (100), WEBBENCH_UPLOAD_ROUNDS (3), WEBBENCH_PIN (1: pin load
generators and nginx apart from the servers when there are 4 or more cores),
WEBBENCH_SCENARIOS (default: all). Usage: bench/web/run.sh BUILD_DIR
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from benchprocs import Programs, free_port, wait_port  # noqa: E402

PAGE_TEXT = b"Tavelin management application:\r\nThe requested page does not exist"
EXPECT = (b"Status: 404 Not found\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n"
          % len(PAGE_TEXT) + PAGE_TEXT)

TARGETS = {"fcgi16": 0.8, "wrk_keep": 0.8, "wrk_close": 0.7, "upload": 0.7}

NGINX = """
daemon off;
master_process on;
worker_processes {workers};
{user}
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {dir}/body;
    fastcgi_temp_path {dir}/fastcgi;
    proxy_temp_path {dir}/proxy;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    upstream tav_keep {{ server 127.0.0.1:{tav}; keepalive 32; }}
    upstream ref_keep {{ server 127.0.0.1:{ref}; keepalive 32; }}
    upstream tav_close {{ server 127.0.0.1:{tav}; }}
    upstream ref_close {{ server 127.0.0.1:{ref}; }}
{servers}
}}
"""

SERVER = """
    server {{
        listen 127.0.0.1:{port};
        location / {{
            fastcgi_pass {upstream};
            fastcgi_keep_conn {keep};
            include {dir}/fastcgi_params;
            fastcgi_param PATH_INFO $document_uri;
        }}
    }}
"""




class Bench(Programs):
    def __init__(self, build):
        self.build = Path(build)
        self.tools = self.build / "bench" / "web"
        self.duration = float(os.environ.get("WEBBENCH_DURATION", 3))
        self.warmup = float(os.environ.get("WEBBENCH_WARMUP", 0.5))
        self.rounds = int(os.environ.get("WEBBENCH_ROUNDS", 5))
        self.upload_mb = int(os.environ.get("WEBBENCH_UPLOAD_MB", 100))
        self.upload_rounds = int(os.environ.get("WEBBENCH_UPLOAD_ROUNDS", 3))
        self.scenarios = os.environ.get("WEBBENCH_SCENARIOS", "fcgi16 fcgichurn wrk_keep wrk_close upload").split()
        Programs.__init__(self, Path(tempfile.mkdtemp(prefix="webbench-")))
        cores = os.cpu_count() or 1
        self.client_pin, self.server_pin = [], []
        self.client_cores = cores
        if os.environ.get("WEBBENCH_PIN", "1") == "1" and cores >= 4 and shutil.which("taskset"):
            half = cores // 2
            self.client_pin = ["taskset", "-c", f"0-{half - 1}"]
            self.server_pin = ["taskset", "-c", f"{half}-{cores - 1}"]
            self.client_cores = half
            self.pin_note = f"pinned: load generators and nginx on cores 0-{half - 1}, servers on {half}-{cores - 1}"
        else:
            self.pin_note = f"not pinned ({cores} cores)"


    def setup(self):
        for tool in ("fcgiload", "refcgi"):
            if not (self.tools / tool).exists():
                sys.exit(f"web: {self.tools / tool} is not built (libfcgi-dev missing?)")
        tavweb = self.build / "webadmin" / "tavweb"
        if not tavweb.exists():
            sys.exit(f"web: {tavweb} is not built")
        (self.dir / "expect.txt").write_bytes(EXPECT)
        (self.dir / "tmp").mkdir()
        self.ports = {name: free_port() for name in ("tav", "ref", "refup")}
        env = dict(os.environ, TAVELIN_EVENT_NS="webbench-" + uuid.uuid4().hex[:12], TMP=str(self.dir / "tmp"))
        self.tav = self.start(self.server_pin + [str(tavweb), "-b", f"127.0.0.1:{self.ports['tav']}",
                                                 "-L", "level=1,screen=no"], "tavweb", env=env, cwd=self.dir)
        self.ref = self.start(self.server_pin + [str(self.tools / "refcgi"), f"127.0.0.1:{self.ports['ref']}"],
                              "refcgi", env=env)
        self.refup = self.start(self.server_pin + [str(self.tools / "refcgi"), f"127.0.0.1:{self.ports['refup']}",
                                                   "upload"], "refcgi-upload", env=env)
        for name, proc in (("tav", self.tav), ("ref", self.ref), ("refup", self.refup)):
            wait_port(self.ports[name], proc, name, "web")
        self.nginx_ports = {}
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        if any(s.startswith("wrk") for s in self.scenarios) and os.path.exists(nginx) and shutil.which("wrk"):
            servers = ""
            for backend in ("tav", "ref"):
                for keep in ("keep", "close"):
                    port = free_port()
                    self.nginx_ports[(backend, keep)] = port
                    servers += SERVER.format(port=port, upstream=f"{backend}_{keep}",
                                             keep="on" if keep == "keep" else "off", dir=self.dir)
            shutil.copy("/etc/nginx/fastcgi_params", self.dir / "fastcgi_params")
            (self.dir / "nginx.conf").write_text(NGINX.format(
                dir=self.dir, tav=self.ports["tav"], ref=self.ports["ref"], servers=servers,
                workers=max(1, min(4, self.client_cores // 2)),
                user="user root;" if os.geteuid() == 0 else ""))
            self.nginx = self.start(self.client_pin + [nginx, "-e", str(self.dir / "error.log"), "-p", str(self.dir),
                                                       "-c", str(self.dir / "nginx.conf")], "nginx")
            for port in self.nginx_ports.values():
                wait_port(port, self.nginx, "nginx", "web")
        elif any(s.startswith("wrk") for s in self.scenarios):
            print("web: nginx or wrk missing: the wrk scenarios are left out")
            self.scenarios = [s for s in self.scenarios if not s.startswith("wrk")]

    def run(self, args):
        r = subprocess.run(self.client_pin + args, capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            sys.exit(f"web: {' '.join(args)} failed:\n{r.stdout}{r.stderr}")
        return r.stdout

    def fields(self, text):
        words = text.split()
        return {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)}

    def fcgi(self, backend, churn):
        port = self.ports[backend]
        out = self.run([str(self.tools / "fcgiload"), "get", "--address", f"127.0.0.1:{port}",
                        "--connections", "16", "--duration", str(self.duration), "--warmup", str(self.warmup),
                        "--expect", str(self.dir / "expect.txt")] + (["--churn"] if churn else []))
        f = self.fields(out)
        if f["errors"] > 0:
            print(f"  {backend}: {int(f['errors'])} errors")
        return f["rps"], f"p50 {f['p50_us']:.0f} us, p99 {f['p99_us']:.0f} us"

    def wrk(self, backend, keep):
        port = self.nginx_ports[(backend, keep)]
        threads = max(1, min(4, self.client_cores // 2))
        # a warm-up run, then the measured one
        self.run(["wrk", "-t", str(threads), "-c", "32", "-d", f"{max(1, int(self.warmup + 0.5))}s",
                  f"http://127.0.0.1:{port}/none.tw"])
        out = self.run(["wrk", "-t", str(threads), "-c", "32", "-d", f"{int(self.duration)}s", "--latency",
                        f"http://127.0.0.1:{port}/none.tw"])
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        errors = re.search(r"Socket errors: (.*)", out)
        p50 = re.search(r"50%\s+(\S+)", out)
        note = f"p50 {p50.group(1) if p50 else '?'}"
        if errors:
            note += f", socket errors: {errors.group(1)}"
        non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        total = re.search(r"(\d+) requests in", out)
        if non2xx and total and int(non2xx.group(1)) != int(total.group(1)):
            note += f", {int(total.group(1)) - int(non2xx.group(1))} answers were not the 404 page"
        return rps, note

    def upload(self, who):
        size = str(self.upload_mb)
        if who == "copy":
            out = self.run([str(self.tools / "fcgiload"), "copy", "--dir", str(self.dir / "tmp"),
                            "--size-mb", size])
        else:
            port = self.ports["tav" if who == "tav" else "refup"]
            out = self.run([str(self.tools / "fcgiload"), "upload", "--address", f"127.0.0.1:{port}",
                            "--size-mb", size])
        f = self.fields(out)
        return f["mb_per_s"], f"{f['seconds']:.3f} s"

    def main(self):
        self.setup()
        print(f"{os.cpu_count()} CPUs, load average {' '.join(open('/proc/loadavg').read().split()[:3])}; "
              f"{self.pin_note}; {self.duration} s per run after {self.warmup} s warm-up, {self.rounds} rounds")
        results = {}
        plans = {
            "fcgi16": (("tav", "ref"), lambda b: self.fcgi(b, False), "requests/s", self.rounds),
            "fcgichurn": (("tav", "ref"), lambda b: self.fcgi(b, True), "requests/s", self.rounds),
            "wrk_keep": (("tav", "ref"), lambda b: self.wrk(b, "keep"), "requests/s", self.rounds),
            "wrk_close": (("tav", "ref"), lambda b: self.wrk(b, "close"), "requests/s", self.rounds),
            "upload": (("tav", "ref", "copy"), self.upload, "MB/s", self.upload_rounds),
        }
        for name in self.scenarios:
            who, measure, unit, rounds = plans[name]
            values = {w: [] for w in who}
            for r in range(rounds):
                for w in who if r % 2 == 0 else reversed(who):
                    value, note = measure(w)
                    values[w].append(value)
                    print(f"  {name} round {r + 1} {w}: {value:,.0f} {unit} ({note})", flush=True)
            results[name] = (values, unit)
        print()
        print(f"| scenario | tavweb | refcgi | plain write | ratio (median) | target |")
        print(f"|---|---|---|---|---|---|")
        for name, (values, unit) in results.items():
            def cell(w):
                if w not in values:
                    return ""
                v = values[w]
                return f"{statistics.median(v):,.0f} ({min(v):,.0f}-{max(v):,.0f}) {unit}"
            ratio = statistics.median(values["tav"]) / statistics.median(values["ref"])
            target = TARGETS.get(name)
            verdict = f"≥ {target} {'met' if ratio >= target else 'NOT met'}" if target else "-"
            extra = ""
            if "copy" in values:
                extra = f"; {statistics.median(values['tav']) / statistics.median(values['copy']):.2f} of the plain write"
            print(f"| {name} | {cell('tav')} | {cell('ref')} | {cell('copy')} | {ratio:.2f}{extra} | {verdict} |")
        for name, proc in (("tavweb", self.tav),):
            if proc.poll() is not None:
                print(f"web: {name} ended during the runs")


if __name__ == "__main__":
    bench = Bench(sys.argv[1] if len(sys.argv) > 1 else "build")
    try:
        bench.main()
    finally:
        bench.stop()
