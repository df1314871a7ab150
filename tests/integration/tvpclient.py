"""tvpclient -- a TVP client for integration tests: talks to the server's management
module over TCP or a local socket, reads replies token by token (atoms, quoted
strings, literals, parentheses), logs on with CRAM-MD5 or PLAIN, runs STARTTLS
through Python's ssl, and can send raw bytes to test what the server does with
broken input.

    from tvpclient import Tvp
    with Tvp.tcp(port) as c:                 # or Tvp.unix(path); reads the greeting
        c.login("bob@a.example", "bob-secret")          # CRAM-MD5; c.level, c.user
        r = c.command('SET USER "bob@a.example"')
        r.status, r.code, r.text, r.lines              # "OK", None, ..., [[b"FLAGS", ...]]
        r = c.command("VCARD ? ?", "bob@a.example", Literal(card))

Every read has a time-out (TIMEOUT seconds); a server that stops answering fails
the test instead of hanging it. Tokens: bytes for atoms, Quoted for quoted strings,
Literal for literals (both are bytes too), "(" and ")" for the parentheses. A text
argument that cannot be quoted (CR, LF or NUL in it) is sent as a literal, as the
project's client does; raw bytes go out with send().
"""

import base64
import hashlib
import hmac
import socket
import ssl

TIMEOUT = 10.0


class ProtocolError(AssertionError):
    pass


class Literal(bytes):
    """A literal's bytes: as an argument it is sent "{n+}" (synchronising=False) or
    "{n}" waiting for "+ Ready"; in a reply it marks a literal token."""
    sync = False

    @classmethod
    def synchronising(cls, data):
        lit = cls(data)
        lit.sync = True
        return lit


class Quoted(bytes):
    """A quoted string's value (escapes removed)."""


class Reply:
    """One answer: the untagged lines (lists of tokens), the final status word
    ("OK", "NO", "BYE"), its response code (str or None), its quoted text (str or
    None) and the other tokens of the final line."""

    def __init__(self, lines, status, rest):
        self.lines = lines
        self.status = status
        self.code = None
        self.text = None
        self.rest = list(rest)
        if len(rest) >= 3 and rest[0] == "(" and rest[2] == ")":
            self.code = rest[1].decode()
            rest = rest[3:]
        for t in rest:
            if isinstance(t, Quoted):
                self.text = t.decode(errors="replace")
                break

    def __repr__(self):
        return "Reply(%s %s %r, %d lines)" % (self.status, self.code, self.text, len(self.lines))


def quote(value):
    if isinstance(value, str):
        value = value.encode()
    return b'"' + value.replace(b"\\", b"\\\\").replace(b'"', b'\\"') + b'"'


class Tvp:
    def __init__(self, sock, server_name=None):
        self.sock = sock
        self.sock.settimeout(TIMEOUT)
        self.buf = b""
        self.server_name = server_name
        self.level = None
        self.user = None
        self.greeting = self.read_greeting()

    # -- connecting ------------------------------------------------------
    @classmethod
    def tcp(cls, port, host="127.0.0.1"):
        return cls(socket.create_connection((host, port), timeout=TIMEOUT), server_name=host)

    @classmethod
    def unix(cls, path):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(TIMEOUT)
        s.connect(str(path))
        return cls(s)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # -- reading ---------------------------------------------------------
    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("the server closed the connection")
        self.buf += data

    def read_line_tokens(self):
        """The next line as a list of tokens (literals read whole)."""
        tokens = []
        while True:
            while True:
                i = 0
                while i < len(self.buf) and self.buf[i:i + 1] in b" \t":
                    i += 1
                self.buf = self.buf[i:]
                if self.buf:
                    break
                self._fill()
            c = self.buf[:1]
            if c == b"\r":
                while len(self.buf) < 2:
                    self._fill()
                if self.buf[1:2] != b"\n":
                    self.buf = self.buf[1:]
                    continue
                self.buf = self.buf[2:]
                return tokens
            if c == b"\n":
                raise ProtocolError("bare LF from the server")
            if c in b"()":
                tokens.append(c.decode())
                self.buf = self.buf[1:]
            elif c == b'"':
                tokens.append(self._quoted())
            elif c == b"{":
                tokens.append(self._literal())
            else:
                tokens.append(self._atom())

    def _atom(self):
        while True:
            for i, b in enumerate(self.buf):
                if b in b" \t\r\n)":
                    atom, self.buf = self.buf[:i], self.buf[i:]
                    return atom
            self._fill()

    def _quoted(self):
        i = 1
        out = bytearray()
        while True:
            while i >= len(self.buf):
                self._fill()
            b = self.buf[i]
            if b == 0x5C:
                while i + 1 >= len(self.buf):
                    self._fill()
                out.append(self.buf[i + 1])
                i += 2
            elif b == 0x22:
                self.buf = self.buf[i + 1:]
                return Quoted(out)
            elif b in b"\r\n":
                raise ProtocolError("line end inside a quoted string")
            else:
                out.append(b)
                i += 1

    def _literal(self):
        while b"\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n", 1)
        if not head.endswith(b"}"):
            raise ProtocolError("bad literal header %r" % head)
        n = int(head[1:-1].rstrip(b"+"))
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return Literal(data)

    def read_reply(self):
        """Lines up to the final OK, NO or BYE."""
        lines = []
        while True:
            tokens = self.read_line_tokens()
            if not tokens:
                continue
            first = tokens[0]
            if first == b"*":
                lines.append(tokens[1:])
                continue
            word = first.upper() if isinstance(first, bytes) else first
            if word in (b"OK", b"NO", b"BYE"):
                return Reply(lines, word.decode(), tokens[1:])
            raise ProtocolError("unexpected line %r" % tokens)

    def read_greeting(self):
        r = self.read_reply()
        if r.status != "OK":
            raise ProtocolError("greeting refused: %r" % r)
        self.capabilities = {}
        for line in r.lines:
            if line and isinstance(line[0], bytes):
                self.capabilities[line[0].decode().upper()] = line[1] if len(line) > 1 else True
        return r

    def mechanisms(self):
        return self.capabilities.get("SASL", b"").decode().split()

    # -- sending ---------------------------------------------------------
    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def command(self, template, *args):
        """Sends a command: every "?" of the template is replaced by the next
        argument (str/bytes: quoted string, Literal: literal, int: number); then
        reads the reply."""
        self.send_command(template, *args)
        return self.read_reply()

    def send_command(self, template, *args):
        parts = template.encode().split(b"?")
        if len(parts) != len(args) + 1:
            raise ValueError("template %r takes %d arguments" % (template, len(parts) - 1))
        out = parts[0]
        for arg, after in zip(args, parts[1:]):
            if isinstance(arg, Literal):
                if arg.sync:
                    self.send(out + b"{%d}\r\n" % len(arg))
                    tokens = self.read_line_tokens()
                    if tokens[:1] != [b"+"]:
                        self.buf = b" ".join(t if isinstance(t, bytes) else t.encode()
                                             for t in tokens) + b"\r\n" + self.buf
                        return False
                    out = bytes(arg)
                else:
                    out += b"{%d+}\r\n" % len(arg) + bytes(arg)
            elif isinstance(arg, int):
                out += str(arg).encode()
            else:
                value = arg.encode() if isinstance(arg, str) else arg
                if any(c in value for c in b"\r\n\0"):
                    out += b"{%d+}\r\n" % len(value) + value
                else:
                    out += quote(value)
            out += after
        self.send(out + b"\r\n")
        return True

    # -- logon -----------------------------------------------------------
    def login(self, user, password, mechanism="CRAM-MD5"):
        """Logs on; returns the Reply. On success self.level and self.user are set."""
        if mechanism == "CRAM-MD5":
            self.send(b"AUTHENTICATE CRAM-MD5\r\n")
            tokens = self.read_line_tokens()
            if tokens and tokens[0] in (b"OK", b"NO", b"BYE"):
                return Reply([], tokens[0].decode(), tokens[1:])
            challenge = base64.b64decode(tokens[0], validate=True)
            digest = hmac.new(password.encode(), challenge, hashlib.md5).hexdigest()
            self.send(base64.b64encode(user.encode() + b" " + digest.encode()) + b"\r\n")
        elif mechanism == "PLAIN":
            message = b"TVP\0" + user.encode() + b"\0" + password.encode() + b"\0"
            self.send(b"AUTHENTICATE PLAIN " + base64.b64encode(message) + b"\r\n")
        else:
            raise ValueError(mechanism)
        r = self.read_reply()
        if r.status == "OK":
            for line in r.lines:
                if line[:1] == [b"USER"]:
                    self.level = line[1].decode()
                    self.user = line[2].decode()
        return r

    def starttls(self, context):
        """STARTTLS, the handshake and the new greeting; returns the Reply to STARTTLS."""
        r = self.command("STARTTLS")
        if r.status != "OK":
            return r
        if self.buf:
            raise ProtocolError("bytes after the STARTTLS answer: %r" % self.buf)
        self.sock = context.wrap_socket(self.sock, server_hostname=self.server_name)
        self.greeting = self.read_greeting()
        return r


def cram_response(user, password, challenge_b64):
    """The base64 CRAM-MD5 response (RFC 2195) to a base64 challenge."""
    challenge = base64.b64decode(challenge_b64, validate=True)
    digest = hmac.new(password.encode(), challenge, hashlib.md5).hexdigest()
    return base64.b64encode(user.encode() + b" " + digest.encode())


def client_context(cafile):
    """A TLS client context that trusts cafile (and checks the host name)."""
    ctx = ssl.create_default_context(cafile=str(cafile))
    return ctx
