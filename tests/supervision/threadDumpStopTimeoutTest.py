"""A server that ignores the stop outlives the stop timeout (60 s, the
smallest there is) and is asked for a thread dump before it is terminated:
the dump is in its log and its event comes before the termination's. Slow:
a ctest entry of its own, run beside the rest."""

import time
import unittest

import threadDumpTest as dumps
from orvatest import wine
from orvatest.service import *
from orvatest.events import *


class ThreadDumpAtTheStopTimeout(ServiceCase):
    def test_a_server_that_outlives_its_stop_timeout_dumps_its_threads_before_it_is_ended(self):
        # The dump comes a second late: only a wait for it lets it reach the
        # log before the termination.
        inst = self.installation("-ignorestop", "-dumpdelay", "1000")
        inst.set_text("StopTimeout", "60")
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(RUNNING, 30)
        server_pid = inst.wait_for_records(1)[0][1]

        began = time.monotonic()
        inst.stop()
        inst.wait_for_state(STOPPED, 120)
        waited = time.monotonic() - began
        self.assertEqual((STOPPED, 170, 0), inst.state())
        self.assertGreaterEqual(waited, 60, "four slices of 15 s, then the dump's 5 s")
        self.assertTrue(dumps.dump_in_log(inst, server_pid), inst.log_text())

        self.wait_for_event(log, inst, MSG_SERVER_STOPPED_WITH_ERROR)
        asked = self.events_of(log, inst, dumps.MSG_THREAD_DUMP_ASKED)
        self.assertEqual([["main", inst.name, str(server_pid), "stop timeout"]], [e.strings for e in asked])
        ids = [e.id for e in log.events(inst.name)]
        self.assertLess(ids.index(dumps.MSG_THREAD_DUMP_ASKED), ids.index(MSG_PROCESS_TERMINATED))
        self.assertEqual([], inst.server_pids())


if __name__ == "__main__":
    unittest.main()
