"""Tests of the capture converter: run with python3 -m unittest (CTest does)."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import capture2record  # noqa: E402

CAPTURE = """# source: somewhere
# note: made up

Event: Newchannel
Channel: SIP/201-00000001
ChannelState: 0
CallerIDName: <unknown> & co
Uniqueid: host-1529936241.98
Linkedid: host-1529936241.98
ChanVariable: a=1
ChanVariable: b=2
AccountCode: 

Response: Success
ActionID: 1

Event: DialState
Channel: SIP/201-00000001

Event: UserEvent
UserEvent: Other

Event: UserEvent
UserEvent: StartRecording
recordingfile: x.wav

Event: Hangup
Channel: SIP/201-00000001
Uniqueid: host-1529936245.98
Cause-txt: Normal Clearing
"""


class ConvertTest(unittest.TestCase):
    def lines(self, **kw):
        return capture2record.convert(CAPTURE, **kw)

    def test_keeps_what_the_connector_forwards_and_numbers_every_message(self):
        lines = self.lines()
        names = [line.split(" ")[1] for line in lines]
        self.assertEqual(names, ["Newchannel", "UserEvent", "Hangup"])
        numbers = [json.loads(line[line.index("{"):])["#"] for line in lines]
        self.assertEqual(numbers, ["0", "4", "5"])  # the dropped messages keep their numbers

    def test_all_keeps_everything(self):
        self.assertEqual(len(self.lines(keep_all=True)), 6)

    def test_payload_form(self):
        line = self.lines()[0]
        self.assertTrue(line.startswith("AMI[2018-06-25T14:17:21Z] Newchannel {"))
        payload = line[line.index("{"):]
        self.assertIn('"CallerIDName":"\\u003cunknown\\u003e \\u0026 co"', payload)
        data = json.loads(payload)
        self.assertEqual(list(data), sorted(data))
        self.assertEqual(data["ChanVariable"], "b=2")  # the last duplicate wins
        self.assertEqual(data["AccountCode"], "")
        self.assertEqual(data["Time"], "2018-06-25T14:17:21Z")

    def test_time_rises_by_step_and_follows_unique_ids(self):
        times = [json.loads(line[line.index("{"):])["Time"] for line in self.lines()]
        self.assertEqual(times, ["2018-06-25T14:17:21Z", "2018-06-25T14:17:21.04Z", "2018-06-25T14:17:25Z"])

    def test_start_and_zone(self):
        lines = self.lines(start="2021-05-04T10:00:00+03:00", step_ms=250)
        times = [json.loads(line[line.index("{"):])["Time"] for line in lines]
        self.assertEqual(times, ["2021-05-04T10:00:00+03:00", "2021-05-04T10:00:01+03:00",
                                 "2021-05-04T10:00:01.25+03:00"])
        self.assertTrue(lines[2].startswith("AMI[2021-05-04T10:00:01+03:00] Hangup "))
        zoned = self.lines(zone="+02:00")
        self.assertIn('"Time":"2018-06-25T16:17:21+02:00"', zoned[0])

    def test_json_string_matches_the_service_writer(self):
        self.assertEqual(capture2record.json_string('a"\\\n\t\x01\b<>&\u2028é'),
                         '"a\\"\\\\\\n\\t\\u0001\\u0008\\u003c\\u003e\\u0026\\u2028é"')

    def test_crlf_and_missing_final_blank_line(self):
        lines = capture2record.convert("Event: A\r\nX: 1\r\n\r\nEvent: B\r\nY: 2")
        self.assertEqual([line.split(" ")[1] for line in lines], ["A", "B"])
        self.assertIn('"X":"1"', lines[0])


if __name__ == "__main__":
    unittest.main()
