"""A small scripted PBX that writes record files the way callvane records a
live Asterisk 16 with PJSIP telephones: full channel headers, Uniqueid and
Linkedid, ChannelState numbers, Local ;1/;2 pairs, bridges with unique ids,
and the "#" and "Time" keys the connector adds. Events the connector drops
(DialEnd, DialState, NewConnectedLine, HangupRequest, SoftHangupRequest,
LocalOptimization*) are not written, as they would not be in a recording.

Scenario scripts (samples.py) drive it: create channels, change their
states, dial, bridge, hang up, and write "Variable" lines where callvane asks
the PBX for a channel variable while it processes the preceding event.
"""

import datetime as dt
import os
import random
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "capture2record"))
from capture2record import format_time, json_object, json_string  # noqa: E402

STATE_DESC = {0: "Down", 1: "Rsrvd", 2: "OffHook", 3: "Dialing", 4: "Ring", 5: "Ringing", 6: "Up", 7: "Busy"}
ZONE = dt.timezone(dt.timedelta(hours=3))


class Chan:
    def __init__(self, name, uniqueid, linkedid, cid_num, cid_name, context, exten, state,
                 conn_num="<unknown>", conn_name="<unknown>", priority=1, language="en", account=""):
        self.name = name
        self.uniqueid = uniqueid
        self.linkedid = linkedid
        self.cid_num = cid_num
        self.cid_name = cid_name
        self.context = context
        self.exten = exten
        self.state = state
        self.conn_num = conn_num
        self.conn_name = conn_name
        self.priority = priority
        self.language = language
        self.account = account

    def block(self, prefix=""):
        return {
            prefix + "Channel": self.name,
            prefix + "ChannelState": str(self.state),
            prefix + "ChannelStateDesc": STATE_DESC.get(self.state, "Unknown"),
            prefix + "CallerIDNum": self.cid_num,
            prefix + "CallerIDName": self.cid_name,
            prefix + "ConnectedLineNum": self.conn_num,
            prefix + "ConnectedLineName": self.conn_name,
            prefix + "Language": self.language,
            prefix + "AccountCode": self.account,
            prefix + "Context": self.context,
            prefix + "Exten": self.exten,
            prefix + "Priority": str(self.priority),
            prefix + "Uniqueid": self.uniqueid,
            prefix + "Linkedid": self.linkedid,
        }


class Bridge:
    def __init__(self, uniqueid, kind="basic", technology="simple_bridge", creator="<unknown>", name="<unknown>"):
        self.uniqueid = uniqueid
        self.kind = kind
        self.technology = technology
        self.creator = creator
        self.name = name
        self.channels = []

    def block(self, prefix="Bridge"):
        return {
            prefix + "Uniqueid": self.uniqueid,
            prefix + "Type": self.kind,
            prefix + "Technology": self.technology,
            prefix + "Creator": self.creator,
            prefix + "Name": self.name,
            prefix + "NumChannels": str(len(self.channels)),
            prefix + "VideoSourceMode": "none",
        }


class Pbx:
    """One AMI connection's worth of events, in the order they are written."""

    PHONES = {
        "201": "Alice Smith",
        "202": "Bob Jones",
        "203": "Carol White",
        "204": "Dave Brown",
        "205": "Eve Miller",
    }

    def __init__(self, start, seed=1, first_uniqueid=100, first_channel=0x10):
        self.t = dt.datetime.fromisoformat(start)
        self.rand = random.Random(seed)
        self.seq = 0
        self.uid = first_uniqueid
        self.chan_seq = first_channel
        self.local_seq = first_channel // 4
        self.lines = []

    # Time.
    def wait(self, seconds):
        self.t += dt.timedelta(seconds=seconds)

    def _step(self):
        self.t += dt.timedelta(microseconds=self.rand.randint(300, 4000))

    # Output.
    def event(self, name, headers, privilege="call,all"):
        h = {"Event": name, "Privilege": privilege}
        h.update(headers)
        self.seq += 1
        h["#"] = str(self.seq)
        h["Time"] = format_time(self.t, fraction=True)
        self.lines.append("AMI[%s] %s %s" % (format_time(self.t, fraction=False), name, json_object(h)))
        self._step()

    def variable(self, chan, variable, value):
        """The answer to a GetVar callvane sends while handling the previous event."""
        name = chan.name if isinstance(chan, Chan) else chan
        payload = "{%s:%s,%s:%s,%s:%s}" % (json_string("Channel"), json_string(name), json_string("Variable"),
                                           json_string(variable), json_string("Value"), json_string(value))
        self.lines.append("AMI[%s] Variable %s" % (format_time(self.t, fraction=False), payload))

    def write(self, path):
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            f.write("".join(line + "\n" for line in self.lines))

    # Ids.
    def _uniqueid(self):
        self.uid += 1
        return "%d.%d" % (int(self.t.timestamp()), self.uid)

    def bridge(self, **kw):
        b = Bridge(str(uuid.UUID(int=self.rand.getrandbits(128), version=4)), **kw)
        self.event("BridgeCreate", b.block())
        return b

    # Channels.
    def _new(self, name, linked, **kw):
        uniqueid = self._uniqueid()
        c = Chan(name, uniqueid, linked.linkedid if linked else uniqueid, **kw)
        self.event("Newchannel", c.block())
        return c

    def phone(self, ext, exten, linked=None, state=4, context="from-internal", cid_num=None, cid_name=None,
              conn=None):
        """A PJSIP telephone channel: Ring when the phone places a call, Down when it is called."""
        self.chan_seq += 1
        name = "PJSIP/%s-%08x" % (ext, self.chan_seq)
        kw = {}
        if conn:
            kw = {"conn_num": conn.cid_num, "conn_name": conn.cid_name}
        return self._new(name, linked, cid_num=cid_num or ext, cid_name=cid_name or self.PHONES.get(ext, ""),
                         context=context, exten=exten, state=state, **kw)

    def trunk(self, number, exten, linked=None, state=4, name="mts-trunk", context="from-pstn", cid_name=None,
              conn=None):
        self.chan_seq += 1
        kw = {}
        if conn:
            kw = {"conn_num": conn.cid_num, "conn_name": conn.cid_name}
        return self._new("PJSIP/%s-%08x" % (name, self.chan_seq), linked, cid_num=number,
                         cid_name=cid_name if cid_name is not None else number, context=context, exten=exten,
                         state=state, **kw)

    def local_pair(self, number, context, linked, caller=None):
        """Local/<number>@<context>-<seq>;1 and ;2, as a Dial or Queue to a Local channel creates them."""
        self.local_seq += 1
        base = "Local/%s@%s-%08x" % (number, context, self.local_seq)
        one = self._new(base + ";1", linked, cid_num="<unknown>", cid_name="<unknown>", context=context,
                        exten=number, state=0)
        two = self._new(base + ";2", linked, cid_num="<unknown>", cid_name="<unknown>", context=context,
                        exten=number, state=4)
        if caller:
            two.cid_num, two.cid_name = caller.cid_num, caller.cid_name
            one.conn_num, one.conn_name = caller.cid_num, caller.cid_name
        self.event("LocalBridge", dict(one.block("LocalOne"), **two.block("LocalTwo"), Context=context,
                                       Exten=number, LocalOptimization="Yes"))
        return one, two

    def newstate(self, c, state):
        c.state = state
        self.event("Newstate", c.block())

    def newexten(self, c, application, data, exten=None, context=None, priority=None):
        if exten is not None:
            c.exten = exten
        if context is not None:
            c.context = context
        c.priority = priority if priority is not None else c.priority
        self.event("Newexten", dict(c.block(), Extension=c.exten, Application=application, AppData=data),
                   privilege="dialplan,all")
        c.priority += 1

    def varset(self, c, variable, value):
        self.event("VarSet", dict(c.block(), Variable=variable, Value=value), privilege="dialplan,all")

    def callerid(self, c, number, name):
        c.cid_num, c.cid_name = number, name
        self.event("NewCallerid", dict(c.block(), **{"CID-CallingPres": "0 (Presentation Allowed, Not Screened)"}))

    def dial(self, src, dst, dialstring):
        """DialBegin; `src` None is the first leg of an originate."""
        dst.exten = src.exten if src else dst.exten
        dst.context = src.context if src else dst.context
        if src:
            dst.conn_num, dst.conn_name = src.cid_num, src.cid_name
        headers = dict(dst.block("Dest"), DialString=dialstring)
        if src:
            headers.update(src.block())
        self.event("DialBegin", headers)

    def enter(self, b, c):
        b.channels.append(c)
        self.event("BridgeEnter", dict(b.block(), **c.block()))

    def leave(self, b, c):
        b.channels.remove(c)
        self.event("BridgeLeave", dict(b.block(), **c.block()))

    def destroy(self, b):
        self.event("BridgeDestroy", b.block())

    def hangup(self, c, cause=16, text="Normal Clearing"):
        self.event("Hangup", dict(c.block(), Cause=str(cause), **{"Cause-txt": text}))

    # Composite steps.
    def answer_and_bridge(self, caller, callee):
        """The callee answers, the Dial answers the caller, both enter a new basic bridge."""
        self.newstate(callee, 6)
        if caller.state != 6:
            self.newstate(caller, 6)
        b = self.bridge()
        self.enter(b, callee)
        self.enter(b, caller)
        return b

    def end_bridge(self, b, first, second, first_cause=(16, "Normal Clearing"), second_cause=(16, "Normal Clearing")):
        """`first` hangs up: both leave the bridge, it is destroyed, both channels hang up."""
        self.leave(b, first)
        self.leave(b, second)
        self.destroy(b)
        self.hangup(first, *first_cause)
        self.hangup(second, *second_cause)
