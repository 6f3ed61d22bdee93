"""The program's folders against the layering written at the top of each
folder's CMakeLists.txt.

A table is a list of rows "#   layer: ...", layers top to bottom in the
order they first appear. A row is either an order, "a > b > c", where each
name includes the next (an order that is real, not one made up to fit), or a
list, "a, b, c", of modules with no order among them. A module may include
a module of a lower layer, or one it reaches along the orders of its own
layer; so no module includes one that includes it back. "a+b" names one
module of two headers (a.h and its implementation a.cpp, and b.h). A name
that is no file of the folder is a module of another folder's table."""

import os
import re
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
FOLDERS = ("WindowsService", os.path.join("WindowsService", "properties"), "launcher")

ROW = re.compile(r"^#\s+(\w+):\s+(.*\S)\s*$")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


class Table:
    """One folder's table: the layer of each module, its orders, the files
    of each module."""

    def __init__(self, layers, orders, files):
        self.layers = layers   # module -> layer index
        self.orders = orders   # (a, b) pairs: a includes b, in one layer
        self.files = files     # module -> file names in the folder

    def module_of_file(self, name):
        for module, files in self.files.items():
            if name in files:
                return module
        return None


def parse_table(lines, file_names):
    """A table from the comment lines of a CMakeLists.txt and the code files
    of its folder. Returns (table, problems)."""
    problems = []
    layer_index = {}
    layers = {}
    orders = []
    files = {}
    for line in lines:
        row = ROW.match(line)
        if not row:
            continue
        layer = layer_index.setdefault(row.group(1), len(layer_index))
        text = row.group(2)
        if ">" in text and "," in text:
            problems.append("a row is an order or a list, not both: %s" % line.strip())
            continue
        names = [n.strip() for n in re.split(r"[>,]", text)]
        for name in names:
            if name in layers and layers[name] != layer:
                problems.append("%s is in two layers" % name)
            layers[name] = layer
            stems = name.split("+")
            owned = [f for f in file_names if os.path.splitext(f)[0] in stems]
            files[name] = owned
        if ">" in text:
            orders.extend(zip(names, names[1:]))
    return Table(layers, orders, files), problems


def read_includes(folder, table):
    """module -> modules of this table it includes (by any of its files)."""
    found = {}
    for module, names in table.files.items():
        targets = set()
        for name in names:
            with open(os.path.join(folder, name), encoding="utf-8") as source:
                for line in source:
                    m = INCLUDE.match(line)
                    if m:
                        stem = os.path.splitext(os.path.basename(m.group(1)))[0]
                        targets.add(stem)
        found[module] = targets
    return found


def resolve(stem, table):
    """The module of this table that a header stem belongs to, or None."""
    for module in table.layers:
        if stem in module.split("+"):
            return module
    return None


def check(table, includes, file_names):
    """Every problem of one folder: files outside the table, rows that are
    not real, includes that go up or sideways, cycles."""
    problems = []
    covered = {f for names in table.files.values() for f in names}
    for name in sorted(set(file_names) - covered):
        problems.append("%s is in no row" % name)
    reach = {m: set() for m in table.layers}
    for a, b in table.orders:
        if table.layers[a] != table.layers[b]:
            problems.append("%s > %s crosses layers" % (a, b))
        if b not in {resolve(s, table) for s in includes.get(a, ())}:
            problems.append("%s > %s: %s does not include %s" % (a, b, a, b))
        reach[a].add(b)
    # Transitive orders, and no cycle among them.
    changed = True
    while changed:
        changed = False
        for a in reach:
            more = set().union(*(reach[b] for b in reach[a])) - reach[a] if reach[a] else set()
            if more:
                reach[a] |= more
                changed = True
    for a in reach:
        if a in reach[a]:
            problems.append("%s reaches itself along the orders" % a)
    for module, stems in sorted(includes.items()):
        for stem in sorted(stems):
            target = resolve(stem, table)
            if target is None or target == module:
                continue
            if table.layers[target] < table.layers[module] or (
                    table.layers[target] == table.layers[module] and target not in reach[module]):
                problems.append("%s includes %s" % (module, target))
    return problems


def folder_table(folder):
    path = os.path.join(ROOT, folder)
    file_names = sorted(f for f in os.listdir(path) if os.path.splitext(f)[1] in (".h", ".cpp"))
    with open(os.path.join(path, "CMakeLists.txt"), encoding="utf-8") as cmake:
        lines = [line for line in cmake if line.startswith("#")]
    table, problems = parse_table(lines, file_names)
    return path, file_names, table, problems


class Layering(unittest.TestCase):
    def test_every_folder_keeps_to_its_table(self):
        tables = {}
        for folder in FOLDERS:
            with self.subTest(folder=folder):
                path, file_names, table, problems = folder_table(folder)
                tables[folder] = table
                self.assertTrue(table.layers, "no table in %s" % folder)
                problems += check(table, read_includes(path, table), file_names)
                self.assertEqual([], problems)
        # A name of another folder's module must be one.
        for folder, table in tables.items():
            elsewhere = {m for f, t in tables.items() if f != folder for m in t.layers if t.files[m]}
            for module, names in table.files.items():
                if not names:
                    self.assertIn(module, elsewhere, "%s in %s names no module" % (module, folder))

    def test_the_check_finds_what_breaks_a_table(self):
        files = ["top.cpp", "mid.h", "mid.cpp", "low.h", "side.h"]
        lines = ["#   upper: top > mid", "#   upper: side", "#   lower: low"]
        table, problems = parse_table(lines, files)
        self.assertEqual([], problems)
        sound = {"top": {"mid", "low"}, "mid": {"low"}, "side": {"low"}, "low": set()}
        self.assertEqual([], check(table, sound, files))
        cases = {
            "an include up": ({"low": {"mid"}}, "low includes mid"),
            "an include sideways": ({"side": {"mid", "low"}}, "side includes mid"),
            "an order that is not real": ({"top": {"low"}}, "top > mid: top does not include mid"),
            "a file in no row": (None, "extra.h is in no row"),
        }
        for what, (changes, expected) in cases.items():
            with self.subTest(what):
                includes = dict(sound, **(changes or {}))
                names = files + (["extra.h"] if changes is None else [])
                self.assertIn(expected, check(table, includes, names))


if __name__ == "__main__":
    unittest.main(verbosity=2)
