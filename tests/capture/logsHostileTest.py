"""Other programs on the machine at the log under Wine's service control
manager: a reader that locks the whole log for 20 s, a stop while it holds
the lock, and a program that holds the log without sharing for 5 s. The
server writes paced numbered lines meanwhile; its writes are never held for
more than 2 s and nothing is lost."""

import os
import time
import unittest

from orvatest import wine
from orvatest.service import RUNNING, STOPPED, ServiceCase
from orvatest.events import *
from logcase import Holder, log_data, longest_write_ms

# A write of 64 lines every 10 ms: some 350 KB/s, well within what the
# queue holds over the longest hold.
PACE_MS = 10
STALL_LIMIT_MS = 2000


class HostileReaders(ServiceCase):
    def paced_server(self, seconds):
        size = 4096 * (seconds * 1000 // PACE_MS)
        inst = self.installation("-pace", str(PACE_MS), "-timewrites", "-outbytes", str(size))
        inst.set_text("LogFileSize", "100000")
        return inst, size

    def held_while_writing(self, inst, how, ms):
        """Starts the service and, once its log exists, has logholder hold it;
        returns the event log reader and the holder."""
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        path = os.path.join(inst.root_dir, "logs", "main-out.log")
        self.assertTrue(wine.wait_for(lambda: os.path.exists(path), 60), "the log was written")
        return log, Holder(self, how, inst.win_root + r"\logs\main-out.log", ms)

    def finish(self, inst, log, size):
        """Waits for the server's output to end, stops the service and checks
        that every byte landed and no write of the server was held long."""
        self.assertTrue(wine.wait_for(lambda: longest_write_ms(inst) is not None, 120), "the output ended")
        inst.stop()
        inst.wait_for_state(STOPPED, 60)
        folder = os.path.join(inst.root_dir, "logs")
        self.assertTrue(log_data(folder, "main-out") == wine.launcher_numbered_output(size),
                        "every byte once and in order")
        self.assertLessEqual(longest_write_ms(inst), STALL_LIMIT_MS, "the server's longest write, in ms")
        self.assertEqual([], self.events_of(log, inst, MSG_LOG_OUTPUT_DROPPED))
        self.assertEqual([], self.events_of(log, inst, MSG_LOG_WRITER_ABANDONED))

    def test_a_reader_locking_the_whole_log_never_holds_the_server(self):
        inst, size = self.paced_server(25)
        log, holder = self.held_while_writing(inst, "lock", 20000)
        holder.wait()
        self.finish(inst, log, size)

    def test_a_stop_while_a_reader_holds_the_lock_ends_within_the_stop_timeout(self):
        inst, size = self.paced_server(25)
        inst.set_text("StopTimeout", "60")
        log, holder = self.held_while_writing(inst, "lock", 20000)
        began = time.monotonic()
        inst.stop()
        inst.wait_for_state(STOPPED, 60)
        self.assertLess(time.monotonic() - began, 60, "stopped within StopTimeout")
        data = log_data(os.path.join(inst.root_dir, "logs"), "main-out")
        self.assertTrue(data.endswith(b"\n") and wine.launcher_numbered_output(size).startswith(data),
                        "what the server wrote before the stop, whole")
        self.assertEqual([], self.events_of(log, inst, MSG_LOG_OUTPUT_DROPPED))
        self.assertEqual([], self.events_of(log, inst, MSG_LOG_WRITER_ABANDONED))

    def test_a_log_held_without_sharing_for_five_seconds_loses_nothing(self):
        inst, size = self.paced_server(15)
        log, holder = self.held_while_writing(inst, "exclusive", 5000)
        self.wait_for_event(log, inst, MSG_LOG_WRITE_FAILED)
        holder.wait()
        self.finish(inst, log, size)
        failed = self.events_of(log, inst, MSG_LOG_WRITE_FAILED)
        self.assertEqual(["CreateFile"], [e.strings[0] for e in failed], "one event for the episode")
        self.assertEqual(["0"], [e.strings[1] for e in self.events_of(log, inst, MSG_LOG_WRITTEN_AGAIN)])


if __name__ == "__main__":
    unittest.main()
