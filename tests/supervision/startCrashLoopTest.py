"""orvasvc -start of a server that dies right after each start: the service
keeps reporting "start pending" with new check-points (each relaunch, and
each RestartThrottle delay before it), so a wait for progress alone never
ends. -start gives up once the start timeout (60 s, the smallest there is,
in four polls of 15 s) and a margin of 30 s have passed, and says what it
saw."""

import threading
import time
import unittest

from orvatest import wine
from orvatest.service import *

GAVE_UP = ('The service still reports "start pending" after 90 seconds, longer than its start timeout allows '
           'for one start: its server keeps ending and being started again, or the service is stuck.\n')


class StartOfACrashLoop(ServiceCase):
    def test_start_returns_within_the_start_timeout_and_a_margin(self):
        inst = self.installation("-exitafterstart", "1", "-runms", "0")
        inst.set_text("StartTimeout", "60")
        inst.set_dword("RestartThrottle", 600000)
        outcome = {}

        def start():
            began = time.monotonic()
            outcome["result"] = wine.orvasvc_start(inst.name, bin_dir=inst.bin_dir, timeout=240)
            outcome["took"] = time.monotonic() - began
            outcome["ended"] = time.monotonic()

        starting = threading.Thread(target=start)
        starting.start()
        # Counted from the first launch: Wine's manager may hold the start
        # back while it starts another test's service.
        self.assertTrue(wine.wait_for(lambda: inst.records(), 120), "the server was launched")
        launched = time.monotonic()
        starting.join(240)
        self.assertFalse(starting.is_alive(), "-start returned")
        result, took = outcome["result"], outcome["took"]
        self.assertLess(outcome["ended"] - launched, 90 + 20, "the limit and a read at most: " + result.stdout)
        starts = [r for r in inst.records() if r[0] == "start"]
        self.assertGreaterEqual(len(starts), 3, "the server was started again and again")
        if result.returncode == 0:
            # It caught one of the moments the server ran: also an answer.
            self.assertTrue(result.stdout.endswith('Service "%s" started\n' % inst.name), result.stdout)
        else:
            self.assertGreaterEqual(took, 85, "not before the limit: " + result.stdout)
            lines = result.stdout.split("\n", 1)
            self.assertRegex(lines[0], r"^\.+$")
            self.assertEqual(GAVE_UP + 'The "%s" service did not start.\n' % inst.name, lines[1].split(
                "Please examine")[0], result.stdout)
        self.assertEqual(START_PENDING, inst.state()[0], "the service itself goes on")
        inst.stop()
        inst.wait_for_state(STOPPED, 60)


if __name__ == "__main__":
    unittest.main()
