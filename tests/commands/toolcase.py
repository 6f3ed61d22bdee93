"""Fixtures for the administrator's commands: services installed by
orvasvc.exe or scripted with scriptedservice.exe, each removed again when
its test ends, whatever the outcome."""

import os
import signal
import subprocess
import unittest

from orvatest import wine

SERVICES = wine.SERVICES_KEY
EVENT_SOURCES = SERVICES + "\\Eventlog\\Application"

STARTED = 'Service "%s" started\n'
NOT_STARTED = ('The "%s" service did not start.\n'
               "Please examine the Application Event Viewer for more information.\n")
STOPPED = 'Service "%s" stopped\n'
NOT_STOPPED = ('The "%s" service could not be stopped.\n'
               "Please example the Application Event Viewer for more information.\n")
REMOVED = 'Service "%s" removed\n'


def service_key(name):
    return SERVICES + "\\" + name


def source_key(name):
    return EVENT_SOURCES + "\\" + name


def service_exists(name):
    return wine.reg_key_exists(service_key(name))


def tagged_pids(tag):
    """Wine processes whose command line carries the tag."""
    out = subprocess.run(["pgrep", "-f", "tag=%s( |$)" % tag], stdout=subprocess.PIPE,
                         text=True).stdout
    return [int(p) for p in out.split()]


class ToolCase(unittest.TestCase):
    """A test that installs services; every one it makes is removed after it."""

    def assertFailureLines(self, call, code, output):
        """The two lines of a failed call: ours with the code, then the system's text."""
        first = "%s failed with error status %d\n" % (call, code)
        self.assertTrue(output.startswith(first), output)
        rest = output[len(first):]
        self.assertEqual(1, rest.count("\n"), output)
        self.assertTrue(rest.endswith("\n") and len(rest) > 1, output)

    def forget_service(self, name):
        """Removes the service and its event source key after the test."""
        def cleanup():
            wine.service_delete(name)
            wine.reg_delete_key(source_key(name))
        self.addCleanup(cleanup)

    def install(self, *options, bin_dir=None, program="orvasvc.exe"):
        """Runs -install with the option pairs given; the named service (the
        last -serviceName, as the tool takes it) is removed afterwards."""
        names = [options[i + 1] for i in range(0, len(options) - 1, 2)
                 if options[i].lower() == "-servicename"]
        for name in names:
            self.forget_service(name)
        exe = os.path.join(bin_dir or wine.BIN_DIR, program)
        return wine.run([exe, "-install"] + list(options))

    def scripted_service(self, script, display=None):
        """Creates a service running scriptedservice.exe with the script (a
        list of its arguments); returns its name. After the test its process
        is ended and the service deleted."""
        name = wine.unique_name("orvascripted")
        exe = wine.windows_path(os.path.join(wine.BIN_DIR, "scriptedservice.exe"))
        args = ["create", name, "binpath=", " ".join([exe] + list(script) + ["tag=" + name])]
        if display is not None:
            args += ["displayname=", display]
        result = wine.sc(args)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)

        def cleanup():
            # Wine's manager does not notice a killed service process by
            # itself, but deletes the service once asked.
            for pid in tagged_pids(name):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            wine.service_delete(name)
            wine.wait_for(lambda: wine.service_state(name) is None, 10)
        self.addCleanup(cleanup)
        return name

    def wait_for_state(self, name, state, timeout=15):
        reached = wine.wait_for(lambda: (wine.service_state(name) or (None,))[0] == state,
                                    timeout)
        self.assertTrue(reached, "%s never reached state %d: %r"
                        % (name, state, wine.service_state(name)))
