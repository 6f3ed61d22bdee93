"""The service under Wine's real service control manager, with the sample
launcher as its server: start, the launcher's command lines, stop, start
failures, restarts, the 727727 exit and NoRestart. What the manager shows
comes from sc query, the events from Wine's ReportEventA traces."""

import os
import unittest

from orvatest import wine
from orvatest.service import *
from orvatest.events import *


class StartAndStop(ServiceCase):
    def test_cooperative_start_and_stop(self):
        inst = self.installation("-username", "bob", "-out", "hello-out", "-password", "secret",
                                 "-err", "hello-err")
        log = wine.WineLog()
        # Start parameters go onto the server's command line.
        inst.start("p1", "p 2")
        inst.wait_for_state(RUNNING, 30)
        self.wait_for_event(log, inst, MSG_SERVER_STARTED)

        kind, pid, cwd, command = inst.wait_for_records(1)[0]
        self.assertEqual(("start", inst.win_bin), (kind, cwd))
        # Credentials stay off the start line.
        self.assertEqual(inst.start_line("p1", "p 2"), command)
        self.assertEvent(log, inst, MSG_SERVER_STARTED, INFORMATION, ["main", inst.name, str(pid)])
        self.assertEqual(RUNNING, inst.query()["STATE"])

        inst.stop()
        inst.wait_for_state(STOPPED, 60)
        self.assertEqual((STOPPED, 0, 0), inst.state())
        records = inst.records()
        self.assertEqual(2, len(records), records)
        kind, stop_pid, cwd, command = records[1]
        self.assertEqual(("stop", inst.win_bin), (kind, cwd))
        self.assertEqual("orva.exe -instance %s -record %s -out hello-out -err hello-err -nohup -stop "
                         " -username bob -password secret" % (inst.name, inst.win_record), command)
        self.wait_for_event(log, inst, MSG_SERVER_STOPPED)
        self.assertEvent(log, inst, MSG_SERVER_STOPPED, INFORMATION, ["main", inst.name])
        self.assertEqual([], self.events_of(log, inst, MSG_PROCESS_TERMINATED))
        self.assertEqual([], self.events_of(log, inst, MSG_CALL_FAILED))
        # The service's own process ends after its last report.
        self.assertTrue(wine.wait_for(lambda: not inst.service_pids(), 15))
        self.assertEqual([], inst.server_pids())
        # The server's output went through the pipes into the logs.
        self.assertIn("hello-out", inst.log_text("out"))
        self.assertIn("hello-err", inst.log_text("err"))


class StartFailures(ServiceCase):
    def test_exit_before_the_start_event_ends_the_service_with_its_code(self):
        cases = [(10, MSG_SERVER_START_FAILED_10, 4), (50, MSG_SERVER_START_FAILED_50, 1), (7, MSG_SERVER_START_FAILED, 2)]
        for exit_code, event, service_code in cases:
            with self.subTest(exit_code=exit_code):
                inst = self.installation("-exitbeforestart", str(exit_code))
                log = wine.WineLog()
                inst.start_and_wait()
                self.assertEqual((STOPPED, 1066, service_code), inst.state())
                self.wait_for_event(log, inst, event)
                self.assertEvent(log, inst, event, ERROR, ["main", inst.name])
                self.assertEqual([], self.events_of(log, inst, MSG_SERVER_STARTED))
                self.assertEqual(1, len(inst.records()), "no restart")

    def test_a_launcher_that_cannot_be_launched_stops_the_service_with_the_system_code(self):
        inst = self.installation()
        os.remove(os.path.join(inst.bin_dir, "orva.exe"))
        log = wine.WineLog()
        inst.start_and_wait()
        self.assertEqual((STOPPED, 2, 0), inst.state(), "ERROR_FILE_NOT_FOUND")
        found = self.wait_for_event(log, inst, MSG_CALL_FAILED)
        self.assertEqual("CreateProcess", found[0].strings[0])


class StopCommandFails(ServiceCase):
    def test_a_stop_command_that_cannot_be_launched_still_ends_server_and_logs(self):
        inst = self.installation("-out", "written-before-the-stop")
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(RUNNING, 30)
        self.wait_for_event(log, inst, MSG_SERVER_STARTED)
        server_pid = inst.records()[0][1]
        # The running launcher keeps its image; the stop instance finds none.
        os.remove(os.path.join(inst.bin_dir, "orva.exe"))
        inst.stop()
        inst.wait_for_state(STOPPED, 60)
        self.wait_for_event(log, inst, MSG_SERVER_STOPPED_WITH_ERROR)
        failed = self.events_of(log, inst, MSG_CALL_FAILED)
        self.assertEqual("CreateProcess", failed[0].strings[0])
        self.assertEvent(log, inst, MSG_PROCESS_TERMINATED, ERROR, [inst.name, str(server_pid)])
        # The stop ends with the reason it could not run its command.
        self.assertEqual((STOPPED, 2, 0), inst.state(), "ERROR_FILE_NOT_FOUND")
        self.assertTrue(wine.wait_for(lambda: not inst.service_pids(), 15), "the process ends")
        self.assertEqual([], inst.server_pids())
        self.assertIn("written-before-the-stop", inst.log_text("out"))


class ServerEnds(ServiceCase):
    def test_a_running_server_that_ends_is_launched_again(self):
        # Only the first server ends; the one launched again behaves.
        inst = self.installation()
        inst.set_parameters("-exitafterstart", "0", "-runms", "1000", "-once", inst.win_marker)
        log = wine.WineLog()
        inst.start()
        records = inst.wait_for_records(2)
        self.assertEqual(["start", "start"], [r[0] for r in records])
        self.assertEqual(records[0][3], records[1][3], "the same command line again")
        self.assertNotEqual(records[0][1], records[1][1])
        self.wait_for_event(log, inst, MSG_SERVER_RESTARTING)
        self.assertEvent(log, inst, MSG_SERVER_RESTARTING, WARNING, ["main", inst.name])
        started = wine.wait_for(lambda: len(self.events_of(log, inst, MSG_SERVER_STARTED)) >= 2, 30)
        self.assertTrue(started)
        self.assertEqual(str(records[1][1]), self.events_of(log, inst, MSG_SERVER_STARTED)[1].strings[2])
        self.assertEqual(RUNNING, inst.query()["STATE"])
        inst.stop()
        inst.wait_for_state(STOPPED, 60)
        self.assertEqual((STOPPED, 0, 0), inst.state())

    def test_a_server_that_ends_with_727727_is_not_launched_again(self):
        inst = self.installation("-exitafterstart", "727727", "-runms", "1000", "-out", "last-words")
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(STOPPED, 30)
        self.assertEqual((STOPPED, 1066, 727727), inst.state())
        self.wait_for_event(log, inst, MSG_SERVER_STOPPED_WITH_ERROR)
        self.assertEvent(log, inst, MSG_SERVER_STOPPED_WITH_ERROR, ERROR, ["main", inst.name])
        self.assertEqual([], self.events_of(log, inst, MSG_SERVER_RESTARTING))
        self.assertEqual(1, len(inst.records()))
        # What the server wrote last reached its log before the service ended.
        self.assertIn("last-words", inst.log_text("out"))

    def test_with_norestart_the_service_process_ends(self):
        inst = self.installation("-exitafterstart", "0", "-runms", "1000", "-err", "last-words")
        inst.set_dword("NoRestart", 1)
        log = wine.WineLog()
        inst.start()
        self.wait_for_event(log, inst, MSG_SERVER_ENDED_NO_RESTART)
        self.assertEvent(log, inst, MSG_SERVER_ENDED_NO_RESTART, INFORMATION, ["main", inst.name])
        self.assertTrue(wine.wait_for(lambda: not inst.service_pids(), 15), "the process ends")
        self.assertEqual([], self.events_of(log, inst, MSG_SERVER_RESTARTING))
        self.assertEqual(1, len(inst.records()))
        self.assertIn("last-words", inst.log_text("err"))


if __name__ == "__main__":
    unittest.main()
