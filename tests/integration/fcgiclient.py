"""fcgiclient -- a raw FastCGI client (standard library only) for tests that need to
send exactly the records they want: malformed, dribbled, oversized or multiplexed.

    from fcgiclient import Conn, begin, params, stdin, record, request
    with Conn(("127.0.0.1", port)) as c:
        c.send(begin(1, keep=True) + params(1, {"REQUEST_METHOD": "GET"}) + stdin(1))
        r = c.response(1)           # STDOUT/STDERR collected until END_REQUEST
        assert r.status == 404 and r.protocol_status == 0

Every read has a time-out; a peer that closes gives None (records) or raises
AssertionError where a response was expected.
"""

import socket
import struct
import time

BEGIN_REQUEST = 1
ABORT_REQUEST = 2
END_REQUEST = 3
PARAMS = 4
STDIN = 5
STDOUT = 6
STDERR = 7
DATA = 8
GET_VALUES = 9
GET_VALUES_RESULT = 10
UNKNOWN_TYPE = 11

RESPONDER = 1
AUTHORIZER = 2


def record(rtype, rid, content=b"", padding=None, version=1):
    """One record; padding None pads to a multiple of 8, else that many bytes."""
    if padding is None:
        padding = (8 - len(content) % 8) % 8
    return struct.pack(">BBHHBB", version, rtype, rid, len(content), padding, 0) + content + b"\0" * padding


def length_bytes(n, long=False):
    if n < 128 and not long:
        return bytes([n])
    return struct.pack(">I", n | 0x80000000)


def pair(name, value, long_name=False, long_value=False):
    if isinstance(name, str):
        name = name.encode()
    if isinstance(value, str):
        value = value.encode()
    return length_bytes(len(name), long_name) + length_bytes(len(value), long_value) + name + value


def pairs(items):
    items = items.items() if isinstance(items, dict) else items
    return b"".join(pair(n, v) for n, v in items)


def begin(rid, role=RESPONDER, keep=False):
    return record(BEGIN_REQUEST, rid, struct.pack(">HB5x", role, 1 if keep else 0))


def stream(rtype, rid, data, chunk=65535, padding=None):
    """data cut into records of chunk bytes and the empty record that ends it."""
    out = b"".join(record(rtype, rid, data[i:i + chunk], padding) for i in range(0, len(data), chunk))
    return out + record(rtype, rid, b"", padding)


def params(rid, items, chunk=65535):
    return stream(PARAMS, rid, pairs(items), chunk)


def stdin(rid, body=b"", chunk=65535, padding=None):
    return stream(STDIN, rid, body, chunk, padding)


def cgi(method="GET", uri="/x.tw", **extra):
    """Typical CGI variables of a request."""
    items = {"REQUEST_METHOD": method, "REQUEST_URI": uri, "PATH_INFO": uri.split("?")[0],
             "QUERY_STRING": uri.split("?", 1)[1] if "?" in uri else "", "REQUEST_SCHEME": "http"}
    items.update(extra)
    return items


class Response:
    def __init__(self):
        self.records = []  # (type, rid, content, padding)
        self.stdout = b""
        self.stderr = b""
        self.app_status = None
        self.protocol_status = None

    @property
    def headers(self):
        head = self.stdout.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        return [tuple(x.strip() for x in line.split(":", 1)) for line in head.split("\r\n") if ":" in line]

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    @property
    def status(self):
        s = self.header("Status")
        return int(s.split()[0]) if s else None

    @property
    def body(self):
        parts = self.stdout.split(b"\r\n\r\n", 1)
        return parts[1] if len(parts) == 2 else b""


class Conn:
    def __init__(self, address, timeout=10.0):
        family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(address)
        self.buffer = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def dribble(self, data, step=1, delay=0.0):
        for i in range(0, len(data), step):
            self.sock.sendall(data[i:i + step])
            if delay:
                time.sleep(delay)

    def _fill(self, n):
        while len(self.buffer) < n:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return False
            self.buffer += chunk
        return True

    def read_record(self):
        """(type, rid, content, padding), or None when the peer closed."""
        if not self._fill(8):
            return None
        version, rtype, rid, length, padding, _ = struct.unpack(">BBHHBB", self.buffer[:8])
        assert version == 1, f"record version {version}"
        if not self._fill(8 + length + padding):
            return None
        content = self.buffer[8:8 + length]
        self.buffer = self.buffer[8 + length + padding:]
        return rtype, rid, content, padding

    def response(self, rid):
        """Records until END_REQUEST of rid; AssertionError when the peer closes first."""
        r = Response()
        while True:
            rec = self.read_record()
            assert rec is not None, f"connection closed before END_REQUEST; got {r.records}"
            r.records.append(rec)
            rtype, got_rid, content, _ = rec
            assert got_rid == rid, f"record for request {got_rid}, want {rid}"
            if rtype == STDOUT:
                r.stdout += content
            elif rtype == STDERR:
                r.stderr += content
            elif rtype == END_REQUEST:
                r.app_status, r.protocol_status = struct.unpack(">IB3x", content)
                return r

    def closed(self, timeout=5.0):
        """True when the peer closes (EOF or reset) within the time-out, with nothing
        more sent; False when the connection stays open."""
        self.sock.settimeout(timeout)
        try:
            rest = self.sock.recv(65536)
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
        assert not rest and not self.buffer, f"unexpected bytes before the close: {self.buffer + rest!r}"
        return True


def request(address, items, body=b"", keep=False, rid=1, timeout=10.0):
    """One complete request on a new connection; the Response."""
    with Conn(address, timeout) as c:
        c.send(begin(rid, keep=keep) + params(rid, items) + stdin(rid, body))
        return c.response(rid)


def decode_pairs(data):
    out = []
    i = 0
    while i < len(data):
        lens = []
        for _ in range(2):
            if data[i] & 0x80:
                lens.append(struct.unpack(">I", data[i:i + 4])[0] & 0x7fffffff)
                i += 4
            else:
                lens.append(data[i])
                i += 1
        out.append((data[i:i + lens[0]].decode(), data[i + lens[0]:i + lens[0] + lens[1]].decode()))
        i += lens[0] + lens[1]
    return out
