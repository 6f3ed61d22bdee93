"""-console: the same supervision in the foreground, stopped by Ctrl+C
(SIGINT reaches a Wine console process as CTRL_C_EVENT). Its console lines,
its exit status, and that it reports nothing to the service control manager
or the event log."""

import os
import re
import signal
import subprocess
import time
import unittest

from orvatest import wine
from orvatest.service import *

# One token: the launcher's arguments are split at spaces.
OOM = "Exception:java.lang.OutOfMemoryError:Java-heap-space"
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z "


class ConsoleRun:
    """orvasvc.exe -console <name> [args] from the test's installation, with
    Wine's event-log traces on its standard error."""

    def __init__(self, inst, *args):
        self.inst = inst
        env = dict(os.environ)
        env["WINEDEBUG"] = "-all,fixme+advapi,+eventlog"
        self.process = subprocess.Popen(
            [wine.WINE_RUN, os.path.join(inst.bin_dir, "orvasvc.exe"), "-console", inst.name] + list(args),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        inst.case.addCleanup(self.kill)

    def pid(self):
        """The Wine process that runs orvasvc.exe (the one signals go to)."""
        pids = pids_of(r"%s.bin.orvasvc\.exe -console %s( |$)" % (self.inst.name, self.inst.name))
        return pids[0] if pids else None

    def interrupt(self):
        pid = wine.wait_for(self.pid, 15)
        self.inst.case.assertTrue(pid, "the controller runs")
        os.kill(pid, signal.SIGINT)

    def finish(self, timeout=90):
        """(exit status, standard output, standard error) once it has ended."""
        out, err = self.process.communicate(timeout=timeout)
        return (self.process.returncode, out.decode("latin-1").replace("\r\n", "\n"),
                err.decode("latin-1").replace("\r\n", "\n"))

    def kill(self):
        if self.process.poll() is None:
            kill_pids([p for p in [self.pid()] if p])
            self.process.kill()
            self.process.communicate()


class Console(ServiceCase):
    def console_lines(self, inst, start_pids, stop_pid=None, restarts=0, extra=()):
        app = inst.win_bin + "\\orva.exe"
        lines = ["Running %s." % inst.name]
        for i, pid in enumerate(start_pids):
            if i > 0:
                lines.append("Restarting %s." % inst.name)
            lines += ['CreateProcess: "%s" "%s"' % (app, inst.start_line(*extra)), "Orva process id is %d" % pid]
        return lines

    def test_ctrl_c_stops_the_server_and_the_password_is_masked(self):
        # The stop command lingers, so the stop is still running at the
        # second Ctrl+C, whoever is quicker.
        inst = self.installation("-stoplinger", "3000", "-username", "bob", "-password", "s3cret!")
        never_started = inst.state()
        run = ConsoleRun(inst, "x1", "x2")
        inst.wait_for_records(1)
        run.interrupt()
        # A second Ctrl+C while the stop runs starts no second stop.
        inst.wait_for_records(2)
        run.interrupt()
        status, out, err = run.finish()
        self.assertEqual(0, status, out + err)
        records = inst.records()
        self.assertEqual(["start", "stop"], [r[0] for r in records], records)
        stop_line = "orva.exe -instance %s -record %s -stoplinger 3000 -nohup -stop  -username bob -password %%s" % (
            inst.name, inst.win_record)
        self.assertEqual(stop_line % "s3cret!", records[1][3], "the real password reaches the launcher")
        expected = self.console_lines(inst, [records[0][1]], extra=("x1", "x2")) + [
            'CreateProcess: "%s\\orva.exe" "%s"' % (inst.win_bin, stop_line % "*******"),
            "Orva process id is %d" % records[1][1],
            "Stop exit code is 0.",
        ]
        self.assertEqual(expected, out.splitlines())
        self.assertNotIn("s3cret", out)
        # Silent towards the event log and the service control manager.
        self.assertNotIn("ReportEvent", err)
        self.assertNotIn("RegisterEventSource", err)
        self.assertEqual(never_started, inst.state())
        self.assertEqual([], inst.server_pids())

    def test_the_environment_setting_applies_in_the_foreground_too(self):
        inst = self.installation("-env", "ORVA_ADDED")
        wine.reg_set(inst.key, "Environment", "ORVA_ADDED=from the key", kind="REG_MULTI_SZ")
        run = ConsoleRun(inst)
        inst.wait_for_records(2)
        run.interrupt()
        status, out, err = run.finish()
        self.assertEqual(0, status, out + err)
        variables = [(r[2], r[3]) for r in inst.records() if r[0] == "env"]
        self.assertEqual([("ORVA_ADDED", "from the key")] * 2, variables, "start and stop instance")

    def test_a_server_that_ends_is_launched_again_until_ctrl_c(self):
        inst = self.installation()
        inst.set_parameters("-exitafterstart", "0", "-runms", "1000", "-once", inst.win_marker)
        run = ConsoleRun(inst)
        records = inst.wait_for_records(2)
        time.sleep(1)
        run.interrupt()
        status, out, err = run.finish()
        self.assertEqual(0, status, out + err)
        records = inst.records()
        self.assertEqual(["start", "start", "stop"], [r[0] for r in records])
        lines = out.splitlines()
        self.assertEqual(self.console_lines(inst, [records[0][1], records[1][1]]), lines[:6])
        self.assertEqual("Stop exit code is 0.", lines[-1])
        self.assertNotIn("ReportEvent", err)

    def test_ctrl_c_while_the_server_starts_stops_it_at_once(self):
        inst = self.installation("-startdelay", "600000")
        run = ConsoleRun(inst)
        inst.wait_for_records(1)
        began = time.monotonic()
        run.interrupt()
        status, out, err = run.finish()
        self.assertEqual(0, status, out + err)
        self.assertLess(time.monotonic() - began, 60, "no start timeout is waited for")
        self.assertEqual("Stop exit code is 0.", out.splitlines()[-1])
        self.assertEqual([], inst.server_pids())

    def test_norestart_ends_the_program_with_status_1(self):
        inst = self.installation("-exitafterstart", "0", "-runms", "1000")
        inst.set_dword("NoRestart", 1)
        run = ConsoleRun(inst)
        status, out, err = run.finish()
        self.assertEqual(1, status, out + err)
        self.assertEqual(self.console_lines(inst, [inst.records()[0][1]]), out.splitlines())
        self.assertNotIn("ReportEvent", err)

    def test_stamps_and_triggers_apply_on_the_console(self):
        # The server's lines reach the console stamped, each on its own
        # stream, and are matched; the controller's own lines are not
        # stamped, and no log is written. A bad rule is said and skipped.
        inst = self.installation("-out", "hello-out", "-err", OOM, "-exitafterstart", "0", "-runms", "2000")
        inst.set_dword("NoRestart", 1)
        inst.set_dword("LogTimestamp", 2)
        wine.reg_set(inst.key, "OutputTriggers", "err|java.lang.OutOfMemoryError|event|60\\0out|x|y",
                     kind="REG_MULTI_SZ")
        run = ConsoleRun(inst)
        status, out, err = run.finish()
        self.assertEqual(1, status, out + err)
        self.assertRegex(err, r"(?m)^%s%s$" % (STAMP, re.escape(OOM)))
        self.assertRegex(out, r"(?m)^%shello-out$" % STAMP)
        own = [l for l in out.splitlines() if not re.match(STAMP, l)]
        # Acted on while the server ran, or told once it had ended.
        self.assertRegex("\n".join(l for l in own if l.startswith("Output trigger \"java")),
                         r'^Output trigger "java.lang.OutOfMemoryError" matched(\.|: The server is starting or '
                         r'stopping: no action is taken\.)$')
        expected = self.console_lines(inst, [inst.records()[0][1]])
        expected.insert(1, 'Output trigger "out|x|y" (string 2 of OutputTriggers) is not used: it is not '
                           'stream|text|actions|cooldownSeconds.')
        self.assertEqual(expected, [l for l in own if not l.startswith("Output trigger \"java")])
        self.assertEqual(("", ""), (inst.log_text("out"), inst.log_text("err")))

    def test_a_start_failure_ends_the_program_by_itself(self):
        inst = self.installation("-exitbeforestart", "10")
        run = ConsoleRun(inst)
        status, out, err = run.finish()
        self.assertEqual(0, status, out + err)
        self.assertEqual(self.console_lines(inst, [inst.records()[0][1]]), out.splitlines())
        self.assertNotIn("ReportEvent", err)


    def test_planned_restarts_and_an_exit_action_say_their_lines(self):
        # Over a limit below its baseline from the start: a planned restart
        # at the first check (5 s), then the hourly cap of 1 holds the next;
        # the relaunched server ends with 42 at 8 s, which ExitActions fails.
        inst = self.installation("-exitafterstart", "42", "-runms", "8000")
        for value, number in (("RestartMaxPrivateMB", 1), ("ResourceCheckInterval", 5),
                              ("ResourceCheckFailures", 1), ("PlannedRestartsPerHour", 1), ("ThreadDumpWait", 0)):
            inst.set_dword(value, number)
        result = wine.orvasvc(["-set", "ExitActions", "42=fail", inst.name], bin_dir=inst.bin_dir)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        run = ConsoleRun(inst)
        status, out, err = run.finish()
        self.assertEqual(["start", "stop", "start"], [r[0] for r in inst.records()], out)
        lines = out.splitlines()
        planned = [l for l in lines if "as planned" in l]
        self.assertEqual(2, len(planned), out)
        self.assertRegex(planned[0], r"^Restarting %s as planned \(memory: private bytes \d+\.\d MB over "
                         r"RestartMaxPrivateMB 1 at 1 checks in a row, measured on its job, \d+ process(es)?\)\.$"
                         % inst.name)
        self.assertRegex(planned[1], r"^Not restarting %s as planned \(memory: .*\): 1 planned restarts within "
                         r"the last hour; none for 60 minutes\.$" % inst.name)
        self.assertEqual("Stopping %s: the server ended with exit code 42 (0x0000002A), and ExitActions says fail "
                         "(42=fail)." % inst.name, lines[-1])
        self.assertNotIn("Restarting %s." % inst.name, lines)
        self.assertEqual(0, status, out + err)
        self.assertNotIn("ReportEvent", err)

if __name__ == "__main__":
    unittest.main()
