"""Page benchmark: tavweb's rendered pages through nginx, against the reference responder
on libfcgi (bench/web/refcgi) sending exactly the same bytes, in alternating rounds
with the same load generator (wrk, 32 connections, kept FastCGI connections):

  logon        logon.tw: the result document rendered through main.xsl (no TVP)
  logon_xml    logon.xml: the same document serialised as XML (no stylesheet)
  profile      profile.tw of 32 logged-on sessions (one per wrk connection): per
               request "SET USER ?" and "VCARD ?" over the session's live connection
               to the real server with the management module (over a store made by
               tavmigr from examples/weasel), then the stylesheet

Medians of the rounds with their spread (min-max) and the ratio against the targets.
Environment: PAGEBENCH_CONNECTIONS (32, at most 32), PAGEBENCH_DURATION (3 s per run), PAGEBENCH_WARMUP (1 s), PAGEBENCH_ROUNDS
(5), PAGEBENCH_PIN (1: load generators and nginx on the first half of the cores, the
servers on the second, with 4 cores or more), PAGEBENCH_SCENARIOS (default: all),
PAGEBENCH_WRAP (a command tavweb runs under, e.g. "valgrind --tool=callgrind"),
PAGEBENCH_BASELINE (another build directory: its tavweb, with the data path of the
source tree it was built from, runs beside this one as "base" in the same rounds, and
the pages both answer are compared byte for byte).
Usage: bench/pages/run.sh BUILD_DIR
"""

import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from benchprocs import Programs, cpu_seconds, free_port, wait_port  # noqa: E402

SOURCE = Path(__file__).resolve().parents[2]
TARGETS = {"logon": 0.3, "logon_xml": 0.8, "profile": 0.2}
PAGES = {"logon": "logon.tw", "logon_xml": "logon.xml", "profile": "profile.tw"}
SESSIONS = 32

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
{upstreams}
{servers}
}}
"""

SERVER = """
    server {{
        listen 127.0.0.1:{port};
        location / {{
            fastcgi_pass {upstream};
            fastcgi_keep_conn on;
            include {dir}/fastcgi_params;
            fastcgi_param PATH_INFO $document_uri;
        }}
    }}
"""

# wrk: the sessions are shared out among wrk's threads, and each thread's requests go
# round its own share, so that two requests of one session are seldom in flight at
# once (a browser sends one request of a session at a time, too; tavweb serves a
# session's requests one after the other).
LUA = """
local ids = {}
for line in io.lines("%s") do ids[#ids + 1] = line end
local threads, next_id = {}, 0
setup = function(thread)
  thread:set("first", next_id)
  next_id = next_id + 1
  table.insert(threads, thread)
end
init = function()
  share = math.floor(#ids / %d)
  n = 0
end
request = function()
  n = n + 1
  local id = ids[first * share + (n %% share) + 1]
  return wrk.format("GET", "/tavweb/profile.tw", {["Cookie"] = "SESSID=" .. id})
end
"""




def fcgi_request(port, items, body=b""):
    """One FastCGI request; the STDOUT bytes (a CGI response)."""
    def record(rtype, content):
        pad = (8 - len(content) % 8) % 8
        return struct.pack(">BBHHBB", 1, rtype, 1, len(content), pad, 0) + content + b"\0" * pad

    def pair(n, v):
        n, v = n.encode(), v.encode()
        ln = bytes([len(n)]) if len(n) < 128 else struct.pack(">I", len(n) | 0x80000000)
        lv = bytes([len(v)]) if len(v) < 128 else struct.pack(">I", len(v) | 0x80000000)
        return ln + lv + n + v

    params = b"".join(pair(k, v) for k, v in items.items())
    data = (record(1, struct.pack(">HB5x", 1, 0)) + record(4, params) + record(4, b"") +
            (record(5, body) if body else b"") + record(5, b""))
    out = b""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(data)
        buf = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
            while len(buf) >= 8:
                _, rtype, _, length, pad, _ = struct.unpack(">BBHHBB", buf[:8])
                if len(buf) < 8 + length + pad:
                    break
                if rtype == 6:
                    out += buf[8:8 + length]
                if rtype == 3:
                    return out
                buf = buf[8 + length + pad:]
    return out


def cgi(method, page, **extra):
    items = {"REQUEST_METHOD": method, "REQUEST_URI": "/tavweb/" + page, "PATH_INFO": "/tavweb/" + page,
             "QUERY_STRING": "", "REQUEST_SCHEME": "http", "HTTP_HOST": "127.0.0.1"}
    items.update(extra)
    return items


class Bench(Programs):
    def __init__(self, build):
        self.build = Path(build).resolve()
        self.duration = float(os.environ.get("PAGEBENCH_DURATION", 3))
        self.warmup = float(os.environ.get("PAGEBENCH_WARMUP", 1))
        self.rounds = int(os.environ.get("PAGEBENCH_ROUNDS", 5))
        self.connections = max(1, min(SESSIONS, int(os.environ.get("PAGEBENCH_CONNECTIONS", SESSIONS))))
        self.scenarios = os.environ.get("PAGEBENCH_SCENARIOS", "logon logon_xml profile").split()
        Programs.__init__(self, Path(tempfile.mkdtemp(prefix="pagebench-")))
        self.same = {}
        cores = os.cpu_count() or 1
        self.client_pin, self.server_pin = [], []
        self.client_cores = cores
        if os.environ.get("PAGEBENCH_PIN", "1") == "1" and cores >= 4 and shutil.which("taskset"):
            half = cores // 2
            self.client_pin = ["taskset", "-c", f"0-{half - 1}"]
            self.server_pin = ["taskset", "-c", f"{half}-{cores - 1}"]
            self.client_cores = half
            self.pin_note = f"pinned: wrk and nginx on cores 0-{half - 1}, the servers on {half}-{cores - 1}"
        else:
            self.pin_note = f"not pinned ({cores} cores)"
        self.baseline = os.environ.get("PAGEBENCH_BASELINE", "")
        self.backends = ["tav", "base", "ref"] if self.baseline else ["tav", "ref"]
        self.env = dict(os.environ, TAVELIN_EVENT_NS="pagebench-" + uuid.uuid4().hex[:12],
                        TAVELIN_SOCKET_DIR=str(self.dir))


    def setup(self):
        refcgi = self.build / "bench" / "web" / "refcgi"
        for tool in (refcgi, self.build / "webadmin" / "tavweb", self.build / "server" / "tavelin",
                     self.build / "migrate" / "tavmigr"):
            if not tool.exists():
                sys.exit(f"pages: {tool} is not built")
        for tool in ("wrk", "nginx"):
            if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
                sys.exit(f"pages: {tool} is missing (scripts/install-deps.sh)")
        # The store and the server with the management module.
        weasel = SOURCE / "examples" / "weasel"
        r = subprocess.run([str(self.build / "migrate" / "tavmigr"), "-s", str(weasel), "-d",
                            str(self.dir / "store"), "-m", str(weasel / "mailroot")], cwd=self.dir,
                           capture_output=True)
        if r.returncode != 0:
            sys.exit(f"pages: tavmigr failed: {r.stdout.decode()}{r.stderr.decode()}")
        self.refcgi = {}
        self.ports = {name: free_port() for name in ("tvp", "tav", "base", "ref_logon", "ref_logon_xml", "ref_profile")}
        server_dir = self.dir / "server"
        server_dir.mkdir()
        os.symlink(self.build / "server" / "tavelin", server_dir / "tavelin")
        (server_dir / "tavelin.xml").write_text(
            f'<?xml version="1.0"?><server><logging><file>tavelin.log</file><level>1</level></logging>'
            f'<module-dir>{self.build / "modules"}</module-dir><load-module>mail.so</load-module>'
            f'<module-mail><store>{self.dir / "store"}</store><host><bind>127.0.0.1:{self.ports["tvp"]}</bind>'
            f'</host></module-mail></server>')
        self.tavelin = self.start(self.server_pin + [str(server_dir / "tavelin")], "tavelin", cwd=server_dir)
        wait_port(self.ports["tvp"], self.tavelin, "tavelin", "pages")
        self.wrk_threads = max(1, min(4, self.client_cores // 2, self.connections))
        self.tavweb, ids = self.start_tavweb("tav", self.build / "webadmin" / "tavweb", SOURCE / "webadmin" / "data")
        if self.baseline:
            base = Path(self.baseline).resolve()
            self.base_tavweb, base_ids = self.start_tavweb("base", base / "webadmin" / "tavweb", source_of(base) / "webadmin" / "data")
        self.wrk_threads = max(1, min(4, self.client_cores // 2, self.connections))
        # The reference answers: tavweb's own bytes for each page.
        for name, page in PAGES.items():
            extra = {"HTTP_COOKIE": f"SESSID={ids[0]}"} if name == "profile" else {}
            reply = fcgi_request(self.ports["tav"], cgi("GET", page, **extra))
            if b"Status: 200 OK" not in reply.split(b"\r\n\r\n", 1)[0]:
                sys.exit(f"pages: {page} does not answer 200: {reply[:300]!r}")
            (self.dir / f"{name}.reply").write_bytes(reply)
            if self.baseline:
                extra = {"HTTP_COOKIE": f"SESSID={base_ids[0]}"} if name == "profile" else {}
                other = fcgi_request(self.ports["base"], cgi("GET", page, **extra))
                same = other.split(b"\r\n\r\n", 1)[1] == reply.split(b"\r\n\r\n", 1)[1]
                self.same[name] = same
                (self.dir / f"{name}.base").write_bytes(other)
            proc = self.start(self.server_pin + [str(self.build / "bench" / "web" / "refcgi"),
                                                 f"127.0.0.1:{self.ports['ref_' + name]}", "reply",
                                                 str(self.dir / f"{name}.reply")], f"refcgi-{name}")
            wait_port(self.ports["ref_" + name], proc, f"refcgi for {page}", "pages")
            self.refcgi[name] = proc
        self.sizes = {name: len((self.dir / f"{name}.reply").read_bytes()) for name in PAGES}
        # nginx in front of each.
        upstreams, servers = "", ""
        self.nginx_ports = {}
        for backend in ["tav"] + (["base"] if self.baseline else []) + [f"ref_{n}" for n in PAGES]:
            upstreams += (f"    upstream {backend} {{ server 127.0.0.1:{self.ports[backend]}; "
                          f"keepalive 32; }}\n")
        for name in PAGES:
            for backend in ["tav"] + (["base"] if self.baseline else []) + [f"ref_{name}"]:
                port = free_port()
                self.nginx_ports[(name, backend.split("_")[0])] = port
                servers += SERVER.format(port=port, upstream=backend, dir=self.dir)
        shutil.copy("/etc/nginx/fastcgi_params", self.dir / "fastcgi_params")
        (self.dir / "nginx.conf").write_text(NGINX.format(
            dir=self.dir, upstreams=upstreams, servers=servers,
            workers=max(1, min(4, self.client_cores // 2)), user="user root;" if os.geteuid() == 0 else ""))
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.nginx = self.start(self.client_pin + [nginx, "-e", str(self.dir / "error.log"), "-p", str(self.dir),
                                                   "-c", str(self.dir / "nginx.conf")], "nginx")
        for port in self.nginx_ports.values():
            wait_port(port, self.nginx, "nginx", "pages")

    def start_tavweb(self, who, binary, data):
        """Starts a tavweb on self.ports[who] with the data path data and logs on
        SESSIONS sessions; returns the process and the session identifiers."""
        web_dir = self.dir / f"web-{who}"
        (web_dir / "tmp").mkdir(parents=True, mode=0o700)
        (web_dir / "tavweb.xml").write_text(
            f'<?xml version="1.0"?><tavweb><logging><file>tavweb.log</file><screen>no</screen>'
            f'<level>1</level></logging><bind>127.0.0.1:{self.ports[who]}</bind>'
            f'<data-path>{data}</data-path>'
            f'<tvp><server addr="tcp://127.0.0.1:{self.ports["tvp"]}"><caption>Bench</caption></server></tvp>'
            f'</tavweb>')
        wrap = os.environ.get("PAGEBENCH_WRAP", "").split()
        proc = self.start(self.server_pin + wrap + [str(binary)], f"tavweb-{who}",
                         cwd=web_dir, env=dict(self.env, TMP=str(web_dir / "tmp")))
        wait_port(self.ports[who], proc, f"tavweb {who}", "pages", timeout=120 if wrap else 20)
        # Sessions, one per wrk connection, each with its own management connection.
        ids = []
        body = b"username=alice%40example.org&password=demo-user"
        for _ in range(SESSIONS):
            out = fcgi_request(self.ports[who], cgi("POST", "logon.tw", CONTENT_TYPE=
                                                    "application/x-www-form-urlencoded",
                                                    CONTENT_LENGTH=str(len(body))), body)
            m = re.search(rb"Set-Cookie: SESSID=([0-9a-z]{24})", out)
            if not m:
                sys.exit(f"pages: the logon failed: {out[:300]!r}")
            ids.append(m.group(1).decode())
        (self.dir / f"sessions-{who}.txt").write_text("\n".join(ids) + "\n")
        (self.dir / f"profile-{who}.lua").write_text(LUA % (self.dir / f"sessions-{who}.txt", self.wrk_threads))
        return proc, ids

    def run(self, args):
        r = subprocess.run(self.client_pin + args, capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            sys.exit(f"pages: {' '.join(args)} failed:\n{r.stdout}{r.stderr}")
        return r.stdout

    def wrk(self, scenario, backend):
        port = self.nginx_ports[(scenario, backend)]
        threads = self.wrk_threads
        url = f"http://127.0.0.1:{port}/tavweb/{PAGES[scenario]}"
        script = ["-s", str(self.dir / f"profile-{backend}.lua")] if scenario == "profile" else []
        self.run(["wrk", "-t", str(threads), "-c", str(self.connections), "-d", f"{max(1, int(self.warmup + 0.5))}s"] + script + [url])
        watched = {"tav": [("tavweb", self.tavweb), ("tavelin", self.tavelin)],
                   "base": [("tavweb", getattr(self, "base_tavweb", None)), ("tavelin", self.tavelin)],
                   "ref": [("refcgi", self.refcgi[scenario])]}[backend]
        before = [cpu_seconds(proc.pid) for _, proc in watched]
        out = self.run(["wrk", "-t", str(threads), "-c", str(self.connections), "-d", f"{int(self.duration)}s", "--latency"] +
                       script + [url])
        after = [cpu_seconds(proc.pid) for _, proc in watched]
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        total = int(re.search(r"(\d+) requests in", out).group(1))
        cpu = {what: (a - b) * 1e6 / max(total, 1) for (what, _), a, b in zip(watched, after, before)}
        note = ", ".join(f"{what} {us:.0f} us CPU" for what, us in cpu.items()) + ", "
        p50 = re.search(r"50%\s+(\S+)", out)
        if p50:
            note = f"p50 {p50.group(1)}"
        errors = re.search(r"Socket errors: (.*)", out)
        if errors:
            note += f", socket errors: {errors.group(1)}"
        non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        if non2xx:
            note += f", {non2xx.group(1)} answers not 200"
        return rps, note, cpu

    def main(self):
        self.setup()
        print(f"{os.cpu_count()} CPUs, load average {' '.join(open('/proc/loadavg').read().split()[:3])}; "
              f"{self.pin_note}; {self.duration} s per run after {self.warmup} s warm-up, {self.rounds} rounds; "
              f"page sizes {', '.join(f'{k} {v} B' for k, v in self.sizes.items())}")
        results = {}
        for name in self.scenarios:
            values = {who: [] for who in self.backends}
            ratios, base_ratios = [], []
            cpus = {}
            for r in range(self.rounds):
                k = r % len(self.backends)
                order = self.backends[k:] + self.backends[:k]
                if r % 2 == 1:
                    order = order[::-1]
                got = {}
                for who in order:
                    value, note, cpu = self.wrk(name, who)
                    got[who] = value
                    values[who].append(value)
                    for what, us in cpu.items():
                        cpus.setdefault((who, what), []).append(us)
                    print(f"  {name} round {r + 1} {who}: {value:,.0f} requests/s ({note})", flush=True)
                ratios.append(got["tav"] / got["ref"])
                if self.baseline:
                    base_ratios.append(got["base"] / got["ref"])
            results[name] = (values, ratios, base_ratios, cpus)
        print()
        print("| scenario | tavweb | refcgi (same bytes) | ratio (median of rounds) | target |")
        print("|---|---|---|---|---|")
        for name, (values, ratios, base_ratios, _) in results.items():
            def cell(v):
                return f"{statistics.median(v):,.0f} ({min(v):,.0f}-{max(v):,.0f}) req/s"
            ratio = statistics.median(ratios)
            target = TARGETS[name]
            print(f"| {name} | {cell(values['tav'])} | {cell(values['ref'])} | {ratio:.2f} "
                  f"({min(ratios):.2f}-{max(ratios):.2f}) | ≥ {target} {'met' if ratio >= target else 'NOT met'} |")
            if self.baseline:
                print(f"| {name} (base) | {cell(values['base'])} | | {statistics.median(base_ratios):.2f} "
                      f"({min(base_ratios):.2f}-{max(base_ratios):.2f}) | |")
        print()
        print("Processor time per request, median of the rounds (µs, user and system; the same "
              "rounds as above):")
        print()
        print("| scenario | " + " | ".join(f"{who} {what}" for who, what in results[self.scenarios[0]][3]) + " |")
        print("|---|" + "---|" * len(results[self.scenarios[0]][3]))
        for name, (_, _, _, cpus) in results.items():
            print(f"| {name} | " + " | ".join(f"{statistics.median(v):.0f}" for v in cpus.values()) + " |")
        for name, same in self.same.items():
            print(f"pages: {PAGES[name]} of base and tavweb {'identical' if same else 'DIFFER'} (body bytes)")
        for what, proc in (("tavweb", self.tavweb), ("tavelin", self.tavelin)):
            if proc.poll() is not None:
                print(f"pages: {what} ended during the runs")


def source_of(build):
    """The source tree a build directory was configured from (its CMakeCache)."""
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("CMAKE_HOME_DIRECTORY:"):
            return Path(line.split("=", 1)[1])
    sys.exit(f"pages: {build} has no CMakeCache.txt naming its source")


if __name__ == "__main__":
    bench = Bench(sys.argv[1] if len(sys.argv) > 1 else "build")
    try:
        bench.main()
    finally:
        bench.stop()
