"""The program's folders and files against the layering written at the top
of their CMakeLists.txt.

WindowsService/ is a table of folders: rows "#   folder/   text", folders
top to bottom in the order they first appear, "./" the folder itself. A
file includes files of its own folder and of the folders below it, never
of one above (so no two folders include each other); another folder's
header is named with its folder. Inside a folder no file includes one that
includes it back; a row's text is an order "a > b > c" (each includes the
next: an order that is real, not one made up to fit) or a list "a, b" of
modules with no order among them, or, for a folder with a table of its own,
words.

properties/ and launcher/ are one folder each, with a table of layers:
rows "#   layer: ...", layers top to bottom, orders and lists as above. A
module includes a module of a lower layer, or one it reaches along the
orders of its own layer. "a+b" names one module of two headers (a.h and
its implementation a.cpp, and b.h). A name that is no file of the folder is
a module of another folder's table."""

import os
import re
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PROGRAM = "WindowsService"
LAYERED = (os.path.join("WindowsService", "properties"), "launcher")

LAYER_ROW = re.compile(r"^#\s+(\w+):\s+(.*\S)\s*$")
FOLDER_ROW = re.compile(r"^#\s+([\w.]+)/\s+(.*\S)\s*$")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
CODE = (".h", ".cpp")


def code_files(path):
    return sorted(f for f in os.listdir(path) if os.path.splitext(f)[1] in CODE)


def includes_of(path):
    """The include names of one file, as written."""
    found = []
    with open(path, encoding="utf-8") as source:
        for line in source:
            m = INCLUDE.match(line)
            if m:
                found.append(m.group(1))
    return found


def stem(name):
    return os.path.splitext(os.path.basename(name))[0]


def row_names(text):
    """The module names of an order or a list; (names, is_order), or None
    for words."""
    if ">" in text and "," in text:
        return None
    names = [n.strip() for n in re.split(r"[>,]", text)]
    if not all(re.fullmatch(r"\w+", n) for n in names):
        return None
    return names, ">" in text


def reach_of(orders, modules):
    """module -> modules reached along orders (transitively)."""
    reach = {m: set() for m in modules}
    for a, b in orders:
        reach.setdefault(a, set()).add(b)
        reach.setdefault(b, set())
    changed = True
    while changed:
        changed = False
        for a in reach:
            more = set().union(*(reach[b] for b in reach[a])) - reach[a] if reach[a] else set()
            if more:
                reach[a] |= more
                changed = True
    return reach


# --- the program: a table of folders -------------------------------------------


class FolderTable:
    def __init__(self, folders, orders, named):
        self.folders = folders  # folder names, top to bottom ("." the program's own)
        self.orders = orders    # folder -> [(a, b)]: a includes b
        self.named = named      # folder -> module names its rows name


def parse_folder_table(lines):
    """A table of folders from the comment lines of a CMakeLists.txt.
    Returns (table, problems)."""
    problems = []
    folders = []
    orders = {}
    named = {}
    for line in lines:
        row = FOLDER_ROW.match(line)
        if not row:
            continue
        folder = row.group(1)
        if folder not in folders:
            folders.append(folder)
            orders[folder] = []
            named[folder] = set()
        elif folders[-1] != folder:
            problems.append("%s/ has rows apart from each other" % folder)
        parsed = row_names(row.group(2))
        if parsed is None:
            continue
        names, is_order = parsed
        named[folder].update(names)
        if is_order:
            orders[folder].extend(zip(names, names[1:]))
    return FolderTable(folders, orders, named), problems


def program_files(top, table):
    """folder -> {module: [file names]} for each folder of the table that
    holds code of its own (one without a row of modules has a table of its
    own), and the code folders the table does not name."""
    modules = {}
    unlisted = []
    for entry in sorted(os.listdir(top)):
        path = os.path.join(top, entry)
        if os.path.isdir(path) and code_files(path) and entry not in table.folders:
            unlisted.append(entry)
    for folder in table.folders:
        path = os.path.join(top, folder)
        if not os.path.isdir(path) or not table.named[folder]:
            continue
        found = {}
        for name in code_files(path):
            found.setdefault(stem(name), []).append(name)
        modules[folder] = found
    return modules, unlisted


def resolve_include(name, folder, modules):
    """(folder, module) an include of a file in folder names, or None for a
    header outside the table (the system's, a library's, a resource)."""
    parts = name.split("/")
    if len(parts) == 2 and parts[0] in modules and stem(parts[1]) in modules[parts[0]]:
        return parts[0], stem(parts[1])
    if len(parts) == 1 and stem(name) in modules.get(folder, {}):
        return folder, stem(name)
    return None


def check_folders(table, modules, includes, unlisted):
    """Every problem of the program's tree. includes: (folder, module) ->
    include names as written."""
    problems = ["%s/ holds code and is in no row" % f for f in unlisted]
    rank = {folder: i for i, folder in enumerate(table.folders)}
    across = set()
    inside = {folder: set() for folder in modules}
    for folder, found in modules.items():
        for module in found:
            if module not in table.named[folder] and folder != ".":
                # Every module of a folder is named: a reader sees them all.
                problems.append("%s/%s is in no row" % (folder, module))
        for name in table.named[folder]:
            if name not in found:
                problems.append("%s/ names %s, which is no file of it" % (folder, name))
    for (folder, module), names in sorted(includes.items()):
        for name in names:
            target = resolve_include(name, folder, modules)
            if target is None:
                if "/" not in name and any(stem(name) in m for f, m in modules.items() if f != folder):
                    problems.append("%s/%s includes %s without its folder" % (folder, module, name))
                continue
            to_folder, to_module = target
            if to_folder == folder:
                if to_module != module:
                    inside[folder].add((module, to_module))
                continue
            across.add((folder, to_folder))
            if rank[to_folder] < rank[folder]:
                problems.append("%s/%s includes %s/%s, a folder above its own" % (
                    folder, module, to_folder, to_module))
    for a, b in sorted(across):
        if (b, a) in across and rank[a] < rank[b]:
            problems.append("%s/ and %s/ include each other" % (a, b))
    for folder, edges in sorted(inside.items()):
        for a, b in table.orders[folder]:
            if (a, b) not in edges:
                problems.append("%s/ %s > %s: %s does not include %s" % (folder, a, b, a, b))
        reach = reach_of(edges, modules[folder])
        for module in sorted(reach):
            if module in reach[module]:
                problems.append("%s/%s includes itself through the files it includes" % (folder, module))
    return problems


def read_program():
    top = os.path.join(ROOT, PROGRAM)
    with open(os.path.join(top, "CMakeLists.txt"), encoding="utf-8") as cmake:
        lines = [line for line in cmake if line.startswith("#")]
    table, problems = parse_folder_table(lines)
    modules, unlisted = program_files(top, table)
    includes = {}
    for folder, found in modules.items():
        for module, names in found.items():
            includes[(folder, module)] = [
                i for n in names for i in includes_of(os.path.join(top, folder, n))]
    return table, modules, includes, unlisted, problems


# --- one folder: a table of layers ---------------------------------------------


class Table:
    """One folder's table: the layer of each module, its orders, the files
    of each module."""

    def __init__(self, layers, orders, files):
        self.layers = layers   # module -> layer index
        self.orders = orders   # (a, b) pairs: a includes b, in one layer
        self.files = files     # module -> file names in the folder


def parse_table(lines, file_names):
    """A table from the comment lines of a CMakeLists.txt and the code files
    of its folder. Returns (table, problems)."""
    problems = []
    layer_index = {}
    layers = {}
    orders = []
    files = {}
    for line in lines:
        row = LAYER_ROW.match(line)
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
    """module -> header stems it includes (by any of its files)."""
    return {module: {stem(i) for n in names for i in includes_of(os.path.join(folder, n))}
            for module, names in table.files.items()}


def resolve(name, table):
    """The module of this table that a header stem belongs to, or None."""
    for module in table.layers:
        if name in module.split("+"):
            return module
    return None


def check(table, includes, file_names):
    """Every problem of one folder: files outside the table, rows that are
    not real, includes that go up or sideways, cycles."""
    problems = []
    covered = {f for names in table.files.values() for f in names}
    for name in sorted(set(file_names) - covered):
        problems.append("%s is in no row" % name)
    for a, b in table.orders:
        if table.layers[a] != table.layers[b]:
            problems.append("%s > %s crosses layers" % (a, b))
        if b not in {resolve(s, table) for s in includes.get(a, ())}:
            problems.append("%s > %s: %s does not include %s" % (a, b, a, b))
    reach = reach_of(table.orders, table.layers)
    for a in reach:
        if a in reach[a]:
            problems.append("%s reaches itself along the orders" % a)
    for module, stems in sorted(includes.items()):
        for name in sorted(stems):
            target = resolve(name, table)
            if target is None or target == module:
                continue
            if table.layers[target] < table.layers[module] or (
                    table.layers[target] == table.layers[module] and target not in reach[module]):
                problems.append("%s includes %s" % (module, target))
    return problems


def folder_table(folder):
    path = os.path.join(ROOT, folder)
    file_names = code_files(path)
    with open(os.path.join(path, "CMakeLists.txt"), encoding="utf-8") as cmake:
        lines = [line for line in cmake if line.startswith("#")]
    table, problems = parse_table(lines, file_names)
    return path, file_names, table, problems


class Layering(unittest.TestCase):
    def test_the_program_keeps_to_its_folders(self):
        table, modules, includes, unlisted, problems = read_program()
        self.assertIn("platform", table.folders)
        problems += check_folders(table, modules, includes, unlisted)
        self.assertEqual([], problems)

    def test_each_layered_folder_keeps_to_its_table(self):
        tables = {}
        for folder in LAYERED:
            with self.subTest(folder=folder):
                path, file_names, table, problems = folder_table(folder)
                tables[folder] = table
                self.assertTrue(table.layers, "no table in %s" % folder)
                problems += check(table, read_includes(path, table), file_names)
                self.assertEqual([], problems)
        # A name of another folder's module must be one.
        program = read_program()[1]
        elsewhere = {m for t in tables.values() for m in t.layers if t.files[m]}
        elsewhere |= {m for found in program.values() for m in found}
        for folder, table in tables.items():
            for module, names in table.files.items():
                if not names:
                    self.assertIn(module, elsewhere, "%s in %s names no module" % (module, folder))

    def test_the_check_finds_what_breaks_a_table_of_folders(self):
        lines = ["#   ./     main", "#   upper/ top > mid", "#   upper/ side",
                 "#   lower/ low, base"]
        table, problems = parse_folder_table(lines)
        self.assertEqual([], problems)
        modules = {".": {"main": ["main.cpp"]},
                   "upper": {"top": ["top.cpp"], "mid": ["mid.h"], "side": ["side.h"]},
                   "lower": {"low": ["low.h"], "base": ["base.h"]}}
        sound = {(".", "main"): ["upper/top.h"], ("upper", "top"): ["mid.h", "lower/low.h"],
                 ("upper", "mid"): ["lower/low.h", "windows.h"], ("upper", "side"): ["mid.h"],
                 ("lower", "low"): ["base.h", "orvasvcmsg.h"], ("lower", "base"): []}
        self.assertEqual([], check_folders(table, modules, sound, []))
        cases = {
            "an include of a folder above": (
                {("lower", "low"): ["upper/mid.h"]}, "lower/low includes upper/mid, a folder above its own"),
            "two folders that include each other": (
                {("lower", "low"): ["upper/mid.h"]}, "upper/ and lower/ include each other"),
            "another folder's header without its folder": (
                {("upper", "side"): ["low.h"]}, "upper/side includes low.h without its folder"),
            "a file that includes one that includes it back": (
                {("upper", "mid"): ["top.h"]}, "upper/mid includes itself through the files it includes"),
            "an order that is not real": (
                {("upper", "top"): ["lower/low.h"]}, "upper/ top > mid: top does not include mid"),
        }
        for what, (changes, expected) in cases.items():
            with self.subTest(what):
                self.assertIn(expected, check_folders(table, modules, {**sound, **changes}, []))
        with self.subTest("a folder of code in no row"):
            self.assertIn("extra/ holds code and is in no row", check_folders(table, modules, sound, ["extra"]))
        with self.subTest("a file in no row"):
            more = dict(modules, lower=dict(modules["lower"], extra=["extra.h"]))
            self.assertIn("lower/extra is in no row", check_folders(table, more, sound, []))

    def test_the_check_finds_what_breaks_a_table_of_layers(self):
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
