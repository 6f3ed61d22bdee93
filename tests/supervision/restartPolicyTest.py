"""The restart policy an operator sets, under Wine's service control manager
with the sample launcher as the server: an exit code whose ExitActions
action is `fail` stops the service with that code for the manager's
recovery actions; a server that leaks private memory past its limit gets a
dump, then a graceful restart after the set number of checks; a RestartAt
time a minute ahead restarts it once through its stop command; the hourly
cap holds with a limit below the server's own baseline; and a stop during a
planned restart wins. Each case is an entry of its own (they wait on
5-second checks and on the clock), run beside the rest."""

import json
import time
import unittest

from orvatest import wine
from orvatest.service import *
from orvatest.events import *

ERROR_SERVICE_SPECIFIC_ERROR = 1066


def kinds(inst):
    return [r[0] for r in inst.records()]


def query_json(inst):
    result = wine.orvasvc(["-query", inst.name, "-json"], bin_dir=inst.bin_dir)
    return json.loads(result.stdout)


class ExitActionsUnderTheManager(ServiceCase):
    def test_fail_leaves_the_service_stopped_with_the_servers_exit_code(self):
        inst = self.installation("-exitafterstart", "42", "-runms", "1000")
        result = wine.orvasvc(["-set", "ExitActions", "3=restart", "0x2A=fail", "default=restart", inst.name],
                              bin_dir=inst.bin_dir)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(STOPPED, 60)

        self.assertEqual((STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 42), inst.state())
        fields = inst.query()
        self.assertEqual((ERROR_SERVICE_SPECIFIC_ERROR, 42), (fields["WIN32_EXIT_CODE"], fields["SERVICE_EXIT_CODE"]))
        self.assertEqual(["start"], kinds(inst), "no relaunch, no stop command")
        self.assertEvent(log, inst, MSG_EXIT_ACTION_FAIL, ERROR,
                         ["main", inst.name, "42", "0x0000002A", "0x2A=fail"])
        self.assertEqual([], self.events_of(log, inst, MSG_SERVER_RESTARTING))


class PlannedRestartsUnderTheManager(ServiceCase):
    def no_termination(self, log, inst):
        self.assertEqual([], self.events_of(log, inst, MSG_PROCESS_TERMINATED))
        self.assertEqual([], self.events_of(log, inst, MSG_SERVER_RESTARTING), "no unexpected end")

    def test_private_bytes_past_the_limit_give_a_dump_then_a_graceful_restart(self):
        # 4 MiB more each second: over 24 MiB within seconds of the start.
        inst = self.installation("-growkb", "4096", "-growms", "1000")
        inst.set_dword("RestartMaxPrivateMB", 24)
        inst.set_dword("ResourceCheckInterval", 5)
        inst.set_dword("ResourceCheckFailures", 2)
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        first_pid = inst.wait_for_records(1)[0][1]
        planned = self.wait_for_event(log, inst, MSG_PLANNED_RESTART, 60)
        self.assertTrue(wine.wait_for(lambda: kinds(inst)[:3] == ["start", "stop", "start"], 60), kinds(inst))
        inst.wait_for_state(RUNNING, 60)
        facts = query_json(inst)
        inst.stop_and_wait()

        over = self.events_of(log, inst, MSG_RESOURCE_OVER_LIMIT)
        self.assertTrue(over)
        self.assertEqual(["main", inst.name, "private bytes"], over[0].strings[:3])
        # Under the service the job holds one more process than the launcher
        # under Wine (two in all): the count is the job's, whatever it holds.
        self.assertEqual(["RestartMaxPrivateMB 24", "2"], over[0].strings[4::2])
        self.assertRegex(over[0].strings[5], r"^its job, \d+ process(es)?$")
        self.assertEqual(["main", inst.name, str(first_pid), "memory"], planned[0].strings[:4])
        self.assertRegex(planned[0].strings[4], r"^private bytes \d+\.\d MB over RestartMaxPrivateMB 24 at 2 "
                         r"checks in a row, measured on its job, \d+ process(es)?$")
        dumps = self.events_of(log, inst, MSG_THREAD_DUMP_ASKED)
        self.assertEqual(["main", inst.name, str(first_pid), "planned restart"], dumps[0].strings)
        self.assertIn("Full thread dump of orva.exe, the sample launcher (process %d):" % first_pid,
                      inst.log_text())
        self.no_termination(log, inst)
        self.assertEqual(("memory", 1, "memory", 0), (facts["lastLaunchReason"], facts["plannedRestarts"],
                                                      facts["lastPlannedRestart"]["reason"],
                                                      facts["restartDelayMs"]))

    def test_a_schedule_a_minute_ahead_restarts_once_through_the_stop_command(self):
        inst = self.installation()
        # The next minute that is at least 20 s away (a start under load
        # takes seconds), by the local clock the service reads too.
        due = time.time() + 80 if time.localtime().tm_sec > 40 else time.time() + 60
        at = time.strftime("%H:%M", time.localtime(due))
        inst.set_text("RestartAt", at)
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        first_pid = inst.wait_for_records(1)[0][1]
        planned = self.wait_for_event(log, inst, MSG_PLANNED_RESTART, 150)
        self.assertTrue(wine.wait_for(lambda: kinds(inst) == ["start", "stop", "start"], 60), kinds(inst))
        inst.wait_for_state(RUNNING, 60)
        # The minute is still the scheduled one for a while: one restart.
        time.sleep(5)
        inst.stop_and_wait()

        self.assertEqual(["start", "stop", "start", "stop"], kinds(inst))
        self.assertEqual(1, len(self.events_of(log, inst, MSG_PLANNED_RESTART)))
        self.assertEqual(["main", inst.name, str(first_pid), "schedule", "RestartAt " + at, "1", "3"],
                         planned[0].strings)
        self.no_termination(log, inst)

    def test_the_hourly_cap_holds_with_a_limit_below_the_servers_baseline(self):
        inst = self.installation()
        inst.set_dword("RestartMaxPrivateMB", 1)
        inst.set_dword("ResourceCheckInterval", 5)
        inst.set_dword("ResourceCheckFailures", 1)
        inst.set_dword("PlannedRestartsPerHour", 1)
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        capped = self.wait_for_event(log, inst, MSG_PLANNED_RESTARTS_CAPPED, 90)
        # Two more checks over the limit: nothing more is made or said.
        time.sleep(11)
        state = inst.state()
        facts = query_json(inst)
        inst.stop_and_wait()

        self.assertEqual((RUNNING, 0, 0), state)
        self.assertEqual(["start", "stop", "start", "stop"], kinds(inst))
        self.assertEqual(1, len(self.events_of(log, inst, MSG_PLANNED_RESTART)))
        self.assertEqual(1, len(self.events_of(log, inst, MSG_PLANNED_RESTARTS_CAPPED)))
        self.assertEqual(["main", inst.name, "memory"], capped[0].strings[:3])
        self.assertEqual(["1", "60"], capped[0].strings[4:])
        self.assertEqual((1, "memory"), (facts["plannedRestarts"], facts["lastPlannedRestart"]["reason"]))
        self.assertIsNotNone(facts["plannedRestartsHeldUntil"])
        self.no_termination(log, inst)

    def test_a_stop_during_a_planned_restart_wins(self):
        inst = self.installation()
        inst.set_dword("RestartMaxPrivateMB", 1)
        inst.set_dword("ResourceCheckInterval", 5)
        inst.set_dword("ResourceCheckFailures", 1)
        # The service waits the whole 30 s for the dump: the stop comes in it.
        inst.set_dword("ThreadDumpWait", 30)
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        self.wait_for_event(log, inst, MSG_PLANNED_RESTART, 60)
        self.assertEqual(START_PENDING, inst.state()[0])
        began = time.monotonic()
        inst.stop_and_wait(30)
        took = time.monotonic() - began

        self.assertEqual((STOPPED, 0, 0), inst.state())
        self.assertLess(took, 20, "the stop did not wait out the dump")
        self.assertEqual(["start", "stop"], kinds(inst), "one stop command, the stop's; nothing relaunched")
        self.assertEqual(1, len(self.events_of(log, inst, MSG_SERVER_STOPPED)))
        self.no_termination(log, inst)


if __name__ == "__main__":
    unittest.main()
