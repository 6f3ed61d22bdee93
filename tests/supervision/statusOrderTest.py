"""What the service control manager is told, report by report: once a stop
has begun, nothing but STOP_PENDING with a rising check-point and one
STOPPED, last. Polling the state would miss a STOPPED that lasts
milliseconds, so the reports are read from Wine's own trace of every
SetServiceStatus, in a prefix of this test's own booted with +service."""

import os
import unittest

from orvatest import wine
from orvatest.service import *
from orvatest.events import *


class StatusOrder(ServiceCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = wine.PrivatePrefix("status-order", "+service,+pid")

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()

    def reports(self, log, inst):
        return wine.parse_status_reports(log.text(), inst.name)

    def assertStopInOrder(self, reports):
        """From the first STOP_PENDING on: STOP_PENDING with rising
        check-points, then STOPPED once, last."""
        states = [r.state for r in reports]
        self.assertIn(STOP_PENDING, states, reports)
        first = states.index(STOP_PENDING)
        tail = reports[first:]
        self.assertEqual(STOPPED, tail[-1].state, reports)
        self.assertEqual(1, states.count(STOPPED), reports)
        pending = [r.check_point for r in tail[:-1]]
        self.assertTrue(all(r.state == STOP_PENDING for r in tail[:-1]), reports)
        self.assertEqual(sorted(set(pending)), pending, "rising check-points: %r" % reports)
        return tail[-1]

    def test_one_stop_of_a_crash_looping_server(self):
        inst = self.installation("-exitafterstart", "0")
        log = wine.WineLog()
        inst.start()
        inst.wait_for_records(4, 60)
        self.assertEqual(0, inst.stop().returncode)
        inst.wait_for_state(STOPPED, 60)
        last = self.assertStopInOrder(self.reports(log, inst))
        self.assertEqual((0, 0), (last.win32_exit_code, last.service_exit_code))

    def test_a_start_failure_says_stop_pending_before_stopped(self):
        # The service ends itself: STOP_PENDING covers the waits of its end
        # (what is left of the launch, the log writers' copy).
        inst = self.installation("-exitbeforestart", "10")
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(STOPPED, 60)
        reports = self.reports(log, inst)
        last = self.assertStopInOrder(reports)
        self.assertEqual((1066, 4), (last.win32_exit_code, last.service_exit_code))
        states = [r.state for r in reports]
        self.assertEqual(START_PENDING, states[0], reports)
        self.assertNotIn(RUNNING, states, reports)
        hints = [r.wait_hint for r in reports if r.state == STOP_PENDING]
        self.assertEqual([12000, 17000], hints, "a termination, then the log writers' copy, each with a margin")
        # The codes go with STOP_PENDING already: a manager that ends the
        # process before its STOPPED still shows why.
        codes = set((r.win32_exit_code, r.service_exit_code) for r in reports if r.state == STOP_PENDING)
        self.assertEqual({(1066, 4)}, codes, reports)

    def test_a_stop_whose_command_cannot_be_launched(self):
        inst = self.installation("-out", "running")
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        # The running launcher keeps its image; the stop command finds none.
        os.remove(os.path.join(inst.bin_dir, "orva.exe"))
        inst.stop()
        inst.wait_for_state(STOPPED, 60)
        last = self.assertStopInOrder(self.reports(log, inst))
        self.assertEqual(2, last.win32_exit_code, "ERROR_FILE_NOT_FOUND, the stop command's")
        self.wait_for_event(log, inst, MSG_PROCESS_TERMINATED)


if __name__ == "__main__":
    unittest.main()
