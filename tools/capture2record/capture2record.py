#!/usr/bin/env python3
"""Turns raw AMI captures into record files that callvane can replay.

A capture is AMI text as it crossed the wire: "Name: value" lines, one blank
line after each message, optionally preceded by "# " comment lines. Captures
carry neither the sequence number "#" nor the receipt time "Time" that the
connector adds to every message it reads, so both are made up here:

  "#"     counts every message of the capture from 0, as on one connection;
          messages the connector would drop still take their number, so the
          numbers have the same gaps as in a live recording.
  "Time"  rises by --step (10 ms) per message and jumps forward to the Unix
          second written in a Uniqueid/Linkedid ("1529936241.98" or
          "host-1529936241.98") whenever that second is later, so calls take
          roughly as long as they took on the PBX.

By default the connector's filters are applied, so the output holds what a
live run would have recorded: messages without an Event header, the
black-listed events and user events other than StartRecording and
Interception are left out (--all keeps everything).

Output lines: AMI[<time to the second>] <Event> <JSON of all headers, keys in
ascending byte order>, in the JSON form callvane writes ("<", ">" and "&" as
\\u003c, \\u003e and \\u0026). A header given twice in one message keeps its
last value, as the connector does.

Usage: capture2record.py CAPTURE.ami [-o OUT.log] [--start RFC3339] [--zone +03:00]
       capture2record.py --dir CAPTURE_DIR --out-dir OUT_DIR
"""

import argparse
import datetime as dt
import os
import re
import sys

BLACK_LIST = {
    "", "DialState", "DialEnd", "NewConnectedLine", "HangupRequest", "SoftHangupRequest",
    "LocalOptimizationBegin", "LocalOptimizationEnd", "EndpointDetail", "AuthDetail", "TransportDetail",
    "AorDetail", "EndpointDetailComplete", "ExtensionStateListComplete", "Reload",
}
USER_EVENT_WHITE_LIST = {"StartRecording", "Interception"}

# A Unix time inside an Asterisk unique id: optional "system-" prefix, then seconds.fraction.
UNIQUE_ID_SECONDS = re.compile(r"(?:^|-)(\d{9,10})\.\d+$")

DEFAULT_START = "2021-05-04T10:00:00+03:00"


def json_string(text):
    """A JSON string the way callvane's writer produces it."""
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif ch in "<>&" or code < 0x20:
            out.append("\\u%04x" % code)
        elif ch in "\u2028\u2029":
            out.append("\\u%04x" % code)
        elif ch == "\ufffd" or (0xD800 <= code <= 0xDFFF):
            out.append("\\ufffd")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def json_object(headers):
    """Keys in ascending byte order, compact."""
    items = sorted(headers.items(), key=lambda kv: kv[0].encode("utf-8", "surrogateescape"))
    return "{" + ",".join(json_string(k) + ":" + json_string(v) for k, v in items) + "}"


def read_messages(text):
    """Yields each message of a capture as a dict of headers (last duplicate wins)."""
    message = {}
    seen_content = False
    for raw in text.split("\n"):
        line = raw[:-1] if raw.endswith("\r") else raw
        if not seen_content and line.startswith("#"):
            continue  # the capture's comment header
        if line == "":
            if message:
                yield message
                message = {}
            continue
        seen_content = True
        colon = line.find(":")
        if colon < 0:
            continue  # not a header line; the connector ignores these too
        value = line[colon + 1:]
        if value.startswith(" "):
            value = value[1:]
        message[line[:colon]] = value
    if message:
        yield message


def forwarded(message):
    """Whether the connector would record and forward the message."""
    event = message.get("Event", "")
    if event in BLACK_LIST:
        return False
    if event == "UserEvent":
        return message.get("UserEvent") in USER_EVENT_WHITE_LIST
    return True


def parse_zone(zone):
    if zone in ("Z", "z", "+00:00"):
        return dt.timezone.utc
    m = re.fullmatch(r"([+-])(\d\d):(\d\d)", zone)
    if not m:
        raise ValueError("zone must look like +03:00 or Z")
    delta = dt.timedelta(hours=int(m.group(2)), minutes=int(m.group(3)))
    return dt.timezone(-delta if m.group(1) == "-" else delta)


def format_time(t, fraction):
    text = t.strftime("%Y-%m-%dT%H:%M:%S")
    if fraction and t.microsecond:
        text += ("." + "%06d" % t.microsecond).rstrip("0")
    offset = t.utcoffset()
    if not offset:
        return text + "Z"
    minutes = int(offset.total_seconds()) // 60
    sign = "-" if minutes < 0 else "+"
    minutes = abs(minutes)
    return text + "%s%02d:%02d" % (sign, minutes // 60, minutes % 60)


def unique_id_seconds(message):
    best = None
    for key in ("Uniqueid", "Linkedid", "DestUniqueid", "DestLinkedid"):
        m = UNIQUE_ID_SECONDS.search(message.get(key, ""))
        if m:
            seconds = int(m.group(1))
            best = seconds if best is None else max(best, seconds)
    return best


def convert(text, start=None, zone=None, step_ms=10, keep_all=False):
    """Returns the record lines for a capture's text."""
    tz = parse_zone(zone) if zone else None
    messages = list(read_messages(text))
    clock = None
    if start:
        clock = dt.datetime.fromisoformat(start.replace("Z", "+00:00"))
        if tz:
            clock = clock.astimezone(tz)
    else:
        for message in messages:
            seconds = unique_id_seconds(message)
            if seconds is not None:
                clock = dt.datetime.fromtimestamp(seconds, tz or dt.timezone.utc)
                break
        if clock is None:
            clock = dt.datetime.fromisoformat(DEFAULT_START)
            if tz:
                clock = clock.astimezone(tz)
    step = dt.timedelta(milliseconds=step_ms)
    lines = []
    for number, message in enumerate(messages):
        if number > 0:
            clock += step
        seconds = None if start else unique_id_seconds(message)
        if seconds is not None:
            stamped = dt.datetime.fromtimestamp(seconds, clock.tzinfo)
            if stamped > clock:
                clock = stamped
        if not keep_all and not forwarded(message):
            continue
        headers = dict(message)
        headers["#"] = str(number)
        headers["Time"] = format_time(clock, fraction=True)
        lines.append("AMI[%s] %s %s" % (format_time(clock, fraction=False), headers.get("Event", ""),
                                        json_object(headers)))
    return lines


def convert_file(path, out, args):
    with open(path, encoding="utf-8", errors="replace", newline="") as f:
        lines = convert(f.read(), args.start, args.zone, args.step, args.all)
    data = "".join(line + "\n" for line in lines)
    if out == "-":
        sys.stdout.write(data)
    else:
        with open(out, "w", encoding="utf-8", newline="\n") as f:
            f.write(data)
    return len(lines)


def main(argv):
    parser = argparse.ArgumentParser(description="Convert raw AMI captures into replayable record files.")
    parser.add_argument("capture", nargs="?", help="one capture file")
    parser.add_argument("-o", "--output", default="-", help="record file to write (default: standard output)")
    parser.add_argument("--dir", help="convert every *.ami file of this directory")
    parser.add_argument("--out-dir", help="where --dir writes <name>.log")
    parser.add_argument("--start", help="time of the first message (RFC 3339); default: from the unique ids")
    parser.add_argument("--zone", help="zone offset of the times written, e.g. +03:00 (default: UTC or --start's)")
    parser.add_argument("--step", type=int, default=10, help="milliseconds between messages (default 10)")
    parser.add_argument("--all", action="store_true", help="keep the messages the connector would drop")
    args = parser.parse_args(argv)
    if args.dir:
        if not args.out_dir:
            parser.error("--dir needs --out-dir")
        os.makedirs(args.out_dir, exist_ok=True)
        for name in sorted(os.listdir(args.dir)):
            if not name.endswith(".ami"):
                continue
            out = os.path.join(args.out_dir, name[:-4] + ".log")
            count = convert_file(os.path.join(args.dir, name), out, args)
            print("%s: %d events" % (out, count), file=sys.stderr)
        return 0
    if not args.capture:
        parser.error("give a capture file or --dir")
    convert_file(args.capture, args.output, args)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
