"""Fixture of the job tests: a service installed with `orvasvc -install` from
an installation folder of its own, the sample launcher as its server with a
grandchild, and the Windows processes of that folder as jobprobe.exe lists
them. Cleanup ends every process of the folder, grandchildren included (one
left running would keep Wine's pipes and the test run busy), and removes the
service."""

import os
import unittest

from orvatest import wine
from orvatest.service import EVENT_SOURCES, STOPPED, Installation

PROBE = os.path.join(wine.BIN_DIR, "jobprobe.exe")


def probe(*args):
    result = wine.run([PROBE] + list(args), timeout=60)
    return result


class JobService(Installation):
    """The installation and service of one job test: its server starts a
    grandchild, and every process of its bin folder can be listed and ended."""

    def __init__(self, case):
        Installation.__init__(self, case, prefix="orvajobs")
        self.pid_file = os.path.join(self.root_dir, "grandchild.pid")
        self.install()

    def orvasvc(self, *args, timeout=240):
        return wine.orvasvc(list(args), bin_dir=self.bin_dir, timeout=timeout)

    def start_as_administrator(self):
        """orvasvc -start, which waits for the service to run; what it printed
        is the failure's message."""
        result = wine.orvasvc_start(self.name, bin_dir=self.bin_dir, timeout=240)
        self.case.assertEqual(0, result.returncode, result.stdout + result.stderr)

    def set_parameters(self, *tokens):
        """The launcher's options behind -instance, -record and -grandchild."""
        Installation.set_parameters(self, "-grandchild", self.win_root + "\\grandchild.pid", *tokens)

    def bin_part(self):
        # Without the drive: the controller may see itself under Z:.
        return "\\orva-tests\\%s\\bin\\" % self.name

    def terminate(self, pid):
        """Ends the process when it is still one of this installation's."""
        return probe("terminate", str(pid), self.bin_part())

    def processes(self):
        """{pid: (parent pid, image path)} of the processes running from the
        installation's bin folder: the controller, launchers, grandchildren."""
        result = probe("list", self.bin_part())
        self.case.assertEqual(0, result.returncode, result.stderr)
        running = {}
        for line in result.stdout.splitlines():
            pid, parent, path = line.split(" ", 2)
            running[int(pid)] = (int(parent), path)
        return running

    def controller_pids(self):
        return [pid for pid, (_, path) in self.processes().items() if path.lower().endswith("\\orvasvc.exe")]

    def launcher_pids(self):
        """Pids of the start instances, in launch order, from the record."""
        if not os.path.exists(self.record):
            return []
        with open(self.record, "rb") as f:
            lines = f.read().decode("latin-1").splitlines()
        return [int(line.split(" ")[1]) for line in lines if line.startswith("start ")]

    def grandchild_pid(self, other_than=None):
        """The pid the newest grandchild wrote, once there is one (and it is
        not other_than)."""
        def read():
            if not os.path.exists(self.pid_file):
                return None
            with open(self.pid_file) as f:
                pid = int(f.read())
            return pid if pid != other_than else None
        pid = wine.wait_for(read, 30)
        self.case.assertTrue(pid, "no grandchild pid in %s" % self.pid_file)
        return pid

    def wait_until_gone(self, pids, timeout=15):
        gone = wine.wait_for(lambda: not set(pids) & set(self.processes()), timeout)
        self.case.assertTrue(gone, "still running: %r of %r" % (pids, self.processes()))

    def events(self, log, event_id):
        return [e for e in log.events(self.name) if e.id == event_id]

    def cleanup(self):
        # The controller first, so that it starts nothing more.
        for pid in self.controller_pids():
            self.terminate(pid)
        for pid in self.processes():
            self.terminate(pid)
        wine.wait_for(lambda: not self.processes(), 15)
        self.orvasvc("-remove", self.name, timeout=120)
        wine.reg_delete_key(EVENT_SOURCES + "\\" + self.name)


class JobCase(unittest.TestCase):
    maxDiff = None

    def service(self, *parameters):
        svc = JobService(self)
        svc.set_parameters(*parameters)
        return svc
