"""No orphans, through Wine's service control manager: the grandchild the
sample launcher starts ends with the server on a stop, before a restart and
when the controller itself is killed; with KillProcessTree 0 it survives the
stop as it always did."""

import unittest

from orvatest import wine
from orvatest.events import *
from jobcase import *


class NoOrphans(JobCase):
    def test_a_stop_ends_the_launcher_and_its_grandchild(self):
        svc = self.service()
        log = wine.WineLog()
        svc.start_as_administrator()
        launcher = svc.launcher_pids()[0]
        grandchild = svc.grandchild_pid()
        running = svc.processes()
        self.assertEqual(launcher, running[grandchild][0], "the launcher started the grandchild")
        self.assertIn(launcher, running)

        self.assertEqual(0, svc.orvasvc("-stop", svc.name).returncode)
        # The controller ends after its last report; nothing of it is left.
        svc.wait_until_gone([launcher, grandchild] + svc.controller_pids())
        wine.wait_for(lambda: svc.events(log, MSG_SERVER_STOPPED), 15)
        self.assertTrue(svc.events(log, MSG_SERVER_STOPPED), log.events(svc.name))
        # The launcher ended on request: nothing was reported terminated.
        self.assertEqual([], svc.events(log, MSG_PROCESS_TERMINATED))

    def test_a_launcher_that_ends_on_its_own_leaves_no_grandchild_for_the_restart(self):
        # The first launcher ends 20 s after its start (time enough to read
        # its grandchild's pid after -start); the second one stays. The
        # marker lands in the launcher's current directory, the bin folder.
        svc = self.service("-exitafterstart", "0", "-runms", "20000", "-once", "first-run.marker")
        log = wine.WineLog()
        svc.start_as_administrator()
        first_grandchild = svc.grandchild_pid()
        self.assertIn(first_grandchild, svc.processes())

        restarted = wine.wait_for(lambda: len(svc.launcher_pids()) >= 2, 60)
        self.assertTrue(restarted, svc.launcher_pids())
        # Ended before the next launch, not some time after it.
        self.assertNotIn(first_grandchild, svc.processes())
        first, second = svc.launcher_pids()[:2]
        second_grandchild = svc.grandchild_pid(other_than=first_grandchild)
        running = svc.processes()
        self.assertNotIn(first, running)
        self.assertIn(second, running)
        self.assertEqual(second, running[second_grandchild][0])
        self.assertTrue(svc.events(log, MSG_SERVER_RESTARTING), log.events(svc.name))
        self.assertEqual([], svc.events(log, MSG_PROCESS_TERMINATED))

    def test_killing_the_controller_ends_the_launcher_and_its_grandchild(self):
        svc = self.service()
        svc.start_as_administrator()
        launcher = svc.launcher_pids()[0]
        grandchild = svc.grandchild_pid()
        controllers = svc.controller_pids()
        self.assertEqual(1, len(controllers), svc.processes())
        self.assertEqual(controllers[0], svc.processes()[launcher][0])

        self.assertEqual(0, svc.terminate(controllers[0]).returncode)
        svc.wait_until_gone([controllers[0], launcher, grandchild])


class KillProcessTreeOff(JobCase):
    def test_with_kill_process_tree_0_the_grandchild_survives_the_stop(self):
        svc = self.service()
        wine.reg_set(svc.key, "KillProcessTree", 0, kind="REG_DWORD")
        svc.start_as_administrator()
        launcher = svc.launcher_pids()[0]
        grandchild = svc.grandchild_pid()
        controllers = svc.controller_pids()

        self.assertEqual(0, svc.orvasvc("-stop", svc.name).returncode)
        svc.wait_until_gone([launcher] + controllers)
        self.assertIn(grandchild, svc.processes(), "the grandchild outlives the service")
        # Ended here rather than left to the cleanup, which does it too.
        self.assertEqual(0, svc.terminate(grandchild).returncode)
        svc.wait_until_gone([grandchild])


if __name__ == "__main__":
    unittest.main(verbosity=2)
