#!/usr/bin/env python3
"""reload -- what clients notice of reconfigurations: tavelin (line-protocol module,
one host with a TLS bind) is reconfigured RELOAD_COUNT times at RELOAD_RATE per
second (SIGHUP, the greeting changing each time) while RELOAD_CLIENTS clients do TLS
rounds on the bind (connect, handshake, greeting, QUIT, BYE, close) as fast as they
can. Prints the rounds completed and those refused, reset or failed otherwise while
the reconfigurations ran.

    bench/net/reload.py BUILD_DIR            # e.g. build
    RELOAD_COUNT=150 RELOAD_RATE=20 RELOAD_CLIENTS=6 bench/net/reload.py build

Nothing is judged: a good result is 0 refused, 0 reset, 0 failed."""

import os
import signal
import socket
import ssl
import sys
import threading
import time
from pathlib import Path

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
os.environ["TAVELIN_BINARY_DIR"] = str(build)
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "integration"))
from certs import Certs  # noqa: E402
from tavtest import Server, free_port  # noqa: E402

COUNT = int(os.environ.get("RELOAD_COUNT", "150"))
RATE = float(os.environ.get("RELOAD_RATE", "20"))
CLIENTS = int(os.environ.get("RELOAD_CLIENTS", "6"))


def configuration(port, pair, greeting):
    mods = build / "modules"
    return (f'<?xml version="1.0"?>\n<server>\n<logging><file>tavelin.log</file>'
            f"<screen>1</screen><level>3</level></logging>\n<module-dir>{mods}</module-dir>\n"
            f"<load-module>lineproto.so</load-module>\n<module-lineproto>"
            f"<greeting>{greeting}</greeting><host>"
            f"<SSL-certificate-file>{pair.chain}</SSL-certificate-file>"
            f"<SSL-key-file>{pair.key}</SSL-key-file>"
            f'<bind SSL="1">127.0.0.1:{port}</bind></host></module-lineproto>\n</server>\n')


class Rounds(threading.Thread):
    def __init__(self, port, ctx):
        super().__init__(daemon=True)
        self.port, self.ctx = port, ctx
        self.stop = threading.Event()
        self.counts = {"ok": 0, "refused": 0, "reset": 0, "failed": 0}

    def run(self):
        while not self.stop.is_set():
            self.counts[self.one()] += 1

    def one(self):
        try:
            raw = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        except ConnectionRefusedError:
            time.sleep(0.005)
            return "refused"
        except OSError:
            return "failed"
        try:
            with self.ctx.wrap_socket(raw, server_hostname="localhost") as t:
                t.settimeout(10)
                greeting = t.recv(100)
                if greeting not in (b"hello\r\n", b"hi\r\n"):
                    return "reset" if not greeting else "failed"
                t.sendall(b"QUIT\n")
                return "ok" if t.recv(100) == b"BYE\r\n" else "failed"
        except (ConnectionResetError, BrokenPipeError, ssl.SSLEOFError, ssl.SSLZeroReturnError):
            return "reset"
        except (OSError, ssl.SSLError):
            return "failed"
        finally:
            raw.close()


def main():
    certs = Certs.shared()
    pair = certs.server()
    ctx = ssl.create_default_context(cafile=str(certs.ca_bundle()))
    port = free_port()
    with Server(configuration(port, pair, "hello")) as srv:
        srv.start()
        clients = [Rounds(port, ctx) for _ in range(CLIENTS)]
        for c in clients:
            c.start()
        time.sleep(0.5)
        before = [dict(c.counts) for c in clients]
        start = time.monotonic()
        for i in range(COUNT):
            srv.write_config(configuration(port, pair, "hi" if i % 2 == 0 else "hello"))
            srv.signal(signal.SIGHUP)
            time.sleep(max(0.0, start + (i + 1) / RATE - time.monotonic()))
        time.sleep(0.5)
        for c in clients:
            c.stop.set()
        for c in clients:
            c.join(30)
        applied = srv.log().count("Reading the configuration file") - 1
        total = {k: sum(c.counts[k] - b[k] for c, b in zip(clients, before))
                 for k in clients[0].counts}
        srv.stop()
    rounds = sum(total.values())
    print(f"reload: {COUNT} SIGHUP at {RATE:g}/s ({applied} reconfigurations read), "
          f"{CLIENTS} TLS clients: {rounds} rounds, {total['ok']} ok, {total['refused']} "
          f"refused, {total['reset']} reset, {total['failed']} failed")
    print(f"RESULT build={build} applied={applied} rounds={rounds} ok={total['ok']} "
          f"refused={total['refused']} reset={total['reset']} failed={total['failed']}")


if __name__ == "__main__":
    main()
