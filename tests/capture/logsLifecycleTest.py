"""The logs' lifecycle under Wine's service control manager: a rotation at a
time of LogRotateAt (one minute ahead) of a busy log and an idle one;
control 201 during a 16 MiB burst; rotation at each start and
orvasvc -rotate; and archives of LogCompress that Python's gzip reads back
to exactly the bytes the server wrote."""

import gzip
import os
import re
import shutil
import time
import unittest

from orvatest import wine
from orvatest.service import RUNNING, STOPPED, ServiceCase
from logcase import numbered_files, read, read_if_there

ROTATE_CONTROL = 201


def send_control(inst, code):
    """servicecontrol.exe's one line for the control sent to the service."""
    tool = os.path.join(wine.BIN_DIR, "servicecontrol.exe")
    return wine.run([tool, inst.name, str(code)]).stdout


def logs_folder(inst):
    return os.path.join(inst.root_dir, "logs")


def dated_files(folder, stem):
    """{(date, sequence): name} of the dated files of stem.log."""
    found = {}
    for name in os.listdir(folder):
        m = re.match(r"%s\.(\d{4}-\d\d-\d\d)(?:\.([1-9]\d*))?\.log$" % re.escape(stem), name)
        if m:
            found[(m.group(1), int(m.group(2) or 0))] = name
    return found


class LogLifecycle(ServiceCase):
    def test_a_time_one_minute_ahead_rotates_an_idle_log_and_a_busy_one(self):
        inst = self.installation()
        inst.set_text("LogFileSize", "1000000")
        # Times missed while the service was not yet running are not caught
        # up: a start that a busy machine made late is stopped and tried
        # again with a later time.
        for attempt in range(3):
            # The next whole minute, or the one after when it is too close.
            now = time.localtime()
            ahead = 1 if now.tm_sec < 45 else 2
            due_at = (int(time.time()) // 60 + ahead) * 60
            due = time.localtime(due_at)
            at = "%02d:%02d" % (due.tm_hour, due.tm_min)
            seconds_to_due = due_at - time.time()
            # 4 KiB every 100 ms, on until 20 s past the time.
            busy = 4096 * 10 * (int(seconds_to_due) + 20)
            inst.set_parameters("-err", "idle-line", "-outbytes", str(busy), "-pace", "100")
            inst.set_text("LogRotateAt", at)
            inst.start()
            inst.wait_for_state(RUNNING, 60)
            if time.time() < due_at - 2:
                break
            inst.stop_and_wait()
            shutil.rmtree(logs_folder(inst), ignore_errors=True)
        else:
            self.fail("the service never ran before the time it was given")
        folder = logs_folder(inst)
        rotated = wine.wait_for(lambda: os.path.isdir(folder) and len(dated_files(folder, "main-out")) == 1
                                and len(dated_files(folder, "main-err")) == 1, seconds_to_due + 60)
        self.assertTrue(rotated, "no rotation at %s: %r" % (at, sorted(os.listdir(folder))))
        expected = wine.launcher_numbered_output(busy)
        out = dated_files(folder, "main-out")
        whole = lambda: len(read(os.path.join(folder, list(out.values())[0]))) + \
            os.path.getsize(os.path.join(folder, "main-out.log")) >= len(expected)
        self.assertTrue(wine.wait_for(whole, 120), "the busy server never finished")
        inst.stop_and_wait()

        day = time.strftime("%Y-%m-%d", now)
        self.assertEqual([(day, 0)], list(out.keys()))
        before = read(os.path.join(folder, out[(day, 0)]))
        after = read(os.path.join(folder, "main-out.log"))
        self.assertTrue(before and after, "the busy log was rotated while it was written")
        self.assertTrue(before + after == expected, "rotated and live log differ from what the server wrote")
        self.assertTrue(before.endswith(b"\n"), "the rotation came between two batches of whole lines")
        # The idle log: its line in the rotated file, no new log after it.
        err = dated_files(folder, "main-err")
        self.assertEqual(b"idle-line\n", read(os.path.join(folder, err[(day, 0)])))
        self.assertFalse(os.path.exists(os.path.join(folder, "main-err.log")))
        self.assertEqual({}, numbered_files(folder, "main-out"))

    def test_control_201_during_a_16mb_burst_adds_one_rotated_file_per_log(self):
        burst = 16 * 1024 * 1024
        inst = self.installation("-together", "-outbytes", str(burst), "-errbytes", str(burst), "-pace", "1")
        inst.set_text("LogFileSize", "1000000")
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        folder = logs_folder(inst)
        out_log = os.path.join(folder, "main-out.log")
        self.assertTrue(wine.wait_for(lambda: os.path.exists(out_log) and os.path.getsize(out_log) > 1024 * 1024, 60))
        answer = send_control(inst, ROTATE_CONTROL)
        self.assertIn("ControlService SUCCESS", answer)
        expected = wine.launcher_numbered_output(burst)

        def logged(which):
            files = numbered_files(folder, "main-" + which)
            names = [files[n] for n in sorted(files)] + ["main-%s.log" % which]
            return [read_if_there(os.path.join(folder, n)) for n in names]
        self.assertTrue(wine.wait_for(lambda: sum(map(len, logged("out"))) >= burst
                                      and sum(map(len, logged("err"))) >= burst, 120))
        inst.stop_and_wait()
        for which in ("out", "err"):
            self.assertEqual([1], sorted(numbered_files(folder, "main-" + which)), which)
            parts = logged(which)
            self.assertTrue(all(parts), "%s: a rotated and a live part" % which)
            self.assertTrue(parts[0].endswith(b"\n"), "%s: no line torn at the rotation" % which)
            self.assertTrue(b"".join(parts) == expected, "%s: the logs differ from what the server wrote" % which)

    def test_each_start_rotates_the_previous_runs_log_and_orvasvc_rotate_rotates_now(self):
        inst = self.installation("-out", "first-run")
        inst.set_dword("LogRotateOnStart", 1)
        folder = logs_folder(inst)
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        self.assertTrue(wine.wait_for(lambda: inst.log_text() == "first-run\n", 30))
        inst.stop_and_wait()
        inst.set_parameters("-out", "second-run")
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        self.assertTrue(wine.wait_for(lambda: inst.log_text() == "second-run\n", 30))
        self.assertEqual(b"first-run\n", read(os.path.join(folder, "main-out1.log")))

        result = wine.orvasvc(["-rotate", inst.name], bin_dir=inst.bin_dir)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        self.assertEqual("The logs of %s are rotated now.\n" % inst.name, result.stdout.replace("\r\n", "\n"))
        self.assertTrue(wine.wait_for(lambda: os.path.exists(os.path.join(folder, "main-out2.log")), 30))
        self.assertEqual(b"second-run\n", read(os.path.join(folder, "main-out2.log")))
        inst.stop_and_wait()
        # No standard-error output at all: nothing to rotate.
        self.assertEqual(["main-out1.log", "main-out2.log"], sorted(os.listdir(folder)))

        result = wine.orvasvc(["-rotate", inst.name], bin_dir=inst.bin_dir)
        self.assertEqual(1, result.returncode)
        self.assertIn("ControlService failed with error status 1062", result.stdout)

    def test_compressed_archives_decompress_to_exactly_the_plain_bytes(self):
        size = 650000
        inst = self.installation("-outbytes", str(size))
        inst.set_text("LogFileSize", "200")
        inst.set_dword("LogCompress", 1)
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        folder = logs_folder(inst)

        def archives():
            names = os.listdir(folder)
            if any(re.match(r"main-out\d+\.log(\.gz\.tmp)?$", n) for n in names):
                return None  # a rotated file still plain
            found = {int(m.group(1)): n for n in names for m in [re.match(r"main-out(\d+)\.log\.gz$", n)] if m}
            data = b"".join(gzip.decompress(read(os.path.join(folder, found[k]))) for k in sorted(found))
            live = os.path.join(folder, "main-out.log")
            return (found, data + (read(live) if os.path.exists(live) else b""))
        self.assertTrue(wine.wait_for(lambda: archives() and len(archives()[1]) >= size, 60),
                        sorted(os.listdir(folder)))
        inst.stop_and_wait()
        found, data = archives()
        self.assertEqual(list(range(1, len(found) + 1)), sorted(found))
        self.assertGreaterEqual(len(found), 3)
        self.assertTrue(data == wine.launcher_numbered_output(size), "the archives differ from what the server wrote")


if __name__ == "__main__":
    unittest.main()
