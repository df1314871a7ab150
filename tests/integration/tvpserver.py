"""tvpserver -- a scripted TVP server for tests (Python standard library only).

It speaks the management protocol the way tavweb expects the server's management
service to, and every test can change what it says:

- a greeting of untagged lines ended by OK: '* COMMAND-SET "<words>"', '* STARTTLS'
  (when TLS is set up and not yet running), '* SASL "<mechanisms>"', 'OK "..."';
- STARTTLS: OK, then the TLS handshake, then the greeting again (without STARTTLS);
- AUTHENTICATE CRAM-MD5: a base64 challenge line; the response is checked against
  the table of users (RFC 2195 HMAC-MD5);
- AUTHENTICATE PLAIN <base64>: the service's form "TVP" NUL user NUL password NUL,
  and also the usual forms [authzid] NUL user NUL password;
- after a logon: '* USER <user|oper|admin> <name>' and OK; a failed one:
  'NO (AUTH-FAILED) "..."';
- commands: replies looked up by prefix in a table the test fills (srv.reply), a few
  defaults (NOOP, LOGOUT, "SET USER ?" with a user's settings), and
  'NO (UNKNOWN-COMMAND) "..."' for the rest. Literals the client sends ("{n+}" and,
  with a "+ Ready" continuation, "{n}") are read whole, so replies can look at them.

Everything received is recorded: srv.commands() lists the command lines (literal data
included) in order, srv.sessions[i].received holds the raw bytes of connection i.

    from tvpserver import TvpServer, quote, literal
    with TvpServer(users={"ann@example.org": ("secret", "admin")}) as srv:
        srv.reply("VCARD ", b"OK " + literal(b"BEGIN:VCARD\\r\\n...") + b"\\r\\n")
        ...run the client against srv.endpoint...    # "tcp://127.0.0.1:PORT"
        assert b"AUTHENTICATE PLAIN" not in b"".join(srv.commands())

Listening: TCP on 127.0.0.1 on a free port (default) or a UNIX socket (unix=path; the
endpoint is then that path, which tavweb reads as a local socket name only when
TAVELIN_SOCKET_DIR names its directory; see local_name()). TLS: tls=(cert, key) with
implicit=True for "ssl://" (TLS from the first byte); otherwise STARTTLS is offered
("tls://") unless starttls=False. tls_versions=(min, max) of ssl.TLSVersion restricts
the server's protocol versions (for example TLS 1.1 only).

What the server does can be changed per test through these attributes (set them
before the client connects; they are read at the moment they are needed):

    greeting        bytes sent instead of the greeting (on connect and after STARTTLS)
    command_set     words of COMMAND-SET ("AB SPAMCHK BanIP"); None leaves the line out
    sasl            words of the SASL line ("CRAM-MD5 PLAIN"); None leaves it out
    starttls_reply  bytes answering STARTTLS (b"OK\\r\\n"); anything not starting
                    with OK is sent and no handshake follows
    after_starttls  bytes sent in plain right behind the STARTTLS answer
    challenge       bytes of the whole CRAM-MD5 challenge line, or a reply such as
                    b'NO (UNSUPPORTED) "..."\\r\\n' sent in its place
    cram_result     bytes sent instead of the result of a CRAM-MD5 logon (for example
                    b'NO (UNSUPPORTED) "hashed password"\\r\\n')
    plain_result    the same for PLAIN
    logon_lines     bytes sent before the OK of a successful logon instead of the
                    USER line (for example two USER lines, or none)
    chunk           split every write into pieces of this many bytes ...
    chunk_pause     ... with this pause in seconds between them (dribbling)
    on_connect      callable(session) run first on a new connection; when it returns
                    True the connection is left to it entirely (silence, garbage,
                    a BYE and close, ...)

A reply in the table is bytes, or a callable(session, command) returning bytes (or
None for no answer). The constants SILENT (no answer; the client waits into its
time-out) and CLOSE (the connection is closed) may stand for a reply.

Helpers build reply bytes: quote(text), literal(data), line(*items), ok(code, text),
no(code, text). Waits are bounded; the server's threads end with stop() (or the end
of the with block).
"""

import base64
import binascii
import hashlib
import hmac
import os
import socket
import ssl
import threading
import time
import warnings
from pathlib import Path

SILENT = object()
CLOSE = object()

IO_TIMEOUT = 20.0


def quote(text):
    """A quoted string: double quotes, a backslash before backslashes and quotes."""
    if isinstance(text, str):
        text = text.encode()
    return b'"' + text.replace(b"\\", b"\\\\").replace(b'"', b'\\"') + b'"'


def literal(data):
    """A literal as the server sends it: {n} CR LF and the bytes."""
    if isinstance(data, str):
        data = data.encode()
    return b"{%d}\r\n" % len(data) + data


def _item(x):
    if isinstance(x, bytes):
        return x
    if isinstance(x, int):
        return str(x).encode()
    return quote(x)


def line(*items):
    """An untagged line: '*', the items (bytes as they are, numbers as figures, str
    quoted) and CR LF."""
    return b" ".join([b"*"] + [_item(i) for i in items]) + b"\r\n"


def _final(word, code, text):
    out = word
    if code:
        out += b" (" + code.encode() + b")"
    if text is not None:
        out += b" " + quote(text)
    return out + b"\r\n"


def ok(code=None, text=None):
    return _final(b"OK", code, text)


def no(code=None, text=None):
    return _final(b"NO", code, text)


def _ends_with_bye(response):
    """Whether the last line of a reply is a BYE (the server then closes)."""
    lines = response.rstrip(b"\r\n").split(b"\r\n")
    return lines[-1][:3].upper() == b"BYE"


class Command:
    """One command as received. raw: all its bytes (literal data and the final CR LF
    included); text: the command with each literal replaced by its data; tokens: its
    items (atoms as bytes, quoted strings unquoted, literals as their data; "(" and
    ")" as themselves); literals: the literal data in order."""

    def __init__(self, raw, text, tokens, literals):
        self.raw, self.text, self.tokens, self.literals = raw, text, tokens, literals

    def word(self, i):
        return self.tokens[i].decode(errors="replace").upper() if i < len(self.tokens) else ""

    def __repr__(self):
        return f"Command({self.text!r})"


def tokenize(data):
    """Items of a command line without its literals: atoms, quoted strings (unquoted),
    "(" and ")"; a literal header "{n}" or "{n+}" ends the text and is returned as
    the count. -> (items, count or None)."""
    items, i, n = [], 0, len(data)
    while i < n:
        c = data[i:i + 1]
        if c in (b" ", b"\t"):
            i += 1
        elif c in (b"(", b")"):
            items.append(c)
            i += 1
        elif c == b'"':
            j, out = i + 1, bytearray()
            while j < n and data[j:j + 1] != b'"':
                if data[j:j + 1] == b"\\" and j + 1 < n:
                    j += 1
                out += data[j:j + 1]
                j += 1
            items.append(bytes(out))
            i = j + 1
        elif c == b"{" and data.endswith(b"}") and data[i + 1:-1].rstrip(b"+").isdigit():
            return items, int(data[i + 1:-1].rstrip(b"+"))
        else:
            j = i
            while j < n and data[j:j + 1] not in (b" ", b"\t", b")"):
                j += 1
            items.append(data[i:j])
            i = j
    return items, None


class Session:
    """One client connection of a TvpServer."""

    def __init__(self, server, sock, index):
        self.server = server
        self.sock = sock
        self.index = index
        self.received = bytearray()
        self.buffer = bytearray()
        self.tls = False
        self.user = None
        self.level = None
        self.closed = False
        self.error = None

    # -- I/O -------------------------------------------------------------
    def send(self, data):
        """Writes bytes, in pieces when the server's chunk is set."""
        chunk = self.server.chunk
        if not chunk:
            self.sock.sendall(data)
            return
        for i in range(0, len(data), chunk):
            self.sock.sendall(data[i:i + chunk])
            if self.server.chunk_pause:
                time.sleep(self.server.chunk_pause)

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("client closed the connection")
        self.received += data
        self.buffer += data

    def read_line(self):
        """The next line without its CR LF (bytes); EOFError at the end."""
        while True:
            i = self.buffer.find(b"\r\n")
            if i >= 0:
                out = bytes(self.buffer[:i])
                del self.buffer[:i + 2]
                return out
            if len(self.buffer) > 1 << 20:
                raise ValueError("line too long")
            self._fill()

    def read_bytes(self, n):
        while len(self.buffer) < n:
            self._fill()
        out = bytes(self.buffer[:n])
        del self.buffer[:n]
        return out

    def read_command(self):
        """The next command with the literals it carries (a Command)."""
        raw, text, tokens, literals = bytearray(), bytearray(), [], []
        while True:
            part = self.read_line()
            raw += part + b"\r\n"
            items, count = tokenize(part)
            tokens += items
            if count is None:
                text += part
                return Command(bytes(raw), bytes(text), tokens, literals)
            head = part[:part.rindex(b"{")]
            if not part.endswith(b"+}"):
                self.send(b"+ Ready\r\n")
            data = self.read_bytes(count)
            raw += data
            literals.append(data)
            tokens.append(data)
            text += head + data

    def start_tls(self, context):
        if self.buffer:
            raise ValueError(f"client sent {bytes(self.buffer)!r} before the handshake")
        self.sock = context.wrap_socket(self.sock, server_side=True)
        self.tls = True

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self.sock.close()
            except OSError:
                pass


class TvpServer:
    """A scripted TVP server (see the module text)."""

    def __init__(self, users=None, tls=None, implicit=False, starttls=None, unix=None,
                 tls_versions=None, command_set="AB SPAMCHK BanIP", sasl="CRAM-MD5 PLAIN"):
        self.users = dict(users if users is not None else {"admin@example.org": ("secret", "admin")})
        self.command_set = command_set
        self.sasl = sasl
        self.greeting = None
        self.starttls_reply = b"OK\r\n"
        self.after_starttls = b""
        self.challenge = None
        self.cram_result = None
        self.plain_result = None
        self.logon_lines = None
        self.chunk = None
        self.chunk_pause = 0.0
        self.on_connect = None
        self._replies = []
        self.sessions = []
        self.errors = []
        self.server_names = []  # SNI names the clients asked for, in order (None: none)
        self._lock = threading.Lock()
        self._threads = []
        self._stopping = False
        self.context = None
        if tls is not None:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(str(tls[0]), str(tls[1]))
            self.context.sni_callback = self._sni
            if tls_versions is not None:
                # Old protocol versions need the lowest security level of the library.
                self.context.set_ciphers("DEFAULT:@SECLEVEL=0")
                with warnings.catch_warnings():  # old versions are what such a test wants
                    warnings.simplefilter("ignore", DeprecationWarning)
                    self.context.minimum_version, self.context.maximum_version = tls_versions
        self.implicit = implicit and self.context is not None
        self.starttls = (self.context is not None and not self.implicit) if starttls is None else starttls
        self.unix = str(unix) if unix is not None else None
        if self.unix:
            if os.path.exists(self.unix):
                os.unlink(self.unix)
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(self.unix)
        else:
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = None if self.unix else self.listener.getsockname()[1]
        self._accept_thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._accept_thread.start()

    # -- configuration -----------------------------------------------------
    @property
    def endpoint(self):
        """The endpoint text for the client: "<scheme>://127.0.0.1:PORT" (ssl:// for
        implicit TLS, tls:// when STARTTLS is offered, tcp:// otherwise), or the
        local name for a UNIX socket (see local_name)."""
        if self.unix:
            return ("ssl://" if self.implicit else "") + self.local_name()
        scheme = "ssl" if self.implicit else "tls" if self.starttls else "tcp"
        return f"{scheme}://127.0.0.1:{self.port}"

    def local_name(self):
        """The name of the UNIX socket as tavweb writes local names: the file name,
        found in the directory that TAVELIN_SOCKET_DIR must name."""
        return Path(self.unix).name

    def reply(self, prefix, response):
        """Answers commands whose text starts with prefix (compared without case) with
        response; later entries win over earlier ones and over the defaults."""
        with self._lock:
            self._replies.insert(0, (prefix.encode() if isinstance(prefix, str) else prefix, response))

    def clear_replies(self):
        """Forgets every reply the test added (the defaults stay)."""
        with self._lock:
            self._replies.clear()

    def commands(self, index=None):
        """Raw bytes of the commands received, in order (of one connection when index
        is given)."""
        with self._lock:
            out = []
            for s in self.sessions:
                if index is None or s.index == index:
                    out += [c.raw for c in getattr(s, "commands", [])]
            return out

    def wait_sessions(self, count, timeout=10.0):
        """Waits until count connections were accepted."""
        deadline = time.monotonic() + timeout
        while len(self.sessions) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"{len(self.sessions)} connections, expected {count}")
            time.sleep(0.01)

    def greeting_lines(self, after_tls=False):
        """The default greeting (after STARTTLS without the STARTTLS line)."""
        out = b""
        if self.command_set is not None:
            out += b"* COMMAND-SET " + quote(self.command_set) + b"\r\n"
        if self.starttls and not after_tls:
            out += b"* STARTTLS\r\n"
        if self.sasl is not None:
            out += b"* SASL " + quote(self.sasl) + b"\r\n"
        return out + b'OK "TVP server ready"\r\n'

    # -- lifetime ----------------------------------------------------------
    def stop(self):
        self._stopping = True
        try:
            # Wakes the accept loop (closing alone leaves accept() blocked on Linux).
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self._lock:
            sessions = list(self.sessions)
        for s in sessions:
            try:
                s.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        for t in [self._accept_thread] + self._threads:
            t.join(timeout=5)
        if self.unix and os.path.exists(self.unix):
            os.unlink(self.unix)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    # -- serving -----------------------------------------------------------
    def _sni(self, sslsock, name, context):
        with self._lock:
            self.server_names.append(name)

    def _accept_loop(self):
        while not self._stopping:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            sock.settimeout(IO_TIMEOUT)
            with self._lock:
                s = Session(self, sock, len(self.sessions))
                s.commands = []
                self.sessions.append(s)
                t = threading.Thread(target=self._serve, args=(s,), daemon=True)
                self._threads.append(t)
            t.start()

    def _serve(self, s):
        try:
            if self.implicit:
                s.start_tls(self.context)
            if self.on_connect is not None and self.on_connect(s):
                return
            s.send(self.greeting if self.greeting is not None else self.greeting_lines(False))
            while not s.closed:
                cmd = s.read_command()
                with self._lock:
                    s.commands.append(cmd)
                if not self._dispatch(s, cmd):
                    break
        except (EOFError, OSError, ssl.SSLError, ValueError) as e:
            if not self._stopping:
                s.error = e
                with self._lock:
                    self.errors.append((s.index, repr(e)))
        finally:
            s.close()

    def _answer(self, s, cmd, response):
        if response is SILENT:
            return True
        if response is CLOSE:
            s.close()
            return False
        if callable(response):
            response = response(s, cmd)
            if response is None:
                return True
            if response is SILENT or response is CLOSE:
                return self._answer(s, cmd, response)
        s.send(response)
        if _ends_with_bye(response):
            s.close()
            return False
        return True

    def _dispatch(self, s, cmd):
        with self._lock:
            replies = list(self._replies)
        for prefix, response in replies:
            if cmd.text[:len(prefix)].upper() == prefix.upper():
                return self._answer(s, cmd, response)
        verb = cmd.word(0)
        if verb == "STARTTLS":
            return self._starttls(s)
        if verb == "AUTHENTICATE" and cmd.word(1) == "CRAM-MD5":
            return self._cram(s)
        if verb == "AUTHENTICATE" and cmd.word(1) == "PLAIN":
            return self._plain(s, cmd)
        if verb == "NOOP":
            s.send(ok())
            return True
        if verb == "LOGOUT":
            s.send(b'BYE "logged out"\r\n')
            s.close()
            return False
        if verb == "SET" and cmd.word(1) == "USER" and len(cmd.tokens) == 3:
            s.send(self.user_settings(cmd.tokens[2].decode(errors="replace")))
            return True
        s.send(no("UNKNOWN-COMMAND", "unknown command"))
        return True

    def user_settings(self, name):
        """The reply to "SET USER ?" (a user's settings), as the page tests expect it."""
        if name not in self.users:
            return no("NOT-FOUND", "no such user")
        level = self.users[name][1]
        flags = {"admin": "ADMIN", "oper": "OPER"}.get(level, "")
        return (line(b"FLAGS", flags) + line(b"LIMIT", 0) + line(b"USED", 0) +
                line(b"DEPTHMAX", 5) + line(b"LOGINTIME", "2026-12-01 10:00:00") + ok())

    def _starttls(self, s):
        if self.context is None or s.tls:
            s.send(no("UNSUPPORTED", "no TLS here"))
            return True
        s.send(self.starttls_reply + self.after_starttls)
        if not self.starttls_reply.upper().startswith(b"OK"):
            return True
        s.start_tls(self.context)
        s.send(self.greeting if self.greeting is not None else self.greeting_lines(True))
        return True

    def _logged_on(self, s, name):
        s.user, s.level = name, self.users[name][1]
        lines = self.logon_lines
        if lines is None:
            lines = b"* USER " + s.level.encode() + b" " + quote(name) + b"\r\n"
        return lines + ok(text="logged on")

    def _record(self, s, raw):
        with self._lock:
            s.commands.append(Command(raw, raw.rstrip(b"\r\n"), tokenize(raw.rstrip(b"\r\n"))[0], []))

    def _cram(self, s):
        if self.challenge is None:
            nonce = f"<{os.getpid()}.{time.monotonic_ns()}@tvpserver>".encode()
            s.send(base64.b64encode(nonce) + b"\r\n")
        else:
            words = self.challenge.split()
            first = words[0].upper() if words else b""
            if first in (b"OK", b"NO", b"BYE"):
                return self._answer(s, None, self.challenge)  # in place of the challenge
            s.send(self.challenge)
            try:
                nonce = base64.b64decode(words[-1], validate=True)
            except (binascii.Error, IndexError):
                nonce = None
        response = s.read_line()
        self._record(s, response + b"\r\n")
        if self.cram_result is not None:
            return self._answer(s, None, self.cram_result)
        try:
            name, digest = base64.b64decode(response, validate=True).decode().rsplit(" ", 1)
        except (binascii.Error, ValueError, UnicodeDecodeError):
            s.send(no("AUTH-FAILED", "bad response"))
            return True
        user = self.users.get(name)
        good = user is not None and nonce is not None and hmac.compare_digest(
            hmac.new(user[0].encode(), nonce, hashlib.md5).hexdigest(), digest)
        s.send(self._logged_on(s, name) if good else no("AUTH-FAILED", "authentication failed"))
        return True

    def _plain(self, s, cmd):
        if self.plain_result is not None:
            return self._answer(s, cmd, self.plain_result)
        try:
            message = base64.b64decode(cmd.tokens[2], validate=True)
        except (binascii.Error, IndexError):
            s.send(no("AUTH-FAILED", "bad PLAIN message"))
            return True
        parts = message.split(b"\0")
        # "TVP" NUL user NUL password NUL, or [authzid] NUL user NUL password.
        if len(parts) == 4 and parts[0] == b"TVP" and parts[3] == b"":
            name, password = parts[1], parts[2]
        elif len(parts) == 3:
            name, password = parts[1], parts[2]
        else:
            s.send(no("AUTH-FAILED", "bad PLAIN message"))
            return True
        name = name.decode(errors="replace")
        user = self.users.get(name)
        good = user is not None and hmac.compare_digest(user[0].encode(), password)
        s.send(self._logged_on(s, name) if good else no("AUTH-FAILED", "authentication failed"))
        return True
