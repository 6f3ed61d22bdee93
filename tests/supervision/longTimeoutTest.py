"""Start timeouts whose milliseconds reach 2^31 (a negative value, which
wraps to about 49 days, and 3000000 s) or do not (86400 s) all let a server
that needs 30 s reach RUNNING. The three services start at once."""

import unittest

from orvatest import wine
from orvatest.service import *
from orvatest.events import *


class LongStartTimeouts(ServiceCase):
    def test_a_long_start_timeout_is_not_spent_at_the_first_poll(self):
        log = wine.WineLog()
        installs = {}
        for timeout in ("-5", "3000000", "86400"):
            inst = self.installation("-startdelay", "30000")
            inst.set_text("StartTimeout", timeout)
            installs[timeout] = inst
        for inst in installs.values():
            inst.start()
        for timeout, inst in installs.items():
            with self.subTest(start_timeout=timeout):
                inst.wait_for_state(RUNNING, 90)
                self.assertEqual([], self.events_of(log, inst, MSG_START_TIMEOUT))
                self.assertEqual(1, len(inst.records()))


if __name__ == "__main__":
    unittest.main()
