"""Output triggers under Wine's service control manager, with the sample
launcher as the server: a line of its standard error that holds a rule's
text asks for a thread dump (into the stamped log), restarts the server once
as a planned restart (the graceful stop) and raises the events; a match
while the service stops relaunches nothing."""

import os
import re
import unittest

from orvatest import wine
from orvatest.service import *
from orvatest.events import *

# One token: the launcher's arguments are split at spaces.
OOM = "Exception:java.lang.OutOfMemoryError:Java-heap-space"
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z "


def set_rules(inst, *rules):
    wine.reg_set(inst.key, "OutputTriggers", "\\0".join(rules), kind="REG_MULTI_SZ")


def starts(inst):
    return [r for r in inst.records() if r[0] == "start"]


class OutputTriggers(ServiceCase):
    def test_a_dump_restart_trigger_dumps_restarts_once_and_tells(self):
        inst = self.installation("-err", OOM)
        set_rules(inst, "err|java.lang.OutOfMemoryError|event,dump,restart|300", "not a rule")
        inst.set_dword("LogTimestamp", 2)
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        first_pid = inst.wait_for_records(1)[0][1]

        matched = self.wait_for_event(log, inst, MSG_OUTPUT_TRIGGER_MATCHED, 60)
        self.assertEqual(WARNING, matched[0].type)
        self.assertEqual(["java.lang.OutOfMemoryError", "error", OOM, "main", inst.name, "event,dump,restart",
                          "The server is restarted after a thread dump (reason: output trigger)."],
                         matched[0].strings)
        refused = self.events_of(log, inst, MSG_OUTPUT_TRIGGER_REFUSED)
        self.assertEqual(1, len(refused))
        self.assertEqual(["not a rule", "2"], refused[0].strings[:2])

        # The dump of the first server, stamped, in its output log; then its
        # stop through the stop command and one relaunch.
        asked = self.wait_for_event(log, inst, MSG_THREAD_DUMP_ASKED, 60)
        self.assertEqual(["main", inst.name, str(first_pid), "output trigger"], asked[0].strings)
        header = "Full thread dump of orva.exe, the sample launcher (process %d):" % first_pid
        self.assertTrue(wine.wait_for(lambda: re.search(STAMP + re.escape(header), inst.log_text()), 30),
                        inst.log_text())
        self.assertTrue(wine.wait_for(lambda: len(starts(inst)) == 2, 90), inst.records())
        # A planned restart, with its reason and the hour's count.
        planned = self.wait_for_event(log, inst, MSG_PLANNED_RESTART, 30)
        self.assertEqual(["main", inst.name, str(first_pid), "output trigger", "a rule of OutputTriggers", "1", "3"],
                         planned[0].strings)
        self.assertEqual([], self.events_of(log, inst, MSG_SERVER_RESTARTING))
        inst.wait_for_state(RUNNING, 60)
        self.assertIn("stop", [r[0] for r in inst.records()])
        # Every line of the error log is stamped, and the new server's line
        # falls in the rule's cooldown: no second restart.
        self.assertTrue(wine.wait_for(lambda: inst.log_text("err").count(OOM) == 2, 30), inst.log_text("err"))
        for line in inst.log_text("err").splitlines():
            self.assertRegex(line, "^" + STAMP)
        wine.wait_for(lambda: len(starts(inst)) > 2, 8)
        self.assertEqual(2, len(starts(inst)))
        self.assertEqual(1, len(self.events_of(log, inst, MSG_OUTPUT_TRIGGER_MATCHED)))

        inst.stop_and_wait()
        self.assertEqual((STOPPED, 0, 0), inst.state())
        self.assertEqual(2, len(starts(inst)))

    def test_a_match_while_the_service_stops_relaunches_nothing(self):
        # The server ignores its stop and writes the matching line only once
        # the stop is under way; the stop waits its timeout (60 s, the
        # least) and ends it.
        inst = self.installation()
        inst.set_parameters("-ignorestop", "-waitfor", inst.win_root + "\\go.marker", "-err", OOM)
        set_rules(inst, "err|java.lang.OutOfMemoryError|event,restart|60")
        inst.set_dword("ThreadDumpWait", 0)
        inst.set_text("StopTimeout", "60")
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        inst.wait_for_records(1)
        inst.stop()
        self.assertTrue(wine.wait_for(lambda: (inst.state() or (None,))[0] == STOP_PENDING, 30))
        self.assertTrue(wine.wait_for(lambda: "stop" in [r[0] for r in inst.records()], 30), inst.records())
        with open(os.path.join(inst.root_dir, "go.marker"), "w") as f:
            f.write("go")
        inst.wait_for_state(STOPPED, 150)
        self.assertIn(OOM, inst.log_text("err"))
        matched = self.wait_for_event(log, inst, MSG_OUTPUT_TRIGGER_MATCHED, 30)
        self.assertEqual("The server is starting or stopping: no action is taken.", matched[0].strings[6])
        self.assertEqual(1, len(starts(inst)))


if __name__ == "__main__":
    unittest.main()
