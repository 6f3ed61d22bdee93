"""-install as an administrator meets it: the service entry and event source
it leaves in Wine's service manager and registry, its option pairs, and its
failures. Every service installed here is removed again."""

import os
import shutil
import unittest

from orvatest import wine
from toolcase import ToolCase, service_key, source_key, service_exists


def values(key):
    """{name: (type, data)} of the values directly under a key, or None."""
    out = wine.reg_query(key)
    if out is None:
        return None
    found = {}
    in_key = False
    for line in out.splitlines():
        if line.startswith("HKEY_"):
            in_key = line.strip().lower() == key.replace("HKLM", "HKEY_LOCAL_MACHINE").lower()
            continue
        parts = line.strip().split("    ")
        if in_key and len(parts) >= 2 and parts[1].startswith("REG_"):
            found[parts[0]] = (parts[1], parts[2] if len(parts) > 2 else "")
    return found


class InstalledEntry(ToolCase):
    def copy_program(self, name, program):
        """orvasvc.exe copied into an installation of its own under another
        file name; returns (linux bin dir, windows bin dir)."""
        bin_dir, win_dir = wine.make_installation(name, files=("orvasvc.exe",))
        shutil.copy2(os.path.join(bin_dir, "orvasvc.exe"), os.path.join(bin_dir, program))
        return bin_dir, win_dir

    def test_install_creates_the_entry_and_its_event_source(self):
        name = wine.unique_name()
        bin_dir, win_dir = self.copy_program(name, "xyzsvc.exe")
        result = self.install("-serviceName", name, "-displayName", "Orva Test " + name,
                              "-serviceDescription", "Runs the Orva server",
                              bin_dir=bin_dir, program="xyzsvc.exe")
        self.assertEqual(0, result.returncode, result.stdout)
        self.assertEqual("", result.stdout)

        entry = values(service_key(name))
        self.assertEqual(("REG_DWORD", "0x10"), entry["Type"])            # own process
        self.assertEqual(("REG_DWORD", "0x2"), entry["Start"])            # automatic
        self.assertEqual(("REG_DWORD", "0x1"), entry["ErrorControl"])     # normal
        self.assertEqual(("REG_SZ", '"%s\\xyzsvc.exe"' % win_dir), entry["ImagePath"])
        self.assertEqual(("REG_SZ", "Orva Test " + name), entry["DisplayName"])
        self.assertEqual(("REG_SZ", "Runs the Orva server"), entry["Description"])
        self.assertEqual(("REG_SZ", "LocalSystem"), entry["ObjectName"])
        # None of the settings: the service starts with their defaults.
        for setting in ("StartTimeout", "StopTimeout", "LogFileSize", "LogFileRotationLimit",
                        "CurrentOverwriteLog", "OrvaServer", "Parameters"):
            self.assertNotIn(setting, entry)
        self.assertEqual(1, wine.service_state(name)[0])
        # The guarded key for the stop command's credentials, empty.
        self.assertEqual({}, values(service_key(name) + "\\Credentials"))

        source = values(source_key(name))
        self.assertEqual({"EventMessageFile": ("REG_SZ", win_dir + "\\xyzsvcmsg.dll"),
                          "TypesSupported": ("REG_DWORD", "0x7")}, source)

    def test_second_install_fails_and_leaves_the_source_alone(self):
        name = wine.unique_name()
        self.assertEqual(0, self.install("-serviceName", name, "-displayName", "First " + name).returncode)
        wine.reg_set(source_key(name), "TypesSupported", 1, "REG_DWORD")

        result = self.install("-serviceName", name, "-displayName", "Second " + name)
        self.assertEqual(1, result.returncode)
        self.assertFailureLines("CreateService", 1073, result.stdout)
        self.assertEqual(("REG_DWORD", "0x1"), wine.reg_value(source_key(name), "TypesSupported"))
        self.assertEqual(("REG_SZ", "First " + name),
                         wine.reg_value(service_key(name), "DisplayName"))

    def test_an_existing_event_source_is_overwritten(self):
        name = wine.unique_name()
        self.forget_service(name)
        wine.reg_set(source_key(name), "EventMessageFile", "C:\\old\\old.dll")
        wine.reg_set(source_key(name), "TypesSupported", 1, "REG_DWORD")
        self.assertEqual(0, self.install("-serviceName", name, "-displayName", name).returncode)
        self.assertEqual({"EventMessageFile": ("REG_SZ", wine.windows_path(
                              os.path.join(wine.BIN_DIR, "orvasvcmsg.dll"))),
                          "TypesSupported": ("REG_DWORD", "0x7")}, values(source_key(name)))


class OptionPairs(ToolCase):
    def test_pairs_are_read_two_by_two_and_a_later_pair_wins(self):
        a, b = wine.unique_name(), wine.unique_name()
        x = "x " + b
        cases = [
            # (options, installed name, display name, description)
            (["-DISPLAYNAME", x, "-serviceName", a, "-serviceName", b], b, x, None),
            # Without a display name the manager is given an empty one.
            (["-norestart", "srv", "-SERVICENAME", a, "/serviceName", b], a, "", None),
            (["-serviceDescription", "first", "-serviceName", b, "-serviceDescription", "last",
              "-displayName", x], b, x, "last"),
        ]
        for options, installed, display, description in cases:
            with self.subTest(options=options):
                for name in (a, b):
                    self.forget_service(name)
                result = self.install(*options)
                self.assertEqual(0, result.returncode, result.stdout)
                self.assertEqual("", result.stdout)
                other = b if installed == a else a
                self.assertFalse(service_exists(other))
                self.assertEqual(("REG_SZ", display),
                                 wine.reg_value(service_key(installed), "DisplayName"))
                if description is not None:
                    self.assertEqual(("REG_SZ", description),
                                     wine.reg_value(service_key(installed), "Description"))
                wine.service_delete(installed)

    def test_without_a_service_name_the_manager_refuses_the_empty_name(self):
        # -install alone, and a name given with '/', which is skipped: the
        # entry is asked for with an empty key name.
        a = wine.unique_name()
        for options in ([], ["/serviceName", a]):
            with self.subTest(options=options):
                self.forget_service(a)
                result = self.install(*options)
                self.assertEqual(1, result.returncode)
                self.assertFailureLines("CreateService", 123, result.stdout)
                self.assertFalse(service_exists(a))


class Limits(ToolCase):
    def test_program_paths_that_do_not_fit_are_refused(self):
        # The image path is the program's path in quotes within 260 bytes:
        # 257 characters fit, 258 do not. The message file's path, three
        # characters longer than the program's, fits up to 256.
        for length, installed, registered in ((256, True, True), (257, True, False),
                                              (258, False, False)):
            with self.subTest(length=length):
                name = wine.unique_name()
                root = os.path.join(wine.WINEPREFIX, "drive_c", "orva-tests", name)
                prefix = "C:\\orva-tests\\%s\\" % name
                padding = "p" * (length - len(prefix) - len("\\orvasvc.exe"))
                bin_dir = os.path.join(root, padding)
                os.makedirs(bin_dir)
                shutil.copy2(os.path.join(wine.BIN_DIR, "orvasvc.exe"), bin_dir)
                program = prefix + padding + "\\orvasvc.exe"
                self.assertEqual(length, len(program))

                result = self.install("-serviceName", name, "-displayName", name, bin_dir=bin_dir)
                if not installed:
                    self.assertEqual(1, result.returncode)
                    self.assertFailureLines("CreateService", 206, result.stdout)
                    self.assertFalse(service_exists(name))
                    continue
                self.assertEqual(0, result.returncode, result.stdout)
                self.assertEqual(("REG_SZ", '"%s"' % program),
                                 wine.reg_value(service_key(name), "ImagePath"))
                source = values(source_key(name))
                if registered:
                    self.assertEqual("", result.stdout)
                    self.assertEqual(("REG_SZ", program[:-len(".exe")] + "msg.dll"),
                                     source["EventMessageFile"])
                else:
                    self.assertFailureLines("RegSetValueEx", 206, result.stdout)
                    self.assertEqual({}, source)

    def test_a_name_too_long_for_the_source_key_still_installs(self):
        # The source key path holds a name of at most 204 characters.
        for length, registered in ((204, True), (205, False)):
            with self.subTest(length=length):
                name = wine.unique_name()
                name += "n" * (length - len(name))
                result = self.install("-serviceName", name, "-displayName", "d" + name)
                self.assertEqual(0, result.returncode, result.stdout)
                self.assertTrue(service_exists(name))
                if registered:
                    self.assertEqual("", result.stdout)
                    self.assertTrue(wine.reg_key_exists(source_key(name)))
                else:
                    self.assertFailureLines("RegCreateKeyEx", 206, result.stdout)
                    self.assertFalse(wine.reg_key_exists(source_key(name)))


class Remove(ToolCase):
    def test_remove_of_a_stopped_service_by_display_name(self):
        name = wine.unique_name()
        display = "Orva Removable " + name
        self.assertEqual(0, self.install("-serviceName", name, "-displayName", display).returncode)
        wine.reg_set(service_key(name) + "\\Credentials", "Password", "secret")
        result = wine.orvasvc(["-remove", display])
        self.assertEqual(0, result.returncode)
        self.assertEqual('Service "%s" removed\n' % display, result.stdout)
        self.assertFalse(service_exists(name))
        self.assertFalse(wine.reg_key_exists(service_key(name) + "\\Credentials"), "no password left behind")
        self.assertIsNone(wine.service_state(name))
        # The event source is not the tool's to remove.
        self.assertTrue(wine.reg_key_exists(source_key(name)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
