"""The server's own uses of the resolver, with dnsmasq as the name server: bind
addresses given by name, the %n %N %u %U conversions in a module's greeting, the
name-resolution settings of tavelin.xml and the system's resolver files ($ETC),
hosts-first from the configuration and from the environment."""

import fcntl
import socket
import struct
import sys
import time
import unittest
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from dnscheck import Check, dns_config, module_port  # noqa: E402
from dnsmasqpeer import Dnsmasq  # noqa: E402
from tavtest import Server  # noqa: E402

HOSTS = """\
127.0.0.1 bindname.test
192.0.2.1 www.one.test
"""
PTRS = ["--ptr-record=1.0.0.127.in-addr.arpa,loopback.test",
        "--ptr-record=3.0.0.127.in-addr.arpa,xn--bcher-kva.test"]


def ipv4_addresses():
    """Every IPv4 address of the machine's interfaces (SIOCGIFADDR per interface)."""
    out = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for _, name in socket.if_nameindex():
            try:
                ifreq = fcntl.ioctl(s.fileno(), 0x8915, struct.pack("256s", name.encode()[:15]))
            except OSError:
                continue
            out.append(socket.inet_ntoa(ifreq[20:24]))
    return out


def reverse_name(address):
    return ".".join(reversed(address.split("."))) + ".in-addr.arpa"


def greeting(port, source=None):
    with Check(port, source=source) as c:
        return c.greeting


class ServerUses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dm = Dnsmasq(HOSTS, PTRS)

    @classmethod
    def tearDownClass(cls):
        cls.dm.close()

    def server(self, config, etc=None, env=None):
        srv = Server(config, env=env)
        for name, text in (etc or {}).items():
            srv.write_file(f"etc/{name}", text)
        self.addCleanup(srv.cleanup)
        return srv

    def test_bind_by_name(self):
        port = module_port()
        srv = self.server(dns_config(port, servers=[f"127.0.0.1:{self.dm.port}"],
                                     binds=[f"bindname.test:{port}"]))
        srv.start()
        self.assertIn(f"Listening address: 127.0.0.1:{port}", srv.console())
        self.assertEqual(greeting(port), "dnscheck ready")
        self.assertIn(("A", "bindname.test"), self.dm.wait_queries(1, "bindname.test"))

    def test_unknown_bind_name(self):
        port = module_port()
        srv = self.server(dns_config(port, servers=[f"127.0.0.1:{self.dm.port}"],
                                     binds=[f"unknown.test:{port}"]))
        srv.start()
        self.assertIn("Host name unknown.test not found", srv.console())

    def test_peer_names_in_a_greeting(self):
        port = module_port()
        sock = f"dnschk-{uuid.uuid4().hex[:8]}"
        srv = self.server(dns_config(port, servers=[f"127.0.0.1:{self.dm.port}"],
                                     greeting="hi n=%n N=%N u=%u U=%U r=%r",
                                     binds=[f"127.0.0.1:{port}", f"\\socket\\{sock}"]))
        sockets = srv.path("sockets")
        sockets.mkdir(mode=0o700)
        srv.env["TAVELIN_SOCKET_DIR"] = str(sockets)
        srv.start()
        cases = [
            ("a name", "127.0.0.1",
             "hi n=loopback.test N=loopback.test u=loopback.test U=loopback.test r=127.0.0.1"),
            ("no name", "127.0.0.2", "hi n= N=127.0.0.2 u= U=127.0.0.2 r=127.0.0.2"),
            ("an IDNA name", "127.0.0.3",
             "hi n=xn--bcher-kva.test N=xn--bcher-kva.test u=b\u00fccher.test "
             "U=b\u00fccher.test r=127.0.0.3"),
        ]
        for what, source, want in cases:
            with self.subTest(what):
                self.assertEqual(greeting(port, source), want)
        path = sockets / sock
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(str(path))
            self.assertEqual(s.makefile("rb").readline(),
                             b"hi n= N=local u= U=local r=local\r\n")

    def test_host_name_by_reverse_lookup(self):
        # Whichever address the server takes for its own, its name is self.test.
        ptrs = [f"--ptr-record={reverse_name(a)},self.test" for a in ipv4_addresses()]
        with Dnsmasq("", ptrs) as dm:
            port = module_port()
            srv = self.server(dns_config(port, servers=[f"127.0.0.1:{dm.port}"]))
            srv.start()
            with Check(port) as c:
                self.assertEqual(c.cmd("hostname"), "OK self.test")
                self.assertEqual(c.cmd("hostname"), "OK self.test")
            text = srv.console()
            self.assertRegex(text, r"5 Main.NET Name query for host id [\d.]+\.\.\.")
            self.assertRegex(text, r"4 Main.NET Name for host id [\d.]+: self.test")
            self.assertEqual(len(dm.wait_queries(1, qtype="PTR")), 1, "looked up once")

    def test_host_name_without_reverse_name(self):
        port = module_port()
        srv = self.server(dns_config(port, servers=[f"127.0.0.1:{self.dm.port}"]))
        srv.start()
        with Check(port) as c:
            self.assertEqual(c.cmd("hostname"), "OK " + socket.gethostname())
        self.assertIn("was not found, use system name: " + socket.gethostname(), srv.console())

    def test_system_resolver_files(self):
        with Dnsmasq("192.0.2.2 www2.one.test\n") as other:
            port = module_port()
            srv = self.server(dns_config(port), etc={
                "RESOLV2": f"; the servers\nnameserver 127.0.0.1:{self.dm.port}\n"
                           "search one.test two.test\n",
                "RESOLV": f"nameserver 127.0.0.1:{other.port}\n"})
            srv.start()
            with Check(port) as c:
                self.assertEqual(c.resolve("www").items, ["192.0.2.1"], "RESOLV2 comes first")
                self.assertEqual(c.cmd("domains"), "OK one.test two.test")
                # RESOLV2 without a server of ours: RESOLV applies.
                srv.write_file("etc/RESOLV2", "nameserver ::1\ndomain three.test\n")
                time.sleep(1.1)
                self.assertEqual(c.resolve("www2.one.test.").items, ["192.0.2.2"])
                self.assertEqual(c.cmd("domains"), "NONE")

    def test_reconfiguration_changes_the_servers(self):
        with Dnsmasq("192.0.2.2 moved.test\n192.0.2.3 later.test\n") as other:
            port = module_port()
            srv = self.server(dns_config(port, servers=[f"127.0.0.1:{self.dm.port}"]),
                              etc={"RESOLV2": f"nameserver 127.0.0.1:{other.port}\n"})
            srv.start()
            with Check(port) as c:
                self.assertEqual(c.resolve("moved.test").verdict, "NONE")
            mark = len(srv.console())
            srv.write_config(dns_config(port))
            self.assertEqual(srv.control("reconfig"), 0)
            srv.wait_console("Configuration used", after=mark)
            with Check(port) as c:
                self.assertEqual(c.resolve("later.test").items, ["192.0.2.3"],
                                 "without servers the system's files apply")

    def test_hosts_first(self):
        hosts = {"hosts": "192.0.2.77 local.one.test\n"}
        cases = [
            ("configured on", dict(hosts_first=True), {}, True),
            ("configured off", dict(hosts_first=False), {}, False),
            ("servers without the switch turn it on", {}, {}, True),
            ("environment on, system files", None, {"USE_HOSTS_FIRST": "1"}, True),
            ("environment off, system files", None, {"USE_HOSTS_FIRST": "0"}, False),
        ]
        for i, (what, settings, env, first) in enumerate(cases):
            with self.subTest(what):
                port = module_port()
                etc = dict(hosts)
                if settings is None:
                    config = dns_config(port)
                    etc["RESOLV2"] = f"nameserver 127.0.0.1:{self.dm.port}\n"
                else:
                    config = dns_config(port, servers=[f"127.0.0.1:{self.dm.port}"], **settings)
                name = f"h{i}.local.one.test"
                etc["hosts"] = f"192.0.2.77 {name}\n"
                srv = self.server(config, etc=etc, env=env)
                srv.start()
                with Check(port) as c:
                    self.assertEqual(c.resolve(name).items, ["192.0.2.77"])
                self.dm.sync(f"sync{i}.hosts-first")
                self.assertEqual(len(self.dm.queries(name)), 0 if first else 1)
                srv.stop()


if __name__ == "__main__":
    unittest.main()
