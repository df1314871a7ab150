"""A name server on 127.0.0.1 that answers every query with 192.0.2.1 after a fixed
delay (default 20 ms), for measuring lookups that wait in parallel. Prints its port
on the first line, then serves until its standard input closes.

    python3 bench/dns/latencystub.py [DELAY_MS]
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "integration"))
from dnsstub import Send, Stub, a, reply  # noqa: E402

delay = (float(sys.argv[1]) if len(sys.argv) > 1 else 20.0) / 1000


def answer(q):
    return [Send(reply(q, [a(q.name, "192.0.2.1", ttl=3600)] if q.type == 1 else []), delay)]


with Stub(answer) as stub:
    print(stub.port, flush=True)
    sys.stdin.read()
