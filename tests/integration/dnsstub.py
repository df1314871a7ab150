"""dnsstub -- a scripted name server for tests (Python standard library only), for
what a real name server will not do on request: silence, late and spoofed answers,
format errors on EDNS, truncation, oversized datagrams, compression loops, records
about other names, odd TTLs, SERVFAIL.

    from dnsstub import Stub, reply, rr, a, mx, txt, cname
    def answer(q):                       # q: Query (name, type, id, edns, tcp, raw)
        if q.type == 1:
            return reply(q, [a(q.name, "192.0.2.7", ttl=60)])
        return reply(q, rcode=3)
    with Stub(answer) as stub:           # UDP and TCP on one free port of 127.0.0.1
        ... stub.port ... stub.queries   # every query received, in order

The handler returns what to send back: None (silence), bytes (one message), or a
list of Send items (several messages, each with its own delay and source). Replies
with a delay are sent from a timer, so a slow answer never holds up other queries.
Nothing listens beyond loopback.
"""

import ipaddress
import socket
import struct
import threading
import time

TYPES = {"A": 1, "NS": 2, "CNAME": 5, "SOA": 6, "PTR": 12, "MX": 15, "TXT": 16,
         "AAAA": 28, "OPT": 41}


def encode_name(name):
    """Uncompressed wire form of a name ("" or "." is the root)."""
    out = b""
    for label in name.rstrip(".").split(".") if name.strip(".") else []:
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def read_name(data, pos):
    """(name, position after it), following pointers (tests only send good ones)."""
    labels, jumped, end = [], False, pos
    for _ in range(128):
        n = data[pos]
        if n & 0xC0 == 0xC0:
            if not jumped:
                end = pos + 2
            pos = (n & 0x3F) << 8 | data[pos + 1]
            jumped = True
            continue
        if n == 0:
            return ".".join(labels), (end if jumped else pos + 1)
        labels.append(data[pos + 1:pos + 1 + n].decode("latin-1"))
        pos += 1 + n
    raise ValueError("name loop")


class Query:
    """One query as received."""

    def __init__(self, raw, tcp, peer):
        self.raw = raw
        self.tcp = tcp
        self.peer = peer
        self.time = time.monotonic()
        self.id, self.flags, qd, an, ns, ar = struct.unpack(">HHHHHH", raw[:12])
        self.name, pos = read_name(raw, 12)
        self.type, self.qclass = struct.unpack(">HH", raw[pos:pos + 4])
        self.question = raw[12:pos + 4]
        self.edns = ar > 0 and TYPES["OPT"] in _additional_types(raw, pos + 4, an + ns + ar, an + ns)

    def __repr__(self):
        return f"Query({self.name!r}, {self.type}, tcp={self.tcp}, edns={self.edns})"


def _additional_types(raw, pos, total, skip):
    types = []
    for i in range(total):
        _, pos = read_name(raw, pos)
        rtype, _, _, rdlength = struct.unpack(">HHIH", raw[pos:pos + 10])
        pos += 10 + rdlength
        if i >= skip:
            types.append(rtype)
    return types


def rr(name, rtype, rdata, ttl=300, rclass=1, raw_name=None):
    """One resource record; raw_name replaces the encoded owner (for pointers)."""
    owner = raw_name if raw_name is not None else encode_name(name)
    rtype = TYPES.get(rtype, rtype)
    return owner + struct.pack(">HHIH", rtype, rclass, ttl & 0xFFFFFFFF, len(rdata)) + rdata


def a(name, address, ttl=300):
    return rr(name, "A", socket.inet_aton(address), ttl)


def aaaa(name, address, ttl=300):
    return rr(name, "AAAA", ipaddress.IPv6Address(address).packed, ttl)


def cname(name, target, ttl=300):
    return rr(name, "CNAME", encode_name(target), ttl)


def ptr(name, target, ttl=300):
    return rr(name, "PTR", encode_name(target), ttl)


def mx(name, preference, exchange, ttl=300):
    return rr(name, "MX", struct.pack(">H", preference) + encode_name(exchange), ttl)


def txt(name, strings, ttl=300):
    data = b"".join(bytes([len(s)]) + s for s in (x.encode() if isinstance(x, str) else x
                                                   for x in strings))
    return rr(name, "TXT", data, ttl)


def reply(q, answers=(), rcode=0, tc=False, rd=True, qid=None, qr=True, question=True,
          authority=(), additional=(), opcode=0):
    """An answer message to q with the given records (bytes from rr and friends)."""
    flags = (0x8000 if qr else 0) | (opcode << 11) | 0x0080 | (rcode & 0xF)
    if tc:
        flags |= 0x0200
    if rd:
        flags |= 0x0100
    header = struct.pack(">HHHHHH", q.id if qid is None else qid, flags, 1 if question else 0,
                         len(answers), len(authority), len(additional))
    body = (q.question if question else b"") + b"".join(answers) + b"".join(authority)
    return header + body + b"".join(additional)


class Send:
    """One message to send: after delay seconds, from source (an address of the
    loopback net; None: the stub's own socket)."""

    def __init__(self, data, delay=0.0, source=None):
        self.data, self.delay, self.source = data, delay, source


class Stub:
    """A name server on 127.0.0.1 (UDP and TCP, one free port) that asks a handler
    what to answer. queries: every query received, in order (thread-safe reads)."""

    def __init__(self, handler, address="127.0.0.1"):
        self.handler = handler
        self.address = address
        self.queries = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._timers = []
        for _ in range(50):
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.udp.bind((address, 0))
            self.port = self.udp.getsockname()[1]
            self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                self.tcp.bind((address, self.port))
                break
            except OSError:  # the TCP port of that number is taken: another one
                self.udp.close()
                self.tcp.close()
        self.tcp.listen(64)
        self.udp.settimeout(0.1)
        self.tcp.settimeout(0.1)
        self._threads = [threading.Thread(target=self._serve_udp, daemon=True),
                         threading.Thread(target=self._serve_tcp, daemon=True)]
        for t in self._threads:
            t.start()

    # -- queries ----------------------------------------------------------------
    def seen(self, name=None, qtype=None, tcp=None):
        """The queries received so far, optionally only those of a name/type/transport."""
        with self._lock:
            return [q for q in self.queries
                    if (name is None or q.name.lower() == name.lower())
                    and (qtype is None or q.type == qtype) and (tcp is None or q.tcp == tcp)]

    def clear(self):
        with self._lock:
            self.queries.clear()

    def _record(self, q):
        with self._lock:
            self.queries.append(q)

    def _answers(self, q):
        result = self.handler(q)
        if result is None:
            return []
        if isinstance(result, (bytes, bytearray)):
            return [Send(bytes(result))]
        return list(result)

    # -- UDP ----------------------------------------------------------------------
    def _serve_udp(self):
        while not self._stop.is_set():
            try:
                data, peer = self.udp.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                q = Query(data, False, peer)
            except (ValueError, struct.error, IndexError):
                continue
            self._record(q)
            for item in self._answers(q):
                if item.delay > 0:
                    t = threading.Timer(item.delay, self._send_udp, (item, peer))
                    t.daemon = True
                    with self._lock:
                        self._timers.append(t)
                    t.start()
                else:
                    self._send_udp(item, peer)

    def _send_udp(self, item, peer):
        if self._stop.is_set():
            return
        try:
            if item.source is None:
                self.udp.sendto(item.data, peer)
            else:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    s.bind((item.source, self.port))
                    s.sendto(item.data, peer)
        except OSError:
            pass

    # -- TCP ----------------------------------------------------------------------
    def _serve_tcp(self):
        while not self._stop.is_set():
            try:
                conn, peer = self.tcp.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve_conn, args=(conn, peer), daemon=True).start()

    def _serve_conn(self, conn, peer):
        with conn:
            conn.settimeout(5)
            try:
                while True:
                    head = self._read(conn, 2)
                    if head is None:
                        return
                    data = self._read(conn, struct.unpack(">H", head)[0])
                    if data is None:
                        return
                    q = Query(data, True, peer)
                    self._record(q)
                    answers = self._answers(q)
                    if not answers:
                        return  # no answer over TCP: the connection closes
                    for item in answers:
                        if item.delay:
                            time.sleep(item.delay)
                        conn.sendall(struct.pack(">H", len(item.data)) + item.data)
            except (OSError, ValueError, struct.error, IndexError):
                return

    @staticmethod
    def _read(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    # -- lifetime -------------------------------------------------------------------
    def close(self):
        self._stop.set()
        with self._lock:
            timers = list(self._timers)
        for t in timers:
            t.cancel()
        for t in self._threads:
            t.join(timeout=2)
        self.udp.close()
        self.tcp.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
