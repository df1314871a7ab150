"""tlspeer -- TLS peers for the integration tests: Python ssl client contexts made from
certs.py pairs, TLS records driven by hand (ssl.SSLObject) for the cases a socket
wrapper cannot write (several records in one segment, a handshake cut in the middle),
and the openssl command-line client and server with bounded waits.

    from tlspeer import client_context, RecordClient, s_client, SServer
    ctx = client_context(ca=c.ca_bundle(), pair=c.client_subject_email())
    c = Client(("127.0.0.1", port)).start_tls(ctx)     # nettest.Client over TLS
    run = s_client(port, "-starttls", "smtp", input=b"QUIT\\r\\n")
    run.stdout                                         # text: certificates, data
    with SServer(c.server(), "-rev") as far:           # far.port, far.output()
        ...

Every process and socket here has a time-out; the helpers raise AssertionError
with what was seen when a peer stays silent.
"""

import select
import socket
import ssl
import subprocess
import time

TIMEOUT = 15.0


def client_context(ca=None, pair=None, verify=True, minimum=None, maximum=None):
    """A TLS client context: trusting the CA file ca (verify: the server's certificate
    must verify and name "localhost"; without verify anything is accepted), sending the
    certificate chain and key of pair when given, limited to the ssl.TLSVersion range."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if verify:
        ctx.load_verify_locations(str(ca))
    else:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    if pair is not None:
        ctx.load_cert_chain(str(pair.chain), str(pair.key))
    if minimum is not None:
        ctx.minimum_version = minimum
    if maximum is not None:
        ctx.maximum_version = maximum
    return ctx


def der_of(pair):
    """The DER bytes of a pair's certificate (what getpeercert(True) returns)."""
    return ssl.PEM_cert_to_DER_cert(pair.cert.read_text())


class RecordClient:
    """A TLS client whose records are written by hand: the handshake runs over a plain
    socket through memory buffers, so a test decides what goes out in one segment and
    where the connection ends."""

    def __init__(self, port, context, server_hostname="localhost", timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.timeout = timeout
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_hostname=server_hostname)
        self.buf = b""

    def _pump_in(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"the server stayed silent for {self.timeout}s")
        self.sock.settimeout(left)
        data = self.sock.recv(65536)
        if not data:
            self.incoming.write_eof()
        else:
            self.incoming.write(data)
        return data

    def flush(self):
        """Sends what the TLS object has written, in one send."""
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def hello(self):
        """Sends the ClientHello alone."""
        try:
            self.tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        self.flush()

    def handshake(self):
        deadline = time.monotonic() + self.timeout
        while True:
            try:
                self.tls.do_handshake()
                self.flush()
                return self
            except ssl.SSLWantReadError:
                self.flush()
                if not self._pump_in(deadline):
                    raise AssertionError("the server closed during the handshake")

    def records(self, *pieces):
        """The TLS records of pieces, one record per piece, as bytes (not sent)."""
        for piece in pieces:
            self.tls.write(piece)
        return self.outgoing.read()

    def line(self):
        deadline = time.monotonic() + self.timeout
        while b"\n" not in self.buf:
            try:
                self.buf += self.tls.read(65536)
                continue
            except ssl.SSLWantReadError:
                pass
            if not self._pump_in(deadline):
                raise AssertionError(f"closed before a line; got {self.buf!r}")
        line, _, self.buf = self.buf.partition(b"\n")
        return line + b"\n"

    def close(self, linger_reset=False):
        if linger_reset:  # a reset instead of a FIN
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()
        return False


def s_client(port, *args, input=b"", timeout=TIMEOUT):
    """openssl s_client to 127.0.0.1:port with args; stdin is input and then its end
    (-ign_eof keeps the connection until the server closes it). Returns the
    CompletedProcess with text output (stdout and stderr joined)."""
    cmd = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-ign_eof", *map(str, args)]
    run = subprocess.run(cmd, input=input, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         timeout=timeout)
    run.stdout = run.stdout.decode(errors="replace")
    return run


class SServer:
    """openssl s_server on 127.0.0.1 with a port the system chooses, serving pair's
    certificate chain; extra args follow (-rev, -Verify 1, -CAfile ...). Stopped on
    leaving the with block; output() is what it printed."""

    def __init__(self, pair, *args):
        cmd = ["openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", str(pair.cert),
               "-cert_chain", str(pair.chain), "-key", str(pair.key), *map(str, args)]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.text = b""
        deadline = time.monotonic() + TIMEOUT
        while b"ACCEPT 127.0.0.1:" not in self.text or not self.text.endswith(b"\n"):
            self._read(deadline)
        self.port = int(self.text.split(b"ACCEPT 127.0.0.1:")[1].split()[0])

    def _read(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0 or self.proc.poll() is not None:
            raise AssertionError(f"s_server: {self.text.decode(errors='replace')}")
        ready, _, _ = select.select([self.proc.stdout], [], [], left)
        if ready:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                raise AssertionError(f"s_server ended: {self.text.decode(errors='replace')}")
            self.text += chunk

    def output(self):
        """What s_server printed so far (it keeps printing while it runs)."""
        while select.select([self.proc.stdout], [], [], 0)[0]:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                break
            self.text += chunk
        return self.text.decode(errors="replace")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=TIMEOUT)
        self.proc.stdout.close()
        self.proc.stdin.close()
        return False
