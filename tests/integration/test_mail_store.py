#!/usr/bin/env python3
"""The store under the management module's writes: a server killed with SIGKILL in
the middle of password changes on four connections leaves every user.dat whole (old
or new, never torn) and loses no change it acknowledged; the store lock keeps
tavmigr's recount and the module from interleaving (the recount waits and says so,
the module gives up after ten seconds with STORE-ERROR), and recounts running
beside password changes lose none of them."""

import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from storefix import ACCOUNTS, MailServer, make_store, tavmigr_binary  # noqa: E402

USERS = ["bob@a.example", "carol@a.example", "oper2@a.example", "zed@b.example"]


def password(user, i):
    # Lengths differ from change to change, so a torn file would show.
    return "%s-%d-%s" % (user.split("@")[0], i, "x" * (i % 37))


def stored_password(store, user):
    """The password of a user.dat that must be whole: one pswd_plain line, the
    other lines as the fixture has them."""
    text = store.user_dat(user).decode()
    lines = text.split("\n")
    assert text.endswith("\n"), text
    plain = [l for l in lines if l.startswith("pswd_plain ")]
    assert len(plain) == 1, text
    assert "storage_used 0" in lines, text
    return plain[0][len("pswd_plain "):]


def recount(store, cwd):
    return subprocess.Popen([str(tavmigr_binary()), "-d", str(store.path), "-t", "S"],
                            cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


class Changer(threading.Thread):
    """Changes one user's password again and again over its own connection, counting
    the changes the server acknowledged."""

    def __init__(self, srv, user, count, pipeline=8):
        super().__init__()
        self.srv, self.user, self.count, self.pipeline = srv, user, count, pipeline
        self.acked = -1  # index of the last acknowledged change
        self.error = None

    def run(self):
        try:
            with self.srv.login("postmaster@a.example") as c:
                i = 0
                while i < self.count:
                    n = min(self.pipeline, self.count - i)
                    for k in range(i, i + n):
                        c.send_command("SET USER ? PASSWORD ?", self.user, password(self.user, k))
                    for k in range(i, i + n):
                        r = c.read_reply()
                        if r.status != "OK":
                            raise AssertionError("change %d of %s: %r" % (k, self.user, r))
                        self.acked = k
                    i += n
        except (ConnectionError, OSError) as e:
            self.error = e  # the server was killed
        except AssertionError as e:
            self.error = e


class KillDuringChanges(unittest.TestCase):
    def test_every_user_dat_stays_whole_and_no_acknowledged_change_is_lost(self):
        with tempfile.TemporaryDirectory(prefix="mailkill-") as d:
            store = make_store(d)
            srv = MailServer(store, level=1)
            with srv:
                changers = [Changer(srv, user, 250) for user in USERS]
                for t in changers:
                    t.start()
                # Kill once a good part of the 1,000 changes is through.
                deadline = time.monotonic() + 30
                while sum(t.acked + 1 for t in changers) < 300 and time.monotonic() < deadline:
                    time.sleep(0.01)
                srv.server.kill()
                for t in changers:
                    t.join(15)
                for t in changers:
                    self.assertFalse(isinstance(t.error, AssertionError), t.error)
                done = sum(t.acked + 1 for t in changers)
                self.assertGreaterEqual(done, 300)
                self.assertLess(done, 1000, "the kill came after the last change")
            for t in changers:
                with self.subTest(user=t.user):
                    got = stored_password(store, t.user)
                    m = re.fullmatch(re.escape(t.user.split("@")[0]) + r"-(\d+)-x*", got)
                    self.assertTrue(m or got == ACCOUNTS[t.user][0], got)
                    index = int(m.group(1)) if m else -1
                    self.assertEqual(got, password(t.user, index) if m else got)
                    # Acknowledged means written: the file holds that change or a later
                    # one that was still on its way.
                    self.assertGreaterEqual(index, t.acked)
                    self.assertLessEqual(index, t.acked + 8)

            # The server starts again on the store and the stored passwords log on.
            with MailServer(store) as again:
                for t in changers:
                    with again.login(t.user, stored_password(store, t.user)):
                        pass


class StoreLock(unittest.TestCase):
    def test_the_recount_waits_for_the_lock_and_the_module_gives_up(self):
        with tempfile.TemporaryDirectory(prefix="maillock-") as d:
            store = make_store(d)
            with MailServer(store) as srv, srv.login("postmaster@a.example") as c:
                before = store.snapshot()
                lock_file = store.path / ".tavelin" / "store.lock"
                with open(lock_file, "r+") as held:
                    fcntl.flock(held, fcntl.LOCK_EX)
                    migr = recount(store, d)
                    # The module gives up after 10 s, as long as the client's usual
                    # wait: the answer may come a little after that.
                    c.sock.settimeout(25)
                    start = time.monotonic()
                    r = c.command("SET USER ? PASSWORD ?", "bob@a.example", "while-locked")
                    took = time.monotonic() - start
                    self.assertEqual((r.status, r.code), ("NO", "STORE-ERROR"))
                    self.assertGreaterEqual(took, 9.5)
                    self.assertLess(took, 20)
                    self.assertIsNone(migr.poll(), "the recount went on without the lock")
                    self.assertIn("Waiting for the store lock %s" % lock_file,
                                  (Path(d) / "tavmigr.log").read_text())
                    self.assertEqual(store.snapshot(), before)
                out, _ = migr.communicate(timeout=30)
                self.assertEqual(migr.returncode, 0, out)
                self.assertIn(" 1 Mail Cannot take the store lock", srv.log())
                # Once the lock is free the change goes through.
                r = c.command("SET USER ? PASSWORD ?", "bob@a.example", "after-lock")
                self.assertEqual(r.status, "OK", r)

    def test_recounts_beside_password_changes_lose_none_of_them(self):
        with tempfile.TemporaryDirectory(prefix="mailrace-") as d:
            store = make_store(d)
            with MailServer(store, level=1) as srv:
                changers = [Changer(srv, user, 150, pipeline=1) for user in USERS]
                # A change that a recount wrote over would show as a password going
                # back to an earlier one: watch every file while both run.
                backwards = []
                seen = {user: -1 for user in USERS}

                def watch():
                    while any(t.is_alive() for t in changers):
                        for user in USERS:
                            m = re.match(r"\w+-(\d+)-", stored_password(store, user))
                            index = int(m.group(1)) if m else -1
                            if index < seen[user]:
                                backwards.append((user, seen[user], index))
                            seen[user] = max(seen[user], index)

                for t in changers:
                    t.start()
                watcher = threading.Thread(target=watch)
                watcher.start()
                runs = 0
                while any(t.is_alive() for t in changers):
                    p = recount(store, d)
                    p.communicate(timeout=60)
                    self.assertEqual(p.returncode, 0)
                    runs += 1
                for t in changers:
                    t.join()
                    self.assertIsNone(t.error)
                watcher.join()
                self.assertGreater(runs, 3)
                self.assertEqual(backwards, [])
                for t in changers:
                    with self.subTest(user=t.user):
                        self.assertEqual(stored_password(store, t.user),
                                         password(t.user, t.count - 1))


if __name__ == "__main__":
    unittest.main()
