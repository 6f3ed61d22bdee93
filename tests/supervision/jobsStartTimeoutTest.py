"""No orphans after a start timeout: the server that never signals its start
is ended with its grandchild before the service reports that it stopped. Slow
(the 60 s minimum start timeout): a ctest entry of its own."""

import unittest

from orvatest import wine
from orvatest.events import *
from jobcase import *


class StartTimeout(JobCase):
    def test_a_start_timeout_ends_the_launcher_and_its_grandchild(self):
        svc = self.service("-nosignal")
        wine.reg_set(svc.key, "StartTimeout", "60")
        log = wine.WineLog()
        started = wine.orvasvc_start(svc.name, bin_dir=svc.bin_dir, timeout=240)
        # Only the launcher's start instance has run so far.
        self.assertEqual(1, len(svc.launcher_pids()), started.stdout)
        launcher = svc.launcher_pids()[0]
        grandchild = svc.grandchild_pid()

        self.assertEqual(1, started.returncode, "the service did not start: " + started.stdout)
        self.assertEqual((STOPPED, 1066, 2), wine.service_state(svc.name))
        svc.wait_until_gone([launcher, grandchild] + svc.controller_pids())
        self.assertTrue(svc.events(log, MSG_START_TIMEOUT), log.events(svc.name))
        terminated = svc.events(log, MSG_PROCESS_TERMINATED)
        self.assertEqual([[svc.name, str(launcher)]], [e.strings for e in terminated])


if __name__ == "__main__":
    unittest.main(verbosity=2)
