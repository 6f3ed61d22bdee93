"""Logs shared by two services under Wine's service control manager: both
run the sample launcher, which writes 20,000 numbered lines tagged with its
service, into one SystemOut path rotated at the smallest LogFileSize. Every
line of both lands once, whole; with the ring full, the oldest numbered files
go first and nothing of the run is lost. A burst of 16 MB leaves every
rotated file within the bound."""

import os
import unittest

from orvatest import wine
from orvatest.service import RUNNING, STOPPED, ServiceCase
from orvatest.events import *
from logcase import folder_bytes, lines_by_tag, log_data, log_size, numbered_files, read

LINES = 20000
LIMIT = 200 * 1024
SLACK = 64 * 1024


class SharedLog(ServiceCase):
    def two_services(self):
        """Services A and B writing into shared\\main.log below A's root; their
        servers begin writing once both services run."""
        size = 64 * LINES
        gate = wine.unique_name("gate")
        self.gate = os.path.join(wine.WINEPREFIX, "drive_c", "orva-tests", gate)
        win_gate = "C:\\orva-tests\\" + gate
        a = self.installation("-waitfor", win_gate, "-tag", "A", "-outbytes", str(size))
        b = self.installation("-waitfor", win_gate, "-tag", "B", "-outbytes", str(size))
        self.addCleanup(lambda: os.path.exists(self.gate) and os.remove(self.gate))
        folder = os.path.join(a.root_dir, "shared")
        for inst in (a, b):
            inst.set_text("SystemOut", a.win_root + r"\shared\main.log")
            inst.set_text("LogFileSize", "200")
        expected = {tag: wine.launcher_numbered_output(size, tag) for tag in (b"A", b"B")}
        return a, b, folder, expected

    def run_both(self, a, b, folder, total):
        log = wine.WineLog()
        for inst in (a, b):
            inst.start()
        for inst in (a, b):
            inst.wait_for_state(RUNNING, 60)
        with open(self.gate, "wb"):
            pass
        wine.wait_for(lambda: folder_bytes(folder) >= total, 120)
        for inst in (a, b):
            inst.stop()
        for inst in (a, b):
            inst.wait_for_state(STOPPED, 60)
        for inst in (a, b):
            self.assertEqual([], self.events_of(log, inst, MSG_LOG_OUTPUT_DROPPED))
            self.assertEqual([], self.events_of(log, inst, MSG_LOG_WRITER_ABANDONED))

    def test_every_line_of_both_services_lands_once_and_whole(self):
        a, b, folder, expected = self.two_services()
        self.run_both(a, b, folder, 2 * 64 * LINES)
        self.assertGreater(len(numbered_files(folder, "main")), 5, "the shared log rotated")
        got = lines_by_tag(self, log_data(folder, "main"), [b"A", b"B"])
        for tag in (b"A", b"B"):
            self.assertTrue(got[tag] == expected[tag], "%s: a line was lost, doubled or torn" % tag)

    def test_a_full_ring_replaces_the_oldest_files_and_keeps_the_run_whole(self):
        """The ring is full, as after a long run, and both services' ring
        positions (CurrentOverwriteLog 995) point at files written lately:
        the files written longest ago (numbers 300 on) are replaced instead,
        and what is kept of each server is one run that ends with its last
        line."""
        a, b, folder, expected = self.two_services()
        os.makedirs(folder)
        now = os.path.getmtime(folder)
        old_bytes = 0
        for number in range(1, 1001):
            path = os.path.join(folder, "main%d.log" % number)
            with open(path, "wb") as f:
                old_bytes += f.write(b"old %d\n" % number)
            age = (number - 300) % 1000  # 300 oldest, 299 newest
            os.utime(path, (now - 100000 + age * 60, now - 100000 + age * 60))
        for inst in (a, b):
            inst.set_dword("CurrentOverwriteLog", 995)
        # The few old files replaced are under a kilobyte in all.
        self.run_both(a, b, folder, old_bytes - 1000 + 2 * 64 * LINES)

        replaced = [n for n in range(1, 1001)
                    if not read(os.path.join(folder, "main%d.log" % n)).startswith(b"old ")]
        self.assertGreater(len(replaced), 5)
        self.assertEqual(list(range(300, 300 + len(replaced))), replaced, "the oldest files go first")
        got = lines_by_tag(self, log_data(folder, "main", replaced), [b"A", b"B"])
        for tag in (b"A", b"B"):
            self.assertTrue(expected[tag].endswith(got[tag]), "%s: the kept lines are one run to the end" % tag)
            self.assertTrue(got[tag] == expected[tag], "%s: nothing of the run was replaced" % tag)


class Burst(ServiceCase):
    def test_a_16_mb_burst_leaves_every_rotated_file_within_the_bound(self):
        size = 16 * 1024 * 1024
        inst = self.installation("-outbytes", str(size))
        inst.set_text("LogFileSize", "200")
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        folder = os.path.join(inst.root_dir, "logs")
        wine.wait_for(lambda: log_size(folder, "main-out") >= size, 120)
        inst.stop()
        inst.wait_for_state(STOPPED, 60)
        files = numbered_files(folder, "main-out")
        self.assertEqual(list(range(1, len(files) + 1)), sorted(files))
        for number in sorted(files):
            data = read(os.path.join(folder, files[number]))
            self.assertGreater(len(data), LIMIT, files[number])
            self.assertLessEqual(len(data), LIMIT + SLACK, files[number])
            self.assertTrue(data.endswith(b"\n"), files[number])
        self.assertTrue(log_data(folder, "main-out") == wine.launcher_numbered_output(size))


if __name__ == "__main__":
    unittest.main()
