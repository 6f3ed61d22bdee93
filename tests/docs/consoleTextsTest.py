"""The console texts that docs/operators-guide.md quotes, against what the
program prints."""

import os
import re
import unittest

import winetest

GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "operators-guide.md")


def guide_text():
    with open(GUIDE, encoding="utf-8") as f:
        return f.read()


def code_block_after(text, marker):
    """The first fenced code block after the line holding marker."""
    at = text.index(marker)
    m = re.compile(r"^```\n(.*?)^```$", re.S | re.M).search(text, at)
    return m.group(1)


class UsageText(unittest.TestCase):
    def test_usage_text_is_the_guides(self):
        expected = code_block_after(guide_text(), "prints the usage text and").replace("<program>", "orvasvc")
        for args in (["-nosuchcommand"], ["-status"], ["status", "x"]):
            result = winetest.orvasvc(args)
            self.assertEqual(1, result.returncode, args)
            self.assertEqual(expected, result.stdout, args)


if __name__ == "__main__":
    unittest.main()
