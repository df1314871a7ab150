#!/usr/bin/env python3
"""Migration benchmark: builds a synthetic Weasel installation (one domain, users with
and without imap.xml, message files with LF line ends and some stuffed dots), then
times tavmigr against the plain LF -> CR LF converter over the same message files.
Both run on the same tree in alternating rounds (BENCH_ROUNDS, default 5) with the page
cache warm; the medians count, printed with the spread. Environment: BENCH_MESSAGES
(default 100000), BENCH_USERS (default 100), BENCH_ROUNDS (5), BENCH_DIR (where the
trees go; default a new directory under /tmp)."""

import os
import random
import shutil
import subprocess
import sys
import tempfile

build = sys.argv[1] if len(sys.argv) > 1 else "build"
tavmigr = os.path.join(build, "migrate", "tavmigr")
plain = os.path.join(build, "bench", "migrate", "bench_lfcrlf")
messages = int(os.environ.get("BENCH_MESSAGES", "100000"))
users = int(os.environ.get("BENCH_USERS", "100"))
rounds = int(os.environ.get("BENCH_ROUNDS", "5"))
work = os.environ.get("BENCH_DIR") or tempfile.mkdtemp(prefix="tavmigr-bench-")
os.makedirs(work, exist_ok=True)
src = os.path.join(work, "weasel")
root = os.path.join(work, "mailroot")
rng = random.Random(7)

words = [b"lorem", b"ipsum", b"dolor", b"sit", b"amet", b"mail", b"server", b"store"]


def body(i):
    lines = [b"From: sender%d@example.org" % i, b"To: user@bench.example",
             b"Subject: message %d" % i, b"Message-ID: <%d@bench.example>" % i, b""]
    for _ in range(rng.randint(10, 120)):
        line = b" ".join(rng.choice(words) for _ in range(rng.randint(3, 12)))
        if rng.random() < 0.02:
            line = b".." + line
        lines.append(line)
    return b"\n".join(lines) + b"\n"


def generate():
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(src)
    dom = os.path.join(root, "bench.example")
    os.makedirs(dom)
    with open(os.path.join(src, "WEASEL.TNI"), "wb") as f:
        f.write(("[$SYS]\r\n   MailRoot=%s\\\r\n   MultiDomainEnabled=(1)1\r\n   [Domains]\r\n"
                 "      bench.example\r\n   [/Domains]\r\n[/$SYS]\r\n" % root).encode())
    tni = [b"[$SYS]\r\n   Local=mail.bench.example\r\n[/$SYS]\r\n"]
    per_user = messages // users
    total = 0
    n = 0
    for u in range(users):
        name = "user%03d" % u
        tni.append(b"[%s]\r\n   Password=pw%d\r\n   Active=(1)1\r\n[/%s]\r\n" % (name.encode(), u, name.encode()))
        udir = os.path.join(dom, name)
        os.makedirs(os.path.join(udir, "imap"))
        count = per_user + (1 if u < messages % users else 0)
        with_imap = u % 2 == 0
        folders = {"INBOX": [], "Archive": [], "Sent": []}
        for k in range(count):
            data = body(n)
            n += 1
            total += len(data)
            fname = "%08X.MSG" % k
            folder = "INBOX" if not with_imap else rng.choice(list(folders))
            where = udir if folder == "INBOX" else os.path.join(udir, "imap")
            with open(os.path.join(where, fname), "wb") as f:
                f.write(data)
            folders[folder].append(fname)
        if with_imap:
            x = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<home>\n"]
            for v, (fname, files) in enumerate(folders.items()):
                x.append("<vdir><name><![CDATA[%s]]></name><mbox uid-validity=\"%d\" uid-next=\"%d\">\n"
                         % (fname, v + 1, len(files) + 1))
                for uid, m in enumerate(files, 1):
                    x.append("<msg uid=\"%d\" flags=\"0x1\">%s</msg>\n" % (uid, m))
                x.append("</mbox></vdir>\n")
            x.append("</home>\n")
            with open(os.path.join(udir, "imap", "imap.xml"), "w") as f:
                f.write("".join(x))
    with open(os.path.join(dom, "DOMAIN.TNI"), "wb") as f:
        f.write(b"".join(tni))
    return n, total


def timed(cmd, cwd):
    """Wall seconds, CPU seconds (user + system) and peak RSS in KB of one run."""
    out = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M"] + cmd, cwd=cwd,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True,
                         stdin=subprocess.DEVNULL)
    wall, user, system, kb = out.stderr.decode().strip().splitlines()[-1].split()
    return float(wall), float(user) + float(system), int(kb)


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def main():
    for tool in (tavmigr, plain):
        if not os.path.exists(tool):
            sys.exit("not built: %s" % tool)
    n, total = generate()
    print("store: %d messages, %d users, %.1f MB in %s" % (n, users, total / 1e6, work))
    subprocess.run(["sync"], check=True)
    wall = {"plain": [], "tavmigr": []}
    cpu = {"plain": [], "tavmigr": []}
    rss = {"plain": [], "tavmigr": []}
    for r in range(rounds):
        # Alternating, the order swapped every round, so neither always runs first.
        for name in (("plain", "tavmigr") if r % 2 == 0 else ("tavmigr", "plain")):
            dest = os.path.join(work, "out-" + name)
            shutil.rmtree(dest, ignore_errors=True)
            subprocess.run(["sync"], check=True)
            if name == "plain":
                t, c, kb = timed([plain, root, dest], work)
            else:
                t, c, kb = timed([tavmigr, "-s", src, "-d", dest], work)
            wall[name].append(t)
            cpu[name].append(c)
            rss[name].append(kb)
        # Checks that the migration produced what it should before its time counts.
        eml = sum(len([f for f in fs if f.endswith(".eml")])
                  for _, _, fs in os.walk(os.path.join(work, "out-tavmigr")))
        if eml != n:
            sys.exit("tavmigr wrote %d messages, want %d" % (eml, n))
    for name, label in (("plain", "plain LF->CRLF converter"), ("tavmigr", "tavmigr")):
        print("%-25s %.2f s (%.2f-%.2f), CPU %.2f s, peak RSS %d KB (%d-%d)"
              % (label + ":", median(wall[name]), min(wall[name]), max(wall[name]),
                 median(cpu[name]), median(rss[name]), min(rss[name]), max(rss[name])))
    ratios = [t / p for t, p in zip(wall["tavmigr"], wall["plain"])]
    print("ratio tavmigr/plain: %.2f (rounds %.2f-%.2f; median of %d alternating rounds; "
          "target <= 1.1)" % (median(wall["tavmigr"]) / median(wall["plain"]), min(ratios),
                              max(ratios), rounds))
    if not os.environ.get("BENCH_DIR"):
        shutil.rmtree(work, ignore_errors=True)


main()
