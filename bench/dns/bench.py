"""Resolver benchmark: runs dnsbench against dnsmasq and a latency stub on loopback,
alternating the measured modes with their references in every round, and prints
medians with their spread and the ratios next to the targets.

    python3 bench/dns/bench.py BUILD_DIR   (bench/dns/run.sh BUILD_DIR)
Environment: DNSBENCH_ROUNDS (3), DNSBENCH_SECONDS (seconds per cached run, 2),
DNSBENCH_NET_SECONDS (seconds per network run, 3), DNSBENCH_PIN (1: pin each run to
two cores when the machine has 4 or more).
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parents[1] / "tests" / "integration"))
from dnsmasqpeer import Dnsmasq  # noqa: E402

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
dnsbench = build / "bench" / "dns" / "dnsbench"
rounds = int(os.environ.get("DNSBENCH_ROUNDS", "3"))
seconds = os.environ.get("DNSBENCH_SECONDS", "2")
net_seconds = os.environ.get("DNSBENCH_NET_SECONDS", "3")
pin = os.environ.get("DNSBENCH_PIN", "1") == "1" and os.cpu_count() >= 4 and shutil.which("taskset")
# The last cores of the machine (the first ones take interrupts and most other work):
# two for the measured process, one for the name server.
last = (os.cpu_count() or 1) - 1
ONE, TWO, SERVER = str(last), f"{last - 1},{last}", str(last - 2)

RATE = re.compile(r": (\d+) ops/s")


def run(*args, cpus=None):
    cmd = [str(dnsbench), *map(str, args)]
    if pin and cpus:
        cmd = ["taskset", "-c", cpus, *cmd]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise SystemExit(f"dns: {' '.join(cmd)} failed:\n{out.stdout}{out.stderr}")
    return float(RATE.search(out.stdout).group(1))


def first_hosts_name():
    for line in Path("/etc/hosts").read_text().splitlines():
        words = line.split("#")[0].split()
        if len(words) >= 2 and "." in words[0] and ":" not in words[0]:
            return words[1]
    return "localhost"


def main():
    if not dnsbench.exists():
        raise SystemExit(f"dns: {dnsbench} is not built; build the tree first")
    etc = Path(tempfile.mkdtemp(prefix="dnsbench-"))
    (etc / "hosts").write_text("192.0.2.3 hostsname.bench.test\n")
    stub = subprocess.Popen([str(dnsbench), "delaystub", "20"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    stub_server = f"127.0.0.1:{stub.stdout.readline().strip()}"
    gai_name = first_hosts_name()
    results = {}
    try:
        with Dnsmasq(options=["--address=/bench.test/192.0.2.1", "--log-queries=no"],
                     ttl=3600) as dm:
            if pin:
                subprocess.run(["taskset", "-p", "-c", SERVER, str(dm.proc.pid)],
                               capture_output=True, check=False)
            server = f"127.0.0.1:{dm.port}"
            # Each mode with its reference, one after the other in every round.
            plan = [
                ("resolve x1", lambda: run("resolve", server, "cached.bench.test", 1, seconds, cpus=ONE)),
                ("gai x1", lambda: run("gai", gai_name, 1, seconds, cpus=ONE)),
                ("resolve x2", lambda: run("resolve", server, "cached.bench.test", 2, seconds, cpus=TWO)),
                ("hosts x1", lambda: run("hosts", etc, "hostsname.bench.test", 1, seconds, cpus=ONE)),
                ("nsquery x1", lambda: run("nsquery", server, "cached.bench.test", 1, seconds, cpus=ONE)),
                ("uncached x1", lambda: run("uncached", server, "bench.test", 1, net_seconds, cpus=ONE)),
                ("udploop", lambda: run("udploop", server, "bench.test", net_seconds, cpus=ONE)),
                ("latency x1", lambda: run("uncached", stub_server, "bench.test", 1, net_seconds)),
                ("latency x16", lambda: run("uncached", stub_server, "bench.test", 16, net_seconds)),
            ]
            for r in range(rounds):
                for name, fn in plan:
                    results.setdefault(name, []).append(fn())
                print(f"dns: round {r + 1} of {rounds} done", flush=True)
    finally:
        stub.stdin.close()
        stub.wait(timeout=10)
        shutil.rmtree(etc, ignore_errors=True)

    def med(name):
        return statistics.median(results[name])

    spreads = {}

    def ratio(a, b):
        """Median of the per-round ratios: the two ran one after the other in each round,
        so the load of the machine weighs on both alike."""
        values = [x / y for x, y in zip(results[a], results[b])]
        spreads[(a, b)] = (min(values), max(values))
        return statistics.median(values)

    print()
    print(f"{'measure':<14} {'median ops/s':>14} {'spread (min-max)':>24}")
    for name, values in results.items():
        print(f"{name:<14} {med(name):>14,.0f} {min(values):>11,.0f} - {max(values):<11,.0f}")
    print()
    checks = [
        ("cached dnsResolve per thread (1 thread)", med("resolve x1"), 500000, "ops/s"),
        ("cached dnsResolve per thread (2 threads)", med("resolve x2") / 2, 500000, "ops/s"),
        ("cached dnsResolve / getaddrinfo of a hosts name", ratio("resolve x1", "gai x1"), 5, "x"),
        ("cached nsQuery hits", med("nsquery x1"), 2000000, "ops/s"),
        ("uncached against dnsmasq / plain UDP loop", ratio("uncached x1", "udploop"), 0.8, "x"),
        ("16 threads / 1 thread, 20 ms latency", ratio("latency x16", "latency x1"), 8, "x"),
    ]
    print(f"{'target':<50} {'value':>14} {'target':>10}")
    for what, value, target, unit in checks:
        verdict = "met" if value >= target else "MISSED"
        shown = f"{value:,.0f}" if unit == "ops/s" else f"{value:.2f}"
        print(f"{what:<50} {shown:>14} {'>= ' + format(target, ','):>10} {verdict}")
    for (a, b), (low, high) in spreads.items():
        print(f"  per-round {a} / {b}: {low:.2f} - {high:.2f}")
    print(f"\n(ratios: median of the per-round ratios; getaddrinfo looked up {gai_name!r} "
          f"from /etc/hosts; {'pinned with taskset' if pin else 'not pinned'}; {rounds} rounds)")


main()
