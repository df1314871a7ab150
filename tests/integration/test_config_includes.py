"""Configuration includes through the real server: an access list entry that reaches
a host through an include nested in a local include takes effect."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from nettest import NetTestCase, config  # noqa: E402


class NestedIncludes(NetTestCase):
    def test_access_list_entry_from_a_nested_include_admits_the_client(self):
        # The host's acl is a local include of <defs>; the entry that permits
        # 127.0.0.1 comes from permit.xml through an include inside <defs>. Were it
        # lost, the list would deny everybody.
        hosts = ('<host><xi:include xmlns:xi="http://www.w3.org/2001/XInclude" '
                 'xpointer="xpointer(/server/defs/acl)"/></host>')
        defs = ('<defs><acl><xi:include xmlns:xi="http://www.w3.org/2003/XInclude" href="permit.xml" '
                'xpointer="xpointer(/list/addr)"/><addr type="deny">any</addr></acl></defs>')
        srv = self.server(config(hosts, extra=defs))
        srv.write_file("permit.xml", '<list><addr type="permit">127.0.0.1</addr></list>\n')
        srv.start()
        c = srv.client()
        c.send(b"ping\n")
        self.assertEqual(c.line(), b"ping\r\n")
        self.assertNotIn("rejected based on access list", srv.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
