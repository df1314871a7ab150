#!/usr/bin/env python3
"""LOG of the management module over the server's in-memory log tail: records in
order with the last identifier, only what is new after a stop identifier, the
missed-records flag (records pushed out of the tail, more than one answer's worth,
a stop identifier newer than the newest record), operators see only their domain,
users none, LOG itself is never logged, and a flood of records while LOG runs
deadlocks nothing."""

import re
import shutil
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from storefix import MailServer, make_store  # noqa: E402


def records(reply):
    return [line[0].decode() for line in reply.lines]


def ok_line(reply):
    """(last identifier, complete) of LOG's OK line."""
    assert reply.status == "OK", reply
    return int(reply.rest[0]), reply.rest[1] == b"1"


class LogBase(unittest.TestCase):
    tail = 1000

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="maillog-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.store = make_store(self.dir)
        self.srv = MailServer(self.store, logging="<tail>%d</tail>" % self.tail)
        self.srv.__enter__()
        self.addCleanup(self.srv.__exit__, None, None, None)

    def mark(self, c, names):
        """One log record per name: an unknown command before logon is logged with
        its first word."""
        c.send(b"".join(b"%s x\r\n" % n.encode() for n in names))
        for _ in names:
            r = c.read_reply()
            self.assertEqual(r.code, "NOT-AUTHENTICATED")
        # The records are in the tail once the log has written them.
        self.srv.server.wait_log("< %s" % names[-1])

    def after_records(self, names):
        """LOG from the newest record, then the records names, then LOG from there:
        (the records sent, the last identifier, complete, LOG from that identifier)."""
        with self.srv.login("postmaster@a.example") as admin, self.srv.tcp() as other:
            last, _ = ok_line(admin.command("LOG 0"))
            self.mark(other, names)
            r = admin.command("LOG ?", last)
            newest, complete = ok_line(r)
            return records(r), newest, complete, ok_line(admin.command("LOG ?", newest))


class Log(LogBase):
    def test_records_in_order_and_only_what_is_new(self):
        with self.srv.login("postmaster@a.example") as admin, self.srv.tcp() as other:
            first = admin.command("LOG 0")
            last, complete = ok_line(first)
            self.assertTrue(complete)
            self.assertTrue(any("logged on as admin" in r for r in records(first)))
            for r in records(first):
                self.assertRegex(r, r"^\d{8} \d{6} \d ")  # the prefix, then the line

            names = ["MARK%02d" % i for i in range(30)]
            self.mark(other, names)
            r = admin.command("LOG ?", last)
            got = [re.search(r"< (MARK\d+)", t).group(1) for t in records(r) if "< MARK" in t]
            self.assertEqual(got, names)  # oldest first
            newer, complete = ok_line(r)
            self.assertTrue(complete)
            self.assertEqual(newer, last + len(records(r)))

            again = admin.command("LOG ?", newer)
            self.assertEqual((records(again), ok_line(again)), ([], (newer, True)))
            # LOG itself is never logged: polling pushes nothing out of the tail.
            self.assertNotIn("< LOG", self.srv.log())

    def test_bad_stop_identifiers(self):
        with self.srv.login("postmaster@a.example") as c:
            for arg in ("abc", "-1", "4294967296", "1.5", '""'):
                r = c.command("LOG " + arg)
                self.assertEqual((r.status, r.code), ("NO", "SYNTAX"), arg)
            self.assertEqual(c.command('LOG "7"').status, "OK")  # a number may be quoted

    def test_a_stop_newer_than_the_newest_record_sends_everything_held(self):
        with self.srv.login("postmaster@a.example") as c:
            everything = c.command("LOG 0")
            r = c.command("LOG 4000000000")
            newest, complete = ok_line(r)
            self.assertFalse(complete)
            self.assertGreaterEqual(len(records(r)), len(records(everything)))
            self.assertEqual(records(r)[:len(records(everything))], records(everything))

    def test_operators_see_their_domain_only(self):
        with self.srv.login("postmaster@b.example") as b:
            b.command("SET USER ?", "nobody@b.example")  # an audit record naming b.example
        with self.srv.login("oper@a.example") as c:
            c.command("SET USER ?", "nobody@a.example")
            self.srv.server.wait_log("SET USER nobody@a.example: NOT-FOUND")
            r = c.command("LOG 0")
            self.assertTrue(records(r))
            for text in records(r):
                self.assertRegex(text, r"(?<![\w.-])a\.example(?![\w.-])")
            self.assertFalse(any("b.example" in t for t in records(r)))
        with self.srv.login("postmaster@a.example") as c:
            self.assertTrue(any("b.example" in t for t in records(c.command("LOG 0"))))

    def test_a_flood_of_records_while_log_runs(self):
        stop = time.monotonic() + 3
        errors = []

        def flood():
            try:
                with self.srv.login("bob@a.example") as c:
                    while time.monotonic() < stop:
                        c.send(b"NOOP\r\n" * 50)
                        for _ in range(50):
                            assert c.read_reply().status == "OK"
            except Exception as e:  # noqa: BLE001
                errors.append(e)

        def poll(address):
            try:
                with self.srv.login(address) as c:
                    last = 0
                    while time.monotonic() < stop:
                        last, _ = ok_line(c.command("LOG ?", last))
            except Exception as e:  # noqa: BLE001
                errors.append(e)

        threads = [threading.Thread(target=flood) for _ in range(4)]
        threads += [threading.Thread(target=poll, args=(a,))
                    for a in ("postmaster@a.example", "oper@a.example", "postmaster@b.example")]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertFalse([t for t in threads if t.is_alive()], "a thread hangs")
        self.assertEqual(errors, [])
        with self.srv.login("postmaster@a.example") as c:
            self.assertEqual(c.command("NOOP").status, "OK")


class SmallTail(LogBase):
    tail = 20

    def test_records_pushed_out_of_the_tail_are_reported_missed(self):
        got, _, complete, _ = self.after_records(["LOST%02d" % i for i in range(40)])
        self.assertEqual(len(got), 20)  # all the tail holds
        self.assertFalse(complete)
        self.assertIn("LOST39", got[-1])


class LargeTail(LogBase):
    tail = 3000

    def test_more_than_one_answer_is_reported_missed(self):
        got, newest, complete, again = self.after_records(["MANY%04d" % i for i in range(1500)])
        self.assertEqual(len(got), 1000)  # at most 1000 per answer: the newest
        self.assertFalse(complete)
        self.assertIn("MANY1499", got[-1])
        self.assertEqual(again, (newest, True))


if __name__ == "__main__":
    unittest.main()
