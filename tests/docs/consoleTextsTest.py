"""The console texts that docs/operators-guide.md quotes, against what the
program prints."""

import os
import re
import unittest

from orvatest import wine

GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "operators-guide.md")


def guide_text():
    with open(GUIDE, encoding="utf-8") as f:
        return f.read()


def table_rows(text, header):
    """The rows (lists of cells) of the markdown table with this header."""
    lines = [line.strip() for line in text.splitlines()]
    at = lines.index(header)
    rows = []
    for line in lines[at + 2:]:
        if not line.startswith("|"):
            break
        rows.append([c.strip() for c in line.strip("|").split("|")])
    return rows


def code_spans(cell):
    return re.findall(r"`([^`]*)`", cell)


def code_block_after(text, marker):
    """The first fenced code block after the line holding marker."""
    at = text.index(marker)
    m = re.compile(r"^```\n(.*?)^```$", re.S | re.M).search(text, at)
    return m.group(1)


class UsageText(unittest.TestCase):
    def test_usage_text_is_the_guides(self):
        expected = code_block_after(guide_text(), "prints the usage text and").replace("<program>", "orvasvc")
        for args in (["-nosuchcommand"], ["-status"], ["status", "x"]):
            result = wine.orvasvc(args)
            self.assertEqual(1, result.returncode, args)
            self.assertEqual(expected, result.stdout, args)


SETTINGS_HEADER = ("| Command | Value | Minimum | Stored when accepted, printed | "
                   "Stored when too small, printed | Exit code when too small |")
STATUS_HEADER = "| State | Printed | Exit code |"


class ServiceCommandTexts(unittest.TestCase):
    """Installs a service (never started) and runs the commands whose
    messages the guide's tables quote."""

    @classmethod
    def setUpClass(cls):
        cls.name = wine.unique_name("orvadocs")
        cls.display = "Orva docs " + cls.name
        cls.bin_dir, _ = wine.make_installation(cls.name)
        result = wine.orvasvc(["-install", "-serviceName", cls.name, "-displayName", cls.display],
                                  bin_dir=cls.bin_dir)
        assert result.returncode == 0, result.stdout
        cls.key = wine.SERVICES_KEY + "\\" + cls.name

    @classmethod
    def tearDownClass(cls):
        wine.delete_service(cls.name)

    def command(self, *args):
        return wine.orvasvc(list(args), bin_dir=self.bin_dir)

    def test_setting_commands_print_and_store_what_the_guide_says(self):
        rows = table_rows(guide_text(), SETTINGS_HEADER)
        self.assertEqual(4, len(rows))
        for command, value, minimum, accepted, too_small, too_small_exit in rows:
            command = code_spans(command)[0]
            value = code_spans(value)[0]
            least = int(re.match(r"\d+", minimum).group(0))
            with self.subTest(command=command):
                result = self.command(command, str(least), self.name)
                self.assertEqual(0, result.returncode)
                self.assertEqual(code_spans(accepted)[-1].replace("<text>", str(least)) + "\n", result.stdout)
                self.assertEqual(("REG_SZ", str(least)), wine.reg_value(self.key, value))

                result = self.command(command, str(least - 1), self.name)
                self.assertEqual(int(too_small_exit.strip("*")), result.returncode)
                self.assertEqual(code_spans(too_small)[-1] + "\n", result.stdout)
                self.assertEqual(("REG_SZ", code_spans(too_small)[0]), wine.reg_value(self.key, value))

                missing = self.name + "x"
                result = self.command(command, str(least), missing)
                self.assertEqual(1, result.returncode)
                self.assertEqual("Error: service %s does not exist\n" % missing, result.stdout)

    def test_status_of_a_stopped_service_is_the_guides(self):
        rows = {r[0]: r for r in table_rows(guide_text(), STATUS_HEADER)}
        expected = code_spans(rows["stopped"][1])[0].replace("<display name>", self.display)
        for name in (self.name, self.display):
            result = self.command("-status", name)
            self.assertEqual(int(rows["stopped"][2]), result.returncode)
            self.assertEqual(expected, result.stdout)
        result = self.command("-status", self.name + "x")
        self.assertEqual(1, result.returncode)
        self.assertEqual("", result.stdout)


if __name__ == "__main__":
    unittest.main()
