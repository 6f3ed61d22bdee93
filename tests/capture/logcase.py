"""Helpers of the capture's end-to-end tests: a log and its numbered files
read back in order, lines sorted back by the server that wrote them, a
program that holds a log while a test runs, and a small disk that fills."""

import os
import re
import subprocess
import sys
import tempfile
import time

from orvatest import wine


def numbered_files(folder, stem):
    """{number: file name} of the numbered files of stem.log in folder."""
    found = {}
    for name in os.listdir(folder):
        m = re.match(r"%s([1-9]\d*)\.log$" % re.escape(stem), name)
        if m:
            found[int(m.group(1))] = name
    return found


def folder_bytes(folder):
    """The bytes of the files in folder, 0 while it does not exist. A file
    that a rotation renames or deletes between the listing and its size is
    left out: the caller polls again."""
    total = 0
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return 0
    for name in names:
        try:
            total += os.path.getsize(os.path.join(folder, name))
        except FileNotFoundError:
            pass
    return total


def log_size(folder, stem):
    """How many bytes the log stem.log and its numbered files hold, while
    the server writes: 0 before the first batch has made the folder, and a
    file that a rotation renames between the listing and its size is left
    out (the caller polls again)."""
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return 0
    total = 0
    for name in names:
        if re.match(r"%s([1-9]\d*)?\.log$" % re.escape(stem), name):
            try:
                total += os.path.getsize(os.path.join(folder, name))
            except FileNotFoundError:
                pass
    return total


def read(path):
    with open(path, "rb") as f:
        return f.read()


def read_if_there(path):
    """The file's bytes, or none while it is not there (not made yet, or
    renamed by a rotation since it was listed: the caller polls again)."""
    try:
        return read(path)
    except FileNotFoundError:
        return b""


def log_data(folder, stem, numbers=None):
    """The numbered files (in the order of numbers, by default ascending),
    then the log itself."""
    files = numbered_files(folder, stem)
    order = sorted(files) if numbers is None else numbers
    data = b"".join(read(os.path.join(folder, files[n])) for n in order)
    log = os.path.join(folder, stem + ".log")
    return data + (read(log) if os.path.exists(log) else b"")


def lines_by_tag(case, data, tags):
    """The lines of data sorted back by the -tag of their server (the text
    right after the line number); every line must be whole and tagged."""
    found = {tag: [] for tag in tags}
    lines = data.split(b"\n")
    case.assertEqual(b"", lines.pop(), "the last line is whole")
    for line in lines:
        tag = next((t for t in tags if line[9:9 + len(t)] == t), None)
        case.assertIsNotNone(tag, "a torn or foreign line: %r" % line[:80])
        found[tag].append(line + b"\n")
    return {tag: b"".join(parts) for tag, parts in found.items()}


def longest_write_ms(inst):
    """The longest write the server recorded with -timewrites, or None."""
    for kind, pid, what, rest in inst.records():
        if kind == "writes":
            return int(rest)
    return None


class Holder:
    """logholder.exe holding a log (lock: every byte locked, the file shared;
    exclusive: opened without sharing) for ms milliseconds."""

    def __init__(self, case, how, windows_path, ms):
        exe = os.path.join(wine.BIN_DIR, "logholder.exe")
        env = dict(os.environ, WINEDEBUG="-all")
        for attempt in range(wine.LAUNCH_ATTEMPTS):
            self.process = subprocess.Popen([wine.WINE_RUN, exe, how, windows_path, str(ms)],
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            line = self.process.stdout.readline()
            if line.strip() == b"held":
                break
            self.process.wait(30)
            sys.stderr.write("logcase: logholder did not hold %s: %r\n" % (windows_path, self.process.stderr.read()))
            time.sleep(0.5)
        case.assertEqual(b"held", line.strip(), "logholder holds the log")
        self.held_at = time.monotonic()
        case.addCleanup(self.end)

    def wait(self, timeout=120):
        return self.process.wait(timeout)

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def small_disk(case, size_kib):
    """A tmpfs of size_kib KiB, unmounted after the test; None when this
    machine cannot mount one (not root, no tmpfs). Its root is open to its
    owner only, as a log folder must be (a tmpfs is open to all by default,
    and the service refuses a folder others may change)."""
    folder = tempfile.mkdtemp(prefix="orva-full-")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk,mode=0700" % size_kib, "tmpfs", folder],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    if not mounted:
        os.rmdir(folder)
        return None
    case.addCleanup(os.rmdir, folder)
    case.addCleanup(subprocess.run, ["umount", "-l", folder])
    return folder


def fill(folder, leave_kib):
    """Fills the disk of folder up to leave_kib KiB; returns the filler's path."""
    stat = os.statvfs(folder)
    free = stat.f_bavail * stat.f_frsize
    filler = os.path.join(folder, "filler")
    with open(filler, "wb") as f:
        f.write(b"\0" * max(0, free - leave_kib * 1024))
    return filler
