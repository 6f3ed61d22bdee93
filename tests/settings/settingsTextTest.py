"""Numbers that deployment tools write as text (REG_SZ) under Wine's service
control manager: each is the number it spells, never the number of its raw
bytes ("0" is not 48), and a number out of range is reported and replaced
by its limit."""

import random
import time
import unittest

from orvatest import wine
from orvatest.service import *
from orvatest.events import *

_ports = random.Random().sample(range(40000, 50000), 4)


class NumbersAsText(ServiceCase):
    def kinds(self, inst):
        return [r[0] for r in inst.records()]

    def test_no_restart_zero_restarts_the_server(self):
        # Read as 48, "0" ended the service at the server's first exit.
        inst = self.installation()
        inst.set_parameters("-exitafterstart", "0", "-once", inst.win_marker)
        inst.set_text("NoRestart", "0")
        log = wine.WineLog()
        inst.start()
        self.assertTrue(wine.wait_for(lambda: self.kinds(inst)[:2] == ["start", "start"], 60), self.kinds(inst))
        inst.wait_for_state(RUNNING, 60)
        self.assertEqual([], self.events_of(log, inst, MSG_SERVER_ENDED_NO_RESTART))
        self.assertEqual([], self.events_of(log, inst, MSG_SETTING_INVALID))

    def test_restart_throttle_thirty_is_thirty_milliseconds(self):
        # Read as 12339 ms, "30" held back the relaunch of a 3-second run.
        inst = self.installation()
        inst.set_parameters("-exitafterstart", "0", "-runms", "3000", "-once", inst.win_marker)
        inst.set_text("RestartThrottle", "30")
        log = wine.WineLog()
        inst.start()
        self.assertTrue(wine.wait_for(lambda: self.kinds(inst)[:2] == ["start", "start"], 60), self.kinds(inst))
        inst.wait_for_state(RUNNING, 60)
        self.wait_for_event(log, inst, MSG_SERVER_RESTARTING)
        self.assertEqual([], self.events_of(log, inst, MSG_SERVER_RESTART_DELAYED))

    def test_health_check_numbers_as_text_probe_every_five_seconds(self):
        # Read as 53 s, "5" would not have probed within the minute.
        inst = self.installation()
        inst.set_text("HealthCheck", "tcp://127.0.0.1:%d" % _ports.pop())
        inst.set_text("HealthCheckInterval", "5")
        inst.set_text("HealthCheckFailures", "1")
        log = wine.WineLog()
        began = time.monotonic()
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        self.wait_for_event(log, inst, MSG_SERVER_HUNG, timeout=40)
        self.assertLess(time.monotonic() - began, 40)
        self.assertEqual([], self.events_of(log, inst, MSG_SETTING_INVALID))

    def test_a_timeout_out_of_range_is_reported_and_held_to_its_limit(self):
        # Cast to a negative int, 2147484 s failed every http probe at once.
        port = _ports.pop()
        inst = self.installation("-listen", str(port))
        inst.set_text("HealthCheck", "http://127.0.0.1:%d/health" % port)
        inst.set_text("HealthCheckInterval", "5")
        inst.set_dword("HealthCheckTimeout", 2147484)
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        invalid = self.wait_for_event(log, inst, MSG_SETTING_INVALID)
        self.assertEqual(["HealthCheckTimeout", inst.name, "2147484 is above the greatest value, 3600", "3600"],
                         invalid[0].strings)
        # Two probes' time: both answered.
        time.sleep(12)
        self.assertEqual([], self.events_of(log, inst, MSG_HEALTH_CHECK_FAILING))
        self.assertEqual(["start"], self.kinds(inst))


if __name__ == "__main__":
    unittest.main()
