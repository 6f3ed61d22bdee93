"""The command-line front end as an administrator meets it: usage text,
exit codes, and the dispatcher start from an ordinary console."""

import unittest

from orvatest import wine

USAGE = (
    "Usage: orvasvc\n"
    "-install [-norestart] <orva-server> [service-name [service-display [service-description]]] "
    "[-<orva-option>...]\n"
    "or -remove service-name\n"
    "or -start service-name\n"
    "or -starttimeout <seconds> service-name\n"
    "or -stop service-name\n"
    "or -stoptimeout <seconds> service-name\n"
    "or -logfilesize <no_of_kbs> service-name\n"
    "or -logfileRotationLimit <no_of_files> service-name\n"
    "or -status service-name\n"
    "or -console service-name [-<orva-option>...]\n"
)


class UsageText(unittest.TestCase):
    def test_bad_command_lines_print_the_usage_and_exit_1(self):
        cases = [
            ["status", "name"],             # no prefix
            ["-"],                          # lone prefix
            ["-foo"],
            ["-inst"],                      # words match whole, not by prefix
            ["-status"],                    # too few arguments
            ["-status", "a", "b"],          # too many
            ["-starttimeout", "svc1"],
            ["-logfileRotationLimit", "1000"],
            ["-console"],
            ["-install", "-serviceName"],   # option name without its value
            ["-status", "x" * 260],         # does not fit the 260-byte name
        ]
        for args in cases:
            with self.subTest(args=args[:2]):
                result = wine.orvasvc(args)
                self.assertEqual(1, result.returncode)
                self.assertEqual(USAGE, result.stdout)
                self.assertEqual("", result.stderr)

    def test_usage_names_the_program_as_it_is_called(self):
        bin_dir, _ = wine.make_installation("usage-name", files=("orvasvc.exe",))
        import os
        import shutil
        renamed = os.path.join(bin_dir, "abcsvc.exe")
        shutil.copy2(os.path.join(bin_dir, "orvasvc.exe"), renamed)
        result = wine.run([renamed, "-nothing"])
        self.assertEqual(1, result.returncode)
        self.assertTrue(result.stdout.startswith("Usage: abcsvc\n-install"), result.stdout)


class CommandWords(unittest.TestCase):
    def test_words_are_case_insensitive_after_dash_or_slash(self):
        # A service that does not exist: every spelling reaches the status
        # command, which prints nothing and exits 1 (not the usage text).
        name = wine.unique_name()
        for word in ["-status", "/STATUS", "-Status", "/status"]:
            with self.subTest(word=word):
                result = wine.orvasvc([word, name])
                self.assertEqual(1, result.returncode)
                self.assertNotIn("Usage:", result.stdout)


class Dispatcher(unittest.TestCase):
    def test_no_arguments_from_a_console_reports_the_failed_dispatcher(self):
        result = wine.orvasvc([], winedebug="-all,fixme+advapi,+eventlog")
        self.assertEqual(0, result.returncode)
        self.assertEqual("StartServiceCtrlDispatcher being called.\n"
                         "This may take several seconds.  Please wait.\n", result.stdout)
        events = wine.parse_events(result.stderr)
        self.assertEqual(1, len(events), result.stderr)
        self.assertEqual(1, events[0].type)
        self.assertEqual(0xC0010100, events[0].id)
        self.assertEqual("StartServiceCtrlDispatcher", events[0].strings[0])
        self.assertTrue(events[0].strings[1].endswith("\r\n"), events[0].strings)


if __name__ == "__main__":
    unittest.main(verbosity=2)
