"""Checks that the sample record files are well-formed and up to date with
the generator: run with python3 -m unittest (CTest does)."""

import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import samples  # noqa: E402

SAMPLES = os.path.join(HERE, "..", "..", "samples")


def payload(line):
    return line[line.index("{"):]


class SamplesTest(unittest.TestCase):
    def test_files_match_the_generator(self):
        with tempfile.TemporaryDirectory() as out:
            samples.write_all(out)
            for scenario in samples.SCENARIOS:
                name = scenario.__name__ + ".log"
                with open(os.path.join(out, name), encoding="utf-8") as fresh, \
                        open(os.path.join(SAMPLES, name), encoding="utf-8") as kept:
                    self.assertEqual(fresh.read(), kept.read(), name + " is out of date: run samples.py")

    def test_every_line_is_a_record_line(self):
        for scenario in samples.SCENARIOS:
            name = scenario.__name__
            with open(os.path.join(SAMPLES, name + ".log"), encoding="utf-8") as f:
                lines = f.read().splitlines()
            last_number, last_time = 0, ""
            channels = set()
            for line in lines:
                self.assertRegex(line, r"^AMI\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\] \S+ \{", name)
                event = line.split(" ")[1]
                data = json.loads(payload(line))
                self.assertTrue(all(isinstance(v, str) for v in data.values()), line)
                if event == "Variable":
                    self.assertEqual(list(data), ["Channel", "Variable", "Value"])
                    self.assertIn(data["Channel"], channels, "lookup of an unknown channel: " + line)
                    continue
                self.assertEqual(list(data), sorted(data), "keys out of order: " + line)
                self.assertNotIn("<", payload(line))
                self.assertEqual(data["Event"], event)
                self.assertGreater(int(data["#"]), last_number)
                self.assertGreaterEqual(data["Time"], last_time)
                last_number, last_time = int(data["#"]), data["Time"]
                if event == "Newchannel":
                    channels.add(data["Channel"])
                if "ChannelState" in data and "Channel" in data and event != "Newchannel":
                    self.assertIn(data["Channel"], channels, "event before Newchannel: " + line)

    def test_channels_end_and_bridges_empty(self):
        for scenario in samples.SCENARIOS:
            pbx = scenario()
            live, bridges = set(), {}
            for line in pbx.lines:
                event = line.split(" ")[1]
                if event == "Variable":
                    continue
                data = json.loads(payload(line))
                if event == "Newchannel":
                    live.add(data["Channel"])
                elif event == "Hangup":
                    live.discard(data["Channel"])
                elif event == "BridgeEnter":
                    bridges.setdefault(data["BridgeUniqueid"], set()).add(data["Channel"])
                elif event == "BridgeLeave":
                    bridges[data["BridgeUniqueid"]].remove(data["Channel"])
            self.assertEqual(live, set(), scenario.__name__ + ": channels never hung up")
            self.assertTrue(all(not members for members in bridges.values()), scenario.__name__)


if __name__ == "__main__":
    unittest.main()
