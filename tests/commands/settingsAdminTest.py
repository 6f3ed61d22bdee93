"""-show, -get, -set and -unset against an installed service, as an
administrator runs them: every kind of the settings table round-trips in
the type the table says, values are refused with a message and exit 1,
a wrong value is shown with the default in force, -show's JSON holds every
row of the program's own table, and a secret is never printed."""

import json
import os
import tempfile
import unittest

from orvatest import wine
from toolcase import ToolCase, service_key

SECRET = "pw-Zq81xv"
MASK = "********"


def table_rules():
    """The program's table of settings, as settingrules.exe prints it."""
    result = wine.run([os.path.join(wine.BIN_DIR, "settingrules.exe")])
    assert result.returncode == 0, result.stdout + result.stderr
    rules = []
    for line in result.stdout.splitlines():
        name, subkey, kind, default, minimum, maximum, unit, secret, writer = line.split("\t")
        rules.append({"name": name, "subkey": None if subkey == "-" else subkey, "kind": kind,
                      "default": int(default), "minimum": int(minimum), "maximum": int(maximum),
                      "unit": unit, "secret": secret == "1", "writtenBy": writer})
    return rules


class SettingsAdmin(ToolCase):
    maxDiff = None

    def setUp(self):
        self.name = wine.unique_name("orvaadmin")
        self.display = "Orva Admin " + self.name
        result = self.install("-serviceName", self.name, "-displayName", self.display)
        self.assertEqual(0, result.returncode, result.stdout)
        self.key = service_key(self.name)

    def orvasvc(self, *args, **kwargs):
        return wine.orvasvc(list(args), **kwargs)

    def show_json(self):
        result = self.orvasvc("-show", self.name, "-json")
        self.assertEqual(0, result.returncode, result.stdout)
        return json.loads(result.stdout)

    def stored(self, setting):
        subkey, _, value = setting.rpartition("\\")
        return wine.reg_value(self.key + ("\\" + subkey if subkey else ""), value)

    def round_trip(self, cases):
        """-set, what is stored, -get, then -unset and the default."""
        for setting, words, stored, got, default in cases:
            bare = setting.rpartition("\\")[2]
            with self.subTest(setting=setting):
                result = self.orvasvc("-set", setting, *words, self.display)
                self.assertEqual(0, result.returncode, result.stdout)
                self.assertTrue(result.stdout.startswith("Set "), result.stdout)
                self.assertEqual(stored, self.stored(setting))
                self.assertEqual(got, self.orvasvc("-get", setting, self.name).stdout)

                result = self.orvasvc("-unset", setting, self.name)
                self.assertEqual((0, "Removed %s: its default applies\n" % bare),
                                 (result.returncode, result.stdout))
                self.assertIsNone(self.stored(setting))
                self.assertEqual(default, self.orvasvc("-get", setting, self.name).stdout)

    # (setting, words, what is stored, -get, the default -get gives after -unset)
    def test_set_round_trips_the_numbers(self):
        self.round_trip([
            ("HealthCheckInterval", ["45"], ("REG_DWORD", "0x2d"), "45\n", "30\n"),
            ("NoRestart", ["1"], ("REG_DWORD", "0x1"), "1\n", "0\n"),
            ("StartTimeout", ["90"], ("REG_SZ", "90"), "90\n", "240\n"),
        ])
        result = self.orvasvc("-unset", "StartTimeout", self.name)
        self.assertEqual((0, "StartTimeout was not set: its default applies\n"), (result.returncode, result.stdout))

    def test_set_round_trips_the_texts_and_lists(self):
        self.round_trip([
            ("OrvaServer", ["main two"], ("REG_SZ", "main two"), "main two\n", ""),
            ("SystemOut", ["D:\\logs\\out.log"], ("REG_SZ", "D:\\logs\\out.log"), "D:\\logs\\out.log\n",
             "{orva.rootdir}\\logs\\{orva.server.name}-out.log\n"),
            ("Credentials\\UserName", ["ops"], ("REG_SZ", "ops"), MASK + "\n", ""),
            ("Environment", ["A=1", "B=x y"], ("REG_MULTI_SZ", "A=1\\0B=x y"), "A=1\nB=x y\n", ""),
        ])

    def test_refusals_say_why_and_store_nothing(self):
        cases = [
            ("HealthCheckInterval", ["4"],
             "Error: HealthCheckInterval cannot be set to 4: 4 is below the least value, 5\n"),
            ("HealthCheckInterval", ["86401"],
             "Error: HealthCheckInterval cannot be set to 86401: 86401 is above the greatest value, 86400\n"),
            ("RestartThrottle", ["30s"],
             'Error: RestartThrottle cannot be set to 30s: "30s" is no decimal number\n'),
            ("NoRestart", ["-1"], 'Error: NoRestart cannot be set to -1: "-1" is no decimal number\n'),
            ("OrvaServer", ["a", "b"],
             'Error: OrvaServer cannot be set to "a" "b": it takes one value; put a value with spaces in '
             "double quotes\n"),
            ("HealthCheck", ["x" * 260],
             'Error: HealthCheck cannot be set to "%s": it is longer than 259 characters\n' % ("x" * 260)),
            ("Environment", ["A=1", "oops"],
             'Error: Environment cannot be set to "A=1" "oops": a string is not of the form NAME=VALUE '
             '("oops")\n'),
            ("OutputTriggers", ["err|OutOfMemoryError|event,reboot|300"],
             'Error: OutputTriggers cannot be set to "err|OutOfMemoryError|event,reboot|300": the string '
             '"err|OutOfMemoryError|event,reboot|300" is no rule: an action is not event, dump, restart or stop\n'),
            ("CurrentOverwriteLog", ["3"], "Error: CurrentOverwriteLog is kept by the service itself\n"),
            ("NoSuchSetting", ["1"], "Error: there is no setting NoSuchSetting\n"),
        ]
        for setting, words, printed in cases:
            with self.subTest(setting=setting, words=words[:2]):
                result = self.orvasvc("-set", setting, *words, self.name)
                self.assertEqual((1, printed), (result.returncode, result.stdout))
                self.assertIsNone(self.stored(setting))
        missing = "No Such " + wine.unique_name()
        result = self.orvasvc("-set", "NoRestart", "1", missing)
        self.assertEqual((1, "Error: service %s does not exist\n" % missing), (result.returncode, result.stdout))

    def test_the_text_numbers_are_set_as_their_commands_set_them(self):
        # What their own commands print and store, but a refused value
        # always fails.
        for setting, command, word, code in [("LogFileSize", "-logfilesize", "10", 1),
                                             ("LogFileRotationLimit", "-logfileRotationLimit", "999", 0),
                                             ("StopTimeout", "-stoptimeout", "59", 1)]:
            with self.subTest(setting=setting):
                by_command = self.orvasvc(command, word, self.name)
                stored = self.stored(setting)
                wine.reg_delete_value(self.key, setting)
                by_set = self.orvasvc("-set", setting, word, self.name)
                self.assertEqual(by_command.stdout, by_set.stdout)
                self.assertEqual(stored, self.stored(setting))
                self.assertEqual((code, 1), (by_command.returncode, by_set.returncode))

    def test_show_tells_a_wrong_value_and_the_default_in_force(self):
        wine.reg_set(self.key, "StopTimeout", 120, kind="REG_DWORD")
        wine.reg_set(self.key, "HealthCheckFailures", "many")
        wine.reg_set(self.key, "LogFileSize", "4096")

        result = self.orvasvc("-show", self.name)
        self.assertEqual(0, result.returncode)
        self.assertIn("StopTimeout = 180 seconds\n    the default, because the stored value cannot be used: "
                      "it is REG_DWORD, not REG_SZ; stored: REG_DWORD 120\n", result.stdout)
        self.assertIn('HealthCheckFailures = 3 probes\n    the default, because the stored value cannot be used: '
                      'the text "many" is no decimal number; stored: REG_SZ "many"\n', result.stdout)
        self.assertIn('LogFileSize = 4096 KB\n    from the registry; stored: REG_SZ "4096"\n', result.stdout)

        rows = {row["name"]: row for row in self.show_json()["settings"]}
        self.assertEqual({"value": 180, "source": "invalid", "problem": "it is REG_DWORD, not REG_SZ",
                          "stored": {"type": "REG_DWORD", "value": 120}},
                         {k: rows["StopTimeout"][k] for k in ("value", "source", "problem", "stored")})
        self.assertEqual(("invalid", 3), (rows["HealthCheckFailures"]["source"], rows["HealthCheckFailures"]["value"]))
        self.assertEqual(("registry", 4096), (rows["LogFileSize"]["source"], rows["LogFileSize"]["value"]))
        self.assertEqual(("default", 240, None), (rows["StartTimeout"]["source"], rows["StartTimeout"]["value"],
                                                  rows["StartTimeout"]["stored"]))
        self.assertEqual("180\n", self.orvasvc("-get", "StopTimeout", self.name).stdout)

    def test_show_json_carries_every_row_of_the_table(self):
        data = self.show_json()
        self.assertEqual((self.name, self.display), (data["service"], data["displayName"]))
        rows = data["settings"]
        rules = table_rules()
        self.assertEqual([rule["name"] for rule in rules], [row["name"] for row in rows])
        types = {"text": "REG_SZ", "text number": "REG_SZ", "number": "REG_DWORD", "list": "REG_MULTI_SZ"}
        for rule, row in zip(rules, rows):
            with self.subTest(setting=rule["name"]):
                number = rule["kind"] in ("number", "text number")
                self.assertEqual(
                    {"subkey": rule["subkey"], "kind": rule["kind"], "type": types[rule["kind"]], "unit": rule["unit"],
                     "default": rule["default"] if number else None,
                     "minimum": rule["minimum"] if number and rule["minimum"] != 0 else None,
                     "maximum": rule["maximum"] if number and rule["maximum"] != 0xFFFFFFFF else None,
                     "secret": rule["secret"], "writtenBy": rule["writtenBy"]},
                    {k: row[k] for k in ("subkey", "kind", "type", "unit", "default", "minimum", "maximum",
                                         "secret", "writtenBy")})
                # Nothing is set on a fresh service: every value is its default.
                self.assertEqual(("default", None, None), (row["source"], row["problem"], row["stored"]))
                if number:
                    self.assertEqual(rule["default"], row["value"])

    def test_a_secret_is_never_printed(self):
        with tempfile.TemporaryFile() as typed:
            typed.write((SECRET + "\r\n").encode("latin-1"))
            typed.seek(0)
            result = self.orvasvc("-set", "Password", "-", self.name, stdin=typed)
        self.assertEqual((0, "Set Password to ********\n"), (result.returncode, result.stdout))
        self.assertEqual(("REG_SZ", SECRET), self.stored("Credentials\\Password"))
        result = self.orvasvc("-set", "UserName", "u" + SECRET, self.name)
        self.assertEqual((0, "Set UserName to ********\n"), (result.returncode, result.stdout))
        result = self.orvasvc("-set", "Parameters", "-config\tx\t-password\tp" + SECRET, self.name)
        self.assertEqual((0, 'Set Parameters to "-config\tx\t-password\t********"\n'),
                         (result.returncode, result.stdout))
        outputs = [self.orvasvc(*args) for args in (
            ["-show", self.name], ["-show", self.name, "-json"], ["-get", "Password", self.name],
            ["-get", "Credentials\\UserName", self.name], ["-get", "Parameters", self.name],
            ["-query", self.name], ["-query", self.name, "-json"])]
        for result in outputs:
            self.assertNotIn(SECRET, result.stdout + result.stderr)
        self.assertEqual(MASK + "\n", outputs[2].stdout)
        self.assertEqual("-config\tx\t-password\t********\n", outputs[4].stdout)
        rows = {row["name"]: row for row in json.loads(outputs[1].stdout)["settings"]}
        self.assertEqual((MASK, {"type": "REG_SZ", "value": MASK}),
                         (rows["Password"]["value"], rows["Password"]["stored"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
