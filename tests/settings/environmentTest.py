"""The Environment setting and the pre-shutdown timeout under Wine's service
control manager, with the sample launcher recording its environment."""

import os
import unittest

from orvatest import wine
from orvatest.service import *
from orvatest.events import *


class ServerEnvironment(ServiceCase):
    def variables(self, inst, kind):
        """name -> value as the instances of that kind recorded them."""
        found = {}
        pids = [r[1] for r in inst.records() if r[0] == kind]
        for record in inst.records():
            if record[0] == "env" and record[1] in pids:
                found[record[2]] = record[3]
        return found

    def test_the_start_and_the_stop_command_get_the_same_environment(self):
        inst = self.installation("-env", "ORVA_ADDED", "-env", "TEMP", "-env", "PATH", "-env", "ORVA_BOTH",
                                 "-outenv", "ORVA_ADDED")
        # reg.exe takes \0 as the separator of REG_MULTI_SZ strings.
        wine.reg_set(inst.key, "Environment", "temp=C:\\orva-temp\\0ORVA_ADDED=added value\\0"
                         "PATH=%PATH%;C:\\extra\\0ORVA_BOTH=%ORVA_ADDED%|%TEMP%|%NOT_SET%", kind="REG_MULTI_SZ")
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        inst.stop()
        inst.wait_for_state(STOPPED, 60)
        start = self.variables(inst, "start")
        stop = self.variables(inst, "stop")
        self.assertEqual("added value", start["ORVA_ADDED"])
        self.assertEqual("C:\\orva-temp", start["TEMP"], "replaced whatever the case")
        self.assertTrue(start["PATH"].endswith(";C:\\extra"), start["PATH"])
        self.assertGreater(len(start["PATH"]), len(";C:\\extra"), "the inherited path comes first")
        self.assertEqual("added value|C:\\orva-temp|%NOT_SET%", start["ORVA_BOTH"])
        self.assertEqual(start, stop, "the stop command sees the same")
        self.assertIn("ORVA_ADDED=added value", inst.log_text())

    def test_bad_values_fail_the_launch_with_their_event(self):
        rows = [
            ("REG_MULTI_SZ", "GOOD=1\\0NOEQUALS", "NOEQUALS"),
            ("REG_MULTI_SZ", "=value", "=value"),
            ("REG_SZ", "A=1", "type 1"),
        ]
        for kind, data, detail in rows:
            with self.subTest(data=data):
                inst = self.installation()
                wine.reg_set(inst.key, "Environment", data, kind=kind)
                log = wine.WineLog()
                inst.start_and_wait()
                self.assertEqual((STOPPED, 10, 0), inst.state())
                found = self.wait_for_event(log, inst, MSG_ENVIRONMENT_REFUSED)
                self.assertEqual(inst.name, found[0].strings[0])
                self.assertEqual(detail, found[0].strings[2])
                self.assertEqual([], inst.records(), "nothing launched with half an environment")


class PreShutdownTimeout(ServiceCase):
    def start_and_read_timeout(self, inst):
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        after = wine.reg_value(inst.key, "PreshutdownTimeout")
        inst.stop()
        inst.wait_for_state(STOPPED, 60)
        return after

    def test_the_timeout_covers_the_longest_stop_and_is_never_lowered(self):
        # StopTimeout 300: 20 slices of 15 s, the thread dump's wait of 5 s,
        # two terminations of 10 s, two log writer slices of 15 s and a 10 s
        # margin.
        inst = self.installation()
        inst.set_text("StopTimeout", "300")
        self.assertEqual(365000, int(self.start_and_read_timeout(inst)[1], 16))
        # A shorter stop later leaves the longer timeout (as one an
        # administrator set would be left).
        inst.set_text("StopTimeout", "100")
        self.assertEqual(365000, int(self.start_and_read_timeout(inst)[1], 16))
        # A longer wait for the thread dump raises it by as much.
        inst.set_text("StopTimeout", "300")
        inst.set_dword("ThreadDumpWait", 60)
        self.assertEqual(420000, int(self.start_and_read_timeout(inst)[1], 16))

    def test_the_timeout_is_left_alone_when_turned_off(self):
        inst = self.installation()
        inst.set_text("StopTimeout", "300")
        inst.set_dword("PreShutdown", 0)
        before = wine.reg_value(inst.key, "PreshutdownTimeout")
        self.assertEqual(before, self.start_and_read_timeout(inst))


if __name__ == "__main__":
    unittest.main()
