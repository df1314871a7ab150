#!/usr/bin/env python3
"""How long `tavelin -k rotate` takes against an idle server, from the start of the
poster to its exit (the owner check, the post, the server's answer), with and
without a PID file in the configuration. With --against OTHER, a second tavelin
binary posts in alternating rounds to the same server, for a side-by-side figure.

    bench/control/klatency.py BUILD_DIR [--against /path/to/other/tavelin] [--rounds 40]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

parser = argparse.ArgumentParser()
parser.add_argument("build", nargs="?", default="build")
parser.add_argument("--against", help="another tavelin binary to compare with")
parser.add_argument("--rounds", type=int, default=40)
args = parser.parse_args()
build = Path(args.build).resolve()
os.environ["TAVELIN_BINARY_DIR"] = str(build)
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "integration"))
from tavtest import Server, minimal_config  # noqa: E402


def figure(values):
    values = sorted(values)
    return (f"median {statistics.median(values):.1f} ms "
            f"(p10 {values[len(values) // 10]:.1f}, p90 {values[len(values) * 9 // 10]:.1f})")


for label, extra in (("PID file", "<pid-file/>"), ("no PID file", "")):
    with Server(minimal_config(extra, level=3)) as srv:
        srv.start()
        posters = {"this build": srv.program}
        if args.against:
            os.symlink(args.against, srv.dir / "tavelin-against")
            posters["against"] = srv.dir / "tavelin-against"
        times = {name: [] for name in posters}
        for i in range(args.rounds):
            # Alternate who goes first, so neither always meets the server's state
            # after the other's rotation.
            order = list(posters.items())
            if i % 2:
                order.reverse()
            for name, program in order:
                start = time.perf_counter()
                r = subprocess.run([str(program), "-k", "rotate"], env=srv.env,
                                   capture_output=True, text=True)
                times[name].append((time.perf_counter() - start) * 1000)
                if r.returncode != 0:
                    sys.exit(f"{name}: -k rotate exited {r.returncode}: {r.stderr}")
        srv.stop()
        for name, values in times.items():
            print(f"control -k rotate, {label}, {name}: {figure(values)}")
