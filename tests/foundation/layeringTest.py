"""The controller's files against the layering written at the top of
WindowsService/CMakeLists.txt: every include of one of the program's own
headers goes to a file listed later (further right, or in a lower row), so no
file can include one that includes it back, directly or through others."""

import os
import re
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SOURCE = os.path.join(ROOT, "WindowsService")


def layering():
    """The modules of the table, top first."""
    order = []
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as table:
        for line in table:
            row = re.match(r"#\s+\w+:\s+(.*)$", line)
            if row:
                order.extend(name.strip() for name in row.group(1).split(">"))
    return order


def includes():
    """Module -> the program's own modules that its .h or .cpp includes."""
    found = {}
    for name in os.listdir(SOURCE):
        stem, extension = os.path.splitext(name)
        if extension not in (".h", ".cpp"):
            continue
        with open(os.path.join(SOURCE, name), encoding="utf-8") as source:
            for header in re.findall(r'#include "([^"]+)\.h"', source.read()):
                if header != stem and os.path.exists(os.path.join(SOURCE, header + ".h")):
                    found.setdefault(stem, set()).add(header)
        found.setdefault(stem, set())
    return found


class Layering(unittest.TestCase):
    def test_every_module_is_in_the_table_once(self):
        order = layering()
        self.assertEqual(len(order), len(set(order)), order)
        self.assertEqual(sorted(includes()), sorted(order))

    def test_every_include_goes_down(self):
        position = {name: at for at, name in enumerate(layering())}
        upward = ["%s includes %s" % (module, header)
                  for module, headers in sorted(includes().items())
                  for header in sorted(headers)
                  if position.get(header, -1) <= position.get(module, len(position))]
        self.assertEqual([], upward)


if __name__ == "__main__":
    unittest.main(verbosity=2)
