"""Fixtures of the supervision's end-to-end tests: an installation of its
own per test (orvasvc.exe, orva.exe and the message file copied into
C:\\orva-tests\\<name>\\bin), a service installed from there with
`orvasvc -install`, the sample launcher as the server with its options in
the Parameters value, and cleanup of the service and every process of it."""

import os
import re
import signal
import subprocess
import time
import unittest

from orvatest import wine

SERVICES = wine.SERVICES_KEY
EVENT_SOURCES = SERVICES + "\\Eventlog\\Application"


INFORMATION, WARNING, ERROR = 4, 2, 1
STOPPED, START_PENDING, STOP_PENDING, RUNNING = 1, 2, 3, 4
# The manager's exit code of a service that has never run.
NEVER_STARTED = wine.NEVER_STARTED


def pids_of(pattern):
    """Wine processes whose (Windows) command line matches the pattern."""
    out = subprocess.run(["pgrep", "-f", pattern], stdout=subprocess.PIPE, text=True).stdout
    return [int(p) for p in out.split()]


def kill_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Installation:
    """One test's installation and service. Every server it runs carries
    -instance <name> and -record <record file>, so its processes can be found
    by name and its command lines read back."""

    def __init__(self, case, prefix="orvasvce2e"):
        self.case = case
        self.name = wine.unique_name(prefix)
        self.bin_dir, self.win_bin = wine.make_installation(self.name)
        self.root_dir = os.path.dirname(self.bin_dir)
        self.win_root = self.win_bin.rsplit("\\", 1)[0]
        self.key = SERVICES + "\\" + self.name
        self.record = os.path.join(self.root_dir, "record.txt")
        self.win_record = self.win_root + "\\record.txt"
        self.win_marker = self.win_root + "\\once.marker"
        self.win_exe = self.win_bin + "\\orvasvc.exe"
        case.addCleanup(self.cleanup)

    # --- the service ------------------------------------------------------

    def install(self):
        result = wine.orvasvc(["-install", "-serviceName", self.name, "-displayName", self.name],
                                  bin_dir=self.bin_dir)
        self.case.assertEqual(0, result.returncode, result.stdout + result.stderr)
        self.set_text("OrvaServer", "main")

    def set_text(self, value, text):
        wine.reg_set(self.key, value, text)

    def set_dword(self, value, number):
        wine.reg_set(self.key, value, number, kind="REG_DWORD")

    def set_parameters(self, *tokens):
        """The launcher's options, TAB-separated, behind -instance and -record."""
        tokens = ["-instance", self.name, "-record", self.win_record] + list(tokens)
        self.set_text("Parameters", "\t".join(tokens))

    def state(self):
        return wine.service_state(self.name)

    def query(self):
        """sc query as a dict of its fields (numbers where they are numbers)."""
        out = wine.sc(["query", self.name]).stdout
        fields = {}
        for key, value in re.findall(r"(\w+)\s*:\s*(\S+)", out):
            fields[key] = int(value, 16) if value.startswith("0x") else (
                int(value) if value.isdigit() else value)
        return fields

    def wait_for_state(self, state, timeout):
        reached = wine.wait_for(lambda: (self.state() or (None,))[0] == state, timeout)
        self.case.assertTrue(reached, "%s never reached state %d: %r" % (self.name, state, self.state()))

    def start(self, *args):
        """sc start. Wine's sc start fails, printing nothing, when the service
        stops again during the call (a start that fails at once, under load):
        the start happened all the same. Only a service the manager still
        holds as never started is a start that did not happen (wine.sc_start
        has asked again while Wine's manager was starting another service)."""
        result, state = wine.sc_start(self.name, *args)
        if result.returncode != 0:
            self.case.assertFalse(state is None or wine.never_started(state),
                                  "sc start failed and the service never started: %r %s"
                                  % (state, result.stdout + result.stderr))

    def start_and_wait(self, timeout=60, *args):
        """Starts the service and waits until it has settled: RUNNING, or
        STOPPED with the exit codes of a start that failed, whatever the
        start call returned. Returns (state, win32 exit code, service exit
        code)."""
        self.start(*args)
        settled = wine.wait_for(
            lambda: (self.state() or (None,))[0] in (RUNNING, STOPPED) and self.state(), timeout)
        self.case.assertTrue(settled, "%s never settled: %r" % (self.name, self.state()))
        return settled

    def stop(self):
        return wine.sc(["stop", self.name])

    def stop_and_wait(self, timeout=60):
        """sc stop, then waits for STOPPED, however the stop call itself
        ended. Returns (state, win32 exit code, service exit code)."""
        self.stop()
        self.wait_for_state(STOPPED, timeout)
        return self.state()

    def service_pids(self):
        return pids_of(self.name + r".bin.orvasvc\.exe")

    def server_pids(self):
        return pids_of("orva.exe -instance %s( |$)" % self.name)

    # --- what the servers recorded ----------------------------------------

    def records(self):
        """(kind, pid, current directory, command line) of each launch."""
        if not os.path.exists(self.record):
            return []
        with open(self.record, "rb") as f:
            lines = f.read().decode("latin-1").replace("\r\n", "\n").split("\n")
        result = []
        for line in lines:
            if not line:
                continue
            kind, pid, cwd, command = line.split(" ", 3)
            result.append((kind, int(pid), cwd, command))
        return result

    def wait_for_records(self, count, timeout=30):
        wine.wait_for(lambda: len(self.records()) >= count, timeout)
        return self.records()

    def start_line(self, *extra):
        """The start command line the controller builds for these Parameters."""
        tokens = self.ordinary_tokens() + list(extra)
        return ("orva.exe " + "".join(t + " " for t in tokens) + "-nohup -ntservice \"%s-StartEvent\" "
                "-startByNTService " % self.name)

    def ordinary_tokens(self):
        text = wine.reg_value(self.key, "Parameters")[1]
        tokens = [t for t in text.split("\t") if t]
        ordinary = []
        i = 0
        while i < len(tokens):
            if tokens[i] in ("-username", "-password") and i + 1 < len(tokens):
                i += 2
                continue
            ordinary.append(tokens[i])
            i += 1
        return ordinary

    def log_text(self, which="out"):
        path = os.path.join(self.root_dir, "logs", "main-%s.log" % which)
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("latin-1")

    def cleanup(self):
        wine.service_stop(self.name)
        wine.wait_for(lambda: not self.service_pids(), 10)
        kill_pids(self.service_pids())
        kill_pids(self.server_pids())
        wine.wait_for(lambda: (self.state() or (STOPPED,))[0] == STOPPED, 15)
        wine.service_delete(self.name)
        wine.reg_delete_key(EVENT_SOURCES + "\\" + self.name)


class ServiceCase(unittest.TestCase):
    maxDiff = None

    def installation(self, *parameters):
        """A fresh installation with its service installed and Parameters set."""
        inst = Installation(self)
        inst.install()
        inst.set_parameters(*parameters)
        return inst

    def events_of(self, log, inst, id=None):
        return [e for e in log.events(inst.name) if id is None or e.id == id]

    def assertEvent(self, log, inst, id, type, strings):
        found = self.events_of(log, inst, id)
        self.assertTrue(found, "no event 0x%08x among %r" % (id, log.events(inst.name)))
        self.assertEqual(type, found[0].type)
        self.assertEqual(strings, found[0].strings)
        return found

    def wait_for_event(self, log, inst, id, timeout=30):
        found = wine.wait_for(lambda: self.events_of(log, inst, id), timeout)
        self.assertTrue(found, "no event 0x%08x among %r" % (id, log.events(inst.name)))
        return found
