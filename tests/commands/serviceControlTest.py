"""-start, -stop, -remove and -status against services that behave on cue:
scriptedservice.exe reports the states, check-points and wait hints its
script gives, so the progress dots and closing messages can be checked
against Wine's real service control manager."""

import re
import time
import unittest

from orvatest import wine
from toolcase import (ToolCase, STARTED, NOT_STARTED, STOPPED, NOT_STOPPED, REMOVED,
                      service_exists)

RUNNING = "start=4:0:0:0"
# A start that advances its check-point three times before it runs.
SLOW_START = "start=2:1:1000:300,2:2:1000:300,2:3:1000:300,4:0:0:0"


class StartAndStop(ToolCase):
    def test_life_cycle(self):
        display = wine.unique_name("Orva Life Cycle ")
        name = self.scripted_service([SLOW_START, "stop=3:1:1000:300,3:2:1000:300,1:0:0:0"],
                                     display=display)

        result = wine.orvasvc_start(name)
        self.assertEqual(0, result.returncode)
        # Dots and the message on one line: a dot for each poll, and how many
        # polls a busy machine leaves for the scripted steps varies.
        self.assertRegex(result.stdout, r"^\.+%s$" % re.escape(STARTED % display))
        self.assertEqual(4, wine.service_state(name)[0])

        result = wine.orvasvc(["-start", display])
        self.assertEqual(1, result.returncode)
        self.assertFailureLines("StartService", 1056, result.stdout)

        result = wine.orvasvc(["-stop", display])
        self.assertEqual(0, result.returncode)
        self.assertRegex(result.stdout, r"^\.+%s$" % re.escape(STOPPED % display))
        self.assertEqual(1, wine.service_state(name)[0])

        result = wine.orvasvc(["-stop", name])
        self.assertEqual(0, result.returncode)
        self.assertFailureLines("ControlService", 1062, result.stdout)

        result = wine.orvasvc(["-remove", name])
        self.assertEqual(0, result.returncode)
        self.assertEqual(REMOVED % display, result.stdout)
        self.assertFalse(service_exists(name))

    def test_a_start_without_progress_gives_up_after_one_wait_hint(self):
        # Two halves of the wait hint, one dot each, then the message.
        for wait_hint in (2000, 0):
            with self.subTest(wait_hint=wait_hint):
                name = self.scripted_service(["start=2:1:%d:60000" % wait_hint, "life=30000"])
                began = time.monotonic()
                result = wine.orvasvc_start(name)
                waited = time.monotonic() - began
                self.assertEqual(1, result.returncode)
                self.assertEqual(".." + NOT_STARTED % name, result.stdout)
                self.assertEqual(2, wine.service_state(name)[0])
                if wait_hint:
                    # It did wait out the whole hint before giving up.
                    self.assertGreaterEqual(waited, wait_hint / 1000.0)

    def test_a_stop_the_service_refuses_is_printed_and_exits_0(self):
        name = self.scripted_service([RUNNING, "stop=refuse", "life=30000"])
        wine.sc_start(name)
        self.wait_for_state(name, 4)
        result = wine.orvasvc(["-stop", name])
        self.assertEqual(0, result.returncode)
        self.assertFailureLines("ControlService", 1052, result.stdout)
        self.assertEqual(4, wine.service_state(name)[0])


class RemoveRunning(ToolCase):
    def start(self, script):
        name = self.scripted_service(script)
        wine.sc_start(name)
        self.wait_for_state(name, 4)
        return name

    def test_a_service_that_does_not_stop_is_deleted_all_the_same(self):
        # The stop is taken but its check-point never moves; the service ends
        # by itself a few seconds later and only then leaves the manager.
        name = self.start([RUNNING, "stop=3:1:2000:6000,1:0:0:0", "life=30000"])
        result = wine.orvasvc(["-remove", name])
        self.assertEqual(0, result.returncode)
        self.assertEqual(".." + NOT_STOPPED % name + REMOVED % name, result.stdout)
        self.assertTrue(wine.wait_for(lambda: not service_exists(name), 30))

    def test_a_refused_stop_passes_silently_and_the_service_is_deleted(self):
        name = self.start([RUNNING, "stop=refuse", "life=30000"])
        result = wine.orvasvc(["-remove", name])
        self.assertEqual(0, result.returncode)
        self.assertEqual(REMOVED % name, result.stdout)


class Status(ToolCase):
    def test_each_state_has_its_message(self):
        cases = [
            # (script, how it is brought there, state, message)
            ([RUNNING], "start", 4, 'Service "%s" status is started'),
            (["start=2:1:10000:60000"], "start", 2, 'Service "%s" status is start pending'),
            (["start=2:1:1000:300,7:0:0:0"], "start", 7, 'Service "%s" status is pending or paused'),
            ([RUNNING, "stop=3:1:10000:60000"], "stop", 3, 'Service "%s" status is stop pending'),
            ([RUNNING], None, 1, 'Service "%s" status is stopped'),
        ]
        for script, action, state, message in cases:
            with self.subTest(state=state):
                display = wine.unique_name("Orva Status %d " % state)
                name = self.scripted_service(script + ["life=30000"], display=display)
                if action is not None:
                    wine.sc_start(name)
                if action == "stop":
                    self.wait_for_state(name, 4)
                    wine.sc(["stop", name])
                self.wait_for_state(name, state)
                for typed in (name, display):
                    result = wine.orvasvc(["-status", typed])
                    self.assertEqual(0, result.returncode)
                    self.assertEqual(message % display, result.stdout)

    def test_a_display_name_is_printed_as_typed(self):
        display = wine.unique_name("Orva Mixed Case ")
        self.scripted_service([RUNNING], display=display)
        typed = display.upper()
        result = wine.orvasvc(["-status", typed])
        self.assertEqual(0, result.returncode)
        self.assertEqual('Service "%s" status is stopped' % typed, result.stdout)


class UnknownNames(ToolCase):
    def test_a_name_that_is_neither_key_nor_display_name(self):
        missing = "No Such " + wine.unique_name()
        for command in ("-start", "-stop", "-remove"):
            with self.subTest(command=command):
                result = wine.orvasvc([command, missing])
                self.assertEqual(1, result.returncode)
                self.assertFailureLines("OpenService", 1060, result.stdout)
        result = wine.orvasvc(["-status", missing])
        self.assertEqual(1, result.returncode)
        self.assertEqual("", result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
