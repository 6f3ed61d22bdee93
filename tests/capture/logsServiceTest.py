"""The capture under Wine's service control manager: orvasvc.exe runs as a
service with the sample launcher as its server, which writes numbered lines
to both standard handles; with LogFileSize at its minimum the logs rotate,
and after the stop the numbered files and the logs hold every byte once and
in order."""

import os
import re
import time
import unittest

from orvatest import wine
from orvatest.service import RUNNING, STOPPED, ServiceCase
from orvatest.events import *
from logcase import folder_bytes, read_if_there, small_disk


class CapturedOutput(ServiceCase):
    def logged(self, inst, which):
        """The numbered files in number order, then the log itself; nothing
        before the first batch has made the folder. A file that a rotation
        renames between the listing and its reading is left out: the caller
        polls again."""
        folder = os.path.join(inst.root_dir, "logs")
        numbered = {}
        if not os.path.isdir(folder):
            return b"", []
        for name in os.listdir(folder):
            m = re.match(r"main-%s(\d+)\.log$" % which, name)
            if m:
                numbered[int(m.group(1))] = name
        names = [numbered[n] for n in sorted(numbered)] + ["main-%s.log" % which]
        data = b""
        for name in names:
            data += read_if_there(os.path.join(folder, name))
        return data, sorted(numbered)

    def test_output_rotates_and_every_byte_lands_once_in_order(self):
        out_bytes, err_bytes = 650000, 300000
        inst = self.installation("-outbytes", str(out_bytes), "-errbytes", str(err_bytes))
        inst.set_text("LogFileSize", "200")
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        wine.wait_for(lambda: len(self.logged(inst, "out")[0]) >= out_bytes
                          and len(self.logged(inst, "err")[0]) >= err_bytes, 60)
        inst.stop()
        inst.wait_for_state(STOPPED, 60)

        expected = {"out": wine.launcher_numbered_output(out_bytes),
                    "err": wine.launcher_numbered_output(err_bytes)}
        for which, text in expected.items():
            data, numbers = self.logged(inst, which)
            self.assertEqual(len(text), len(data), which)
            self.assertTrue(data == text, "%s: the logs differ from what the server wrote" % which)
            # Rotated past 200 KB into the first free numbers.
            self.assertEqual(list(range(1, len(numbers) + 1)), numbers)
            self.assertGreaterEqual(len(numbers), 1 if which == "err" else 2)

    def test_both_streams_in_one_file_keep_every_line_whole_across_rotations(self):
        """SystemOut and SystemErr name one file; the server writes both
        streams at once from two threads. Every 64-byte line of either stream
        is in the file and its numbered files exactly twice (once per stream),
        whole, and nothing else is."""
        each = 64 * 10000  # whole lines only
        inst = self.installation("-together", "-outbytes", str(each), "-errbytes", str(each))
        inst.set_text("SystemOut", r"{orva.rootdir}\logs\main.log")
        inst.set_text("SystemErr", r"{orva.rootdir}\logs\main.log")
        inst.set_text("LogFileSize", "200")
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        folder = os.path.join(inst.root_dir, "logs")

        wine.wait_for(lambda: folder_bytes(folder) >= 2 * each, 60)
        inst.stop()
        inst.wait_for_state(STOPPED, 60)

        data = b""
        for name in os.listdir(folder):
            self.assertRegex(name, r"^main\d*\.log$")
            with open(os.path.join(folder, name), "rb") as f:
                data += f.read()
        lines = data.split(b"\n")
        self.assertEqual(b"", lines.pop(), "the last line is whole")
        expected = wine.launcher_numbered_output(each).split(b"\n")[:-1]
        counts = {}
        for line in lines:
            counts[line] = counts.get(line, 0) + 1
        self.assertEqual(len(expected) * 2, len(lines), "line count")
        self.assertEqual({line: 2 for line in expected}, counts, "a line was lost, doubled or torn")
        self.assertGreater(len(os.listdir(folder)), 3, "the combined log rotated")

    def test_relative_and_long_form_paths(self):
        """A relative SystemOut lands below the installation root; a \\?\
        SystemErr is written, its missing folders made below the prefix."""
        inst = self.installation("-out", "relative", "-err", "long-form")
        inst.set_text("SystemOut", r"relative\{orva.server.name}.out")
        long_form = "\\\\?\\" + wine.windows_path(os.path.join(inst.root_dir, "long", "form", "main.err"))
        inst.set_text("SystemErr", long_form)
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        out = os.path.join(inst.root_dir, "relative", "main.out")
        err = os.path.join(inst.root_dir, "long", "form", "main.err")
        wine.wait_for(lambda: os.path.exists(out) and os.path.exists(err), 30)
        inst.stop()
        inst.wait_for_state(STOPPED, 60)
        with open(out, "rb") as f:
            self.assertEqual(b"relative\n", f.read())
        with open(err, "rb") as f:
            self.assertEqual(b"long-form\n", f.read())


class FullDisk(ServiceCase):
    def test_a_disk_full_for_a_while_loses_nothing(self):
        """A real full disk: the log's volume has room for a fraction of the
        output; a few seconds later room is made. Every byte lands, once, no
        line is torn, and the episode raises its two events."""
        disk = small_disk(self, 1024)
        if disk is None:
            self.skipTest("no tmpfs can be mounted here (needs root)")
        filler = os.path.join(disk, "filler")
        with open(filler, "wb") as f:
            f.write(b"\0" * (1024 - 96) * 1024)
        size = 64 * 4000  # 256000 bytes of whole lines, more than the room left
        inst = self.installation("-outbytes", str(size))
        inst.set_text("SystemOut", wine.windows_path(os.path.join(disk, "out.log")))
        inst.set_text("LogFileSize", "100000")
        log = wine.WineLog()
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        self.wait_for_event(log, inst, MSG_LOG_WRITE_FAILED)
        time.sleep(2)
        os.remove(filler)
        path = os.path.join(disk, "out.log")
        wine.wait_for(lambda: os.path.getsize(path) >= size, 30)
        inst.stop()
        inst.wait_for_state(STOPPED, 60)
        with open(path, "rb") as f:
            data = f.read()
        self.assertTrue(data == wine.launcher_numbered_output(size), "every byte once and in order")
        self.assertEqual(1, len(self.events_of(log, inst, MSG_LOG_WRITE_FAILED)))
        self.assertEqual([], self.events_of(log, inst, MSG_LOG_OUTPUT_DROPPED))
        self.assertEqual(["0"], [e.strings[1] for e in self.events_of(log, inst, MSG_LOG_WRITTEN_AGAIN)])


if __name__ == "__main__":
    unittest.main()
