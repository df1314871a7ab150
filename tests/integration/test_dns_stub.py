"""The name server client against a scripted name server (dnsstub.py), for answers
a real server will not give on request: EDNS refused, silence, late, spoofed, cut,
oversized and malformed answers, records about other names, odd TTLs, null MX,
empty TXT, SERVFAIL. Lookups go through the service table (the C test module)."""

import struct
import sys
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from dnscheck import A, MX, PTR, TXT, Check, StubCase, addresses, good  # noqa: E402
from dnsstub import Send, a, cname, encode_name, mx, reply, rr, txt  # noqa: E402


class Edns(StubCase):
    def test_format_error_on_opt_turns_edns_off_for_the_server(self):
        def handler(q):
            if q.edns:
                return reply(q, rcode=1)
            return good(q)
        c, (stub,) = self.start(handler)
        self.assertEqual(c.query("first.test", A).addresses(), ["192.0.2.1"])
        self.assertEqual([q.edns for q in stub.seen()], [True, False])
        self.assertEqual(c.query("second.test", A).rc, 0)
        self.assertEqual([q.edns for q in stub.seen("second.test")], [False])

    def test_format_error_without_question(self):
        def handler(q):
            if q.edns:
                return reply(q, rcode=1, question=False)
            return good(q)
        c, (stub,) = self.start(handler)
        self.assertEqual(c.query("first.test", A).rc, 0)
        self.assertEqual(len(stub.seen()), 2)

    def test_edns_kept_by_a_server_that_accepts_it(self):
        c, (stub,) = self.start(good)
        c.query("one.test", A)
        c.query("two.test", A)
        self.assertEqual([q.edns for q in stub.seen()], [True, True])
        opt = stub.seen()[0].raw[-11:]
        self.assertEqual(opt[:3], b"\0\0\x29")
        self.assertEqual(struct.unpack(">H", opt[3:5])[0], 1410, "payload size")


class JunkIsIgnored(StubCase):
    def test_foreign_datagrams_do_not_end_the_wait(self):
        def handler(q):
            right = addresses(q, "192.0.2.7")
            other = struct.pack(">H", q.id ^ 0x5555) + right[2:]
            as_query = right[:2] + bytes([right[2] & 0x7F]) + right[3:]
            wrong_question = reply(q, [a("else.test", "192.0.2.66")], question=False)
            return [Send(other), Send(as_query), Send(b"\x12"),
                    Send(right[:2] + wrong_question[2:]),
                    Send(addresses(q, "192.0.2.66"), source="127.0.0.2"),
                    Send(right, delay=0.2)]
        c, (stub,) = self.start(handler)
        got = c.query("junk.test", A)
        self.assertEqual(got.addresses(), ["192.0.2.7"])
        self.assertEqual(len(stub.seen()), 1, "no query was sent again")

    def test_question_must_be_echoed(self):
        def handler(q):
            other = type(q).__new__(type(q))
            other.__dict__.update(q.__dict__)
            other.question = encode_name("other.test") + struct.pack(">HH", 1, 1)
            return [Send(reply(other, [a("other.test", "192.0.2.66")])),
                    Send(addresses(q, "192.0.2.8"), delay=0.1)]
        c, (stub,) = self.start(handler)
        self.assertEqual(c.query("asked.test", A).addresses(), ["192.0.2.8"])
        self.assertEqual(c.query("other.test", A).rc, 0)
        self.assertEqual(len(stub.seen("other.test")), 1, "the foreign answer was not kept")

    def test_answers_without_recursion_desired_are_asked_again(self):
        c, (stub,) = self.start(lambda q: reply(q, [a(q.name, "192.0.2.9")], rd=False))
        self.assertEqual(c.query("nord.test", A).rc, 3842)
        self.assertEqual(len(stub.seen()), 5)
        self.assertEqual(len({q.id for q in stub.seen()}), 5, "a new ID for every query")


class Truncation(StubCase):
    def test_cut_answer_is_asked_again_over_tcp(self):
        def handler(q):
            full = [a(q.name, f"192.0.2.{i}") for i in (1, 2, 3)]
            if q.tcp:
                return reply(q, full)
            return reply(q, full[:1], tc=True)
        c, (stub,) = self.start(handler)
        got = c.query("cut.test", A)
        self.assertEqual(got.addresses(), ["192.0.2.1", "192.0.2.2", "192.0.2.3"])
        self.assertEqual([q.tcp for q in stub.seen()], [False, True])
        self.assertEqual(c.resolve("cut.test").count, 3, "the whole set was cached")
        self.assertEqual(len(stub.seen()), 2)

    def test_oversized_datagram_is_asked_again_over_tcp(self):
        def handler(q):
            return reply(q, [a(q.name, f"10.0.{i // 250}.{i % 250}") for i in range(100)])
        c, (stub,) = self.start(handler)
        got = c.query("big.test", A)
        self.assertEqual(len(got.addresses()), 100)
        self.assertEqual([q.tcp for q in stub.seen()], [False, True])

    def test_failed_tcp_fails_the_lookup_and_caches_nothing(self):
        def handler(q):
            if q.tcp:
                return []  # the stub closes the connection
            return reply(q, [a(q.name, "192.0.2.1")], tc=True)
        c, (stub,) = self.start(handler)
        self.assertEqual(c.query("cut.test", A).rc, 3841)
        self.assertEqual(c.query("cut.test", A).rc, 3841)
        self.assertEqual([q.tcp for q in stub.seen()], [False, True, False, True])


class Malformed(StubCase):
    def test_bad_compression_is_invalid(self):
        cases = {
            # A pointer to itself, a pointer forward, a pointer outside the message,
            # a reserved label type.
            "self": lambda q, at: struct.pack(">H", 0xC000 | at),
            "forward": lambda q, at: struct.pack(">H", 0xC000 | (at + 2)),
            "outside": lambda q, at: struct.pack(">H", 0xC000 | 0x3FFF),
            "labeltype": lambda q, at: b"\x40abc\x00",
        }

        def handler(q):
            head = reply(q)
            owner = cases[q.name.split(".")[0]](q, len(head))
            record = rr(None, "A", b"\xc0\x00\x02\x01", raw_name=owner)
            return head[:6] + b"\x00\x01" + head[8:] + record
        c, (stub,) = self.start(handler)
        for name in cases:
            with self.subTest(name):
                stub.clear()
                self.assertEqual(c.query(f"{name}.test", A).rc, 3842)
                self.assertEqual(len(stub.seen()), 5)

    def test_names_and_texts_stay_inside_their_record(self):
        def handler(q):
            if q.name.startswith("txt"):
                data = b"\x05abc"  # a string longer than the record
                return reply(q, [rr(q.name, "TXT", data)])
            return reply(q, [rr(q.name, "PTR", b"\x03abc\x03def")])  # no end label
        c, _ = self.start(handler)
        self.assertEqual(c.query("txt.test", TXT).rc, 3842)
        self.assertEqual(c.query("ptr.test", PTR).rc, 3842)

    def test_records_that_texts_cannot_carry_are_left_out(self):
        def handler(q):
            return reply(q, [txt(q.name, [b"v=spf1 -all\0+all"]), txt(q.name, ["kept"]),
                             rr(q.name, "MX", struct.pack(">H", 5) + b"\x05a\0b.c\x04test\0"),
                             mx(q.name, 9, "good.test")])
        c, _ = self.start(handler)
        self.assertEqual(c.query("nul.test", TXT).texts(), ["kept"])
        self.assertEqual(c.query("nul.test", MX).texts(), ["good.test"])

    def test_names_that_are_no_domain_names_are_left_out(self):
        # Whoever owns an address writes its PTR records: a reverse name with a line
        # break would add lines to every greeting, reply or log record that shows the
        # peer's name. Names in records hold visible ASCII only; texts may hold more.
        bad = ["crlf\r\n250 injected.test", "blank name.test", "tab\tname.test",
               "bell\x07.test", "del\x7f.test", "h\u00e9.test"]

        def handler(q):
            if q.type == PTR and q.name.startswith("4."):
                return reply(q, [rr(q.name, "PTR", encode_name(n)) for n in bad])
            if q.type == PTR and q.name.startswith("5."):
                return reply(q, [rr(q.name, "PTR", encode_name(n)) for n in bad]
                             + [rr(q.name, "PTR", encode_name("good_name-1.test"))])
            if q.type == MX:
                return reply(q, [mx(q.name, 1, n) for n in bad] + [mx(q.name, 9, "mx.test")])
            if q.type == TXT:
                return reply(q, [txt(q.name, ["a\r\nb c\x07"])])
            return reply(q, rcode=3)
        c, _ = self.start(handler, greeting="hi n=%n N=%N u=%u")
        self.assertEqual(c.reverse("127.0.0.4").verdict, "NONE")
        self.assertEqual(c.reverse("127.0.0.5").items, ["good_name-1.test"])
        self.assertEqual(c.query("mx.test", MX).texts(), ["mx.test"])
        self.assertEqual(c.query("txt.test", TXT).texts(), ["a\r\nb c\x07"])
        with Check(c.sock.getpeername()[1], source="127.0.0.4") as peer:
            self.assertEqual(peer.greeting, "hi n= N=127.0.0.4 u=")
            peer.sock.settimeout(0.5)
            with self.assertRaises(OSError):
                peer.sock.recv(100)  # nothing behind the greeting line


class WhatIsCached(StubCase):
    def test_only_the_question_chain_is_cached(self):
        def handler(q):
            if q.name == "bail.test":
                return reply(q, [a("bail.test", "192.0.2.50"), a("victim.test", "6.6.6.6")],
                             authority=[rr("victim.test", "NS", encode_name("evil.test"))],
                             additional=[a("victim.test", "6.6.6.6"), a("evil.test", "6.6.6.7")])
            return good(q)
        c, (stub,) = self.start(handler)
        self.assertEqual(c.query("bail.test", A).addresses(), ["192.0.2.50"])
        self.assertEqual(c.query("victim.test", A).addresses(), ["192.0.2.1"])
        self.assertEqual(c.query("evil.test", A).addresses(), ["192.0.2.1"])
        self.assertEqual(len(stub.seen()), 3)

    def test_cname_chain_for_other_types(self):
        def handler(q):
            if q.name == "sel._domainkey.mail.test":
                return reply(q, [cname(q.name, "key.provider.test"),
                                 txt("key.provider.test", ["v=DKIM1; p=abc"])])
            return reply(q, rcode=3)
        c, (stub,) = self.start(handler)
        got = c.query("sel._domainkey.mail.test", TXT)
        self.assertEqual(got.texts(), ["v=DKIM1; p=abc"])
        self.assertEqual(got.name, "sel._domainkey.mail.test")
        self.assertEqual(c.query("key.provider.test", TXT).texts(), ["v=DKIM1; p=abc"])
        self.assertEqual(len(stub.seen()), 1)

    def test_cname_chain_is_asked_link_by_link(self):
        def handler(q):
            n = int(q.name.split(".")[0][1:])
            return reply(q, [cname(q.name, f"c{n + 1}.test")])
        c, (stub,) = self.start(handler)
        self.assertEqual(c.query("c0.test", A).rc, 3, "a chain of more than 4 links ends")
        self.assertEqual([q.name for q in stub.seen()], [f"c{i}.test" for i in range(5)])

    def test_cname_loop_ends(self):
        c, (stub,) = self.start(lambda q: reply(q, [cname("x.test", "y.test"),
                                                    cname("y.test", "x.test")]))
        self.assertEqual(c.query("x.test", A).rc, 3)
        self.assertLessEqual(len(stub.seen()), 2)

    def test_null_mx_and_empty_txt(self):
        def handler(q):
            if q.type == MX:
                return reply(q, [mx(q.name, 0, "")])
            return reply(q, [txt(q.name, [""]), txt(q.name, ["", "v=spf1 -all"])])
        c, _ = self.start(handler)
        self.assertEqual(c.query("nomail.test", MX).texts(), ["."], "null MX is the root name")
        self.assertEqual(c.query("nomail.test", TXT).texts(), ["v=spf1 -all"])

    def test_ttls(self):
        ttls = {"zero": 0, "topbit": 0x80000005, "huge": 10 * 86400, "small": 120}

        def handler(q):
            return addresses(q, "192.0.2.1", ttl=ttls[q.name.split(".")[0]])
        c, (stub,) = self.start(handler)
        cases = [("zero", 0, True), ("topbit", 0, True), ("huge", 86400, False),
                 ("small", 120, False)]
        for name, ttl, asked_again in cases:
            with self.subTest(name):
                got = c.query(f"{name}.test", A)
                self.assertEqual(got.rc, 0, "a TTL of 0 answers the query that asked")
                self.assertTrue(ttl - 2 <= got.ttl <= ttl, got.ttl)
                c.query(f"{name}.test", A)
                self.assertEqual(len(stub.seen(f"{name}.test")), 2 if asked_again else 1)

    def test_entry_held_while_its_cache_entry_is_replaced(self):
        serial = [0]

        def handler(q):
            serial[0] += 1
            return addresses(q, f"192.0.2.{serial[0]}", ttl=1)
        c, (stub,) = self.start(handler)
        self.assertEqual(c.cmd("hold held.test 1"), "HELD")
        with Check(c.sock.getpeername()[1]) as other:
            time.sleep(1.2)
            self.assertEqual(other.query("held.test", A).addresses(), ["192.0.2.2"])
        self.assertEqual(c.cmd("release"), "INTACT")


class Servers(StubCase):
    def test_servfail_and_refused_try_the_next_server(self):
        for rcode in (2, 5):
            with self.subTest(rcode=rcode):
                c, (bad, ok) = self.start(lambda q, r=rcode: reply(q, rcode=r), good)
                self.assertEqual(c.query("next.test", A).addresses(), ["192.0.2.1"])
                self.assertEqual((len(bad.seen()), len(ok.seen())), (1, 1))

    def test_every_server_failing_returns_its_code(self):
        c, stubs = self.start(lambda q: reply(q, rcode=2), lambda q: reply(q, rcode=2))
        self.assertEqual(c.query("fail.test", A).rc, 2)
        self.assertEqual([len(s.seen()) for s in stubs], [1, 1])

    def test_nxdomain_is_final(self):
        c, (first, second) = self.start(lambda q: reply(q, rcode=3), good)
        self.assertEqual(c.query("gone.test", A).rc, 3)
        self.assertEqual(len(second.seen()), 0)

    def test_parallel_lookups_wait_in_parallel(self):
        c, (stub,) = self.start(lambda q: [Send(addresses(q, "192.0.2.1"), delay=1.0)])
        port = c.sock.getpeername()[1]
        checks = [Check(port) for _ in range(4)]
        results = []

        def lookup(check, i):
            results.append(check.cmd(f"query slow{i}.test 1"))
        threads = [threading.Thread(target=lookup, args=(k, i)) for i, k in enumerate(checks)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=20)
        for k in checks:
            k.close()
        self.assertEqual(len(results), 4)
        self.assertTrue(all(r.startswith("OK 1") for r in results), results)
        # Each answer comes a second after its query: lookups that waited one after
        # the other could not have sent their queries less than a second apart.
        sent = [q.time for q in stub.seen()]
        self.assertEqual(len(sent), 4)
        self.assertLess(max(sent) - min(sent), 0.9, "all queries were out before any answer")


if __name__ == "__main__":
    unittest.main()
