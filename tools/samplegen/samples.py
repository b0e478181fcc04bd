#!/usr/bin/env python3
"""Writes the hand-made sample record files under samples/.

Each scenario below scripts what an Asterisk 16 PBX with PJSIP telephones
sends over AMI for one common situation (see samples/README.md for what each
shows and what callvane makes of it). Output is deterministic: running the
script again gives the same files.

Usage: samples.py [OUTPUT_DIR]   (default: the repository's samples/)
"""

import os
import sys

from pbx import Pbx

DID = "4951112233"
OUTSIDE = "74957771122"


def internal_answered():
    """201 calls 202; 202 answers after 5 s; they talk 42 s; 202 hangs up."""
    p = Pbx("2021-05-04T10:15:30+03:00", seed=1, first_uniqueid=100)
    a = p.phone("201", "202")
    p.newexten(a, "Dial", "PJSIP/202,30,tT", priority=1)
    b = p.phone("202", "s", linked=a, state=0, conn=a)
    p.dial(a, b, "202")
    p.newstate(b, 5)
    p.wait(5)
    br = p.answer_and_bridge(a, b)
    p.wait(42)
    p.end_bridge(br, b, a)
    return p


def internal_busy():
    """201 calls 202; 202 rings 3 s and rejects the call (486 Busy Here)."""
    p = Pbx("2021-05-04T10:20:00+03:00", seed=2, first_uniqueid=120, first_channel=0x20)
    a = p.phone("201", "202")
    p.newexten(a, "Dial", "PJSIP/202,30,tT", priority=1)
    b = p.phone("202", "s", linked=a, state=0, conn=a)
    p.dial(a, b, "202")
    p.newstate(b, 5)
    p.wait(3)
    p.hangup(b, 17, "User busy")
    p.newexten(a, "Busy", "10")
    p.wait(2)
    p.hangup(a, 17, "User busy")
    return p


def internal_no_answer():
    """201 calls 202; 202 rings for the whole 30 s dial timeout; nobody answers."""
    p = Pbx("2021-05-04T10:25:00+03:00", seed=3, first_uniqueid=140, first_channel=0x30)
    a = p.phone("201", "202")
    p.newexten(a, "Dial", "PJSIP/202,30,tT", priority=1)
    b = p.phone("202", "s", linked=a, state=0, conn=a)
    p.dial(a, b, "202")
    p.newstate(b, 5)
    p.wait(30)
    p.hangup(b, 16, "Normal Clearing")
    p.varset(a, "DIALSTATUS", "NOANSWER")
    p.newexten(a, "Hangup", "")
    p.hangup(a, 16, "Normal Clearing")
    return p


def internal_caller_cancels():
    """201 calls 202 and hangs up after 8 s of ringing."""
    p = Pbx("2021-05-04T10:30:00+03:00", seed=4, first_uniqueid=160, first_channel=0x40)
    a = p.phone("201", "202")
    p.newexten(a, "Dial", "PJSIP/202,30,tT", priority=1)
    b = p.phone("202", "s", linked=a, state=0, conn=a)
    p.dial(a, b, "202")
    p.newstate(b, 5)
    p.wait(8)
    p.hangup(b, 16, "Normal Clearing")
    p.hangup(a, 0, "Unknown")
    return p


def incoming_queue():
    """An outside caller dials the company line, waits in queue "support", whose
    member 202 is rung through a Local channel pair; 202 answers after 6 s, the
    Local pair optimises itself away, they talk 65 s and the caller hangs up."""
    p = Pbx("2021-05-04T11:02:10+03:00", seed=5, first_uniqueid=200, first_channel=0x50)
    t = p.trunk(OUTSIDE, DID)
    p.varset(t, "FROM_DID", DID)
    p.newexten(t, "Answer", "", priority=1)
    p.newstate(t, 6)
    p.variable(t, "FROM_DID", DID)  # callvane reads the dialled line when the trunk goes Up
    p.newexten(t, "Queue", "support,tT,,,300")
    p.event("QueueCallerJoin", dict(t.block(), Queue="support", Position="1", Count="1"), privilege="agent,all")
    p.wait(1)
    one, two = p.local_pair("202", "from-queue", t, caller=t)
    p.dial(t, one, "Local/202@from-queue/n")
    p.event("AgentCalled", dict(t.block(), **one.block("Dest"), Queue="support", Interface="Local/202@from-queue/n",
                                MemberName="Bob Jones"), privilege="agent,all")
    p.newexten(two, "Dial", "PJSIP/202,,tT", exten="202", priority=1)
    b = p.phone("202", "s", linked=t, state=0, conn=two)
    p.dial(two, b, "PJSIP/202")
    p.newstate(b, 5)
    p.newstate(one, 5)
    p.wait(6)
    p.newstate(b, 6)
    p.newstate(two, 6)
    p.newstate(one, 6)
    inner = p.bridge()
    p.enter(inner, b)
    p.enter(inner, two)
    p.event("AgentConnect", dict(t.block(), **one.block("Dest"), Queue="support", Interface="Local/202@from-queue/n",
                                 MemberName="Bob Jones", HoldTime="7", RingTime="6"), privilege="agent,all")
    p.event("QueueCallerLeave", dict(t.block(), Queue="support", Position="1", Count="0"), privilege="agent,all")
    outer = p.bridge()
    p.enter(outer, one)
    p.enter(outer, t)
    # The Local pair optimises itself away: the caller moves into the member's bridge.
    p.leave(outer, t)
    p.leave(inner, two)
    p.enter(inner, t)
    p.leave(outer, one)
    p.destroy(outer)
    p.hangup(two)
    p.hangup(one)
    p.wait(65)
    p.leave(inner, t)
    p.leave(inner, b)
    p.destroy(inner)
    p.event("AgentComplete", dict(t.block(), **b.block("Dest"), Queue="support", Interface="Local/202@from-queue/n",
                                  MemberName="Bob Jones", HoldTime="7", TalkTime="65", Reason="caller"),
            privilege="agent,all")
    p.hangup(t)
    p.hangup(b)
    return p


def blind_transfer():
    """201 calls 202; after 20 s 202 blind-transfers 201 to 203 (SIP REFER);
    203 answers after 4 s; 201 and 203 talk 30 s; 201 hangs up."""
    p = Pbx("2021-05-04T11:10:00+03:00", seed=6, first_uniqueid=240, first_channel=0x60)
    a = p.phone("201", "202")
    p.newexten(a, "Dial", "PJSIP/202,30,tT", priority=1)
    b = p.phone("202", "s", linked=a, state=0, conn=a)
    p.dial(a, b, "202")
    p.newstate(b, 5)
    p.wait(3)
    br = p.answer_and_bridge(a, b)
    p.wait(20)
    p.event("BlindTransfer", dict(b.block("Transferer"), **a.block("Transferee"), **br.block(), Result="Success",
                                  IsExternal="Yes", Context="from-internal", Extension="203"))
    p.leave(br, b)
    p.leave(br, a)
    p.destroy(br)
    p.hangup(b)
    p.newexten(a, "Dial", "PJSIP/203,30,tT", exten="203", priority=1)
    c = p.phone("203", "s", linked=a, state=0, conn=a)
    p.dial(a, c, "203")
    p.newstate(c, 5)
    p.wait(4)
    br2 = p.answer_and_bridge(a, c)
    p.wait(30)
    p.end_bridge(br2, a, c)
    return p


def blind_transfer_late_hangup():
    """The same blind transfer in the order some PBXes report it: 202, the
    transferer, hangs up only after 201's dial plan has dialled 203."""
    p = Pbx("2021-05-04T11:15:00+03:00", seed=6, first_uniqueid=260, first_channel=0x68)
    a = p.phone("201", "202")
    p.newexten(a, "Dial", "PJSIP/202,30,tT", priority=1)
    b = p.phone("202", "s", linked=a, state=0, conn=a)
    p.dial(a, b, "202")
    p.newstate(b, 5)
    p.wait(3)
    br = p.answer_and_bridge(a, b)
    p.wait(20)
    p.event("BlindTransfer", dict(b.block("Transferer"), **a.block("Transferee"), **br.block(), Result="Success",
                                  IsExternal="Yes", Context="from-internal", Extension="203"))
    p.leave(br, b)
    p.leave(br, a)
    p.destroy(br)
    p.newexten(a, "Dial", "PJSIP/203,30,tT", exten="203", priority=1)
    c = p.phone("203", "s", linked=a, state=0, conn=a)
    p.dial(a, c, "203")
    p.hangup(b)
    p.newstate(c, 5)
    p.wait(4)
    br2 = p.answer_and_bridge(a, c)
    p.wait(30)
    p.end_bridge(br2, a, c)
    return p


def attended_transfer():
    """201 calls 202; after 15 s 202 puts 201 on hold and calls 203 on its second
    line; 203 answers, they talk 12 s, then 202 completes the transfer: 201 and
    203 are bridged and talk 40 s; 203 hangs up."""
    p = Pbx("2021-05-04T11:20:00+03:00", seed=7, first_uniqueid=280, first_channel=0x70)
    a = p.phone("201", "202")
    p.newexten(a, "Dial", "PJSIP/202,30,tT", priority=1)
    b1 = p.phone("202", "s", linked=a, state=0, conn=a)
    p.dial(a, b1, "202")
    p.newstate(b1, 5)
    p.wait(4)
    br1 = p.answer_and_bridge(a, b1)
    p.wait(15)
    p.event("Hold", dict(b1.block(), MusicClass="default"))
    p.event("MusicOnHoldStart", dict(a.block(), Class="default"))
    p.wait(2)
    b2 = p.phone("202", "203")
    p.newexten(b2, "Dial", "PJSIP/203,30,tT", priority=1)
    c = p.phone("203", "s", linked=b2, state=0, conn=b2)
    p.dial(b2, c, "203")
    p.newstate(c, 5)
    p.wait(5)
    br2 = p.answer_and_bridge(b2, c)
    p.wait(12)
    # 202 completes the transfer: 201 is moved into the consultation bridge.
    p.event("MusicOnHoldStop", a.block())
    p.leave(br1, a)
    p.leave(br2, b2)
    p.enter(br2, a)
    p.event("AttendedTransfer", dict(
        b1.block("OrigTransferer"), **br1.block("OrigBridge"), **b2.block("SecondTransferer"),
        **br2.block("SecondBridge"), **a.block("Transferee"), **c.block("TransferTarget"), Result="Success",
        IsExternal="No", DestType="Bridge", DestBridgeUniqueid=br2.uniqueid))
    p.leave(br1, b1)
    p.destroy(br1)
    p.hangup(b2)
    p.hangup(b1)
    p.wait(40)
    p.leave(br2, c)
    p.leave(br2, a)
    p.hangup(c)
    p.destroy(br2)
    p.hangup(a)
    return p


def park_and_retrieve():
    """An outside caller reaches 202 directly; after 10 s 202 parks the call with
    the one-touch parking feature (slot 701) and hangs up; 15 s later 203 dials
    701, retrieves the call and talks 25 s; 203 hangs up."""
    p = Pbx("2021-05-04T11:30:00+03:00", seed=8, first_uniqueid=320, first_channel=0x80)
    t = p.trunk(OUTSIDE, DID)
    p.varset(t, "FROM_DID", DID)
    p.newexten(t, "Dial", "PJSIP/202,30,tT", exten=DID, priority=1)
    b = p.phone("202", "s", linked=t, state=0, conn=t)
    p.dial(t, b, "PJSIP/202")
    p.variable(t, "FROM_DID", DID)  # callvane reads the dialled line when an outside line dials
    p.newstate(b, 5)
    p.wait(4)
    p.newstate(b, 6)
    p.newstate(t, 6)
    br = p.bridge()
    p.enter(br, b)
    p.enter(br, t)
    p.wait(10)
    # 202 presses the parking key: the caller leaves the call for the parking lot.
    p.leave(br, t)
    lot = p.bridge(kind="parking", technology="holding_bridge", creator="Parking", name="default")
    p.enter(lot, t)
    p.event("ParkedCall", dict(t.block("Parkee"), ParkerDialString="PJSIP/202", Parkinglot="default",
                               ParkingSpace="701", ParkingTimeout="45", ParkingDuration="0"))
    p.event("MusicOnHoldStart", dict(t.block(), Class="default"))
    p.leave(br, b)
    p.destroy(br)
    p.hangup(b)
    p.wait(15)
    c = p.phone("203", "701")
    p.newexten(c, "ParkedCall", "default,701", priority=1)
    p.newstate(c, 6)
    p.event("UnParkedCall", dict(t.block("Parkee"), **c.block("Retriever"), ParkerDialString="PJSIP/202",
                                 Parkinglot="default", ParkingSpace="701", ParkingTimeout="30",
                                 ParkingDuration="15"))
    p.event("MusicOnHoldStop", t.block())
    p.leave(lot, t)
    p.destroy(lot)
    br2 = p.bridge()
    p.enter(br2, c)
    p.enter(br2, t)
    p.wait(25)
    p.end_bridge(br2, c, t)
    return p


def pickup():
    """201 calls 202; while 202 rings, 203 dials the pickup code *8 and takes the
    call; 201 and 203 talk 20 s; 201 hangs up."""
    p = Pbx("2021-05-04T11:40:00+03:00", seed=9, first_uniqueid=360, first_channel=0x90)
    a = p.phone("201", "202")
    p.newexten(a, "Dial", "PJSIP/202,30,tT", priority=1)
    b = p.phone("202", "s", linked=a, state=0, conn=a)
    p.dial(a, b, "202")
    p.newstate(b, 5)
    p.wait(6)
    c = p.phone("203", "*8")
    p.newexten(c, "Pickup", "", priority=1)
    p.newstate(c, 6)
    p.event("Pickup", dict(c.block(), **b.block("Target")))
    p.dial(a, c, "202")
    p.hangup(b, 26, "Answered elsewhere")
    p.newstate(a, 6)
    br = p.bridge()
    p.enter(br, c)
    p.enter(br, a)
    c.linkedid = a.linkedid  # the picking channel has taken the rung channel's place
    p.wait(20)
    p.end_bridge(br, a, c)
    return p


def click_to_call():
    """The CRM asks callvane to dial 74957771122 from 201 (Originate to PJSIP/201
    with zorb_cid); 201 answers after 3 s, the PBX dials out over the trunk, the
    outside party answers after 8 s, they talk 35 s, 201 hangs up."""
    p = Pbx("2021-05-04T12:00:00+03:00", seed=10, first_uniqueid=400, first_channel=0xa0)
    a = p.phone("201", "s", state=0, context="from-internal")
    p.callerid(a, "201", "201")
    p.dial(None, a, "201")
    p.variable(a, "zorb_cid", OUTSIDE)  # callvane reads spyee, zorb_cid and vexaidconf; only zorb_cid is set
    p.newstate(a, 5)
    p.wait(3)
    p.newstate(a, 6)
    p.newexten(a, "Set", "CALLERID(num)=201", exten=OUTSIDE, context="all_peers", priority=1)
    p.newexten(a, "Dial", "PJSIP/%s@mts-trunk,60,tT" % OUTSIDE)
    t = p.trunk(OUTSIDE, "s", linked=a, state=0, context="from-pstn", cid_name="", conn=a)
    p.dial(a, t, "%s@mts-trunk" % OUTSIDE)
    p.newstate(t, 5)
    p.wait(8)
    p.newstate(t, 6)
    br = p.bridge()
    p.enter(br, t)
    p.enter(br, a)
    p.wait(35)
    p.end_bridge(br, a, t)
    return p


def supervisor_listen():
    """201 calls 202 and they talk; the CRM asks callvane to let supervisor 205
    listen in (Originate to PJSIP/205 running ChanSpy with spyee set to the
    call's group); 205 answers, listens 30 s and hangs up; 201 and 202 talk on
    and 202 hangs up."""
    p = Pbx("2021-05-04T12:10:00+03:00", seed=11, first_uniqueid=440, first_channel=0xb0)
    a = p.phone("201", "202")
    p.newexten(a, "Dial", "PJSIP/202,30,tT", priority=1)
    b = p.phone("202", "s", linked=a, state=0, conn=a)
    p.dial(a, b, "202")
    p.newstate(b, 5)
    p.wait(3)
    br = p.answer_and_bridge(a, b)
    p.wait(10)
    s = p.phone("205", "s", state=0, context="from-internal")
    p.callerid(s, "201", "spy-201")
    p.dial(None, s, "205")
    p.variable(s, "spyee", a.linkedid)
    p.newstate(s, 5)
    p.wait(2)
    p.newstate(s, 6)
    p.event("ChanSpyStart", dict(s.block("Spyer"), **a.block("Spyee")))
    p.wait(30)
    p.event("ChanSpyStop", dict(s.block("Spyer"), **a.block("Spyee")))
    p.hangup(s)
    p.wait(20)
    p.end_bridge(br, b, a)
    return p


def interception():
    """An outside caller dials the company line; the dial plan answers, tells
    callvane with the user event Interception and waits for the CRM's decision;
    after 3 s the call goes on to the client's manager 203, who answers after 4 s;
    they talk 50 s and the caller hangs up."""
    p = Pbx("2021-05-04T12:20:00+03:00", seed=12, first_uniqueid=480, first_channel=0xc0)
    t = p.trunk(OUTSIDE, DID)
    p.varset(t, "FROM_DID", DID)
    p.newexten(t, "Answer", "", priority=1)
    p.newstate(t, 6)
    p.variable(t, "FROM_DID", DID)
    p.newexten(t, "UserEvent", "Interception,FROM_DID: %s" % DID)
    p.event("UserEvent", dict(t.block(), UserEvent="Interception", FROM_DID=DID), privilege="user,all")
    p.newexten(t, "Wait", "3")
    p.wait(3)
    p.newexten(t, "Dial", "PJSIP/203,30,tT", exten="203", context="from-internal", priority=1)
    c = p.phone("203", "s", linked=t, state=0, conn=t)
    p.dial(t, c, "PJSIP/203")
    p.newstate(c, 5)
    p.wait(4)
    p.newstate(c, 6)
    br = p.bridge()
    p.enter(br, c)
    p.enter(br, t)
    p.wait(50)
    p.end_bridge(br, t, c)
    return p


def conference():
    """The CRM creates conference room 3f2a with organizer 201 and invites 202
    and 203 (each an Originate into vexa_cti2/10000107 with vexaidconf
    3f2a;PJSIP/201). All three join, 202 and 201 talk, 203 leaves, then 202,
    and 201 ends the conference by leaving last."""
    p = Pbx("2021-05-04T13:00:00+03:00", seed=13, first_uniqueid=520, first_channel=0xd0)
    name = "3f2a;PJSIP/201"
    members = []
    for ext, delay in (("201", 3), ("202", 4), ("203", 6)):
        c = p.phone(ext, "s", state=0)
        p.callerid(c, "201", "Conference")
        p.dial(None, c, ext)
        p.variable(c, "vexaidconf", name)
        p.newstate(c, 5)
        p.wait(delay)
        p.newstate(c, 6)
        p.varset(c, "vexaconfcid", ext)
        p.newexten(c, "MeetMe", "%s,qdMT" % name, exten="10000107", context="vexa_cti2", priority=1)
        p.event("MeetmeJoin", dict(c.block(), Meetme=name, User=str(len(members) + 1)))
        members.append(c)
        p.wait(1)
    org, b, c = members
    for who, on in ((b, "on"), (b, "off"), (org, "on"), (org, "off")):
        p.wait(4)
        p.event("MeetmeTalking", dict(who.block(), Meetme=name, User=str(members.index(who) + 1), Status=on))
    for who, stay in ((c, 20), (b, 10), (org, 5)):
        p.wait(stay)
        p.event("MeetmeLeave", dict(who.block(), Meetme=name, User=str(members.index(who) + 1), Duration="60"))
        p.hangup(who)
    return p


def presence():
    """Phone 201 is online (Idle), makes and ends a call (InUse, Idle), 202
    registers (contact Reachable, details with its user agent) and becomes
    available, and later 201 loses its registration (Unavailable)."""
    p = Pbx("2021-05-04T09:00:00+03:00", seed=14, first_uniqueid=560, first_channel=0xe0)

    def status(ext, code, text):
        p.event("ExtensionStatus", {"Exten": ext, "Context": "ext-local", "Hint": "PJSIP/%s&Custom:DND%s" % (ext, ext),
                                    "Status": str(code), "StatusText": text})

    def contact(ext, state, ip):
        p.event("ContactStatus", {"URI": "sip:%s@%s:5060" % (ext, ip), "ContactStatus": state, "AOR": ext,
                                  "EndpointName": ext, "RoundtripUsec": "0" if state != "Reachable" else "8213"},
                privilege="system,all")

    def detail(ext, ip, agent, action):
        p.event("ContactStatusDetail", {"ActionID": action, "AOR": ext, "URI": "sip:%s@%s:5060" % (ext, ip),
                                        "UserAgent": agent, "RegExpire": "1620111720", "ViaAddress": "%s:5060" % ip,
                                        "CallID": "a5d1c2f0-%s@%s" % (ext, ip), "Status": "Reachable",
                                        "RoundtripUsec": "8213", "EndpointName": ext, "ID": "%s;@c8a1" % ext,
                                        "AuthenticateQualify": "0", "OutboundProxy": "", "Path": "",
                                        "QualifyFrequency": "60", "QualifyTimeout": "3.000000"},
                privilege="system,all")

    status("201", 0, "Idle")
    status("202", 4, "Unavailable")
    p.wait(60)
    status("201", 1, "InUse")
    p.wait(45)
    status("201", 0, "Idle")
    p.wait(120)
    contact("202", "Created", "10.0.0.52")
    contact("202", "Reachable", "10.0.0.52")
    detail("202", "10.0.0.52", "Quillfox Desk 2.4.1", "c4f1e2a0-1")
    status("202", 0, "Idle")
    p.wait(600)
    contact("201", "Removed", "10.0.0.51")
    status("201", 4, "Unavailable")
    return p


SCENARIOS = [
    internal_answered, internal_busy, internal_no_answer, internal_caller_cancels, incoming_queue, blind_transfer,
    blind_transfer_late_hangup, attended_transfer, park_and_retrieve, pickup, click_to_call, supervisor_listen, interception, conference,
    presence,
]


def write_all(out, report=None):
    os.makedirs(out, exist_ok=True)
    for scenario in SCENARIOS:
        path = os.path.join(out, scenario.__name__ + ".log")
        pbx = scenario()
        pbx.write(path)
        if report:
            report("%s: %d lines" % (os.path.normpath(path), len(pbx.lines)))


def main(argv):
    out = argv[0] if argv else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "samples")
    write_all(out, lambda text: print(text, file=sys.stderr))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
