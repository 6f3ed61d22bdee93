"""Thread dumps on request under Wine's service control manager: control
200, sent with servicecontrol.exe as an administrator sends it with `sc
control` on Windows (Wine's sc has no control verb), makes the running
server write its thread dump into its standard output log, with its event,
and stops nothing. A service that does not run refuses it."""

import os
import re
import unittest

from orvatest import wine
from orvatest.service import *
from orvatest.events import *

THREAD_DUMP_CONTROL = 200
# The sample launcher's dump begins with a time stamp and this line.
DUMP_HEADER = "Full thread dump of orva.exe, the sample launcher (process %d):"


def send_control(inst, code):
    """servicecontrol.exe's one line for the control sent to the service."""
    tool = os.path.join(wine.BIN_DIR, "servicecontrol.exe")
    return wine.run([tool, inst.name, str(code)]).stdout


def dump_in_log(inst, server_pid):
    """The server's dump as its log holds it, from its time stamp to its
    last line; empty while there is none."""
    m = re.search(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\n" + re.escape(DUMP_HEADER % server_pid) +
                  r".*?End of thread dump of process %d \(\d+ threads\)\.\n" % server_pid,
                  inst.log_text(), re.S)
    return m.group(0) if m else ""


class ThreadDumpOnRequest(ServiceCase):
    def test_control_200_puts_the_running_servers_thread_dump_into_its_log(self):
        inst = self.installation("-out", "hello")
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        server_pid = inst.wait_for_records(1)[0][1]

        self.assertEqual("ControlService SUCCESS: STATE 4\n", send_control(inst, THREAD_DUMP_CONTROL))
        self.assertTrue(wine.wait_for(lambda: dump_in_log(inst, server_pid), 30), inst.log_text())
        self.assertIn('"main" nid=', dump_in_log(inst, server_pid))
        asked = self.wait_for_event(log, inst, MSG_THREAD_DUMP_ASKED)
        self.assertEqual(INFORMATION, asked[0].type)
        self.assertEqual(["main", inst.name, str(server_pid), "request"], asked[0].strings)
        # Nothing stopped, nothing launched again.
        self.assertEqual((RUNNING, 0, 0), inst.state())
        self.assertEqual(["start"], [r[0] for r in inst.records()])
        self.assertTrue(inst.log_text().startswith("hello\n"))

        inst.stop()
        inst.wait_for_state(STOPPED, 60)
        self.assertEqual((STOPPED, 0, 0), inst.state())
        self.assertEqual(1, len(self.events_of(log, inst, MSG_THREAD_DUMP_ASKED)))

    def test_a_service_that_does_not_run_refuses_control_200(self):
        # The manager answers for it: ERROR_SERVICE_NOT_ACTIVE.
        inst = self.installation()
        self.assertEqual("ControlService FAILED 1062\n", send_control(inst, THREAD_DUMP_CONTROL))


if __name__ == "__main__":
    unittest.main()
