"""A disk that stays full for a minute under Wine's service control manager
(a small tmpfs, where root can mount one): the server writes paced numbered
lines throughout. The first batch is kept for the retry budget while the
queue takes in what the server writes; after it, each batch is tried once and
dropped, so the server keeps its pace. Once room is made the log is written
again, and the loss the events report is exactly what the log lacks, in
whole lines."""

import os
import time
import unittest

from orvatest import wine
from orvatest.service import RUNNING, STOPPED, ServiceCase
from orvatest.events import *
from logcase import fill, longest_write_ms, read, small_disk

PACE_MS = 10
FULL_SECONDS = 60
STALL_LIMIT_MS = 2000


class PersistentFullDisk(ServiceCase):
    def test_a_disk_full_for_a_minute_costs_the_server_nothing_and_the_loss_is_told(self):
        disk = small_disk(self, 64 * 1024)
        if disk is None:
            self.skipTest("no tmpfs can be mounted here (needs root)")
        filler = fill(disk, 96)
        size = 4096 * ((FULL_SECONDS + 20) * 1000 // PACE_MS)
        inst = self.installation("-pace", str(PACE_MS), "-timewrites", "-outbytes", str(size))
        inst.set_text("SystemOut", wine.windows_path(os.path.join(disk, "out.log")))
        inst.set_text("LogFileSize", "100000")
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        full_since = time.monotonic()
        self.wait_for_event(log, inst, MSG_LOG_WRITE_FAILED)
        self.wait_for_event(log, inst, MSG_LOG_OUTPUT_DROPPED, timeout=60)
        time.sleep(max(0, full_since + FULL_SECONDS - time.monotonic()))
        os.remove(filler)
        self.assertTrue(wine.wait_for(lambda: longest_write_ms(inst) is not None, 120), "the output ended")
        inst.stop()
        inst.wait_for_state(STOPPED, 60)

        self.assertLessEqual(longest_write_ms(inst), STALL_LIMIT_MS, "the server's longest write, in ms")
        data = read(os.path.join(disk, "out.log"))
        expected = wine.launcher_numbered_output(size)
        # What landed is whole lines of the output, in order, with stretches
        # missing: each line of the log is the next line of the output, or a
        # later one.
        lines = data.split(b"\n")
        self.assertEqual(b"", lines.pop(), "the last line is whole")
        at = 0
        for line in lines:
            found = expected.find(line + b"\n", at)
            self.assertGreaterEqual(found, at, "a torn or misplaced line: %r" % line[:40])
            self.assertTrue(found == 0 or expected[found - 1:found] == b"\n")
            at = found + len(line) + 1
        self.assertTrue(data.endswith(expected[-64:]), "the last line landed")
        reported = sum(int(e.strings[1]) for e in self.events_of(log, inst, MSG_LOG_WRITTEN_AGAIN))
        self.assertGreater(reported, 0)
        self.assertEqual(len(expected) - len(data), reported, "the loss reported is what the log lacks")
        self.assertEqual([], self.events_of(log, inst, MSG_LOG_WRITER_ABANDONED))
        # Each episode tells its failure once and its end once, with what it
        # lost. A full tmpfs still takes a batch small enough for the rest of
        # the log's last page: such a batch lands and ends the episode early,
        # so a busy machine may see the minute as two or three episodes, never
        # one per batch.
        failed = self.events_of(log, inst, MSG_LOG_WRITE_FAILED)
        dropped = self.events_of(log, inst, MSG_LOG_OUTPUT_DROPPED)
        self.assertTrue(1 <= len(failed) <= 3, failed)
        self.assertEqual(len(failed), len(self.events_of(log, inst, MSG_LOG_WRITTEN_AGAIN)))
        self.assertTrue(1 <= len(dropped) <= len(failed), dropped)


if __name__ == "__main__":
    unittest.main()
