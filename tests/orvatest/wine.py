"""Shared helpers for the end-to-end tests: run the built Windows programs
under the test run's Wine prefix the way an administrator would, and look at
what Wine's registry, service control manager and event log traces show."""

import os
import re
import shutil
import subprocess
import sys
import threading
import time
import uuid

BIN_DIR = os.environ.get("ORVA_BIN_DIR", "")
WINE_RUN = os.environ.get("ORVA_WINE_RUN", "")
WINE_LOG = os.environ.get("ORVA_WINE_LOG", "")
WINEPREFIX = os.environ.get("WINEPREFIX", "")

PRODUCT_FILES = ("orvasvc.exe", "orva.exe", "orvasvcmsg.dll")


def windows_path(linux_path):
    """The Z: drive path under which Wine sees a Linux path."""
    return "Z:" + os.path.abspath(linux_path).replace("/", "\\")


# Wine's loader now and then fails to start a program at all: it cannot map
# the page every Windows process shares, says so on an error channel and ends
# with 1, or hands the name to start.exe, which says it could not start it.
# The program never ran, so running it again changes nothing it would do.
LAUNCH_ATTEMPTS = 4
LAUNCH_CHANNEL = "err+virtual"
LAUNCH_FAILURES = ("failed to map the shared user data", "ShellExecuteEx failed")


def run(args, timeout=120, env=None, winedebug="-all", stdin=subprocess.DEVNULL):
    """Runs a Windows program (path or built-in like 'reg') under Wine.
    Returns a CompletedProcess with text stdout/stderr (Wine's CR LF folded)."""
    full_env = dict(os.environ)
    full_env["WINEDEBUG"] = winedebug + "," + LAUNCH_CHANNEL
    if env:
        full_env.update(env)
    for attempt in range(LAUNCH_ATTEMPTS):
        result = subprocess.run([WINE_RUN] + list(args), stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=timeout, env=full_env)
        result.stdout = result.stdout.decode("latin-1").replace("\r\n", "\n")
        result.stderr = result.stderr.decode("latin-1").replace("\r\n", "\n")
        if not any(failure in result.stderr for failure in LAUNCH_FAILURES):
            break
        sys.stderr.write("orvatest: Wine did not start %s; running it again\n" % args[0])
        time.sleep(0.5 * (attempt + 1))
    # The channel was ours, not the caller's: its lines go.
    result.stderr = "".join(line for line in result.stderr.splitlines(True)
                            if not line.startswith("err:virtual:"))
    return result


def unique_name(prefix="orvatest"):
    """A service name no other test of this run uses."""
    return "%s%s" % (prefix, uuid.uuid4().hex[:8])


def make_installation(name, files=PRODUCT_FILES):
    """Copies the built programs into C:\\orva-tests\\<name>\\bin of the prefix,
    so each test has an installation root (and log folder) of its own.
    Returns (linux bin dir, windows bin dir)."""
    bin_dir = os.path.join(WINEPREFIX, "drive_c", "orva-tests", name, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    for f in files:
        src = os.path.join(BIN_DIR, f)
        if os.path.exists(src):
            shutil.copy2(src, bin_dir)
    return bin_dir, "C:\\orva-tests\\%s\\bin" % name


def orvasvc(args, bin_dir=None, **kwargs):
    """Runs orvasvc.exe (from bin_dir, default the build's bin folder)."""
    exe = os.path.join(bin_dir or BIN_DIR, "orvasvc.exe")
    return run([exe] + list(args), **kwargs)


# Wine's service control manager starts one service at a time and refuses a
# StartService that comes meanwhile with 1055 (the database is locked), where
# Windows' waits its turn. Such a start never began: it is asked again.
START_REFUSED_WHILE_ANOTHER_STARTS = "StartService failed with error status 1055"
START_TURN_WAIT = 90


def orvasvc_start(name, bin_dir=None, **kwargs):
    """orvasvc -start name, again while Wine's manager is busy starting
    another service (within START_TURN_WAIT seconds)."""
    end = time.monotonic() + START_TURN_WAIT
    while True:
        result = orvasvc(["-start", name], bin_dir=bin_dir, **kwargs)
        if START_REFUSED_WHILE_ANOTHER_STARTS not in result.stdout or time.monotonic() >= end:
            return result
        time.sleep(0.5)


SERVICES_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services"


def reg_query(key, value=None):
    """reg query output for a key (or one value); None when it does not exist."""
    args = ["reg", "query", key]
    if value is not None:
        args += ["/v", value]
    result = run(args)
    if result.returncode != 0:
        return None
    return result.stdout


# What registryedit.exe takes as reg.exe would: plain ASCII, no line ends,
# well within its line of 64 KiB. Anything else goes through reg.exe itself,
# and so does a value of a kind the helper does not know (it answers
# UNSUPPORTED).
_PLAIN = re.compile(r"^[\t\x20-\x7e]*$")


def _plain(*texts):
    return sum(len(t) for t in texts) < 16384 and all(_PLAIN.match(t) for t in texts)


def reg_value(key, value):
    """(type, data) of a registry value as reg query prints it, or None."""
    if _plain(key, value):
        line = _ask("registryedit.exe", "query\t%s\t%s" % (key, value))
        if line and line[0] == "NONE":
            return None
        if line and line[0] == "VALUE":
            # reg query's line, read as its callers read it: the data
            # without the blanks around it.
            return line[1], "\t".join(line[2:]).strip()
    out = reg_query(key, value)
    if out is None:
        return None
    for line in out.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[0].lower() == value.lower() and parts[1].startswith("REG_"):
            return parts[1], parts[2] if len(parts) > 2 else ""
    return None


def reg_key_exists(key):
    if _plain(key):
        line = _ask("registryedit.exe", "exists\t" + key)
        if line and line[0] in ("OK", "NONE"):
            return line[0] == "OK"
    return reg_query(key) is not None


def reg_set(key, value, data, kind="REG_SZ"):
    data = str(data)
    if _plain(key, value, kind, data):
        line = _ask("registryedit.exe", "set\t%s\t%s\t%s\t%s" % (key, value, kind, data))
        if line and line[0] != "UNSUPPORTED":
            assert line == ["OK"], "%s\\%s: %r" % (key, value, line)
            return
    result = run(["reg", "add", key, "/v", value, "/t", kind, "/d", data, "/f"])
    assert result.returncode == 0, result.stdout + result.stderr


def reg_delete_value(key, value):
    if _plain(key, value) and _ask("registryedit.exe", "delete\t%s\t%s" % (key, value))[:1] in (["OK"], ["ERROR"]):
        return
    run(["reg", "delete", key, "/v", value, "/f"])


def reg_delete_key(key):
    """The key and everything below it, as `reg delete KEY /f` removes it."""
    if _plain(key) and _ask("registryedit.exe", "remove\t" + key)[:1] in (["OK"], ["ERROR"]):
        return
    run(["reg", "delete", key, "/f"])


def sc(args, timeout=60):
    return run(["sc"] + list(args), timeout=timeout)


# The manager's state and exit code of a service that has never run.
STOPPED_STATE = 1
NEVER_STARTED = 1077


def never_started(state):
    """Whether a (state, win32 exit code, ...) says the service never ran."""
    return state is not None and state[0] == STOPPED_STATE and state[1] == NEVER_STARTED


def sc_start(name, *args):
    """sc start name. Wine's sc prints nothing when the manager refuses the
    start because it is starting another service; the service has then never
    started, and the start is asked again, within START_TURN_WAIT seconds.
    Returns the last sc result and, when it failed, the state that followed
    (a service started all the same is one that stopped at once)."""
    end = time.monotonic() + START_TURN_WAIT
    while True:
        result = sc(["start", name] + list(args))
        if result.returncode == 0:
            return result, None
        state = wait_for(lambda: service_state(name), 10)
        if not never_started(state) or time.monotonic() >= end:
            return result, state
        time.sleep(0.5)


# Helpers that answer a line for each line asked, one process per prefix and
# program for the whole test program: an `sc query` or a `reg` per call is a
# Wine process per call (about 0.2 s of CPU), and tests beside each other
# calling that way keep the machine's cores busy starting Wine.
_helpers = {}
_helpers_lock = threading.Lock()


def _ask(program, request):
    """The helper's answer line to request (a line), split at TABs; [] when
    it cannot be had (the helper is started afresh and asked once more)."""
    with _helpers_lock:
        for attempt in range(2):
            process = _helpers.get((WINEPREFIX, program))
            if process is None or process.poll() is not None:
                env = dict(os.environ, WINEDEBUG="-all")
                process = subprocess.Popen([WINE_RUN, os.path.join(BIN_DIR, program)], stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
                _helpers[(WINEPREFIX, program)] = process
            try:
                process.stdin.write((request + "\n").encode("latin-1"))
                process.stdin.flush()
                line = process.stdout.readline().decode("latin-1").rstrip("\r\n")
            except (BrokenPipeError, OSError):
                line = ""
            if line:
                return line.split("\t") if "\t" in line else line.split()
            # The helper died (or Wine never started it): once more, afresh.
            process.kill()
    return []


def service_status(name):
    """(state, win32 exit code, service exit code, check-point, wait hint)
    of a service, or None when it cannot be read (it does not exist)."""
    line = _ask("servicequery.exe", name)
    if line and line[0] == "STATE":
        return tuple(int(field) for field in line[1:6])
    return None


def service_stop(name):
    """What `sc stop` does, for a clean-up: the stop is asked; 0 or the error."""
    line = _ask("servicequery.exe", "stop\t" + name)
    return int(line[1]) if len(line) == 2 and line[0] == "DONE" else -1


def service_delete(name):
    """What `sc delete` does, for a clean-up; 0 or the error."""
    line = _ask("servicequery.exe", "delete\t" + name)
    return int(line[1]) if len(line) == 2 and line[0] == "DONE" else -1


def service_state(name):
    """(state number, win32 exit code, service exit code), or None."""
    status = service_status(name)
    return status[:3] if status else None


def wait_for(predicate, timeout, interval=0.25):
    """Polls predicate until it returns a true value or timeout seconds pass."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            return value
        time.sleep(interval)


def delete_service(name):
    """Best-effort cleanup: stop and delete a service left by a test."""
    sc(["stop", name])
    wait_for(lambda: (service_state(name) or (1,))[0] == 1, 30)
    sc(["delete", name])


class WineLog:
    """Reads the event traces that services write into the prefix's boot log.
    Make one before acting; events() then sees only what came after."""

    def __init__(self, path=None):
        self.path = path or WINE_LOG
        self.offset = os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def text(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            return f.read().decode("latin-1").replace("\r\n", "\n")

    def events(self, source=None):
        """Events since this reader was made, of one event source if given."""
        return [e for e in parse_events(self.text()) if source is None or e.source == source]


def _unescape(text):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            out.append({"n": "\n", "r": "\r", "t": "\t", "\\": "\\", '"': '"'}.get(n, n))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


# A trace line starts with the thread id, after the process id when the
# prefix traces with +pid.
TRACE_LINE = r"^(?:[0-9a-f]+:)?([0-9a-f]+):"


def parse_events(text):
    """Events in Wine's ReportEventA traces: a list of Event(source, type, id,
    strings). Lines of different processes may interleave; each line starts
    with its thread id, which ties a report to its source and its strings."""
    events = []
    source_of = {}
    pending = {}
    for line in text.splitlines():
        m = re.match(TRACE_LINE + r'fixme:advapi:RegisterEventSourceA \(\(null\),"(.*)"\)', line)
        if m:
            source_of[m.group(1)] = m.group(2)
            continue
        m = re.match(TRACE_LINE + r"fixme:advapi:ReportEventA \(\w+,(0x[0-9a-f]+),(0x[0-9a-f]+),"
                     r"(0x[0-9a-f]+),\w+,(0x[0-9a-f]+),", line)
        if m:
            tid = m.group(1)
            event = Event(source_of.get(tid, ""), int(m.group(2), 16), int(m.group(4), 16),
                          [], int(m.group(5), 16))
            events.append(event)
            pending[tid] = event
            continue
        m = re.match(TRACE_LINE + r'\w+:eventlog:ReportEventW L"(.*)"$', line)
        if m and m.group(1) in pending:
            event = pending[m.group(1)]
            event.strings.append(_unescape(m.group(2)))
            if len(event.strings) >= event.count:
                del pending[m.group(1)]
    return events


class Status:
    """One SetServiceStatus of a service, as Wine traces it with +service."""

    def __init__(self, fields):
        (self.type, self.state, self.accepted, self.win32_exit_code, self.service_exit_code,
         self.check_point, self.wait_hint) = fields

    def __repr__(self):
        return "Status(state=%d, accepted=0x%x, exit=%d/%d, check_point=%d, hint=%d)" % (
            self.state, self.accepted, self.win32_exit_code, self.service_exit_code, self.check_point,
            self.wait_hint)


def parse_status_reports(text, service):
    """Every status the service's process reported, in order: Wine's
    SetServiceStatus traces (+service) of the process (+pid) that registered
    the service's control handler."""
    process = None
    reports = []
    for line in text.splitlines():
        m = re.match(r'^([0-9a-f]+):[0-9a-f]+:trace:service:RegisterServiceCtrlHandlerExW L"(.*)" ', line)
        if m and m.group(2).lower() == service.lower():
            process = m.group(1)
            continue
        m = re.match(r"^([0-9a-f]+):[0-9a-f]+:trace:service:SetServiceStatus \S+((?: \S+){7})$", line)
        if m and m.group(1) == process:
            reports.append(Status([int(f, 16) if f.startswith("0x") else int(f) for f in m.group(2).split()]))
    return reports


SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class PrivatePrefix:
    """A Wine prefix of one test program's own, booted with more traces
    (ORVA_BOOT_WINEDEBUG), for what the shared prefix does not trace. While
    it is in use, everything this module runs goes to it."""

    def __init__(self, name, boot_debug):
        global WINEPREFIX, WINE_LOG
        self.saved = (WINEPREFIX, WINE_LOG, os.environ.get("WINEPREFIX"))
        self.path = os.path.join(os.path.dirname(self.saved[0]), "wineprefix-" + name)
        env = dict(os.environ, ORVA_BOOT_WINEDEBUG=boot_debug)
        subprocess.run(["sh", os.path.join(SOURCE_DIR, "scripts", "wine-prefix.sh"), "start", self.path],
                       env=env, check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=300)
        WINEPREFIX, WINE_LOG = self.path, self.path + ".log"
        os.environ["WINEPREFIX"] = self.path

    def close(self):
        global WINEPREFIX, WINE_LOG
        subprocess.run(["sh", os.path.join(SOURCE_DIR, "scripts", "wine-prefix.sh"), "stop", self.path],
                       stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=120)
        WINEPREFIX, WINE_LOG = self.saved[0], self.saved[1]
        if self.saved[2] is None:
            os.environ.pop("WINEPREFIX", None)
        else:
            os.environ["WINEPREFIX"] = self.saved[2]


class Event:
    def __init__(self, source, type, id, strings, count):
        self.source = source
        self.type = type
        self.id = id
        self.strings = strings
        self.count = count

    def __repr__(self):
        return "Event(%s, type=%d, id=0x%08x, %r)" % (self.source, self.type, self.id, self.strings)


def launcher_numbered_output(n, tag=b""):
    """The exact bytes orva.exe writes for -outbytes n / -errbytes n: 64-byte
    lines, each the line number in eight digits from 00000000, a space, 54
    letters a-z repeating (the first replaced by -tag) and a line feed; the
    last line cut to make n bytes."""
    filler = tag + b"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzab\n"[len(tag):]
    lines = (n + 63) // 64
    return b"".join(b"%08d " % i + filler for i in range(lines))[:n]
