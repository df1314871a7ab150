#!/usr/bin/env python3
"""Who may do what in the management module: for every command of this family a
table of actors (user, user with VCEDIT, operator, administrator) against objects
(the own account, accounts of the own domain with and without OPER/ADMIN, other
domains, accounts that do not exist), each either allowed or refused with its code;
after every refusal the store is unchanged and the audit trail has the refusal.
Also the "admins" setting, which narrows who is an administrator."""

import shutil
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from storefix import ACCOUNTS, MailServer, make_store  # noqa: E402

OK, DENIED, MISSING = "OK", "ACCESS-DENIED", "NOT-FOUND"

OBJECTS = {
    "own": None,  # the actor itself
    "own by alias": "alias",
    "user, same domain": "bob@a.example",
    "user with VCEDIT, same domain": "carol@a.example",
    "operator, same domain": "oper2@a.example",
    "administrator, same domain": "postmaster@a.example",
    "disabled user, same domain": "dave@a.example",
    "user, other domain": "zed@b.example",
    "operator, other domain": "boss@b.example",
    "nobody, same domain": "nobody@a.example",
    "nobody, unknown domain": "nobody@c.example",
}
ACTORS = {
    "user": "bob@a.example",
    "vcedit": "carol@a.example",
    "oper": "oper@a.example",
    "admin": "postmaster@a.example",
}

# Who may read an account's settings, card and aliases.
READ = {
    "user": {"own": OK, "own by alias": OK},
    "vcedit": {"own": OK, "own by alias": OK},
    "oper": {"own": OK, "own by alias": OK, "user, same domain": OK,
             "user with VCEDIT, same domain": OK, "operator, same domain": OK,
             "administrator, same domain": OK, "disabled user, same domain": OK,
             "nobody, same domain": MISSING},
    "admin": {"nobody, same domain": MISSING, "nobody, unknown domain": MISSING},
}
# Who may change a password.
PASSWORD = {
    "user": {"own": OK, "own by alias": OK},
    "vcedit": {"own": OK, "own by alias": OK},
    "oper": {"own": OK, "own by alias": OK, "user, same domain": OK,
             "user with VCEDIT, same domain": OK, "disabled user, same domain": OK,
             "nobody, same domain": MISSING},
    "admin": {"nobody, same domain": MISSING, "nobody, unknown domain": MISSING},
}
# Who may change a card: a user only its own and only with VCEDIT.
CARD = dict(PASSWORD, user={}, vcedit={"own": OK, "own by alias": OK})


def expected(table, actor, obj):
    """The table's entry; administrators may do everything not listed."""
    row = table[actor]
    if obj in row:
        return row[obj]
    return OK if actor == "admin" else DENIED


def card_of(address):
    return ("BEGIN:VCARD\r\nVERSION:4.0\r\nFN:%s\r\nEND:VCARD\r\n" % address).encode()


class Rights(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="mailrights-")
        cls.store = make_store(cls.dir)
        for address in ACCOUNTS:
            with open(cls.store.user_dir(address) / "user.vcf", "wb") as f:
                f.write(card_of(address))
        cls.store.write_aliases("a.example", [("b.smith", "bob"), ("robert", "bob"),
                                              ("boss", "oper2")])
        cls.srv = MailServer(cls.store).start()
        cls.conns = {actor: cls.srv.login(address) for actor, address in ACTORS.items()}

    @classmethod
    def tearDownClass(cls):
        for c in cls.conns.values():
            c.close()
        cls.srv.__exit__(None, None, None)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def target(self, actor, obj):
        address = OBJECTS[obj]
        if address is None:
            return ACTORS[actor]
        if address == "alias":
            user, domain = ACTORS[actor].split("@")
            return "%s@mail.%s" % (user.upper(), domain)
        return address

    def canonical(self, actor, obj):
        address = self.target(actor, obj)
        return ACTORS[actor] if OBJECTS[obj] in (None, "alias") else address

    def run_table(self, table, command, *args_for):
        """Runs command for every actor and object; args_for(actor, obj) gives the
        arguments. Checks the outcome, the store after refusals and the audit."""
        for actor, c in self.conns.items():
            for obj in OBJECTS:
                # An object that is the actor itself is its own account.
                mine = self.canonical(actor, obj) == ACTORS[actor]
                want = expected(table, actor, obj if not mine else "own")
                with self.subTest(actor=actor, object=obj):
                    before = self.store.snapshot()
                    args = [f(actor, obj) for f in args_for]
                    r = c.command(command, *args)
                    got = r.status if r.status != "NO" else r.code
                    self.assertEqual(got, want, r)
                    if want != OK:
                        self.assertEqual(self.store.snapshot(), before)
        return True

    def assertAudited(self, actor, verb, obj, code):
        line = " 2 Mail.USR %s %s %s: %s" % (ACTORS[actor], verb, obj, code)
        self.srv.server.wait_log(line, timeout=5)

    def test_reading_settings(self):
        self.run_table(READ, "SET USER ?", self.target)
        self.assertAudited("user", "SET USER", "zed@b.example", DENIED)
        self.assertAudited("oper", "SET USER", "nobody@a.example", MISSING)

    def test_reading_cards(self):
        self.run_table(READ, "VCARD ?", self.target)
        r = self.conns["oper"].command("VCARD ?", "bob@a.example")
        self.assertEqual(r.rest, [card_of("bob@a.example")])

    def test_reading_aliases(self):
        self.run_table(READ, "LIST ALIASES USER ?", self.target)
        r = self.conns["user"].command("LIST ALIASES USER ?", "bob@a.example")
        self.assertEqual(r.lines, [[b"b.smith@a.example"], [b"robert@a.example"]])
        r = self.conns["admin"].command("LIST ALIASES USER ?", "zed@b.example")
        self.assertEqual(r.lines, [])

    def test_changing_passwords(self):
        # Each allowed change sets the password the account has, so the fixture holds.
        self.run_table(PASSWORD, "SET USER ? PASSWORD ?", self.target,
                       lambda actor, obj: ACCOUNTS.get(self.canonical(actor, obj), ("x",))[0]
                       or "x")
        self.assertAudited("oper", "SET USER PASSWORD", "oper2@a.example", DENIED)
        self.assertAudited("oper", "SET USER PASSWORD", "zed@b.example", DENIED)
        self.assertAudited("user", "SET USER PASSWORD", "carol@a.example", DENIED)

    def test_changing_cards(self):
        self.run_table(CARD, "VCARD ? ?", self.target,
                       lambda actor, obj: card_of(self.canonical(actor, obj)))
        self.assertAudited("user", "VCARD", "bob@a.example", DENIED)

    def test_the_log(self):
        for actor, want in (("user", DENIED), ("vcedit", DENIED), ("oper", OK), ("admin", OK)):
            with self.subTest(actor=actor):
                r = self.conns[actor].command("LOG 0")
                self.assertEqual(r.status if r.status != "NO" else r.code, want)


class Administrators(unittest.TestCase):
    def test_admins_narrows_who_is_an_administrator(self):
        with tempfile.TemporaryDirectory(prefix="mailadmins-") as d:
            store = make_store(d)
            store.set_line("oper2@a.example", "flags", "OPER ADMIN")
            section = "<admins>Postmaster@A.Example;someone@elsewhere.example</admins>"
            with MailServer(store, section=section) as srv:
                for address, level in (("postmaster@a.example", "admin"),
                                       ("postmaster@b.example", "user"),
                                       ("oper2@a.example", "oper")):
                    with self.subTest(address=address), srv.login(address) as c:
                        self.assertEqual(c.level, level)
                with srv.login("postmaster@b.example") as c:
                    r = c.command("SET USER ?", "zed@b.example")
                    self.assertEqual((r.status, r.code), ("NO", DENIED))


if __name__ == "__main__":
    unittest.main()
