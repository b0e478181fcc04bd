#!/usr/bin/env python3
"""Writes samples/demo_day.log: a minute of a small office for the live demo.

Several hand-made samples are shifted in time so that they overlap, the
way calls do on a real PBX, and merged in time order: a busy call, an
intercepted outside call, a cancelled call, an answered call. Played by
callvane-pbxsim --realtime --loop, something happens every few seconds and
the first detail records appear within 20 seconds.

Usage: demo_day.py [OUTPUT]   (default: the repository's samples/demo_day.log)
"""

import datetime as dt
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "capture2record"))
from capture2record import format_time, json_object  # noqa: E402

SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "samples")
START = dt.datetime(2021, 5, 4, 14, 0, 0, tzinfo=dt.timezone(dt.timedelta(hours=3)))
# (sample, seconds after START at which its first event happens)
SCHEDULE = [
    ("internal_busy.log", 0),
    ("interception.log", 1),
    ("internal_caller_cancels.log", 6),
    ("internal_answered.log", 15),
]


def lines_of(name, offset):
    """(time, order, line) for each line, shifted so the sample starts at START + offset."""
    out = []
    first = None
    previous = None
    with open(os.path.join(SAMPLES, name), encoding="utf-8") as f:
        for order, raw in enumerate(f):
            raw = raw.rstrip("\n")
            prefix, _, rest = raw.partition("] ")
            event, _, payload = rest.partition(" ")
            headers = json.loads(payload)
            if "Time" in headers:
                t = dt.datetime.fromisoformat(headers["Time"])
                first = first or t
                shifted = START + dt.timedelta(seconds=offset) + (t - first)
                headers["Time"] = format_time(shifted, True)
            else:
                shifted = previous  # a Variable line goes right after its event
            previous = shifted
            line = "AMI[%s] %s %s" % (format_time(shifted, False), event, json_object(headers))
            out.append((shifted, name, order, line))
    return out


def main(argv):
    output = argv[1] if len(argv) > 1 else os.path.join(SAMPLES, "demo_day.log")
    merged = []
    for name, offset in SCHEDULE:
        merged.extend(lines_of(name, offset))
    merged.sort(key=lambda item: (item[0], SCHEDULE.index(next(s for s in SCHEDULE if s[0] == item[1])), item[2]))
    with open(output, "w", encoding="utf-8") as f:
        for n, (_, _, _, line) in enumerate(merged, 1):
            f.write(line + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
