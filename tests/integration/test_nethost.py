"""Network hosts and sessions through the real server and the lineproto module:
line and raw input, the line limit, pausing, time-outs, connection limits and access
lists, local sockets, the worker pool, reconfiguration and shutdown with live
sessions, and clients that misbehave (descriptors and memory are checked after)."""

import os
import re
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import procstate  # noqa: E402
from tavtest import free_port, on_cpus  # noqa: E402
from nettest import (OUTBOUND_CLIENT, Client, NetTestCase, _open_clients, config,  # noqa: E402
                     outbound_session, sanitized_build, wait_until)


class LineInput(NetTestCase):
    def test_line_ends_are_cut_once(self):
        srv = self.server(config()).start()
        c = srv.client()
        cases = [
            ("CR LF", b"abc\r\n", b"abc\r\n"),
            ("LF alone", b"abc\n", b"abc\r\n"),
            ("inner CR kept", b"ab\rc\n", b"ab\rc\r\n"),
            ("CR LF alone", b"\r\n", b"\r\n"),
            ("two CRs, one removed", b"ab\r\r\n", b"ab\r\r\n"),
        ]
        for name, sent, want in cases:
            with self.subTest(name):
                c.send(sent)
                got = c.line()
                self.assertEqual(got, want, f"{name}: got {got!r}, want {want!r}")
        # Several lines in one segment come back in order.
        c.send(b"one\ntwo\r\nthree\n")
        got = c.read_until(b"three\r\n")
        self.assertEqual(got, b"one\r\ntwo\r\nthree\r\n")
        c.send(b"QUIT\r\n")
        self.assertEqual(c.expect_closed(), b"BYE\r\n")

    def test_session_numbers_in_log_records_are_base_36(self):
        srv = self.server(config()).start()
        for _ in range(12):
            c = srv.client()
            c.send(b"QUIT\n")
            self.assertEqual(c.expect_closed(), b"BYE\r\n")
        wait_until(lambda: len(re.findall(r"LINEPROTO session \S+ ended", srv.log())) == 12,
                   "twelve ends")
        log = srv.log()
        ids = re.findall(r"LINEPROTO (\S+) New client ", log)
        self.assertEqual(len(ids), 12, f"New client records: {ids}")
        for i in ids:
            self.assertRegex(i, r"^[0-9a-z]{1,4}$", "session number in lower-case base 36")
        numbers = [int(i, 36) for i in ids]
        want = [(numbers[0] + k) % 65536 for k in range(12)]
        self.assertEqual(numbers, want, f"consecutive session numbers: got {ids}")
        self.assertTrue(any(not i.isdigit() for i in ids), f"twelve numbers without a letter: {ids}")
        # Every record of a session starts with the number the module is given.
        for i in ids:
            self.assertIn(f"LINEPROTO {i} End of session with ", log)
        self.assertEqual(sorted(re.findall(r"LINEPROTO session (\S+) ended", log)), sorted(ids))

    def test_line_limit(self):
        srv = self.server(config()).start()
        c = srv.client()
        c.send(b"y" * 30000 + b"\n")
        got = c.line()
        self.assertEqual(len(got), 30002, f"30000-byte line: got {len(got)} bytes back, want 30002")
        self.assertEqual(got, b"y" * 30000 + b"\r\n")
        c.send(b"x" * 40000)
        self.assertEqual(c.expect_closed(), b"", "a refused line gets no answer")
        srv.wait_log("Client tries to send too long string")
        # The server goes on serving others.
        d = srv.client()
        d.send(b"still here\n")
        self.assertEqual(d.line(), b"still here\r\n")
        # A buffer grown for large raw blocks does not lift the limit for the line
        # that follows them. The worker sleeps first, so everything is waiting in
        # the socket when it reads on.
        e = srv.client()
        mark = len(srv.log())
        e.send(b"\x01SLEEP 300\n\x01RAW 60000 60000\n" + b"r" * 60000 + b"z" * 40000 + b"\n")
        got = e.expect_closed()
        self.assertTrue(got.startswith(b"SLEPT\r\n"), f"got {got[:40]!r}")
        self.assertNotIn(b"zzzz", got, "a 40000-byte line after raw blocks was delivered")
        srv.wait_log("Client tries to send too long string", after=mark)

    def test_raw_blocks(self):
        srv = self.server(config()).start()
        c = srv.client()
        with self.subTest("raw data after the switch"):
            c.send(b"\x01RAW 2500 1000\n")
            time.sleep(0.2)
            c.send(b"r" * 2500)
            got = c.read_until(b"RAW 500\r\n")
            self.assertEqual(got, b"RAW 1000\r\nRAW 1000\r\nRAW 500\r\n")
        with self.subTest("switch inside a run: the rest of the same segment arrives raw"):
            c.send(b"\x01RAW 2500 1000\n" + b"s" * 2500 + b"line again\n")
            got = c.read_until(b"line again\r\n")
            self.assertEqual(got, b"RAW 1000\r\nRAW 1000\r\nRAW 500\r\nline again\r\n")
        with self.subTest("a partial raw block is delivered when the peer pauses"):
            c.send(b"\x01RAW 1500 1000\n" + b"t" * 700)
            self.assertEqual(c.line(), b"RAW 700\r\n")
            c.send(b"t" * 800)
            self.assertEqual(c.line(), b"RAW 800\r\n")
        c.send(b"lines again\n")
        self.assertEqual(c.line(), b"lines again\r\n")


class OutputAndTimeouts(NetTestCase):
    def test_paused_session_neither_sends_nor_times_out(self):
        srv = self.server(config("<host><timeout>1</timeout></host>")).start()
        c = srv.client()
        c.send(b"\x01PAUSE 3000\n")
        self.assertEqual(c.line(), b"PAUSE\r\n")
        start = time.monotonic()
        c.sock.settimeout(2.2)
        with self.assertRaises(socket.timeout, msg="output sent during the pause"):
            c.sock.recv(100)
        self.assertEqual(c.line(timeout=5), b"RESUMED\r\n")
        self.assertGreaterEqual(time.monotonic() - start, 2.9, "RESUMED came before the pause ended")
        self.assertNotIn("Session timed out", srv.log(), "timed out during a 3 s pause with a 1 s time-out")
        # After the pause the host time-out applies again.
        self.assertEqual(c.expect_closed(timeout=5), b"")
        srv.wait_log("Session timed out")

    def test_pause_of_a_session_whose_peer_has_stopped_sending(self):
        # The peer shuts down its side during the pause: the session is closing
        # with output held. The output still comes after the pause, and the
        # listener waits for it without spinning on the writable socket.
        srv = self.server(config()).start()
        c = srv.client()
        c.send(b"\x01PAUSE 2500\n")
        self.assertEqual(c.line(), b"PAUSE\r\n")
        c.sock.shutdown(socket.SHUT_WR)
        time.sleep(0.3)
        before = srv.cpu_seconds()
        time.sleep(1.5)
        used = srv.cpu_seconds() - before
        self.assertLess(used, 0.75, f"server used {used:.2f} s of CPU in 1.5 s of a pause")
        self.assertEqual(c.expect_closed(), b"RESUMED\r\n")

    def test_idle_timeouts(self):
        srv = self.server(config("<host><timeout>1</timeout></host>")).start()
        with self.subTest("host time-out"):
            c = srv.client()
            self.assertEqual(c.expect_closed(timeout=6), b"")
            srv.wait_log("Session timed out")
            srv.wait_log(re.compile(r"End of session with 127\.0\.0\.1 on 127\.0\.0\.1:\d+"))
        with self.subTest("the module's time-out for one session"):
            c = srv.client()
            c.send(b"\x01TIMEOUT 300\n")
            self.assertEqual(c.line(), b"TIMEOUT\r\n")
            start = time.monotonic()
            self.assertEqual(c.expect_closed(timeout=6), b"")
            self.assertLess(time.monotonic() - start, 0.95, "closed by the host time-out, not the session's")

    def test_big_answer_arrives_whole(self):
        srv = self.server(config()).start()
        c = srv.client()
        for n in (10, 32766, 32767, 100000, 3000000):
            with self.subTest(n=n):
                c.send(b"\x01BIG %d\n" % n)
                got = c.read_until(b"\r\n", timeout=20)
                self.assertEqual(len(got), n + 2, f"got {len(got)} bytes, want {n + 2}")
                self.assertEqual(got.count(b"x"), n)
        c.send(b"\x01BIG 5000\nafter\n")
        self.assertEqual(len(c.line()), 5002)
        self.assertEqual(c.line(), b"after\r\n")

    def test_answer_before_peer_close_is_sent(self):
        srv = self.server(config()).start()
        c = srv.client()
        c.send(b"first\nQUIT\n")
        c.sock.shutdown(socket.SHUT_WR)
        self.assertEqual(c.expect_closed(), b"first\r\nBYE\r\n")
        d = srv.client()
        d.send(b"half\n")
        d.sock.shutdown(socket.SHUT_WR)
        self.assertEqual(d.expect_closed(), b"half\r\n")
        srv.wait_log("Connection closed by peer")

    def test_peer_close_and_reset(self):
        srv = self.server(config()).start()
        with self.subTest("close"):
            mark = len(srv.log())
            c = srv.client()
            # No whole line: an echo to the closed socket would draw a reset that
            # may be seen before the close.
            c.send(b"bye now")
            c.close()
            srv.wait_log("Connection closed by peer", after=mark)
        with self.subTest("reset"):
            mark = len(srv.log())
            c = srv.client()
            c.send(b"abc\n")
            self.assertEqual(c.line(), b"abc\r\n")
            c.send(b"unfinished")
            time.sleep(0.3)
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()
            srv.wait_log("Connection reset by peer", after=mark)


class ListenerCallbacks(NetTestCase):
    def test_on_idle_answer_is_sent_before_the_close(self):
        srv = self.server(config()).start()
        c = srv.client()
        c.send(b"\x01IDLECLOSE\n")
        self.assertEqual(c.line(), b"IDLECLOSE\r\n")
        self.assertEqual(c.expect_closed(), b"IDLE BYE\r\n")
        other = srv.client()
        other.send(b"unaffected\n")
        self.assertEqual(other.line(), b"unaffected\r\n")

    def test_on_tick_runs_on_quiet_passes(self):
        srv = self.server(config()).start()
        c = srv.client()
        time.sleep(0.5)
        c.send(b"\x01TICKS\n")
        got = c.line()
        m = re.fullmatch(rb"TICKS (\d+)\r\n", got)
        self.assertIsNotNone(m, f"got {got!r}")
        self.assertGreater(int(m.group(1)), 2, "ticks in half a second of quiet")


class Outbound(NetTestCase):
    CLIENT = OUTBOUND_CLIENT

    def test_connected_session_starts_talks_and_ends(self):
        srv, conn, port = outbound_session(self)
        got = b""
        while not got.endswith(b"\n"):
            chunk = conn.recv(100)
            self.assertTrue(chunk, f"closed after {got!r}")
            got += chunk
        self.assertEqual(got, b"hello from lineproto\r\n")
        conn.sendall(b"pong\n")
        self.assertEqual(conn.recv(100), b"", "the outbound session did not close")
        srv.wait_log(f"Connected to 127.0.0.1:{port}")
        srv.wait_log("outbound got pong")
        srv.wait_log(re.compile(rf"End of session with 127\.0\.0\.1:{port} from 127\.0\.0\.1"))
        srv.wait_log("outbound session ended")
        self.assertNotIn("outbound connect failed", srv.log())

    def test_refused_connection(self):
        port = free_port()
        srv = self.server(config(self.CLIENT)).start()
        c = srv.client()
        c.send(b"\x01CONNECT %d\n" % port)
        answer = c.line()
        self.assertIn(answer, (b"CONNECTING\r\n", b"CONNECT FAILED\r\n"))
        srv.wait_log(f"Connection to 127.0.0.1:{port} failed: (111) Connection refused")
        if answer == b"CONNECTING\r\n":
            # Refused after the attach: the module hears of it through onConnectFailed.
            srv.wait_log("outbound connect failed (reason 0)")
        self.assertNotIn("outbound session ended", srv.log())


class Limits(NetTestCase):
    def test_clients_limit(self):
        srv = self.server(config("<host><clients-limit>1</clients-limit></host>")).start()
        first = srv.client()
        second = Client(("127.0.0.1", srv.port()))
        self.assertEqual(second.expect_closed(), b"", "the second client got an answer")
        srv.wait_log("Client 127.0.0.1 - maximum host connection limit reached (1)")
        first.send(b"on\n")
        self.assertEqual(first.line(), b"on\r\n")
        first.close()
        wait_until(lambda: "End of session" in srv.log(), "end of the first session")
        third = srv.client()
        third.send(b"next\n")
        self.assertEqual(third.line(), b"next\r\n")

    def test_clients_per_ip_limit(self):
        srv = self.server(config("<host><clients-per-ip-limit>2</clients-per-ip-limit></host>")).start()
        a, b = srv.client(), srv.client()
        c = Client(("127.0.0.1", srv.port()))
        self.assertEqual(c.expect_closed(), b"")
        srv.wait_log("Client 127.0.0.1 - maximum limit of connections per IP has been reached (2)")
        for x in (a, b):
            x.send(b"ok\n")
            self.assertEqual(x.line(), b"ok\r\n")
        # Served and idle again, both count again.
        time.sleep(1)
        mark = len(srv.log())
        c = Client(("127.0.0.1", srv.port()))
        self.assertEqual(c.expect_closed(), b"", "a third client after both were served")
        srv.wait_log("maximum limit of connections per IP has been reached (2)", after=mark)
        # One that has gone leaves room for another.
        a.send(b"QUIT\n")
        self.assertEqual(a.expect_closed(), b"BYE\r\n")
        wait_until(lambda: "End of session" in srv.log()[mark:], "end of the first session")
        d = srv.client()
        d.send(b"room\n")
        self.assertEqual(d.line(), b"room\r\n")

    def test_local_socket_peers_count_as_one_address(self):
        sockdir = tempfile.mkdtemp(prefix="tvs")
        self.addCleanup(lambda: os.path.isdir(sockdir) and os.rmdir(sockdir))
        hosts = "<host><bind>\\socket\\lim</bind><clients-per-ip-limit>1</clients-per-ip-limit></host>"
        srv = self.server(config(hosts), env={"TAVELIN_SOCKET_DIR": sockdir}).start()
        path = f"{sockdir}/lim"
        srv.wait_log(f"Listening local name: {path}")
        a = Client(path, family=socket.AF_UNIX)
        self.assertEqual(a.line(), b"hello\r\n")
        b = Client(path, family=socket.AF_UNIX)
        self.assertEqual(b.expect_closed(), b"")
        srv.wait_log("Client local - maximum limit of connections per IP has been reached (1)")
        a.send(b"first goes on\n")
        self.assertEqual(a.line(), b"first goes on\r\n")
        srv.stop()

    def test_access_list(self):
        cases = [
            ("permit elsewhere only", '<acl><addr type="permit">10.0.0.0/8</addr></acl>', False),
            ("deny loopback", '<acl><addr type="deny">127.0.0.0/8</addr>'
                              '<addr type="permit">0.0.0.0/0</addr></acl>', False),
            ("permit loopback", '<acl><addr type="permit">127.0.0.1</addr></acl>', True),
            ("present but empty", "<acl></acl>", True),
        ]
        for name, acl, admitted in cases:
            with self.subTest(name):
                srv = self.server(config(f"<host>{acl}</host>")).start()
                if admitted:
                    c = srv.client()
                    c.send(b"in\n")
                    self.assertEqual(c.line(), b"in\r\n")
                else:
                    c = Client(("127.0.0.1", srv.port()))
                    self.assertEqual(c.expect_closed(), b"")
                    srv.wait_log(f"Connection from 127.0.0.1 to 127.0.0.1:{srv.port()} "
                                 "rejected based on access list")
                srv.stop()


class Binds(NetTestCase):
    def test_local_socket_name_length(self):
        sockdir = tempfile.mkdtemp(prefix="tvs")
        self.addCleanup(lambda: os.path.isdir(sockdir) and os.rmdir(sockdir))
        # Leading separators are not part of the file name, so a long name still
        # maps to a short path inside the socket directory.
        ok_name = "\\" * 100 + "ok.sock"
        long_name = "\\" * 101 + "no.sock"
        self.assertEqual((len(ok_name), len(long_name)), (107, 108))
        hosts = f"<host><bind>{ok_name}</bind><bind>{long_name}</bind></host>"
        srv = self.server(config(hosts), env={"TAVELIN_SOCKET_DIR": sockdir}).start()
        srv.wait_log(f'The socket name "{long_name}" is too long')
        srv.wait_log(f"Listening local name: {sockdir}/ok.sock")
        c = Client(f"{sockdir}/ok.sock", family=socket.AF_UNIX)
        self.assertEqual(c.line(), b"hello\r\n")
        c.send(b"over a local socket\n")
        self.assertEqual(c.line(), b"over a local socket\r\n")
        c.close()
        srv.wait_log(re.compile(r"End of session with local on " + re.escape(sockdir)))
        self.assertFalse(os.path.exists(f"{sockdir}/no.sock"))
        srv.stop()
        self.assertFalse(os.path.exists(f"{sockdir}/ok.sock"), "socket file left after the stop")

    def test_port_zero_logs_the_real_port(self):
        srv = self.server(config()).start()
        self.assertNotEqual(srv.port(), 0)
        c = srv.client()
        c.send(b"x\n")
        self.assertEqual(c.line(), b"x\r\n")

    def test_bind_errors(self):
        cases = [
            ("port out of range", "127.0.0.1:70000", "Invalid port"),
            ("port not a number", "127.0.0.1:http", "Invalid port"),
            ("unclosed bracket", "[127.0.0.1:25", "Invalid address:port"),
        ]
        for name, bind, message in cases:
            with self.subTest(name):
                srv = self.server(config(f"<host><bind>{bind}</bind></host>"))
                srv.start(ready=False)
                self.assertEqual(srv.wait_exit(), 3, "exit code")
                self.assertIn(f"<bind>, {message}", srv.console())

    def test_tls_binds_without_a_tls_context(self):
        port = free_port()
        # An SSL bind wants TLS, but without certificate and key no context is built.
        hosts = f'<host><bind SSL="1">127.0.0.1:{port}</bind></host><host/>'
        srv = self.server(config(hosts)).start()
        srv.wait_log("Certificate usage failed")
        srv.wait_log("SSL not initialized, binding skipped")
        srv.wait_log(f"Failed to bind address 127.0.0.1:{port} to the host SSL socket")
        # The hosts exist and serve without TLS on their plain sockets.
        srv.wait_log("2 hosts created")
        self.assertNotIn(port, procstate.listening_ports(srv.pid))

    def test_unknown_host_name(self):
        srv = self.server(config("<host><bind>no-such-host.invalid:25</bind></host>")).start()
        srv.wait_log("Host name no-such-host.invalid not found")


class Workers(NetTestCase):
    def test_burst_never_exceeds_maximum_and_workers_retire(self):
        srv = self.server(config(extra="<threads>2</threads><threads-max>4</threads-max>")).start()
        clients = [srv.client() for _ in range(40)]
        for c in clients:
            c.send(b"\x01SLEEP 300\n")
        for c in clients:
            self.assertEqual(c.line(timeout=30), b"SLEPT\r\n")
        log = srv.log()
        totals = [int(t) for t in re.findall(r"Worker thread started\. Total (\d+)", log)]
        self.assertTrue(totals, "no worker started")
        self.assertLessEqual(max(totals), 4, f"worker totals {totals}, maximum 4")
        self.assertEqual(max(totals), 4, f"a burst of 40 should use every worker; totals {totals}")
        srv.wait_log("Worker thread ended. Total 2.", timeout=20)
        ends = re.findall(r"(\d{8} \d{6}) 5 Main\.NET Worker thread ended\. Total (\d+)\.", srv.log())
        self.assertEqual([int(t) for _, t in ends], [3, 2], f"retirements {ends}")
        stamps = [time.mktime(time.strptime(s, "%Y%m%d %H%M%S")) for s, _ in ends]
        self.assertGreaterEqual(stamps[1] - stamps[0], 3, f"two retirements within 4 s: {ends}")
        time.sleep(5)
        self.assertNotIn("Worker thread ended. Total 1.", srv.log(), "retired below the kept number")


    def test_a_blocking_callback_leaves_the_other_sessions_of_its_loop_served(self):
        # Far more sessions than loops, so the sleeper's loop has others; they are
        # all answered while its callback sleeps.
        srv = self.server(config(extra="<threads>1</threads><threads-max>2</threads-max>")).start()
        clients = [srv.client() for _ in range(200)]
        sleeper = clients.pop(0)
        sleeper.send(b"\x01SLEEP 8000\n")
        time.sleep(0.1)
        for i, c in enumerate(clients):
            c.send(b"during %d\n" % i)
        for i, c in enumerate(clients):
            self.assertEqual(c.line(timeout=10), b"during %d\r\n" % i)
        sleeper.sock.setblocking(False)
        with self.assertRaises(BlockingIOError, msg="the sleeper answered before the others"):
            sleeper.sock.recv(100)
        sleeper.sock.setblocking(True)
        self.assertEqual(sleeper.line(timeout=20), b"SLEPT\r\n")


class Reconfiguration(NetTestCase):
    def test_sessions_of_a_kept_module_continue(self):
        srv = self.server(config()).start()
        old = srv.client()
        mark = len(srv.log())
        srv.write_config(config().replace("<greeting>hello</greeting>", "<greeting>hi</greeting>"))
        self.assertEqual(srv.control("reconfig"), 0)
        port = srv.port(after=mark)
        srv.wait_log("Configuration used", after=mark)
        old.send(b"after reconfig\n")
        self.assertEqual(old.line(), b"after reconfig\r\n")
        new = Client(("127.0.0.1", port))
        self.assertEqual(new.line(), b"hi\r\n")
        old.send(b"QUIT\n")
        self.assertEqual(old.expect_closed(), b"BYE\r\n")
        new.send(b"new host\n")
        self.assertEqual(new.line(), b"new host\r\n")

    def test_sessions_whose_handler_has_no_host_left_are_dropped(self):
        srv = self.server(config()).start()
        old = srv.client()
        mark = len(srv.log())
        # The module stays, but its new configuration has no hosts: nobody serves
        # the old session any more.
        srv.write_config(config("").replace("<any-port>1</any-port>", ""))
        self.assertEqual(srv.control("reconfig"), 0)
        srv.wait_log("Configuration used", after=mark)
        self.assertEqual(old.expect_closed(), b"")
        srv.wait_log(re.compile(r"LINEPROTO session \w+ ended"), after=mark)
        self.assertNotIn("LINEPROTO done", srv.log())

    def assert_sessions_end_before_done(self, log, count):
        ended = [m.start() for m in re.finditer(r"LINEPROTO session \w+ ended", log)]
        done = log.find("LINEPROTO done")
        self.assertEqual(len(ended), count, f"onEnd calls: got {len(ended)}, want {count}\n{log}")
        self.assertGreater(done, 0, "module done not logged")
        self.assertLess(max(ended), done, f"onEnd after the module was done:\n{log}")

    def test_module_dropped_by_reconfig_closes_its_sessions_first(self):
        srv = self.server(config()).start()
        clients = [srv.client() for _ in range(3)]
        clients[0].send(b"\x01PAUSE 60000\n")  # a paused one too
        self.assertEqual(clients[0].line(), b"PAUSE\r\n")
        srv.write_config(config(module=False))
        self.assertEqual(srv.control("reconfig"), 0)
        srv.wait_log("LINEPROTO done")
        for c in clients:
            c.expect_closed()
        self.assert_sessions_end_before_done(srv.log(), 3)
        self.assertTrue(srv.running())

    def test_shutdown_closes_sessions_before_the_module_goes(self):
        srv = self.server(config()).start()
        clients = [srv.client() for _ in range(4)]
        clients[1].send(b"\x01SLEEP 500\n")
        time.sleep(0.1)  # one session is in a worker when the stop arrives
        self.assertEqual(srv.stop(), 0)
        self.assert_sessions_end_before_done(srv.log(), 4)
        for c in clients:
            c.expect_closed()


class SlowReaders(NetTestCase):
    def test_slow_readers_do_not_hold_workers_and_get_everything(self):
        srv = self.server(config(extra="<threads>1</threads><threads-max>2</threads-max>")).start()
        # More than the kernel buffers of a connection take (about 2.8 MB on
        # loopback), so part of every answer waits in the server.
        size = 3000000
        slow = []
        for i in range(6):
            c = srv.client(rcvbuf=4096)
            # Every other one says goodbye at once: its answer must still arrive whole.
            c.send(b"\x01BIG %d\n" % size + (b"QUIT\n" if i % 2 else b""))
            slow.append(c)
        time.sleep(0.5)
        # Two workers, six peers that read nothing: the others are still served.
        probe = srv.client()
        for n in range(3):
            probe.send(b"probe %d\n" % n)
            self.assertEqual(probe.line(timeout=5), b"probe %d\r\n" % n)
        results = {}

        def drain(i, c):
            try:
                if i % 2:
                    results[i] = c.expect_closed(timeout=60)
                else:
                    results[i] = c.read_until(b"\r\n", timeout=60)
                    c.send(b"after\n")
                    results[i] += c.line()
            except (AssertionError, OSError) as e:
                results[i] = repr(e).encode()

        threads = [threading.Thread(target=drain, args=(i, c)) for i, c in enumerate(slow)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i in range(6):
            got = results[i]
            tail = b"\r\nBYE\r\n" if i % 2 else b"\r\nafter\r\n"
            want = size + len(tail)
            self.assertEqual(len(got), want, f"reader {i}: got {len(got)} bytes, want {want}: {got[-80:]!r}")
            self.assertTrue(got.endswith(tail), f"reader {i} ends {got[-20:]!r}")


class Descriptors(NetTestCase):
    def test_running_out_of_descriptors_pauses_accepting_and_recovers(self):
        import resource
        srv = self.server(config()).start()
        first = srv.client()
        hard = resource.prlimit(srv.pid, resource.RLIMIT_NOFILE)[1]
        resource.prlimit(srv.pid, resource.RLIMIT_NOFILE, (srv.fds() + 2, hard))
        admitted = [srv.client(), srv.client()]
        waiting = [Client(("127.0.0.1", srv.port())) for _ in range(3)]
        srv.wait_log("Main.NET Cannot accept connections: (24) Too many open files")
        # The sessions it has are served meanwhile.
        for c in [first] + admitted:
            c.send(b"still served\n")
            self.assertEqual(c.line(), b"still served\r\n")
        resource.prlimit(srv.pid, resource.RLIMIT_NOFILE, (hard, hard))
        for c in waiting:
            self.assertEqual(c.line(timeout=10), b"hello\r\n", "a waiting connection was not accepted")
            c.send(b"late\n")
            self.assertEqual(c.line(), b"late\r\n")


def raise_descriptor_limit(want):
    """Raises this process's soft descriptor limit towards want; returns the descriptors
    it may hold now, at most want."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = want if hard == resource.RLIM_INFINITY else min(want, hard)
    if soft != resource.RLIM_INFINITY and soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
        soft = target
    return want if soft == resource.RLIM_INFINITY else min(soft, want)


def raw_socket(port, rcvbuf=None, sndbuf=None):
    """A plain client socket (no greeting read), closed at the end of the test."""
    s = socket.socket()
    _open_clients.append(s)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if sndbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    return s


def reset_close(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def fill_never_reading(port, count, echo_share=2):
    """count clients that send and never read: every echo_share-th one sends echo lines
    until the server stops taking them, the others ask for large answers. Returns the
    sockets once no echo client has made progress for half a second (bounded)."""
    socks = [raw_socket(port, rcvbuf=4096, sndbuf=65536 if i % echo_share == 0 else None)
             for i in range(count)]
    chunk = (b"z" * 1022 + b"\r\n") * 256
    echoers = []
    for i, s in enumerate(socks):
        if i % echo_share == 0:
            s.setblocking(False)
            echoers.append(s)
        else:
            s.sendall(b"\x01BIG 200000\n" * 40)
    deadline = time.monotonic() + 60
    last_progress = time.monotonic()
    while time.monotonic() - last_progress < 0.5 and time.monotonic() < deadline:
        moved = False
        for s in echoers:
            try:
                if s.send(chunk) > 0:
                    moved = True
            except BlockingIOError:
                pass
        if moved:
            last_progress = time.monotonic()
        else:
            time.sleep(0.02)
    return socks


class Misbehaving(NetTestCase):
    def serve_probe(self, srv, what, bound=10.0):
        """A new client is greeted and answered; the bound is generous (sanitized builds
        on a loaded machine), the time it took is reported."""
        start = time.monotonic()
        c = Client(("127.0.0.1", srv.port()), timeout=bound)
        self.assertEqual(c.line(timeout=bound), b"hello\r\n", f"{what}: greeting of a new client")
        c.send(b"probe\n")
        self.assertEqual(c.line(timeout=bound), b"probe\r\n", f"{what}: answer to a new client")
        took = time.monotonic() - start
        c.close()
        print(f"\n  {what}: a new client was served in {took * 1000:.0f} ms", file=sys.stderr)
        return took

    def test_never_reading_clients_hold_no_worker(self):
        # Far more clients that send and never read than there are threads (two loops,
        # the server runs on two CPUs, and four more threads): each one is parked once
        # its held output is over the limit, its thread freed. Few enough that the
        # kernel's socket buffers they fill (some MB each) stay far from the machine's
        # TCP memory limits when other tests run alongside: near them the kernel
        # holds back every socket's data, the probe's too.
        srv = self.server(config(extra="<threads>2</threads><threads-max>4</threads-max>"))
        srv.start(preexec_fn=on_cpus(2))
        base_fds = srv.fds()
        count = 24
        hogs = fill_never_reading(srv.port(), count)
        wait_until(lambda: srv.fds() >= base_fds + count, f"{count} sessions", timeout=30)
        self.serve_probe(srv, f"{count} never-reading clients held")
        # A parked session goes on once its peer reads: every large answer it was
        # asked for arrives, the ones whose commands waited unread included.
        big = hogs[1]
        big.setblocking(True)
        big.settimeout(20)
        want = len(b"hello\r\n") + 40 * (200000 + 2)
        got = 0
        while got < want:
            chunk = big.recv(262144)
            self.assertTrue(chunk, f"closed after {got} of {want} bytes")
            got += len(chunk)
        self.assertEqual(got, want)
        for s in hogs:
            reset_close(s)
        wait_until(lambda: srv.fds() == base_fds, f"descriptors back to {base_fds} (now {srv.fds()})",
                   timeout=20)

    def test_hostile_clients_leave_the_server_serving(self):
        # Each case holds its clients while a new client is served, then lets them go:
        # the server's descriptors return to where they were, its memory near it.
        # (Never-reading clients: test_never_reading_clients_hold_no_worker.)
        import random
        rng = random.Random(1066)
        srv = self.server(config(extra="<threads>2</threads><threads-max>4</threads-max>")).start()
        base_fds = srv.fds()  # no session yet
        self.serve_probe(srv, "warm-up")
        base_rss = srv.rss_kib()
        port = srv.port()

        def long_line():
            s = raw_socket(port)
            sent = 0
            try:
                while sent < 100 * 1024 * 1024:
                    s.sendall(b"y" * (1024 * 1024))
                    sent += 1024 * 1024
            except OSError:
                pass  # closed by the server at the line limit
            self.assertLess(sent, 100 * 1024 * 1024, "a 100 MB line was read to its end")
            srv.wait_log("Client tries to send too long string")
            return [s]

        def silent():
            want = 2000
            got = raise_descriptor_limit(want + 500) - 500
            if got < want:
                print(f"\n  descriptor limit: {got} silent clients instead of {want}", file=sys.stderr)
            return [raw_socket(port) for _ in range(max(got, 100))]

        def random_bytes():
            socks = []
            for i in range(40):
                s = raw_socket(port)
                s.setblocking(False)
                data = rng.randbytes(128 * 1024) + b"\x00" * 1000 + b"\n"
                try:
                    s.send(data)
                except BlockingIOError:
                    pass
                if i % 4 == 0:
                    reset_close(s)
                else:
                    socks.append(s)
            return socks

        def flood():
            def cycles(k):
                for i in range(400):
                    s = socket.socket()
                    s.settimeout(5)
                    try:
                        s.connect(("127.0.0.1", port))
                        if i % 3 == 1:
                            s.sendall(b"half a li")
                        if i % 3 == 2:
                            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    except OSError:
                        pass
                    s.close()
            threads = [threading.Thread(target=cycles, args=(k,)) for k in range(5)]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            return []

        def half_closed():
            socks = []
            for i in range(120):
                s = raw_socket(port, rcvbuf=4096)
                if i % 3 == 0:
                    s.sendall(b"last words\n")
                elif i % 3 == 1:
                    s.sendall(b"\x01BIG 1000000\n")  # never read: its answer stays held
                s.shutdown(socket.SHUT_WR)
                socks.append(s)
            return socks

        cases = [("100 MB line", long_line), ("2,000 silent clients", silent),
                 ("random bytes with NULs", random_bytes), ("connect/close flood", flood),
                 ("half-closed sockets", half_closed)]
        for name, make in cases:
            with self.subTest(name):
                held = make()
                self.serve_probe(srv, name)
                for s in held:
                    reset_close(s)
                wait_until(lambda: srv.fds() == base_fds,
                           f"{name}: descriptors back to {base_fds} (now {srv.fds()})", timeout=30)
                self.serve_probe(srv, f"after {name}")
        if not sanitized_build():
            grown = srv.rss_kib() - base_rss
            self.assertLess(grown, 48 * 1024, f"resident memory grew by {grown} KiB")

    def test_vanishing_and_silent_clients_neither_stall_nor_leak(self):
        srv = self.server(config()).start()
        probe = srv.client()
        probe.send(b"warm\n")
        self.assertEqual(probe.line(), b"warm\r\n")
        base_fds = srv.fds()
        base_rss = srv.rss_kib()
        port = srv.port()

        def vanish(data, reset):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            if data:
                s.sendall(data)
            if reset:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()

        # Clients that never read while the server writes megabytes to them.
        hogs = []
        for _ in range(3):
            h = socket.socket()
            _open_clients.append(h)
            h.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            h.settimeout(5)
            h.connect(("127.0.0.1", port))
            h.sendall(b"\x01BIG 20000000\n")
            hogs.append(h)
        for round_ in range(5):
            threads = [threading.Thread(target=vanish, args=a) for a in
                       [(b"mid-li", False), (b"line\nmore", False), (b"", False), (b"x\n", True),
                        (b"\x01BIG 100000\n", True), (b"y" * 40000, False)] * 5]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            probe.send(b"round %d\n" % round_)
            self.assertEqual(probe.line(), b"round %d\r\n" % round_, "a healthy session stalled")
        for h in hogs:
            h.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            h.close()
        wait_until(lambda: srv.fds() == base_fds,
                   f"descriptors back to {base_fds} (now {srv.fds()})", timeout=20)
        probe.send(b"end\n")
        self.assertEqual(probe.line(), b"end\r\n")
        if not sanitized_build():
            grown = srv.rss_kib() - base_rss
            self.assertLess(grown, 32 * 1024, f"resident memory grew by {grown} KiB")


if __name__ == "__main__":
    unittest.main(verbosity=2)
