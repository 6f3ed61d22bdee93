"""A server that never signals its start: the service reports start pending
every 15 s with a new check-point and, once the start timeout of 60 s (the
smallest there is) is spent, terminates it and stops with code 2."""

import time
import unittest

from orvatest import wine
from orvatest.service import *
from orvatest.events import *


class StartTimeout(ServiceCase):
    def test_a_server_that_never_signals_is_terminated_after_the_start_timeout(self):
        inst = self.installation("-nosignal")
        inst.set_text("StartTimeout", "60")
        log = wine.WineLog()
        began = time.monotonic()
        inst.start()
        records = inst.wait_for_records(1)
        server_pid = records[0][1]

        first = inst.query()
        self.assertEqual((START_PENDING, 1, 20000), (first["STATE"], first["CHECKPOINT"], first["WAIT_HINT"]))
        # The next poll's report comes 15 s after the launch; its hint covers
        # the next poll and a margin.
        self.assertTrue(wine.wait_for(lambda: inst.query()["CHECKPOINT"] >= 2, 25))
        second = inst.query()
        self.assertEqual((START_PENDING, 2, 17000), (second["STATE"], second["CHECKPOINT"], second["WAIT_HINT"]))

        inst.wait_for_state(STOPPED, 90)
        waited = time.monotonic() - began
        self.assertEqual((STOPPED, 1066, 2), inst.state())
        self.assertGreaterEqual(waited, 55, "four polls of 15 s")
        self.wait_for_event(log, inst, MSG_START_TIMEOUT)
        self.assertEvent(log, inst, MSG_PROCESS_TERMINATED, ERROR, [inst.name, str(server_pid)])
        self.assertEvent(log, inst, MSG_START_TIMEOUT, ERROR, [inst.name, "60", inst.win_exe, inst.name])
        ids = [e.id for e in log.events(inst.name)]
        self.assertLess(ids.index(MSG_PROCESS_TERMINATED), ids.index(MSG_START_TIMEOUT))
        self.assertEqual([], inst.server_pids())
        self.assertEqual([], self.events_of(log, inst, MSG_SERVER_STARTED))


if __name__ == "__main__":
    unittest.main()
