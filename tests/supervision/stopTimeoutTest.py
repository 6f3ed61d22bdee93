"""A server that ignores the stop: the stop sequence waits in 15 s slices
within the stop timeout of 60 s (the smallest there is), reporting stop
pending after each, then terminates it with 727727 and ends with Win32 code
170."""

import time
import unittest

from orvatest import wine
from orvatest.service import *
from orvatest.events import *


class StopTimeout(ServiceCase):
    def test_a_server_that_ignores_the_stop_is_terminated_after_the_stop_timeout(self):
        inst = self.installation("-ignorestop")
        inst.set_text("StopTimeout", "60")
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(RUNNING, 30)
        server_pid = inst.wait_for_records(1)[0][1]

        began = time.monotonic()
        inst.stop()
        inst.wait_for_records(2)
        pending = inst.query()
        # A slice of 15 s and a margin.
        self.assertEqual((STOP_PENDING, 17000), (pending["STATE"], pending["WAIT_HINT"]))
        # One report after each slice that runs out.
        checkpoint = pending["CHECKPOINT"]
        self.assertTrue(wine.wait_for(lambda: inst.query()["CHECKPOINT"] > checkpoint, 25))

        inst.wait_for_state(STOPPED, 90)
        waited = time.monotonic() - began
        self.assertEqual((STOPPED, 170, 0), inst.state())
        self.assertGreaterEqual(waited, 55, "four slices of 15 s")
        self.wait_for_event(log, inst, MSG_SERVER_STOPPED_WITH_ERROR)
        terminated = self.events_of(log, inst, MSG_PROCESS_TERMINATED)
        self.assertEqual([[inst.name, str(server_pid)]], [e.strings for e in terminated])
        self.assertEvent(log, inst, MSG_SERVER_STOPPED_WITH_ERROR, ERROR, ["main", inst.name])
        self.assertEqual([], self.events_of(log, inst, MSG_SERVER_STOPPED))
        self.assertEqual([], inst.server_pids())


if __name__ == "__main__":
    unittest.main()
