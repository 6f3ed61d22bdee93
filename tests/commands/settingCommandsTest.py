"""The four setting commands against an installed service: what they print,
their exit codes, and the text they leave under the service's key."""

import unittest

from orvatest import wine
from toolcase import ToolCase, service_key, service_exists

START_TOO_SMALL = "Error: start timeout must be at least 60 seconds\n"
STOP_TOO_SMALL = "Error: stop timeout must be at least 60 seconds\n"
SIZE_TOO_SMALL = "Error: log file size must be at least 200 kb\n"
LIMIT_TOO_SMALL = "Error: log file rotaion limit must be at least 1000 \n"

# (command, value typed, printed, exit code, text stored)
CASES = [
    ("-starttimeout", "59", START_TOO_SMALL, 1, "0"),
    ("-starttimeout", "abc", START_TOO_SMALL, 1, "0"),
    ("-starttimeout", "60", "Set start timeout to 60 seconds\n", 0, "60"),
    ("-starttimeout", "90s", "Set start timeout to 90s seconds\n", 0, "90s"),
    # -5 s is 2^32 - 5000 ms as an unsigned number: it passes.
    ("-starttimeout", "-5", "Set start timeout to -5 seconds\n", 0, "-5"),
    # 4294968 s wraps to 704 ms.
    ("-starttimeout", "4294968", START_TOO_SMALL, 1, "0"),
    ("-stoptimeout", "0", STOP_TOO_SMALL, 1, "0"),
    ("-stoptimeout", "180", "Set stop timeout to 180 seconds\n", 0, "180"),
    ("-logfilesize", "199", SIZE_TOO_SMALL, 1, "200"),
    ("-logfilesize", "-1", SIZE_TOO_SMALL, 1, "200"),
    ("-logfilesize", "200", "Set log file size to 200 kb\n", 0, "200"),
    ("-logfilesize", "99999999999", "Set log file size to 99999999999 kb\n", 0, "99999999999"),
    ("-logfileRotationLimit", "999", LIMIT_TOO_SMALL, 0, "1000"),
    ("-logfileRotationLimit", "1500", "Set log file rotaion limit to 1500 \n", 0, "1500"),
]

VALUE_NAMES = {
    "-starttimeout": "StartTimeout",
    "-stoptimeout": "StopTimeout",
    "-logfilesize": "LogFileSize",
    "-logfileRotationLimit": "LogFileRotationLimit",
}


class SettingCommands(ToolCase):
    def setUp(self):
        self.name = wine.unique_name()
        self.display = "Orva Settings " + self.name
        result = self.install("-serviceName", self.name, "-displayName", self.display)
        self.assertEqual(0, result.returncode, result.stdout)

    def test_outcomes(self):
        for i, (command, text, printed, code, stored) in enumerate(CASES):
            # Every other case names the service by its display name; the
            # value goes under the key name all the same.
            typed = self.display if i % 2 else self.name
            with self.subTest(command=command, text=text, typed=typed):
                value = VALUE_NAMES[command]
                wine.reg_set(service_key(self.name), value, "unchanged")
                result = wine.orvasvc([command, text, typed])
                self.assertEqual(printed, result.stdout)
                self.assertEqual(code, result.returncode)
                self.assertEqual(("REG_SZ", stored),
                                 wine.reg_value(service_key(self.name), value))

    def test_a_service_that_does_not_exist_is_named_as_typed(self):
        missing = "No Such " + wine.unique_name()
        for command in VALUE_NAMES:
            with self.subTest(command=command):
                result = wine.orvasvc([command, "120", missing])
                self.assertEqual("Error: service %s does not exist\n" % missing, result.stdout)
                self.assertEqual(1, result.returncode)
                self.assertFalse(service_exists(missing))


if __name__ == "__main__":
    unittest.main(verbosity=2)
