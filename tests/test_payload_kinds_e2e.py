"""Payloads of every kind a user sends through zeqkitrte.api, one task to
another, in a fresh interpreter: each arrives equal and of the same types.
Plain values (None, bool, int of any size, float, str, bytes and the exact
dict, list and tuple of them, nested, with keys of any of these) never go
through the pickle module; anything else (a subclass of dict or str, a
structure that contains itself) is pickled once on the sender and unpickled
once on the receiver, so its types and its shape survive. A payload the
pickle refuses is refused as before. The spy wraps pickle.dumps and
pickle.loads before the framework is imported, so it sees every call the
framework makes."""
import json
import subprocess
import sys
import textwrap

import pytest

from conftest import PKG_DIR

# The configuration of both tasks of a program (put where #TASKCONFIG stands).
TASK_CONFIG = """
def _cfg(alias, xq):
    cfg = zk.XTaskConfig()
    cfg.aliasName = alias
    cfg.isExternalQueueEnabled = xq
    cfg.runPhaseFrequencyMS = 1
    return cfg
"""


def run_program(program, timeout):
    res = subprocess.run([sys.executable, "-c", program.replace("#TASKCONFIG", TASK_CONFIG)], capture_output=True,
                         text=True, timeout=timeout,
                         env={"PYTHONPATH": str(PKG_DIR), "ZEQKIT_PKG_DIR": str(PKG_DIR), "PYTHONDONTWRITEBYTECODE": "1"})
    assert res.returncode == 0, res.stdout + res.stderr
    line = next(x for x in res.stdout.splitlines() if x.startswith("RESULT "))
    return json.loads(line[len("RESULT "):]), res.stdout + res.stderr


PROGRAM = textwrap.dedent(r"""
    import json, pickle, sys, threading, time

    BOUND = 20.0
    LOCK = threading.Lock()
    CALLS = {}          # case index -> [(function, type of its object)]
    CURRENT = [None]    # the case being sent and received
    real_dumps, real_loads = pickle.dumps, pickle.loads
    def note(fn, obj):
        with LOCK:
            if CURRENT[0] is not None:
                CALLS.setdefault(CURRENT[0], []).append([fn, type(obj).__name__])
    def dumps(obj, *a, **k):
        note("dumps", obj)
        return real_dumps(obj, *a, **k)
    def loads(data, *a, **k):
        obj = real_loads(data, *a, **k)
        note("loads", obj)
        return obj
    pickle.dumps, pickle.loads = dumps, loads

    import zeqkitrte.api as zk

    class Text(str):
        pass
    class Table(dict):
        pass
    class Count(int):
        pass
    def recursive():
        l = [1]
        l.append(l)
        return l
    def deep(n):
        v = "bottom"
        for _ in range(n):
            v = [v]
        return v
    def shape(v, seen=()):
        # the value's types and values, containers that contain themselves marked
        if any(v is s for s in seen):
            return "<self>"
        seen = seen + (v,)
        if isinstance(v, dict):
            return [type(v).__name__, sorted(([shape(k, seen), shape(x, seen)] for k, x in v.items()), key=repr)]
        if isinstance(v, (list, tuple)):
            return [type(v).__name__, [shape(x, seen) for x in v]]
        return [type(v).__name__, repr(v)]

    CASES = [
        ("none", None), ("false", False), ("true", True), ("int", 7), ("int64 low", -2**63), ("int64 high", 2**63 - 1),
        ("big int", 2**100), ("big negative int", -2**200 - 1), ("beyond int64", 2**63), ("float", -0.25),
        ("inf", float("inf")), ("str", "h\u00e9llo \u2603"), ("empty str", ""), ("bytes", b"\x00\xff"),
        ("list", [1, "a", None]), ("tuple", (1, (2, "z"), ())), ("empty dict", {}),
        ("nested", {"a": {"b": [1, (2, 3), {"c": [2**80]}]}}),
        ("non-str keys", {1: "i", (1, 2): "t", None: "n", 2.5: "f", b"k": "b", False: "bool"}),
        ("str subclass", Text("v")), ("dict subclass", Table(a=1)), ("nested subclass", [{"t": Text("x")}]),
        ("recursive", recursive()),
        ("big dict", {str(i): i for i in range(40)}), ("long list", list(range(100))),
        # an int of one internal digit and the first of two (either sign), a subclass of int
        ("int one digit", 2**30 - 1), ("int two digits", 2**30), ("int negative one digit", -(2**30 - 1)),
        ("int negative two digits", -(2**30)), ("int subclass", Count(3)), ("flat list of ints", [2**30 - 1, 2**30, -1]),
        ("many containers", [[i, (i,), {"i": i}] for i in range(20)]), ("deep", deep(30)), ("too deep", deep(40)),
    ]
    PLAIN = {n for n, _ in CASES} - {"str subclass", "dict subclass", "nested subclass", "recursive", "too deep",
                                     "int subclass"}

    #TASKCONFIG

    class Receiver(zk.XTask):
        def __init__(self):
            super().__init__(taskConfig_=_cfg("Receiver", True))
            self.got, self.arrived = {}, threading.Event()
        def RunXTask(self, *args, **kwargs):
            return zk.EExecutionCmdID.CONTINUE
        def ProcessExternalMessage(self, xmsg_):
            p = xmsg_.msgPayload
            self.got[CURRENT[0]] = [type(p).__name__, shape(p.GetParameter("v")), p.numParameters]
            self.arrived.set()
            return zk.EExecutionCmdID.CONTINUE

    class Sender(zk.XTask):
        def __init__(self, receiver):
            super().__init__(taskConfig_=_cfg("Sender", False))
            self.receiver, self.sent = receiver, {}
        def RunXTask(self, *args, **kwargs):
            if not self.receiver.isRunning:
                return zk.EExecutionCmdID.CONTINUE
            for i, (name, value) in enumerate(CASES):
                self.receiver.arrived.clear()
                with LOCK:
                    CURRENT[0] = i
                self.sent[i] = bool(self.SendMessage(self.receiver, msgPayload_={"v": value}))
                if self.sent[i]:
                    self.receiver.arrived.wait(BOUND)
                with LOCK:
                    CURRENT[0] = None
            # a payload the pickle refuses
            with LOCK:
                CURRENT[0] = len(CASES)
            self.sent[len(CASES)] = bool(self.SendMessage(self.receiver, msgPayload_={"v": lambda: 0}))
            time.sleep(0.2)
            with LOCK:
                CURRENT[0] = None
            return zk.EExecutionCmdID.STOP

    assert zk.StartZeqFW()
    r = Receiver(); s = Sender(r)
    r.Start(); s.Start()
    s.Join(BOUND * 2)
    r.Stop(); r.Join(BOUND)
    rows = {}
    for i, (name, value) in enumerate(CASES):
        calls = CALLS.get(i, [])
        rows[name] = {"sent": s.sent.get(i), "got": r.got.get(i), "want": ["_XPayload", shape(value), 1],
                      "calls": calls, "plain": name in PLAIN}
    print("RESULT", json.dumps({"rows": rows, "refused": s.sent.get(len(CASES)),
                                "refusedArrived": len(CASES) in r.got,
                                "refusedCalls": CALLS.get(len(CASES), [])}))
    zk.StopZeqFW()
    print("JOINED", zk.JoinZeqFW(), sys._is_gil_enabled())
""")


@pytest.fixture(scope="module")
def outcome():
    out, text = run_program(PROGRAM, 180)
    assert "JOINED True False" in text, text
    return out, text


CASE_NAMES = ["none", "false", "true", "int", "int64 low", "int64 high", "big int", "big negative int",
              "beyond int64", "float", "inf", "str", "empty str", "bytes", "list", "tuple", "empty dict", "nested",
              "non-str keys", "str subclass", "dict subclass", "nested subclass", "recursive", "big dict", "long list",
              "many containers", "deep", "too deep", "int one digit", "int two digits", "int negative one digit",
              "int negative two digits", "int subclass", "flat list of ints"]


@pytest.mark.parametrize("name", CASE_NAMES)
def test_a_payload_arrives_equal_and_of_the_same_types(outcome, name):
    out, _ = outcome
    row = out["rows"][name]
    assert row["sent"] is True
    assert row["got"] == row["want"]


@pytest.mark.parametrize("name", CASE_NAMES)
def test_plain_payloads_skip_the_pickle_and_others_are_pickled_once_each_way(outcome, name):
    out, _ = outcome
    row = out["rows"][name]
    if row["plain"]:
        assert row["calls"] == []
    else:
        assert sorted(row["calls"]) == [["dumps", "_XPayload"], ["loads", "_XPayload"]]


def test_a_payload_that_does_not_pickle_is_refused_and_reported(outcome):
    out, text = outcome
    assert out["refused"] is False
    assert out["refusedArrived"] is False
    # the payload's pickle fails, and the message's own pickle reports it
    assert out["refusedCalls"][0] == ["dumps", "_XPayload"]
    assert {c[0] for c in out["refusedCalls"]} == {"dumps"}
    assert "Failed to serialize object (pickle)" in text and "lambda" in text


# The byte form calls the reduction and state hooks of the message model's
# classes directly while each class keeps its own; a hook replaced at run
# time is called instead, and the payload still arrives.
HOOKS_PROGRAM = textwrap.dedent(r"""
    import json, threading, time
    import zeqkitrte.api as zk
    from zeqkitrte._vexag._rfwg.apigated import _XPayload
    from _rfw.fwssys.fwmsg.msg.corepayload import _CorePayload
    from _rfw.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader

    BOUND = 20.0
    EARLY = #EARLY
    COUNTS, LOCK = {}, threading.Lock()
    def wrap(cls, hook):
        real = cls.__dict__[hook]
        key = cls.__name__ + "." + hook
        COUNTS[key] = 0
        def hooked(self, *args):
            with LOCK:
                COUNTS[key] += 1
            return real(self, *args)
        setattr(cls, hook, hooked)
    def wrap_all():
        for cls in (_XPayload, _CorePayload, _CoreMessageHeader):
            for hook in ("__reduce__", "__setstate__"):
                wrap(cls, hook)

    #TASKCONFIG
    class Receiver(zk.XTask):
        def __init__(self):
            super().__init__(taskConfig_=_cfg("Receiver", True))
            self.got = []
        def RunXTask(self, *args, **kwargs):
            return zk.EExecutionCmdID.CONTINUE
        def ProcessExternalMessage(self, xmsg_):
            self.got.append([xmsg_.msgPayload.GetParameter("n"), int(xmsg_.msgHeader.msgLabel)])
            return zk.EExecutionCmdID.CONTINUE
    class Sender(zk.XTask):
        def __init__(self, receiver):
            super().__init__(taskConfig_=_cfg("Sender", False))
            self.receiver, self.sent = receiver, None
        def RunXTask(self, *args, **kwargs):
            if not self.receiver.isRunning:
                return zk.EExecutionCmdID.CONTINUE
            # the first message before the hooks are replaced, the second after
            first = bool(self.SendMessage(self.receiver, msgLabelID_=4, msgPayload_={"n": [0]}))
            end = time.monotonic() + BOUND
            while not self.receiver.got and time.monotonic() < end:
                time.sleep(0.005)
            if not EARLY:
                wrap_all()
            self.sent = first and bool(self.SendMessage(self.receiver, msgLabelID_=5, msgPayload_={"n": [1, 2**70]}))
            return zk.EExecutionCmdID.STOP
    if EARLY:
        wrap_all()
    assert zk.StartZeqFW()
    r = Receiver(); s = Sender(r)
    r.Start(); s.Start()
    s.Join(BOUND)
    end = time.monotonic() + BOUND
    while len(r.got) < 2 and time.monotonic() < end:
        time.sleep(0.005)
    r.Stop(); r.Join(BOUND)
    with LOCK:
        print("RESULT", json.dumps({"sent": s.sent, "got": r.got, "counts": dict(COUNTS)}))
    zk.StopZeqFW()
    print("JOINED", zk.JoinZeqFW())
""")


# The reduction and state hooks replaced in both programs.
HOOKS = ["_XPayload.__reduce__", "_XPayload.__setstate__", "_CorePayload.__reduce__", "_CorePayload.__setstate__",
         "_CoreMessageHeader.__reduce__", "_CoreMessageHeader.__setstate__"]


@pytest.fixture(scope="module")
def hooked():
    out, text = run_program(HOOKS_PROGRAM.replace("#EARLY", "False"), 120)
    assert "JOINED True" in text, text
    return out


# The same hooks replaced before the first message: the byte form meets the
# classes first with the replaced members and calls them for every message.
@pytest.fixture(scope="module")
def hooked_early():
    out, text = run_program(HOOKS_PROGRAM.replace("#EARLY", "True"), 120)
    assert "JOINED True" in text, text
    return out


@pytest.mark.parametrize("hook", HOOKS)
def test_a_replaced_reduction_or_state_hook_is_called(hooked, hook):
    assert hooked["sent"] is True
    assert hooked["got"] == [[[0], 4], [[1, 2**70], 5]]
    assert hooked["counts"][hook] >= 1


@pytest.mark.parametrize("hook", HOOKS)
def test_a_hook_replaced_before_the_first_message_is_called_for_each(hooked_early, hook):
    assert hooked_early["sent"] is True
    assert hooked_early["got"] == [[[0], 4], [[1, 2**70], 5]]
    assert hooked_early["counts"][hook] >= 2


# The send reads the payload wrapper's isValidPayload and numParameters
# through the C getters its class holds while the class keeps them; a member
# replaced after the first message is read by the next send (on the sending
# thread, inside the send), and a count it answers decides the send.
GETTERS_PROGRAM = textwrap.dedent(r"""
    import json, threading, time
    import zeqkitrte.api as zk
    from zeqkitrte._vexag._rfwg.apigated import _XPayload
    from _rfw.fwssys.fwmsg.msg.corepayload import _CorePayload

    BOUND = 20.0
    CALLS, LOCK = {}, threading.Lock()
    SENDER = [None]
    def replace(name, answer=None, cls=_XPayload):
        real = cls.__dict__[name]
        key = name if cls is _XPayload else cls.__name__ + "." + name
        CALLS[key] = 0
        def read(self):
            if threading.current_thread() is SENDER[0]:
                with LOCK:
                    CALLS[key] += 1
            return real.__get__(self) if answer is None else answer
        setattr(cls, name, property(read))

    #TASKCONFIG
    class Receiver(zk.XTask):
        def __init__(self):
            super().__init__(taskConfig_=_cfg("Receiver", True))
            self.got = []
        def RunXTask(self, *args, **kwargs):
            return zk.EExecutionCmdID.CONTINUE
        def ProcessExternalMessage(self, xmsg_):
            self.got.append(int(xmsg_.msgHeader.msgLabel))
            return zk.EExecutionCmdID.CONTINUE
    class Sender(zk.XTask):
        def __init__(self, receiver):
            super().__init__(taskConfig_=_cfg("Sender", False))
            self.receiver, self.sent = receiver, []
        def RunXTask(self, *args, **kwargs):
            if not self.receiver.isRunning:
                return zk.EExecutionCmdID.CONTINUE
            SENDER[0] = threading.current_thread()
            def send(label):
                self.sent.append(bool(self.SendMessage(self.receiver, msgLabelID_=label, msgPayload_={"a": 1, "b": 2})))
                end = time.monotonic() + BOUND
                while label not in self.receiver.got and time.monotonic() < end and self.sent[-1]:
                    time.sleep(0.005)
            send(4)
            replace("isValidPayload")
            replace("numParameters")
            replace("isValidPayload", cls=_CorePayload)
            send(5)
            with LOCK:
                self.between = dict(CALLS)
            # a count that differs from the dictionary's refuses the send
            replace("numParameters", answer=3)
            send(6)
            return zk.EExecutionCmdID.STOP
    assert zk.StartZeqFW()
    r = Receiver(); s = Sender(r)
    r.Start(); s.Start()
    s.Join(BOUND)
    time.sleep(0.2)
    r.Stop(); r.Join(BOUND)
    with LOCK:
        print("RESULT", json.dumps({"sent": s.sent, "got": r.got, "between": s.between, "calls": dict(CALLS)}))
    zk.StopZeqFW()
    print("JOINED", zk.JoinZeqFW())
""")


@pytest.fixture(scope="module")
def getters():
    out, text = run_program(GETTERS_PROGRAM, 120)
    assert "JOINED True" in text, text
    return out


@pytest.mark.parametrize("member", ["isValidPayload", "numParameters", "_CorePayload.isValidPayload"])
def test_a_replaced_payload_getter_is_read_by_the_send(getters, member):
    assert getters["sent"] == [True, True, False]
    assert getters["got"] == [4, 5]
    assert getters["between"][member] >= 1
