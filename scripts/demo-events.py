#!/usr/bin/env python3
"""demo-events.py BOOT_LOG OFFSET SOURCE

Prints the events that SOURCE raised in a Wine prefix's boot log after byte
OFFSET, one per line, with the message text the Event Viewer would show,
rendered from the event table of docs/operators-guide.md."""

import os
import re
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The tests' own reader of Wine's event traces: one parser for both.
sys.path.insert(0, os.path.join(root, "tests"))
from orvatest import wine  # noqa: E402

TYPES = {1: "error", 2: "warning", 4: "information"}
HEADER = "| Identifier | Type | Insertion strings | Raised when | Message text |"


def message_texts():
    """{identifier: message text with %n markers} from the guide's event table."""
    texts = {}
    with open(os.path.join(root, "docs", "operators-guide.md"), encoding="utf-8") as f:
        lines = [line.strip() for line in f]
    if HEADER not in lines:
        return texts
    for line in lines[lines.index(HEADER) + 2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip("|").split("|")]
        if len(cells) == 5:
            texts[int(cells[0], 16)] = cells[4].strip("`")
    return texts


def render(text, strings):
    # System texts end in a line break; the Event Viewer shows one line.
    strings = [s.strip() for s in strings]
    return re.sub(r"%(\d+)", lambda m: strings[int(m.group(1)) - 1]
                  if int(m.group(1)) <= len(strings) else m.group(0), text)


def main():
    path, offset, source = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(path, "rb") as f:
        f.seek(offset)
        text = f.read().decode("latin-1").replace("\r\n", "\n")
    texts = message_texts()
    events = [e for e in wine.parse_events(text) if e.source == source]
    for e in events:
        message = texts.get(e.id)
        shown = render(message, e.strings) if message else ", ".join(e.strings)
        print("    %-11s 0x%08X  %s" % (TYPES.get(e.type, str(e.type)), e.id, shown))
    if not events:
        print("    (none)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
