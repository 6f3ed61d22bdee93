"""The event identifiers of the controller's message file
(WindowsService/resources/orvasvcmsg.mc), by their symbolic names
(MSG_SERVER_STARTED, ...), numbered as the message compiler numbers them:
read from the message file's source, so no test holds a copy of a number."""

import os
import re

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "WindowsService", "resources",
                      "orvasvcmsg.mc")


def message_ids():
    """{symbolic name: identifier} of every message: severity in the top two
    bits, the facility, the code."""
    severities = {"Success": 0, "Informational": 1, "Warning": 2, "Error": 3}
    ids = {}
    with open(SOURCE, encoding="utf-8") as source:
        entry = {}
        for line in source:
            m = re.match(r"^(MessageId|Severity|Facility|SymbolicName)=(\S+)", line)
            if m:
                entry[m.group(1)] = m.group(2)
            if "SymbolicName" in entry and "MessageId" in entry and "Severity" in entry:
                ids[entry["SymbolicName"]] = (severities[entry["Severity"]] << 30) | (1 << 16) | int(
                    entry["MessageId"], 0)
                entry = {}
    return ids


globals().update(message_ids())
