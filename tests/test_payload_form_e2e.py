"""A payload the user sends through zeqkitrte.api travels to the receiver in
the message's compact byte form when its values are plain (no pickle of the
payload classes: their names are not in the bytes), and through the pickle
otherwise; either way it arrives with the values sent. Every message
arrives intact whatever the size of the one before it (small and large byte
forms in turn), and so do both messages when one is sent from inside the
pickling of another's payload (an encode nested in another on the same
thread). A payload that pickles but cannot be restored (a value whose
reduction or __setstate__ raises, at the top or deeper inside) costs the
receiver that message only: its failure is reported, the next message
arrives, and no fatal error is reported for an object of the framework's
object bases (slot or dict-based) that the failed restore had made bare,
while an object the payload only names (a global) keeps its mark as it was.
A reducer of a payload class registered in copyreg's dispatch table, or
removed, decides the next message however the table was changed, also when
the package loaded while another thread changed the table and when no
dictionary watcher was left for it. The receiver makes each object it
restores by its class's own __new__ when the class has one, and two
receivers rebuilding dictionary keys they share at the same time each get
theirs as sent. Each program runs in a fresh interpreter."""
import json
import subprocess
import sys
import textwrap

import pytest

from conftest import CHURN, PKG_DIR, TAKE_WATCHER_IDS

# The two tasks: the sender sends what SEND(sender) sends, the receiver
# records READ(payload, index) of each message it gets.
TASKS = r"""
import json, threading, time
import zeqkitrte.api as zk

BOUND = 30.0

class Receiver(zk.XTask):
    def __init__(self):
        cfg = zk.XTaskConfig()
        cfg.aliasName = "Receiver"
        cfg.isExternalQueueEnabled = True
        cfg.runPhaseFrequencyMS = 1
        super().__init__(taskConfig_=cfg)
        self.got = []
    def RunXTask(self, *args, **kwargs):
        return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, xmsg_):
        self.got.append(READ(xmsg_.msgPayload, len(self.got)))
        return zk.EExecutionCmdID.CONTINUE

class Sender(zk.XTask):
    def __init__(self, receiver):
        cfg = zk.XTaskConfig()
        cfg.aliasName = "Sender"
        cfg.runPhaseFrequencyMS = 1
        super().__init__(taskConfig_=cfg)
        self.receiver, self.results = receiver, []
    def RunXTask(self, *args, **kwargs):
        if self.receiver.isRunning:
            self.results = SEND(self)
            return zk.EExecutionCmdID.STOP
        return zk.EExecutionCmdID.CONTINUE

def run(count):
    assert zk.StartZeqFW()
    r = Receiver(); s = Sender(r)
    r.Start(); s.Start()
    end = time.monotonic() + BOUND
    while len(r.got) < count and time.monotonic() < end:
        time.sleep(0.005)
    s.Join(BOUND); r.Stop(); r.Join(BOUND)
    return r, s

def finish(result):
    print("RESULT", json.dumps(result))
    zk.StopZeqFW()
    print("JOINED", zk.JoinZeqFW())
"""


def program_output(body, *args, before=""):
    res = subprocess.run([sys.executable, "-c", textwrap.dedent(before) + TASKS + textwrap.dedent(body), *args],
                         capture_output=True,
                         text=True, timeout=120,
                         env={"PYTHONPATH": str(PKG_DIR), "ZEQKIT_PKG_DIR": str(PKG_DIR), "PYTHONDONTWRITEBYTECODE": "1"})
    text = res.stdout + res.stderr
    assert res.returncode == 0, text
    assert "JOINED True" in res.stdout, text
    return res.stdout, text


# Records the bytes of each message the dispatcher hands to its receivers
# (in DUMPS, under LOCK).
DUMP_SPY = r"""
        from _rfw.fwssys.fwcore.ipc.fws.svcdisp import _SvcDispatcher as SD

        DUMPS, LOCK = [], threading.Lock()
        real = SD.__dict__["_DeserializeMsg"]
        def spy(bXMsg_, msgUID_, msgDump_, pldDump_=None, bCustomPL_=None, customDesCB_=None):
            with LOCK:
                DUMPS.append(msgDump_)
            return real.__func__(bXMsg_, msgUID_, msgDump_, pldDump_=pldDump_, bCustomPL_=bCustomPL_,
                                 customDesCB_=customDesCB_)
        SD._DeserializeMsg = staticmethod(spy)
"""


def run_program(body, before=""):
    stdout, _ = program_output(body, before=before)
    line = next(x for x in stdout.splitlines() if x.startswith("RESULT "))
    return json.loads(line[len("RESULT "):])


def test_plain_payloads_travel_without_the_pickle_and_others_through_it():
    out = run_program(DUMP_SPY + r"""

        PAYLOADS = [
            {"n": 1, "f": 2.5, "s": "h\u00e9", "b": b"\x00", "nested": {"l": [1, None, True], "t": (1, "x")}},
            {"set": {1, 2}},          # not a plain value: the pickle carries it
        ]
        def READ(p, i):
            return {k: p.GetParameter(k) for k in PAYLOADS[i]}
        def SEND(s):
            return [bool(s.SendMessage(s.receiver, msgPayload_=dict(p))) for p in PAYLOADS]

        r, s = run(len(PAYLOADS))
        with LOCK:
            dumps = list(DUMPS)
        def names(d):
            return [n for n in ("_XPayload", "_CorePayload") if n.encode() in d]
        finish({
            "sent": s.results,
            "same": [g == p for g, p in zip(r.got, PAYLOADS)],
            "names": [names(d) for d in dumps],
        })
    """)
    assert out["sent"] == [True, True]
    assert out["same"] == [True, True]
    # the plain payload's bytes name no payload class; the set's pickle does
    assert out["names"][0] == []
    assert out["names"][1] == ["_XPayload", "_CorePayload"]


# How a step changes copyreg's dispatch table for the payload class CP: the
# reducer registered, then removed again.
REGISTER = {
    "pickle": "copyreg.pickle(CP, reducer)",
    "update": "copyreg.dispatch_table.update({CP: reducer})",
    "ior": "copyreg.dispatch_table |= {CP: reducer}",
}
REMOVE = {
    "pop": "copyreg.dispatch_table.pop(CP, None)",
    "clear": "copyreg.dispatch_table.clear()",  # the standard library's reducers go too: no payload needs them
}
PAYLOAD_CLASSES = {
    "_XPayload": "from _rfwg.apigated import _XPayload as CP",
    "_CorePayload": "from _rfw.fwssys.fwmsg.msg.corepayload import _CorePayload as CP",
}
STEPS = ["before"] * 3 + ["registered"] * 3 + ["removed"] * 2


def reducer_steps(cls, register, remove, before=""):
    # The sends of STEPS with the table changed at their steps: what was
    # sent, what arrived and the steps of the payloads the reducer saw.
    return run_program(r"""
        IMPORT
        import copyreg, pickle

        REDUCED = []  # the steps of the payloads the reducer was called for
        def reducer(p):
            REDUCED.append(p.GetParameter("s"))
            return p.__reduce_ex__(pickle.HIGHEST_PROTOCOL)

        STEPS = ["before"] * 3 + ["registered"] * 3 + ["removed"] * 2
        def READ(p, i):
            return [p.GetParameter("n"), p.GetParameter("s")]
        def SEND(s):
            sent = []
            for i, step in enumerate(STEPS):
                if step == "registered" and CP not in copyreg.dispatch_table:
                    REGISTER
                if step == "removed" and CP in copyreg.dispatch_table:
                    REMOVE
                sent.append(bool(s.SendMessage(s.receiver, msgPayload_={"n": i, "s": step})))
            return sent

        r, s = run(len(STEPS))
        finish({"sent": s.results, "got": r.got, "reduced": REDUCED})
    """.replace("IMPORT", PAYLOAD_CLASSES[cls]).replace("REGISTER", REGISTER[register])
                          .replace("REMOVE", REMOVE[remove]), before=before)


@pytest.mark.parametrize("register, remove", [("pickle", "pop"), ("update", "clear"), ("ior", "pop")])
@pytest.mark.parametrize("cls", list(PAYLOAD_CLASSES))
def test_a_reducer_registered_or_removed_between_sends_decides_the_next_message(cls, register, remove):
    # A payload class found without a reducer in copyreg's dispatch table by
    # earlier sends still has the table asked after it changed, whichever
    # way it changed: with a reducer of the class registered the next
    # payloads go through the pickle (the reducer called once for each),
    # once it is removed again no payload reaches it; every payload arrives
    # as sent.
    out = reducer_steps(cls, register, remove)
    assert out["sent"] == [True] * len(STEPS)
    assert out["got"] == [[i, step] for i, step in enumerate(STEPS)]
    assert out["reduced"] == ["registered"] * 3


def test_a_reducer_registered_after_a_load_while_the_table_changed_is_seen():
    # The package loads while another thread keeps changing copyreg's
    # dispatch table (another class's entry): the table's later changes are
    # still counted, so a reducer registered afterwards is called. Each load
    # races the changes once (a watch set without the table's lock is lost
    # in about one load of three): several runs make a lost one all but
    # certain to show.
    before = CHURN + textwrap.dedent("""
        import copyreg
        class Other:
            pass
        with Churn(copyreg.dispatch_table, lambda: [(Other, 1), (Other, 2)]):
            import zeqkitrte.api
            import _rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl  # the messages' module, else loaded at the first send
        del copyreg.dispatch_table[Other]
    """)
    for _ in range(12):
        out = reducer_steps("_CorePayload", "pickle", "pop", before=before)
        assert out["reduced"] == ["registered"] * 3, out
        assert out["got"] == [[i, step] for i, step in enumerate(STEPS)]


def test_a_reducer_registered_is_seen_with_no_watcher_id_left():
    # No dictionary watcher id left when the package loads: copyreg's
    # dispatch table is asked at every send, and the reducer still decides.
    out = reducer_steps("_XPayload", "ior", "clear", before=TAKE_WATCHER_IDS + "assert TAKE_WATCHER_IDS() > 0\n")
    assert out["reduced"] == ["registered"] * 3
    assert out["got"] == [[i, step] for i, step in enumerate(STEPS)]


def test_each_message_arrives_intact_whatever_came_before_and_when_nested():
    out = run_program(r"""
        SENDER = []  # the sending task, for the nested send

        class Tok:
            # Not a plain value: the payload travels as its pickle, and this
            # pickling sends a message of its own (once).
            nested = []
            def __init__(self, k):
                self.k = k
            def __reduce__(self):
                if not Tok.nested and SENDER:
                    s = SENDER[0]
                    Tok.nested.append(bool(s.SendMessage(s.receiver, msgPayload_={"s": "inner-" + "i" * 700})))
                return (Tok, (self.k,))
            def __eq__(self, other):
                return isinstance(other, Tok) and other.k == self.k

        # larger, smaller, too large for the buffer to be kept, small again
        PLAIN = [{"s": "a" * 3000}, {"s": "b"}, {"s": "c" * 9000, "n": 2}, {"s": "d", "n": 3}, {"s": "e" * 40}]
        OUTER = {"s": "outer-" + "o" * 300, "tok": Tok(7)}
        EXPECTED = PLAIN + [{"s": "inner-" + "i" * 700}, OUTER, {"s": "after"}]

        def READ(p, i):
            return {k: p.GetParameter(k) for k in ("s", "n", "tok") if p.IsIncludingParameter(k)}
        def SEND(s):
            SENDER.append(s)
            sent = [bool(s.SendMessage(s.receiver, msgPayload_=dict(p))) for p in PLAIN]
            sent.append(bool(s.SendMessage(s.receiver, msgPayload_=dict(OUTER))))
            sent.append(bool(s.SendMessage(s.receiver, msgPayload_={"s": "after"})))
            return sent

        r, s = run(len(EXPECTED))
        got = list(r.got)
        finish({
            "sent": s.results,
            "nested sent": Tok.nested,
            "count": len(got),
            "plain in order": got[:len(PLAIN)] == PLAIN,
            "each arrived once": [sum(g == e for g in got) for e in EXPECTED],
        })
    """)
    assert out["sent"] == [True] * 7
    assert out["nested sent"] == [True]
    assert out["count"] == 8
    assert out["plain in order"] is True
    assert out["each arrived once"] == [1] * 8


def test_dictionary_keys_arrive_as_sent_whether_met_before_or_not():
    # The receiver rebuilds the keys of a payload's dictionaries: the keys of
    # one length met again and again among many others (more than any table
    # of known keys holds), keys of other lengths, long and non-ASCII ones,
    # the empty one, and keys of the same bytes as a value or a nested key.
    out = run_program(r"""
        KEYS = ["k%03d" % i for i in range(300)] + ["", "x" * 32, "y" * 33, "h\u00e9", "\u20ac" * 11, "k000 "]
        PAYLOADS = []
        for i in range(120):
            d = {KEYS[(i * 7 + j) % len(KEYS)]: j for j in range(5)}
            d["k000"] = KEYS[i % len(KEYS)]
            d["inner"] = {KEYS[(i * 11) % len(KEYS)]: i, "k001": [i]}
            PAYLOADS.append(d)
        def READ(p, i):
            c = {k: p.GetParameter(k) for k in PAYLOADS[i]}
            return [c == PAYLOADS[i], all(type(k) is str for k in c["inner"])]
        def SEND(s):
            return [bool(s.SendMessage(s.receiver, msgPayload_=dict(p))) for p in PAYLOADS]

        r, s = run(len(PAYLOADS))
        finish({"sent": s.results, "got": r.got})
    """)
    assert out["sent"] == [True] * 120
    assert out["got"] == [[True, True]] * 120


def test_two_receivers_rebuild_overlapping_dictionary_keys_at_once():
    # Two receivers decode at the same time payloads whose keys partly
    # overlap (the shared ones first met by either): each gets its payloads
    # with the keys sent, as strings.
    out = run_program(r"""
        SHARED = ["s%03d" % i for i in range(150)]
        OWN = {n: [n[0] + "%03d" % i for i in range(100)] for n in ("Receiver", "Second")}
        PAYLOADS = []
        for i in range(400):
            keys = OWN["Receiver" if i % 2 == 0 else "Second"] + SHARED
            d = {keys[(i * 13 + j) % len(keys)]: j for j in range(6)}
            d["inner"] = {SHARED[(i * 7) % len(SHARED)]: i, keys[i % len(keys)]: [i]}
            d["#"] = i
            PAYLOADS.append(d)
        def READ(p, i):
            k = p.GetParameter("#")
            c = {x: p.GetParameter(x) for x in PAYLOADS[k]}
            return [k, c == PAYLOADS[k], all(type(x) is str for x in c["inner"])]
        class Second(Receiver):
            def __init__(self):
                cfg = zk.XTaskConfig()
                cfg.aliasName = "Second"
                cfg.isExternalQueueEnabled = True
                cfg.runPhaseFrequencyMS = 1
                zk.XTask.__init__(self, taskConfig_=cfg)
                self.got = []
        def SEND(s):
            if not second.isRunning:
                time.sleep(0.001)
                return None
            return [bool(s.SendMessage(s.receiver if i % 2 == 0 else second, msgPayload_=dict(p)))
                    for i, p in enumerate(PAYLOADS)]
        class Both(Sender):
            def RunXTask(self, *args, **kwargs):
                if self.receiver.isRunning:
                    res = SEND(self)
                    if res is not None:
                        self.results = res
                        return zk.EExecutionCmdID.STOP
                return zk.EExecutionCmdID.CONTINUE

        assert zk.StartZeqFW()
        r = Receiver(); second = Second(); s = Both(r)
        r.Start(); second.Start(); s.Start()
        end = time.monotonic() + BOUND
        while len(r.got) + len(second.got) < len(PAYLOADS) and time.monotonic() < end:
            time.sleep(0.005)
        s.Join(BOUND)
        for t in (r, second):
            t.Stop(); t.Join(BOUND)
        finish({"sent": s.results, "first": r.got, "second": second.got})
    """)
    assert out["sent"] == [True] * 400
    assert out["first"] == [[i, True, True] for i in range(0, 400, 2)]
    assert out["second"] == [[i, True, True] for i in range(1, 400, 2)]


def test_a_payload_object_with_its_own_new_is_made_by_it_on_the_receiver():
    # A payload of the user's class, and a framework object in a payload,
    # each class with a __new__ of its own: the receiver makes each object
    # it restores by that __new__.
    out = run_program(r"""
        from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject
        NEWS, LOCK = [], threading.Lock()
        def count(cls):
            with LOCK:
                NEWS.append((cls.__name__, threading.get_ident()))
        class Plain(zk.IXPayload):
            # a payload of plain values over a dictionary
            def __new__(cls, *args, **kwargs):
                count(cls)
                return super().__new__(cls)
            def __init__(self, v=0):
                self.d, self.v = {"v": v}, v
            isValidPayload = property(lambda self: self.d is not None)
            isMarshalingRequired = property(lambda self: self.d is not None)
            isCustomMarshalingRequired = property(lambda self: False)
            numParameters = property(lambda self: 0 if self.d is None else len(self.d))
            payloadContainer = property(lambda self: self.d)
            def GetParameter(self, paramKey_):
                return None if self.d is None else self.d.get(paramKey_)
            def DetachContainer(self):
                d, self.d = self.d, None
                return d
        class Slots(_AbsSlotsObject):
            __slots__ = ("v",)
            def __new__(cls, *args, **kwargs):
                count(cls)
                return super().__new__(cls)
            def __init__(self, v=0):
                super().__init__()
                self.v = v
        SENT = [Plain(1), Plain(2), Slots(3), Slots(4)]
        PAYLOADS = [SENT[0], SENT[1], {"o": SENT[2]}, {"l": [SENT[3], 1]}]
        WHERE = [lambda p: p, lambda p: p, lambda p: p.GetParameter("o"), lambda p: p.GetParameter("l")[0]]
        READERS = set()
        def READ(p, i):
            o = WHERE[i](p)
            READERS.add(threading.get_ident())
            return [type(o).__name__, o.v, o is not SENT[i]]
        def SEND(s):
            return [bool(s.SendMessage(s.receiver, msgPayload_=p)) for p in PAYLOADS]

        r, s = run(len(PAYLOADS))
        with LOCK:
            news = [n for n, t in NEWS if t in READERS]
        finish({"sent": s.results, "got": r.got, "made there": news, "readers": len(READERS)})
    """)
    assert out["sent"] == [True] * 4
    assert out["got"] == [["Plain", 1, True], ["Plain", 2, True], ["Slots", 3, True], ["Slots", 4, True]]
    assert out["readers"] == 1
    assert out["made there"] == ["Plain", "Plain", "Slots", "Slots"]


@pytest.mark.parametrize("case", ["reduce", "setstate", "nested", "own object", "dict object", "named object"])
def test_a_payload_that_does_not_restore_costs_the_receiver_that_message_only(case):
    _, text = program_output(r"""
        import sys
        CASE = sys.argv[1]
        def boom():
            raise RuntimeError("cannot restore " + CASE)
        class RaisingReduce:
            def __reduce__(self):
                return (boom, ())
        class RaisingSetState:
            def __getstate__(self):
                return {"x": 1}
            def __setstate__(self, state):
                boom()
        from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject, _AbsObject
        class OwnSlots(_AbsSlotsObject):
            # a framework object of the user's: restored bare, then its state
            __slots__ = ("v",)
            def __init__(self):
                super().__init__()
                self.v = RaisingReduce()
        class OwnDict(_AbsObject):
            # the same on the dict-based base
            def __init__(self):
                super().__init__()
                self.v = RaisingReduce()
        class ByName(_AbsSlotsObject):
            __slots__ = ()
            def __reduce__(self):
                return "SHARED"
        SHARED = ByName.__new__(ByName)  # the program's, not initialised yet: pickled by its name
        BAD = {"reduce": RaisingReduce(), "setstate": RaisingSetState(),
               "nested": {"k": [1, (2, RaisingReduce())]}, "own object": OwnSlots(), "dict object": OwnDict(),
               "named object": [SHARED, RaisingReduce()]}[CASE]
        def READ(p, i):
            return p.GetParameter("n")
        def SEND(s):
            return [bool(s.SendMessage(s.receiver, msgPayload_={"n": v})) for v in (BAD, 2)]
        r, s = run(1)
        time.sleep(0.05)  # a late first message would be seen
        print("SAY", json.dumps({"sent": s.results, "got": r.got}))
        print("SAY shared", getattr(SHARED, _AbsSlotsObject.__slots__[0], "unset"))
        SHARED.__init__()  # its own initialisation, later
        SHARED.CleanUp()
        finish({})
        print("SAY free", zk.IsLcFailureFree())
    """, case)
    said = [ln for ln in text.splitlines() if ln.startswith("SAY ")]
    assert said == ['SAY {"sent": [true, true], "got": [2]}', "SAY shared unset", "SAY free True"], text
    assert [ln for ln in text.splitlines() if "Failed to deserialize" in ln and f"cannot restore {case}" in ln], text
    assert not [ln for ln in text.splitlines() if "[FTL" in ln or "FAILED" in ln], text


# The byte form other parts (and child processes) read, pinned byte for byte:
# for each payload, the SHA-256 of the dispatcher's bytes with the message's
# unique number blanked out (the value the run assigns), as the form was
# written before its writer was reworked; the framework header's bytes are
# pinned with the rest. A payload only the pickle carries has that pickle
# cut out of the digest (the interpreter's own bytes) and compared with the
# pickle of the payload made in the same run.
# Plain values of every kind and size, containers nested, shared or deeper
# than the form carries, and values only the pickle carries.
FORM_PAYLOADS = r"""
class Point:
    def __init__(self, x):
        self.x = x
shared = [1, 2]
deep = []
for _ in range(40):
    deep = [deep]
FORM_PAYLOADS = [
    {"n": 1, "tag": "x"},
    {},
    {"i": -5, "big": 2 ** 70, "neg": -(2 ** 63), "huge": -(2 ** 200) + 1, "f": 2.5, "z": -0.0},
    {"s": "", "u": "h\u00e9\u20ac\U0001f600", "long": "k" * 40, "b": b"\x00\xff", "e": b"",
     "none": None, "t": True, "f": False},
    {"nested": {"l": [1, [2, {"d": (3, "x")}]], "t": ()}, "l": [], "d": {}},
    {"k%02d" % i: i * 1000 for i in range(20)},
    {"list": list(range(20)), "tuple": tuple("abcdefghijklmnopqrst")},
    {"big": "y" * 1000, "blob": bytes(range(256)) * 3},
    {7: "int key", "k": {2: 3, "x": [None]}},
    {"a": shared, "b": shared},
    {"set": {1, 2}},
    {"deep": deep},
    {"lone": "\ud800"},
    {"obj": Point(3)},
]
"""


def test_the_byte_form_of_each_payload_stays_as_it_was():
    out = run_program(DUMP_SPY + r"""
        import hashlib, pickle
        from _rfwg.apigated import _XPayload

        def READ(p, i):
            return True
        def SEND(s):
            return [bool(s.SendMessage(s.receiver, msgPayload_=p)) for p in FORM_PAYLOADS]

        def masked(d):
            # prefix, body length (4), b"\0ZqX", the message's mark, the
            # number's tag and value (8), the header's tag and mark, the
            # length (8) of the framework header's bytes and those bytes,
            # then the payload's tag: 1 for its pickle, with its length (8);
            # the body's length is taken as it would be without that pickle
            body = d.index(b"\0ZqX")
            at = body + 4 + 1
            assert d[at] == 1, d[at]
            d = d[:at + 1] + bytes(8) + d[at + 9:]
            at += 9
            assert d[at:at + 2] == b"\x01\x01", d[at:at + 2]
            at += 10 + int.from_bytes(d[at + 2:at + 10], "little")
            if d[at] != 1:
                return d, None
            n = int.from_bytes(d[at + 1:at + 9], "little")
            rest = (int.from_bytes(d[body - 4:body], "little") - 8 - n).to_bytes(4, "little")
            return d[:body - 4] + rest + d[body:at + 1] + d[at + 9 + n:], d[at + 9:at + 9 + n]

        r, s = run(len(FORM_PAYLOADS))
        with LOCK:
            forms = [masked(d) for d in DUMPS]
        finish({
            "sent": s.results,
            "got": len(r.got),
            "digests": [[len(d), hashlib.sha256(d).hexdigest()] for d, _ in forms],
            "pickled": [i for i, (_, p) in enumerate(forms) if p is not None],
            "pickles as made here": [p == pickle.dumps(_XPayload(v), pickle.HIGHEST_PROTOCOL)
                                     for (_, p), v in zip(forms, FORM_PAYLOADS) if p is not None],
        })
    """, before=FORM_PAYLOADS)
    assert out["sent"] == [True] * len(out["sent"]), out["sent"]
    assert out["got"] == len(out["sent"])
    assert out["pickled"] == [9, 10, 11, 12, 13]
    assert out["pickles as made here"] == [True] * 5
    assert out["digests"] == FORM_DIGESTS


FORM_DIGESTS = [
    [275, "eef7bc1639e1654fe503814678c061512718153ff0b5bfa5e7a09c5f040a68d7"],  # a small dict
    [199, "7f6a0b6b8eb27334926d07b14fc3105a772607813b69327359d312fb615a3729"],  # the empty dict
    [390, "da6a350b01cd4c3032afd2e0f53a9c37f843929429cc4b3ee4184350345a97c9"],  # numbers of every size, floats
    [420, "c5f57fe86aed335df5b0ecb14e46d8b12b3ba7f9473efa8cced8cb2662e388d6"],  # strings and bytes of every kind, the flags
    [408, "28bafa8c35c7b260885bca26cba1948f3b8def36eac19dafde46e548916e3fd7"],  # containers nested, empty
    [654, "5ed0b365fdebccbbc43bd4a5a9e1972b4cc6e8ac719096749d65fa7431cde84b"],  # 20 keys
    [659, "89d587fd4f2c9383e445db1ea80dea22c62b26dfec55de6b95386a476be99e4f"],  # a list and a tuple of 20
    [2045, "b9f41e67e4e6ef098f1e5e080008c4ae3abefaaa09f34890cc45921fbabd4277"],  # a frame beyond the inline room
    [316, "ba8c71331227c0db1c0b22da7608d80532e6f9e3457eb89acf85bc2d026bb3e3"],  # an int key, a nested dict
    # the payloads only the pickle carries: the same frame around their pickles
    [199, "38f8975debf42f36634952abae7e0e76e8da6c2d868d11168566fd935ac06647"],  # a list met twice (the pickle)
    [199, "38f8975debf42f36634952abae7e0e76e8da6c2d868d11168566fd935ac06647"],  # a set (the pickle)
    [199, "38f8975debf42f36634952abae7e0e76e8da6c2d868d11168566fd935ac06647"],  # nesting deeper than the form (the pickle)
    [199, "38f8975debf42f36634952abae7e0e76e8da6c2d868d11168566fd935ac06647"],  # a lone surrogate (the pickle)
    [199, "38f8975debf42f36634952abae7e0e76e8da6c2d868d11168566fd935ac06647"],  # an object of the program (the pickle)
]


# Bytes the dispatcher is handed that are not a message's form as written,
# each made from the bytes of the message {"n": 1, "tag": "x"}: the one-byte
# string's byte replaced (only an ASCII one is a string of one byte), or the
# body's 4-byte length changed (then the bytes are not the compact form and
# go to the pickle, which refuses them as it refuses them by itself).
REFUSALS = {
    "ascii 0x7f": ("tag", 0x7f, "arrives"),
    "string 0x80": ("tag", 0x80, "reader"),
    "string 0xbf": ("tag", 0xbf, "reader"),
    "string 0xc3": ("tag", 0xc3, "reader"),
    "string 0xff": ("tag", 0xff, "reader"),
    "length + 1": ("length", "n + 1", "pickle"),  # the new length, of the length n written
    "length - 1": ("length", "n - 1", "pickle"),
    "length 0": ("length", "0", "pickle"),
    "length 2**32 - 1": ("length", "2 ** 32 - 1", "pickle"),
}


def test_bytes_not_of_the_form_are_refused_and_reported():
    out, text = program_output(DUMP_SPY + r"""
        import pickle, sys
        ROWS = json.loads(sys.argv[1])

        def READ(p, i):
            return True
        def SEND(s):
            return [bool(s.SendMessage(s.receiver, msgPayload_={"n": 1, "tag": "x"}))]

        r, s = run(1)
        with LOCK:
            d = DUMPS[0]
        body = d.index(b"\0ZqX")
        uid = int.from_bytes(d[body + 6:body + 14], "little")
        def changed(what, v):
            if what == "tag":
                at = d.rindex(b"x")
                return d[:at] + bytes([v]) + d[at + 1:]
            n = int.from_bytes(d[body - 4:body], "little")
            n = eval(v, {"n": n})
            return d[:body - 4] + n.to_bytes(4, "little") + d[body:]
        got = {}
        for name, (what, v, _) in ROWS.items():
            b = changed(what, v)
            try:
                pickle.loads(b)
                alone = None
            except Exception as e:
                alone = str(e)
            m = real.__func__(True, uid, b)
            got[name] = [None if m is None else m.payload.GetParameter("tag"), alone]
        finish({"sent": s.results, "got": got})
    """, json.dumps(REFUSALS))
    line = next(x for x in out.splitlines() if x.startswith("RESULT "))
    result = json.loads(line[len("RESULT "):])
    assert result["sent"] == [True]
    got = result["got"]
    reasons = [ln.split("Failed to deserialize data (pickle): ", 1)[1].rsplit(" [", 1)[0]
               for ln in text.splitlines() if "Failed to deserialize data (pickle): " in ln]
    expected = []
    for name, (_, _, how) in REFUSALS.items():
        made, alone = got[name]
        if how == "arrives":
            assert [made, alone] == ["\x7f", None], name
            continue
        assert made is None, name
        if how == "reader":
            expected.append("not the byte form of a message of the messaging API")
        else:
            assert alone, name
            expected.append(alone)
    assert reasons == expected, text
    assert len([ln for ln in text.splitlines() if "Failed to deserialize message " in ln]) == len(expected), text


def test_a_state_class_changed_while_its_items_are_read_gets_the_setstate_it_finds_then():
    # The framework payload's class given a __new__ of its own that, when
    # the receiver makes one (no arguments), replaces the API payload's
    # __setstate__: the API payload around it, whose items were being stored
    # into its fields as they were read, is restored by the __setstate__ its
    # class finds at the end, with the same state, and arrives intact.
    stdout, text = program_output(r"""
        from _rfw.fwssys.fwmsg.msg.corepayload import _CorePayload
        from zeqkitrte._vexag._rfwg.apigated import _XPayload
        own = _XPayload.__dict__["__setstate__"]
        CALLS, LOCK = [], threading.Lock()
        def recorded(self, state):
            with LOCK:
                CALLS.append([len(state), type(state[1]).__name__])
            return own(self, state)
        def new(cls, *args, **kwargs):
            if not args and not kwargs and _XPayload.__dict__["__setstate__"] is own:  # made by the reader
                _XPayload.__setstate__ = recorded
            return object.__new__(cls)
        _CorePayload.__new__ = new
        def READ(p, i):
            return [p.GetParameter("n"), p.GetParameter("tag"), type(p).__name__]
        def SEND(s):
            return [bool(s.SendMessage(s.receiver, msgPayload_={"n": 1, "tag": "x"}))]

        r, s = run(1)
        with LOCK:
            calls = list(CALLS)
        finish({"sent": s.results, "got": r.got, "calls": calls})
    """)
    out = json.loads(next(x for x in stdout.splitlines() if x.startswith("RESULT "))[len("RESULT "):])
    # restored once, in the byte form's read: no failed read taken over by the pickle
    assert not [ln for ln in text.splitlines() if "deserialize" in ln or "[FTL" in ln or "[ERR" in ln], text
    assert out["sent"] == [True]
    assert out["got"] == [[1, "x", "_XPayload"]]
    assert out["calls"] == [[2, "_CorePayload"]]


def test_a_state_is_read_before_its_object_is_made_and_a_failed_read_makes_none():
    # The receiver's byte form makes a reduced object once its items are
    # read: the framework payload inside an API payload is made first, and
    # when its making fails no API payload is made around it (none is left
    # half restored); the pickle then restores that message, and the next
    # one is read in the same order.
    stdout, text = program_output(r"""
        from _rfw.fwssys.fwmsg.msg.corepayload import _CorePayload
        from zeqkitrte._vexag._rfwg.apigated import _XPayload
        EV, LOCK = [], threading.Lock()
        FAIL = [True]
        def note(ev):
            with LOCK:
                EV.append(ev)
        def core_new(cls, *args, **kwargs):
            if not args and not kwargs:  # made by the reader
                note("core")
                if FAIL[0]:
                    FAIL[0] = False
                    raise RuntimeError("no payload")
            return object.__new__(cls)
        def api_new(cls, *args, **kwargs):
            if not args and not kwargs:
                note("api")
            return object.__new__(cls)
        _CorePayload.__new__ = core_new
        _XPayload.__new__ = api_new
        def READ(p, i):
            return [p.GetParameter("n")]
        def SEND(s):
            note("send")
            return [bool(s.SendMessage(s.receiver, msgPayload_={"n": n})) for n in (1, 2)]

        r, s = run(1)
        with LOCK:
            ev = list(EV)
        finish({"sent": s.results, "got": r.got, "ev": ev})
    """)
    out = json.loads(next(x for x in stdout.splitlines() if x.startswith("RESULT "))[len("RESULT "):])
    assert out["sent"] == [True, True]
    assert out["got"] == [[1], [2]], text
    assert out["ev"][:2] == ["send", "core"] and out["ev"][-2:] == ["core", "api"], out
    assert out["ev"].count("api") == 2, out


def test_a_new_that_answers_an_object_of_another_class_is_refused_and_reported():
    # The framework payload's class given a __new__ that answers an object
    # of another class for the receiver's first message (the byte form's
    # read and the pickle's): its state is not stored into the foreign
    # object as if it were the payload's but offered to the __setstate__
    # that object has (none): that message is refused and reported, and the
    # next one arrives.
    stdout, text = program_output(r"""
        from _rfw.fwssys.fwmsg.msg.corepayload import _CorePayload
        class Other:
            __slots__ = ()
        MADE, LOCK = [], threading.Lock()
        def new(cls, *args, **kwargs):
            if not args and not kwargs:  # made by the reader
                with LOCK:
                    MADE.append(1)
                    if len(MADE) <= 2:
                        return Other()
            return object.__new__(cls)
        _CorePayload.__new__ = new
        def READ(p, i):
            return [p.GetParameter("n"), type(p._XPayload__p).__name__]
        def SEND(s):
            return [bool(s.SendMessage(s.receiver, msgPayload_={"n": n})) for n in (1, 2)]

        r, s = run(1)
        finish({"sent": s.results, "got": r.got})
    """)
    out = json.loads(next(x for x in stdout.splitlines() if x.startswith("RESULT "))[len("RESULT "):])
    assert out["sent"] == [True, True]
    assert out["got"] == [[2, "_CorePayload"]], text
    assert "'Other' object has no attribute '__setstate__'" in text, text
    assert len([ln for ln in text.splitlines() if "Failed to deserialize message " in ln]) == 1, text
