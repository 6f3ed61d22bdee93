"""-query against services of Wine's manager: each state gives its exit
code, the JSON parses and carries what the running service published (its
server's process id, launches that match the relaunches made, the last
exit code), and facts a stopped service left are not shown as current."""

import datetime
import json
import os
import tempfile
import unittest

from orvatest import wine
from orvatest.service import ServiceCase, START_PENDING, STOP_PENDING, RUNNING, STOPPED
from toolcase import ToolCase

SECRET = "pw-Qr55mt"


def query(name, *flags, bin_dir=None):
    """(exit code, the parsed JSON) of -query -json, and its text form's exit code too."""
    result = wine.orvasvc(["-query", name, "-json"] + list(flags), bin_dir=bin_dir)
    return result.returncode, json.loads(result.stdout)


def utc(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


class QueryStates(ServiceCase):
    def test_each_state_gives_its_exit_code(self):
        missing = wine.unique_name("orvanone")
        code, data = query(missing)
        self.assertEqual((4, None, False, 4), (code, data["state"], data["installed"], data["exitCode"]))
        self.assertEqual(4, wine.orvasvc(["-query", missing]).returncode)

        # A start and a stop that each take their time.
        inst = self.installation("-startdelay", "20000", "-stoplinger", "10000")
        code, data = query(inst.name)
        self.assertEqual((3, "STOPPED", None), (code, data["state"], data["serverProcessId"]))

        inst.start()
        inst.wait_for_state(START_PENDING, 30)
        starts = inst.wait_for_records(1)
        code, data = query(inst.name)
        self.assertEqual((1, "START_PENDING"), (code, data["state"]))
        self.assertEqual((starts[0][1], 1, "start"),
                         (data["serverProcessId"], data["launches"], data["lastLaunchReason"]))
        self.assertEqual(data["processId"], data["controllerProcessId"])
        self.assertIsNone(data["lastExitCode"])

        inst.wait_for_state(RUNNING, 60)
        code, data = query(inst.name)
        self.assertEqual((0, "RUNNING", starts[0][1]), (code, data["state"], data["serverProcessId"]))
        self.assertEqual(0, wine.orvasvc(["-query", inst.name]).returncode)

        inst.stop()
        inst.wait_for_state(STOP_PENDING, 30)
        code, data = query(inst.name)
        self.assertEqual((2, "STOP_PENDING"), (code, data["state"]))

        inst.wait_for_state(STOPPED, 90)
        code, data = query(inst.name)
        # What the controller published stays in its key, but it has ended.
        self.assertEqual((3, "STOPPED", False, None, None),
                         (code, data["state"], data["factsAvailable"], data["serverProcessId"], data["launches"]))
        self.assertIn("no controller runs", data["factsProblem"])


class OtherStates(ToolCase):
    def test_a_paused_service_gives_6(self):
        name = self.scripted_service(["start=2:1:1000:300,7:0:0:0", "life=30000"])
        wine.sc_start(name)
        self.wait_for_state(name, 7)
        code, data = query(name)
        self.assertEqual((6, "PAUSED"), (code, data["state"]))
        # Not run by this controller: no facts, and it says so.
        self.assertEqual((False, None), (data["factsAvailable"], data["launches"]))
        result = wine.orvasvc(["-query", name])
        self.assertEqual(6, result.returncode)
        self.assertIn(": PAUSED\n", result.stdout)
        self.assertIn("facts: the service has published no facts", result.stdout)


class QueryFacts(ServiceCase):
    def test_relaunches_are_counted_and_the_server_is_named(self):
        inst = self.installation()
        with tempfile.TemporaryFile() as typed:
            typed.write((SECRET + "\n").encode("latin-1"))
            typed.seek(0)
            result = wine.orvasvc(["-set", "Password", "-", inst.name], stdin=typed)
        self.assertEqual(0, result.returncode, result.stdout)
        self.assertEqual(RUNNING, inst.start_and_wait()[0])
        # The server ends twice behind the service's back (its launcher's
        # own stop request, exit code 0): the service launches it again.
        for launches in (2, 3):
            stop = wine.run([os.path.join(inst.bin_dir, "orva.exe"), "-instance", inst.name, "-stop"])
            self.assertEqual(0, stop.returncode, stop.stderr)
            wine.wait_for(lambda: len([r for r in inst.records() if r[0] == "start"]) >= launches, 60)
            inst.wait_for_state(RUNNING, 60)
        starts = [r for r in inst.records() if r[0] == "start"]
        self.assertEqual(3, len(starts))
        published = wine.wait_for(lambda: query(inst.name)[1]["serverProcessId"] == starts[-1][1], 30)
        self.assertTrue(published)

        result = wine.orvasvc(["-query", inst.name, "-json"])
        self.assertEqual(0, result.returncode)
        data = json.loads(result.stdout)
        self.assertEqual({"service": inst.name, "state": "RUNNING", "serverProcessId": starts[-1][1],
                          "launches": len(starts), "lastLaunchReason": "exit", "lastExitCode": 0,
                          "factsAvailable": True, "health": None},
                         {k: data[k] for k in ("service", "state", "serverProcessId", "launches",
                                               "lastLaunchReason", "lastExitCode", "factsAvailable", "health")})
        self.assertEqual(data["processId"], data["controllerProcessId"])
        self.assertLessEqual(utc(data["controllerStartedAt"]), utc(data["lastExitAt"]))
        self.assertLessEqual(utc(data["lastExitAt"]), utc(data["serverStartedAt"]))
        logs = {log["stream"]: log for log in data["logs"]}
        self.assertEqual(inst.win_root + "\\logs\\main-out.log", logs["stdout"]["path"])
        self.assertEqual(0, logs["stderr"]["bytesLost"])

        text = wine.orvasvc(["-query", inst.name])
        self.assertEqual(0, text.returncode)
        self.assertIn("server: process %d, launched " % starts[-1][1], text.stdout)
        self.assertIn("; 3 launches since the service started, the last for: exit\n", text.stdout)
        for output in (result.stdout, text.stdout):
            self.assertNotIn(SECRET, output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
