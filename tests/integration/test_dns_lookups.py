"""Resolver and name server slots through the service table (the C test module
tests/modules/dnscheck.c) against dnsmasq with fixture records. dnsmasq's query log
shows which lookups reached the network: caching, the search order, literals and
names that are refused before anything is sent."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from dnscheck import AAAA, A, MX, PTR, TXT, Check, dns_config, fd_count, module_port  # noqa: E402
from dnsmasqpeer import Dnsmasq  # noqa: E402
from tavtest import Server  # noqa: E402

HOSTS = """\
192.0.2.11 multi.test
192.0.2.12 multi.test
192.0.2.13 multi.test
192.0.2.16 rot.test
192.0.2.17 rot.test
192.0.2.18 rot.test
192.0.2.14 two.test
192.0.2.15 two.test
2001:db8::1 v6.test
192.0.2.21 a.mx.test
192.0.2.22 b.mx.test
192.0.2.23 c.mx.test
192.0.2.30 xn--bcher-kva.test
192.0.2.31 xn--fa-hia.test
192.0.2.32 fass.test
192.0.2.40 host.two.test
192.0.2.41 host.one.test.one.test
"""
OPTIONS = [
    "--mx-host=mx.test,b.mx.test,20", "--mx-host=mx.test,a.mx.test,10",
    "--mx-host=mx.test,c.mx.test,5",
    "--txt-record=txt.test,v=spf1 ,-all",
    "--cname=alias.test,multi.test",
    "--ptr-record=1.2.0.192.in-addr.arpa,ptr.test",
    "--ptr-record=2.2.0.192.in-addr.arpa,first.test",
    "--ptr-record=2.2.0.192.in-addr.arpa,second.test",
]
# The resolver's own hosts file ($ETC/hosts).
ETC_HOSTS = """\
# comment line
192.0.2.60   hostsonly.test   alias1 alias2   # trailing comment
192.0.2.61   localish.test\r
2001:db8::60 hostsonly.test
192.0.2.62 many.test a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 a12 a13 a14 a15 a16
"""


class DnsmasqLookups(unittest.TestCase):
    """One dnsmasq and one server for all cases; every case uses names of its own,
    so what one case caches never answers another."""

    marks = 0

    @classmethod
    def setUpClass(cls):
        cls.dm = Dnsmasq(HOSTS, OPTIONS)
        cls.port = module_port()
        cls.srv = Server(dns_config(cls.port, servers=[f"127.0.0.1:{cls.dm.port}"],
                                    hosts_first=False, domains=["one.test", "two.test"]))
        cls.srv.write_file("etc/hosts", ETC_HOSTS)
        cls.srv.start()
        cls.check = Check(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.check.close()
        cls.srv.stop()
        cls.srv.cleanup()
        cls.dm.close()

    def asked(self, name, qtype=None):
        """How many queries for name reached dnsmasq so far."""
        self.__class__.marks += 1
        self.dm.sync(f"mark{self.marks}.sync")
        return len(self.dm.queries(name, qtype))

    def test_literals_need_no_query(self):
        c = self.check
        got = c.resolve("192.0.2.1")
        self.assertEqual(got, ("OK", 19, 1, ["192.0.2.1"]))
        got = c.resolve("2001:db8::5", family=24)
        self.assertEqual(got, ("OK", 31, 1, ["2001:db8::5"]))
        self.assertEqual(self.asked("192.0.2.1"), 0, self.dm.queries())
        # With family 24 an IPv4 text is a name to look up, not a literal.
        got = c.resolve("192.0.2.1", family=24)
        self.assertEqual(got.verdict, "NONE")
        self.assertEqual(self.asked("192.0.2.1", "AAAA"), 1, self.dm.queries())

    def test_rotation_advances_once_per_lookup(self):
        c = self.check
        first = c.resolve("rot.test")
        second = c.resolve("rot.test")
        third = c.resolve("rot.test")
        self.assertEqual(sorted(first.items), ["192.0.2.16", "192.0.2.17", "192.0.2.18"])
        self.assertEqual(second.items, first.items[1:] + first.items[:1])
        self.assertEqual(third.items, second.items[1:] + second.items[:1])
        self.assertEqual(self.asked("rot.test", "A"), 1, "answered from the cache after one query")

    def test_buffer_sizes(self):
        c = self.check
        cases = [
            ("two fit", 4096, ("OK", 38, 2)),
            ("one of two fits", 20, ("SHORT", 38, 1)),
            ("none fits", 18, ("NONE", 38, 0)),
            ("no buffer", 0, ("NONE", 38, 0)),
        ]
        for name, size, want in cases:
            with self.subTest(name):
                got = c.resolve("two.test", size=size)
                self.assertEqual(got[:3], want)

    def test_ipv6(self):
        got = self.check.resolve("v6.test", family=24)
        self.assertEqual(got, ("OK", 31, 1, ["2001:db8::1"]))
        answer = self.check.query("v6.test", AAAA)
        self.assertEqual(answer.addresses(), ["2001:db8::1"])
        self.assertEqual(answer.size, 4 + 16)

    def test_record_data_forms(self):
        c = self.check
        mx = c.query("mx.test", MX)
        self.assertEqual(mx.texts(), ["c.mx.test", "a.mx.test", "b.mx.test"], "sorted by preference")
        self.assertEqual(mx.name, "mx.test")
        self.assertTrue(240 <= mx.ttl <= 300, mx.ttl)  # another case may have asked first
        txt = c.query("txt.test", TXT)
        self.assertEqual(txt.texts(), ["v=spf1 -all"], "the strings of one record joined")
        ptr = c.query("2.2.0.192.in-addr.arpa", PTR)
        self.assertEqual(sorted(ptr.texts()), ["first.test", "second.test"])

    def test_cname_answer_is_cached_under_both_names(self):
        c = self.check
        got = c.query("alias.test", A)
        self.assertEqual(got.rc, 0)
        self.assertEqual(got.name, "alias.test")
        self.assertEqual(sorted(got.addresses()), ["192.0.2.11", "192.0.2.12", "192.0.2.13"])
        again = c.query("ALIAS.test.", A)
        self.assertEqual(sorted(again.addresses()), sorted(got.addresses()))
        self.assertEqual(self.asked("alias.test"), 1, self.dm.queries())

    def test_missing_names_are_remembered(self):
        c = self.check
        self.assertEqual(c.query("nope.test", A).rc, 3)
        self.assertEqual(c.query("nope.test", A).rc, 3)
        self.assertEqual(self.asked("nope.test"), 1, self.dm.queries())
        # A name without records of a type is remembered the same way.
        self.assertEqual(c.query("a.mx.test", AAAA).rc, 3)
        self.assertEqual(c.query("a.mx.test", AAAA).rc, 3)
        self.assertEqual(self.asked("a.mx.test", "AAAA"), 1, self.dm.queries())

    def test_names_that_cannot_exist_are_not_sent(self):
        c = self.check
        label64 = "x" * 64 + ".test"
        self.assertEqual(c.query(label64, A).rc, 3)
        self.assertEqual(c.resolve("y" * 320).verdict, "NONE")
        self.assertEqual(c.resolve(".".join(["abcdefg"] * 33)).verdict, "NONE", "264 octets")
        self.asked("-")
        names = [n for _, n in self.dm.queries()]
        self.assertFalse([n for n in names if n.startswith(("xxxx", "yyyy", "abcdefg"))], names)

    def test_search_domains_in_order(self):
        c = self.check
        got = c.resolve("host")
        self.assertEqual(got.items, ["192.0.2.40"])
        self.asked("-")
        asked = [n for t, n in self.dm.queries() if n.split(".")[0] == "host" and t == "A"]
        self.assertEqual(asked, ["host", "host.one.test", "host.two.test"])
        # A name that ends with a dot is tried as given only.
        self.assertEqual(c.resolve("absent.").verdict, "NONE")
        self.asked("-")
        asked = [n for _, n in self.dm.queries() if n.split(".")[0] == "absent"]
        self.assertEqual(asked, ["absent"])
        # A name that exists without A records stops the search.
        self.assertEqual(c.resolve("v6.test").verdict, "NONE")
        self.asked("-")
        self.assertEqual([n for _, n in self.dm.queries() if n.startswith("v6.test.")], [])
        self.assertEqual(c.cmd("domains"), "OK one.test two.test")

    def test_reverse(self):
        c = self.check
        self.assertEqual(c.reverse("192.0.2.1"), ("OK", 20, 1, ["ptr.test"]))
        self.assertEqual(self.asked("1.2.0.192.in-addr.arpa", "PTR"), 1, self.dm.queries())
        both = c.reverse("192.0.2.2")
        self.assertEqual(sorted(both.items), ["first.test", "second.test"])
        self.assertEqual(both.needed, 22 + 23)
        self.assertEqual(c.reverse("192.0.2.2", size=25)[:3], ("SHORT", 45, 1))
        got = c.reverse("2001:db8::1", family=24)
        self.assertEqual(got.items, ["v6.test"])
        nibbles = "1." + "0." * 23 + "8.b.d.0.1.0.0.2.ip6.arpa"
        self.assertEqual(self.asked(nibbles, "PTR"), 1, self.dm.queries())
        self.assertEqual(c.reverse("192.0.2.99").verdict, "NONE")

    def test_hosts_file_after_the_name_servers(self):
        c = self.check
        got = c.resolve("hostsonly.test")
        self.assertEqual(got.items, ["192.0.2.60"])
        self.assertEqual(self.asked("hostsonly.test"), 1, "asked first: hosts-first is off")
        cases = [
            ("IPv6 entry of the same name", "hostsonly.test", 24, ["2001:db8::60"]),
            ("alias", "ALIAS2", 2, ["192.0.2.60"]),
            ("comment ends the names", "#", 2, []),
            ("CR LF line", "localish.test", 2, ["192.0.2.61"]),
            ("15th alias", "a15", 2, ["192.0.2.62"]),
            ("16th alias is dropped", "a16", 2, []),
        ]
        for what, name, family, want in cases:
            with self.subTest(what):
                self.assertEqual(c.resolve(name, family=family).items, want)
        self.assertEqual(c.reverse("192.0.2.60").items, ["hostsonly.test", "alias1", "alias2"])

    def test_idna(self):
        c = self.check
        cases = [
            ("ascii b\u00fccher.test 100", "OK 18 xn--bcher-kva.test"),
            ("ascii fa\u00df.de 100", "OK 13 xn--fa-hia.de"),
            ("ascii _dmarc.Example.COM 100", "OK 18 _dmarc.example.com"),
            ("ascii r4---sn-a1.example 100", "OK 18 r4---sn-a1.example"),
            ("ascii xn--zzzz.test 100", "ERR"),
            ("ascii a..b 100", "ERR"),
            ("ascii b\u00fccher.test 18", "SHORT 18"),
            ("ascii b\u00fccher.test 19", "OK 18 xn--bcher-kva.test"),
            ("unicode xn--bcher-kva.test 100", "OK 12 b\u00fccher.test"),
            ("unicode xn--fa-hia.de 100", "OK 7 fa\u00df.de"),
            ("unicode xn--bcher-kva.test 5", "SHORT 12"),
            ("asciidup B\u00dcCHER.test", "OK xn--bcher-kva.test"),
            ("unicodedup xn--bcher-kva.test", "OK b\u00fccher.test"),
            ("unicodedup xn--zzzz.test", "ERR"),
        ]
        for command, want in cases:
            with self.subTest(command):
                self.assertEqual(c.cmd(command), want)
        # Lookups use the non-transitional form: faß is not fass.
        self.assertEqual(c.resolve("fa\u00df.test").items, ["192.0.2.31"])
        self.assertEqual(c.resolve("B\u00fccher.test").items, ["192.0.2.30"])

    def test_mx_answer_held_across_lookups(self):
        got = self.check.cmd("mx mx.test")
        self.assertEqual(got, "OK c.mx.test=192.0.2.23 a.mx.test=192.0.2.21 "
                              "b.mx.test=192.0.2.22 INTACT")

    def test_no_descriptor_growth(self):
        c = self.check
        before = fd_count(self.srv.pid)
        for i in range(2000):
            self.assertEqual(c.query(f"gone{i}.test", A).rc, 3)
        for i in range(8000):
            c.resolve(f"z{i}.example.test.")
        after = fd_count(self.srv.pid)
        self.assertEqual(after, before, "descriptors after 10,000 lookups")


if __name__ == "__main__":
    unittest.main()
