"""The capture under Wine's service control manager: orvasvc.exe runs as a
service with the sample launcher as its server, which writes numbered lines
to both standard handles; with LogFileSize at its minimum the logs rotate,
and after the stop the numbered files and the logs hold every byte once and
in order, without the wake-up byte."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "service"))

import winetest  # noqa: E402
from servicecase import RUNNING, STOPPED, ServiceCase  # noqa: E402


class CapturedOutput(ServiceCase):
    def logged(self, inst, which):
        """The numbered files in number order, then the log itself."""
        folder = os.path.join(inst.root_dir, "logs")
        numbered = {}
        for name in os.listdir(folder):
            m = re.match(r"main-%s(\d+)\.log$" % which, name)
            if m:
                numbered[int(m.group(1))] = name
        names = [numbered[n] for n in sorted(numbered)] + ["main-%s.log" % which]
        data = b""
        for name in names:
            path = os.path.join(folder, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    data += f.read()
        return data, sorted(numbered)

    def test_output_rotates_and_every_byte_lands_once_in_order(self):
        out_bytes, err_bytes = 650000, 300000
        inst = self.installation("-outbytes", str(out_bytes), "-errbytes", str(err_bytes))
        inst.set_text("LogFileSize", "200")
        inst.start()
        inst.wait_for_state(RUNNING, 60)
        winetest.wait_for(lambda: len(self.logged(inst, "out")[0]) >= out_bytes
                          and len(self.logged(inst, "err")[0]) >= err_bytes, 60)
        inst.stop()
        inst.wait_for_state(STOPPED, 60)

        expected = {"out": winetest.launcher_numbered_output(out_bytes),
                    "err": winetest.launcher_numbered_output(err_bytes)}
        for which, text in expected.items():
            data, numbers = self.logged(inst, which)
            self.assertEqual(len(text), len(data), which)
            self.assertTrue(data == text, "%s: the logs differ from what the server wrote" % which)
            # Rotated past 200 KB into the first free numbers.
            self.assertEqual(list(range(1, len(numbers) + 1)), numbers)
            self.assertGreaterEqual(len(numbers), 1 if which == "err" else 2)


if __name__ == "__main__":
    unittest.main()
