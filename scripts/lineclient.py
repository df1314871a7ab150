#!/usr/bin/env python3
"""lineclient -- a small interactive client for line protocols (the demo's line
echo service, or any server that speaks in CR LF lines): what the server sends is
printed, every line typed is sent with CR LF. Ends when the server closes the
connection or standard input ends.

    python3 scripts/lineclient.py 127.0.0.1 2525
"""

import socket
import sys
import threading


def main():
    if len(sys.argv) != 3:
        sys.exit(f"usage: {sys.argv[0]} host port")
    host, port = sys.argv[1], sys.argv[2]
    try:
        conn = socket.create_connection((host, int(port)), timeout=10)
    except (OSError, ValueError) as e:
        sys.exit(f"lineclient: cannot connect to {host}:{port}: {e}")
    conn.settimeout(None)

    def receive():
        while True:
            data = conn.recv(4096)
            if not data:
                print("lineclient: the server closed the connection", file=sys.stderr)
                break
            sys.stdout.write(data.decode("utf-8", "replace").replace("\r\n", "\n"))
            sys.stdout.flush()
        conn.close()
        sys.exit(0)

    reader = threading.Thread(target=receive, daemon=True)
    reader.start()
    try:
        for line in sys.stdin:
            conn.sendall(line.rstrip("\r\n").encode() + b"\r\n")
    except (OSError, KeyboardInterrupt):
        pass
    else:
        # End of input: let the last answers arrive.
        try:
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        reader.join(5)


if __name__ == "__main__":
    main()
