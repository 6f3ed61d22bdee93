"""A server that dies right after its start, under Wine's service control
manager: one stop ends the loop; with RestartThrottle the relaunches wait 1,
2, 4 ... seconds and a stop during a wait ends it at once; a setting too long
for its buffer fails the launch instead of running the server without it."""

import time
import unittest

from orvatest import wine
from orvatest.service import *
from orvatest.events import *


class RestartLoop(ServiceCase):
    def launch_times(self, inst, count, timeout):
        """When each of the first count launches appeared in the record."""
        seen = []
        end = time.monotonic() + timeout
        while len(seen) < count and time.monotonic() < end:
            records = len(inst.records())
            while len(seen) < min(records, count):
                seen.append(time.monotonic())
            time.sleep(0.02)
        self.assertEqual(count, len(seen), "launches seen")
        return seen

    def test_one_stop_ends_a_restart_loop(self):
        inst = self.installation("-exitafterstart", "1", "-runms", "50")
        inst.start()
        inst.wait_for_records(5)
        began = time.monotonic()
        result = inst.stop()
        self.assertEqual(0, result.returncode, "the stop is accepted at once: " + result.stdout)
        inst.wait_for_state(STOPPED, 180)
        took = time.monotonic() - began
        launches = len(inst.records())
        time.sleep(2)
        self.assertEqual(launches, len(inst.records()), "no launch after the stop")
        self.assertLess(took, 60, "stopped well within the stop timeout")
        self.assertEqual([], inst.server_pids())

    def test_restart_throttle_doubles_the_wait_and_a_stop_ends_it(self):
        inst = self.installation("-exitafterstart", "1", "-runms", "50")
        inst.set_dword("RestartThrottle", 10000)
        log = wine.WineLog()
        inst.start()
        times = self.launch_times(inst, 5, 60)
        gaps = [b - a for a, b in zip(times, times[1:])]
        for gap, delay in zip(gaps, (1, 2, 4, 8)):
            self.assertGreaterEqual(gap, delay - 0.1, gaps)
            self.assertLess(gap, delay + 3, gaps)
        delays = [e.strings[3] for e in self.wait_for_event(log, inst, MSG_SERVER_RESTART_DELAYED)]
        wine.wait_for(lambda: len(self.events_of(log, inst, MSG_SERVER_RESTART_DELAYED)) >= 5, 20)
        delays = [e.strings[3] for e in self.events_of(log, inst, MSG_SERVER_RESTART_DELAYED)]
        self.assertEqual(["1", "2", "4", "8", "16"], delays[:5])
        # The fifth server has died; the wait of 16 s before the sixth runs.
        # A wait that long tells a stop that ends it from one that waits it
        # out even on a busy machine, where the stop itself (a program
        # started under Wine, the manager, the service) takes seconds.
        wine.wait_for(lambda: inst.state()[0] == START_PENDING and not inst.server_pids(), 10)
        began = time.monotonic()
        self.assertEqual(0, inst.stop().returncode, "the wait accepts a stop")
        inst.wait_for_state(STOPPED, 30)
        self.assertLess(time.monotonic() - began, 12, "the stop ended the wait")
        time.sleep(1)
        self.assertEqual(5, len([r for r in inst.records() if r[0] == "start"]), "no sixth launch")

    def test_over_long_parameters_fail_the_launch(self):
        inst = self.installation()
        inst.set_text("Parameters", "-out\t" + "p" * 5000)
        log = wine.WineLog()
        inst.start_and_wait()
        self.assertEqual((STOPPED, 206, 0), inst.state())
        self.wait_for_event(log, inst, MSG_SETTING_TOO_LONG)
        self.assertEvent(log, inst, MSG_SETTING_TOO_LONG, ERROR, ["Parameters", inst.name, "4195"])
        self.assertEqual([], inst.records(), "no server ran without its parameters")


if __name__ == "__main__":
    unittest.main()
