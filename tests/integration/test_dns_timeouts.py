"""Time-outs of the name server client against scripted name servers that stay
silent or answer late: the three passes, the current server moving on, a dead
server skipped by later lookups, and the deadline of one lookup (10 seconds)."""

import socket
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from dnscheck import A, StubCase, addresses, good  # noqa: E402
from dnsstub import Send  # noqa: E402


def silent(q):
    return None


def closed_udp_port():
    """A UDP port of 127.0.0.1 nobody listens on (queries to it draw ICMP errors)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Timeouts(StubCase):
    def test_silent_first_server_is_skipped_by_later_lookups(self):
        c, (dead, live) = self.start(silent, good)
        self.assertEqual(c.query("one.test", A).addresses(), ["192.0.2.1"])
        waited = live.seen()[0].time - dead.seen()[0].time
        self.assertGreater(waited, 1.3, "the first server had its 1400 ms")
        self.assertEqual(c.query("two.test", A).rc, 0)
        self.assertEqual(len(dead.seen()), 1, "the second server is current now")

    def test_late_answer_is_never_read_by_a_later_query(self):
        serial = [0]

        def late(q):
            serial[0] += 1
            return [Send(addresses(q, f"192.0.2.{serial[0]}"), delay=2.0)]
        c, (stub,) = self.start(late)
        self.assertEqual(c.query("late.test", A).addresses(), ["192.0.2.2"],
                         "the answer to the query of the second pass")
        self.assertEqual(len(stub.seen()), 2)

    def test_every_server_silent_ends_at_the_deadline(self):
        c, (one, two) = self.start(silent, silent)
        answer, took = c.timed("query quiet.test 1")
        self.assertEqual(answer, "RC 3841")
        # Passes of 1.4, 3 and 5 s per server: the third pass is cut short.
        self.assertEqual((len(one.seen()), len(two.seen())), (3, 2))
        self.assertLess(took, 11.5, f"the lookup took {took:.1f} s")

    def test_unreachable_server_is_skipped_at_once(self):
        port = closed_udp_port()
        c, (live,) = self.start(good, before=[f"127.0.0.1:{port}"])
        self.assertEqual(c.query("reach.test", A).rc, 0)
        self.assertEqual(len(live.seen()), 1)


if __name__ == "__main__":
    unittest.main()
