"""The receiver's per-message path answers a few members of the message
classes and of the task's guide natively while their classes keep them; a
member replaced on its class is called by its name instead, for every
message, and the exchange still delivers every message."""
import pytest

from conftest import out_scenario

# A sender of N messages {"n": i} to its task r once go is set, and the
# configuration of both tasks. The receiver may have the last message before
# the sender counted it: the count is read once finished is set.
SENDER = r"""
def cfg(alias, xq):
    c = zk.XTaskConfig(); c.aliasName = alias; c.isExternalQueueEnabled = xq; c.runPhaseFrequencyMS = 5
    return c
class S(zk.XTask):
    def __init__(s, r):
        super().__init__(taskConfig_=cfg("S", False)); s.r = r; s.go = threading.Event(); s.sent = 0
        s.finished = threading.Event()
    def RunXTask(s, *a, **k):
        if not s.go.is_set(): return zk.EExecutionCmdID.CONTINUE
        for i in range(N): s.sent += bool(s.SendMessage(s.r, msgPayload_={"n": i}))
        s.finished.set()
        return zk.EExecutionCmdID.STOP
"""

# A receiver r that notes the number of each of N messages and sets done
# once it has all.
RECEIVER = r"""
class R(zk.XTask):
    def __init__(s):
        super().__init__(taskConfig_=cfg("R", True)); s.got = []; s.done = threading.Event()
    def RunXTask(s, *a, **k): return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(s, m):
        s.got.append(m.msgPayload.GetParameter("n"))
        if len(s.got) == N: s.done.set()
        return zk.EExecutionCmdID.CONTINUE
"""

# The framework started, the receiver r and the sender s running.
START = r"""
zk.StartZeqFW()
r = R(); s = S(r)
r.Start(); s.Start()
end = time.monotonic() + 30
while not (r.isRunning and s.isRunning) and time.monotonic() < end: time.sleep(0.01)
"""

SCENARIO = r"""
import importlib, json, threading, time
import zeqkitrte.api as zk

# The modules that bind the shortcuts are loaded first: the member is
# replaced on a class that was bound with its own.
import _rfw.fwssys.fwcore.ipc.fws.runnablecore, _rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl

OUT = {}
calls = [0]
LOCK = threading.Lock()  # the threads count at once: no lost increment
cls = getattr(importlib.import_module(MODULE), CLASS)
orig = cls.__dict__.get(NAME) or getattr(cls, NAME)
if isinstance(orig, staticmethod):
    def smethod(*a, _o=orig.__func__, **k):
        with LOCK: calls[0] += 1
        return _o(*a, **k)
    setattr(cls, NAME, staticmethod(smethod))
elif isinstance(orig, property) or type(orig).__name__ == "getset_descriptor":
    def get(self, _o=orig):
        with LOCK: calls[0] += 1
        return _o.__get__(self, type(self))
    setattr(cls, NAME, property(get))
else:
    def method(self, *a, _o=orig, **k):
        with LOCK: calls[0] += 1
        return _o(self, *a, **k)
    setattr(cls, NAME, method)

N = 5
""" + SENDER + RECEIVER + START + r"""
before = calls[0]
s.go.set()
OUT["delivered"] = r.done.wait(30)
OUT["got"] = sorted(r.got)
OUT["sent"] = s.sent if s.finished.wait(30) else None
# read once the receiver has ended: what it does after its last message
# (the error processing) runs after that message's done.set(); a float
# bound is in seconds
r.Stop(); s.Join(10.0); r.Join(10.0)
OUT["calls"] = calls[0] - before
zk.StopZeqFW(); zk.JoinZeqFW()
"""

# (module, class, member, calls at least per message)
REPLACED = [
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl", "_XMsgObjImpl", "isZeqMsg", 1),
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl", "_XMsgHeaderImpl", "isZeqMsgHeader", 1),
    ("_rfwg.apigated", "_XMessage", "_Detach", 1),
    ("_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_ARblApiGuide", "_SetGetReturnedExecCmd", 1),
    # what the error processing after each message reads of the runnable's state
    ("_rfw.fwssys.fwcore.types.commontypes", "_EExecutionCmdID", "MapExecState2ExecCmdID", 1),
    ("_rfw.fwssys.fwcore.ipc.fws.runnablecore", "_AbsRunnable", "isRunning", 1),
    ("_rfw.fwssys.fwcore.ipc.fws.runnablecore", "_AbsRunnable", "_isInvalid", 1),
    ("_rfw.fwssys.fwcore.ipc.fws.runnablecore", "_AbsRunnable", "_isInLcCeaseMode", 1),
    ("_rfw.fwssys.fwcore.ipc.fws.runnablecore", "_AbsRunnable", "isAborting", 1),
    # the lifecycle-proxy client's predicates the error processing asks
    ("_rfw.fwssys.fwcore.ipc.fws.runnablecore", "_AbsRunnable", "_PcIsLifeProxySet", 1),
    ("_rfw.fwssys.fwcore.ipc.fws.runnablecore", "_AbsRunnable", "_PcHasLcAnyFailureState", 1),
    ("_rfw.fwssys.fwcore.ipc.fws.runnablecore", "_AbsRunnable", "_PcIsLifeProxyModeShutdown", 1),
    # the operation-mode watch before each message
    ("_rfw.fwssys.fwcore.ipc.fws.runnablecore", "_AbsRunnable", "_PcIsMonitoringLcModeChange", 1),
    ("_rfw.fwssys.fwcore.ipc.fws.runnablecore", "_AbsRunnable", "_HMPKME", 1),
    ("_rfw.fwssys.fwcore.ipc.fws.svcdisp", "_SvcDispatcher", "_DeserializeMsg", 1),
    # the dispatcher's admission of each message it dispatches
    ("_rfw.fwssys.fwcore.ipc.fws.svcdisp", "_SvcDispatcher", "_isInvalid", 1),
    ("_rfw.fwssys.fwcore.ipc.fws.svcdisp", "_SvcDispatcher", "_isInLcCeaseMode", 1),
    ("_rfw.fwssys.fwcore.ipc.fws.svcdisp", "_SvcDispatcher", "isRunning", 1),
    # read once per step, and a step takes every message the queue holds (the
    # five may make one): at least once. Whether the task's API context is
    # none, as the step enters the queue processing.
    ("_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_ETaskApiContextID", "isDontCare", 1 / 5),
]


@pytest.mark.parametrize("module,cls,name,per_msg", REPLACED, ids=[f"{c}.{n}" for _, c, n, _ in REPLACED])
def test_a_member_replaced_on_its_class_is_called_for_every_message(module, cls, name, per_msg):
    prelude = f"MODULE, CLASS, NAME = {module!r}, {cls!r}, {name!r}\n"
    out = out_scenario(prelude, SCENARIO, timeout=120)
    assert out["sent"] == 5 and out["delivered"], out
    assert out["got"] == [0, 1, 2, 3, 4]
    assert out["calls"] >= 5 * per_msg, out


# The view handed to the callback: its module is loaded by the first message,
# not by the start; the receiver finds the view's class on its first detach,
# calls its _Detach natively while the class keeps it, and by name once it
# was replaced (before the first detach, or between two messages). The
# receiver keeps each view for a read after the callback.
LATE_VIEW = r"""
import json, sys, threading, time
import zeqkitrte.api as zk

VIEWS = ("zeqkitrte._vexag._rfwg.apigated", "_rfwg.apigated")
OUT = {}
N = 4
calls = [0]
LOCK = threading.Lock()  # the threads count at once: no lost increment

def replace_detach(cls):
    orig = cls.__dict__["_Detach"]
    def _Detach(self, _o=orig):
        with LOCK: calls[0] += 1
        return _o(self)
    cls._Detach = _Detach
""" + SENDER + r"""
class R(zk.XTask):
    def __init__(s):
        super().__init__(taskConfig_=cfg("R", True)); s.got = []; s.views = []; s.done = threading.Event()
    def RunXTask(s, *a, **k): return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(s, m):
        if len(s.got) == REPLACE_AT:
            replace_detach(type(m))
        s.got.append(m.msgPayload.GetParameter("n"))
        s.views.append(m)
        if len(s.got) == N: s.done.set()
        return zk.EExecutionCmdID.CONTINUE
assert zk.StartZeqFW()
r = R(); s = S(r)
r.Start(); s.Start()
end = time.monotonic() + 30
while not (r.isRunning and s.isRunning) and time.monotonic() < end: time.sleep(0.01)
OUT["running"] = r.isRunning and s.isRunning
OUT["loaded before"] = [v for v in VIEWS if v in sys.modules]
s.go.set()
OUT["delivered"] = r.done.wait(30)
OUT["got"] = sorted(r.got)
OUT["sent"] = s.sent if s.finished.wait(30) else None
# the last view is detached once its callback returned
end = time.monotonic() + 30
while str(r.views[-1]) and time.monotonic() < end: time.sleep(0.01)
OUT["after"] = [[v.msgUniqueID, v.msgHeader, v.msgPayload, str(v)] for v in r.views]
OUT["calls"] = calls[0]
r.Stop(); s.Join(10); r.Join(10)
zk.StopZeqFW()
OUT["clean"] = zk.JoinZeqFW() and zk.IsLcFailureFree()
"""

# (case, the message before whose callback the view class's _Detach is
# replaced or None, how many detaches go through the replacement)
LATE_VIEW_CASES = [
    ("kept", None, 0),
    ("replaced before the first detach", 0, 4),
    ("replaced between two messages", 2, 2),
]


@pytest.mark.parametrize("replace_at,by_name", [c[1:] for c in LATE_VIEW_CASES], ids=[c[0] for c in LATE_VIEW_CASES])
def test_the_view_module_loads_with_the_first_message_and_each_view_is_detached(replace_at, by_name):
    out = out_scenario(f"REPLACE_AT = {replace_at!r}\n", LATE_VIEW, timeout=120)
    assert out["running"] and out["loaded before"] == [], out
    assert out["sent"] == 4 and out["delivered"] and out["got"] == [0, 1, 2, 3], out
    assert out["after"] == [[None, None, None, ""]] * 4, out
    assert out["calls"] == by_name, out
    assert out["clean"] is True


# The user's callbacks are called through the function their class holds,
# without a bound method per call; what the attribute read would find still
# decides: a method replaced on the class or on a base between two messages,
# an attribute of the task object itself, and that attribute removed again.
USER_METHOD = r"""
import json, threading, time
import zeqkitrte.api as zk
OUT = {}
N = 6
""" + SENDER + r"""
class Base(zk.XTask):
    def ProcessExternalMessage(s, m):
        return s.Note("base", m)
class R(Base):
    def __init__(s):
        super().__init__(taskConfig_=cfg("R", True)); s.got = []; s.done = threading.Event(); s.runs = []
    def Note(s, tag, m):
        n = m.msgPayload.GetParameter("n")
        s.got.append([tag, n])
        if n + 1 == AT: ACT(s)
        if len(s.got) == N: s.done.set()
        return zk.EExecutionCmdID.CONTINUE
    def RunXTask(s, *a, **k):
        s.runs.append("own")
        return zk.EExecutionCmdID.CONTINUE
def on_class(s):
    R.ProcessExternalMessage = lambda self, m: self.Note("class", m)
def on_base(s):
    Base.ProcessExternalMessage = lambda self, m: self.Note("base2", m)
def on_object(s):
    s.ProcessExternalMessage = lambda m: s.Note("object", m)
def on_object_then_gone(s):
    s.ProcessExternalMessage = lambda m: (s.Note("object", m), s.__dict__.pop("ProcessExternalMessage"))[0]
def run_on_class(s):
    def run(self, *a, **k):
        self.runs.append("class")
        return zk.EExecutionCmdID.CONTINUE
    R.RunXTask = run
ACT = globals()[ACTION]
""" + START + r"""
s.go.set()
OUT["delivered"] = r.done.wait(30)
OUT["got"] = sorted(r.got, key=lambda x: x[1])
end = time.monotonic() + 30
while ACTION == "run_on_class" and "class" not in r.runs and time.monotonic() < end: time.sleep(0.01)
OUT["runs"] = sorted(set(r.runs[r.runs.index("class"):])) if "class" in r.runs else None
r.Stop(); s.Join(10); r.Join(10)
zk.StopZeqFW()
OUT["clean"] = zk.JoinZeqFW() and zk.IsLcFailureFree()
"""

# (action done within the callback of the message AT-1, the callback's tags
# for the messages 0..5, the run-phase functions called after the action)
USER_METHOD_CASES = [
    ("on_class", ["base"] * 3 + ["class"] * 3, None),
    ("on_base", ["base"] * 3 + ["base2"] * 3, None),
    ("on_object", ["base"] * 3 + ["object"] * 3, None),
    ("on_object_then_gone", ["base"] * 3 + ["object"] + ["base"] * 2, None),
    ("run_on_class", ["base"] * 6, ["class"]),
]


@pytest.mark.parametrize("action,tags,runs", USER_METHOD_CASES, ids=[c[0] for c in USER_METHOD_CASES])
def test_the_users_callback_is_what_its_object_reads_at_each_call(action, tags, runs):
    out = out_scenario(f"ACTION, AT = {action!r}, 3\n", USER_METHOD, timeout=120)
    assert out["delivered"], out
    assert out["got"] == [[t, i] for i, t in enumerate(tags)], out
    assert out["runs"] == runs, out
    assert out["clean"] is True, out


# The members of the receiver's framework task that the run driver reads
# per message through the C getters of the task's class: one replaced on
# the class (a property over the getter) between two messages is what the
# receiver's thread reads for every later message.
TASK_READ = r"""
import json, threading, time
import zeqkitrte.api as zk
import _rfw.fwssys.fwcore.ipc.tsk.acoretask as act
import _rfw.fwssys.fwcore.ipc.fws.runnablecore
OUT = {}
N = 5
calls = {}
orig = act._AbsCoreTask.__dict__[NAME]
def get(self, _o=orig):
    k = threading.get_ident()
    calls[k] = calls.get(k, 0) + 1
    return _o.__get__(self, type(self))
def replace():
    setattr(act._AbsCoreTask, NAME, property(get))
""" + SENDER + r"""
class R(zk.XTask):
    def __init__(s):
        super().__init__(taskConfig_=cfg("R", True)); s.got = []; s.done = threading.Event(); s.at = []
    def RunXTask(s, *a, **k): return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(s, m):
        s.at.append(calls.get(threading.get_ident(), 0))
        s.got.append(m.msgPayload.GetParameter("n"))
        if len(s.got) == 2: replace()
        if len(s.got) == N: s.done.set()
        return zk.EExecutionCmdID.CONTINUE
""" + START + r"""
s.go.set()
OUT["delivered"] = r.done.wait(30)
OUT["got"] = sorted(r.got)
OUT["before"] = r.at[:2]
OUT["per message"] = [b - a for a, b in zip(r.at[2:], r.at[3:])]
r.Stop(); s.Join(10); r.Join(10)
zk.StopZeqFW()
OUT["clean"] = zk.JoinZeqFW() and zk.IsLcFailureFree()
"""

# (member, reads on the receiver's thread between two callbacks, at least)
TASK_READS = [("ceaseTLBState", 1), ("taskEmblem", 1)]


@pytest.mark.parametrize("name,per_msg", TASK_READS, ids=[c[0] for c in TASK_READS])
def test_a_task_member_replaced_on_its_class_is_read_by_the_receiver(name, per_msg):
    out = out_scenario(f"NAME = {name!r}\n", TASK_READ, timeout=120)
    assert out["delivered"] and out["got"] == [0, 1, 2, 3, 4], out
    assert out["before"] == [0, 0] and len(out["per message"]) == 2, out
    assert all(n >= per_msg for n in out["per message"]), out
    assert out["clean"] is True, out


# Class attributes the receiver reads per message as the plain values they
# hold: the back-log line's dispatcher that rebuilds its message (set when
# the dispatcher starts) and the registry's class of the view handed to the
# callback. A descriptor put there once the tasks run is asked for the value
# on every message, as the attribute read asks it.
CLASS_ATTR = r"""
import importlib, json, threading, time
import zeqkitrte.api as zk

OUT = {}
N = 5
calls = [0]
LOCK = threading.Lock()  # the threads count at once: no lost increment
class Counted:
    def __init__(self, v): self.v = v
    def __get__(self, obj, cls=None):
        with LOCK: calls[0] += 1
        return self.v
""" + SENDER + RECEIVER + START + r"""
holder = importlib.import_module(MODULE)
for part in CLASS.split("."): holder = getattr(holder, part)
setattr(holder, NAME, Counted(getattr(holder, NAME)))
s.go.set()
OUT["delivered"] = r.done.wait(30)
OUT["got"] = sorted(r.got)
OUT["sent"] = s.sent if s.finished.wait(30) else None
OUT["calls"] = calls[0]
setattr(holder, NAME, holder.__dict__[NAME].v)
r.Stop(); s.Join(10); r.Join(10)
zk.StopZeqFW(); zk.JoinZeqFW()
"""

# (module, class, attribute)
CLASS_ATTRS = [
    ("_rfw.fwssys.fwcore.ipc.fws.runnablecore", "_AbsRunnable._ARBackLogLine", "_FwDispInst"),
    ("_rfwg.apigatea", "_GImpDpy", "_CXMessage"),
]


@pytest.mark.parametrize("module,cls,name", CLASS_ATTRS, ids=[f"{c}.{n}" for _, c, n in CLASS_ATTRS])
def test_a_descriptor_in_a_class_attribute_read_per_message_is_asked_for_every_message(module, cls, name):
    prelude = f"MODULE, CLASS, NAME = {module!r}, {cls!r}, {name!r}\n"
    out = out_scenario(prelude, CLASS_ATTR, timeout=120)
    assert out["sent"] == 5 and out["delivered"], out
    assert out["got"] == [0, 1, 2, 3, 4]
    assert out["calls"] >= 5, out


# A getter the receiver reads through the C function its class held at the
# first message is read by name once it is replaced, between two messages:
# a sender of two rounds, the member replaced after the first round arrived.
BETWEEN = r"""
import importlib, json, threading, time
import zeqkitrte.api as zk

OUT = {}
N = 5
calls = [0]
LOCK = threading.Lock()  # the threads count at once: no lost increment
def cfg(alias, xq):
    c = zk.XTaskConfig(); c.aliasName = alias; c.isExternalQueueEnabled = xq; c.runPhaseFrequencyMS = 5
    return c
class S(zk.XTask):
    def __init__(s, r):
        super().__init__(taskConfig_=cfg("S", False)); s.r = r; s.go = threading.Event(); s.sent = 0
        s.rounds = 0; s.finished = threading.Event()
    def RunXTask(s, *a, **k):
        if not s.go.is_set(): return zk.EExecutionCmdID.CONTINUE
        s.go.clear()
        for i in range(N): s.sent += bool(s.SendMessage(s.r, msgPayload_={"n": s.rounds * N + i}))
        s.rounds += 1
        s.finished.set()
        return zk.EExecutionCmdID.CONTINUE if s.rounds < 2 else zk.EExecutionCmdID.STOP
class R(zk.XTask):
    def __init__(s):
        super().__init__(taskConfig_=cfg("R", True)); s.got = []; s.done = [threading.Event(), threading.Event()]
        s.senders = set()
    def RunXTask(s, *a, **k): return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(s, m):
        s.got.append(m.msgPayload.GetParameter("n"))
        s.senders.add(m.msgHeader.msgSender)
        if len(s.got) % N == 0: s.done[len(s.got) // N - 1].set()
        return zk.EExecutionCmdID.CONTINUE
""" + START + r"""
s.go.set()
OUT["first"] = r.done[0].wait(30) and s.finished.wait(30)
cls = getattr(importlib.import_module(MODULE), CLASS)
orig = cls.__dict__[NAME]
def get(self, _o=orig):
    with LOCK: calls[0] += 1
    return _o.__get__(self, type(self))
setattr(cls, NAME, property(get))
s.finished.clear()
s.go.set()
OUT["second"] = r.done[1].wait(30) and s.finished.wait(30)
OUT["got"] = sorted(r.got)
OUT["senders"] = len(r.senders)
OUT["sent"] = s.sent
# the receiver's reads of the last message may still run after its callback
# returned: counted once both tasks have ended
r.Stop(); s.Join(10); r.Join(10)
OUT["calls"] = calls[0]
setattr(cls, NAME, orig)
zk.StopZeqFW(); zk.JoinZeqFW()
"""

# (module, class, getter, calls at least in the second round of five
# messages): what the view handed to the callback reads of the message and
# its header (counted with every other by-name read of the member on the
# receiver's way: the view reads each once per message whose header the
# callback reads, as this one does, and without it the round counts 40, 35
# and 5), and the way from the runnable to the user's task (0 without it).
BETWEEN_REPLACED = [
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl", "_XMsgObjImpl", "isValid", 43),
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl", "_XMsgObjImpl", "header", 38),
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl", "_XMsgHeaderImpl", "isValid", 8),
    ("_rfw.fwssys.fwmt.utask.clienttaskdefs", "_UTaskMirror", "mrUTAgent", 5),
]


@pytest.mark.parametrize("module,cls,name,least", BETWEEN_REPLACED,
                         ids=[f"{c}.{n}" for _, c, n, _ in BETWEEN_REPLACED])
def test_a_getter_replaced_between_two_messages_is_called_for_every_later_message(module, cls, name, least):
    prelude = f"MODULE, CLASS, NAME = {module!r}, {cls!r}, {name!r}\n"
    out = out_scenario(prelude, BETWEEN, timeout=120)
    assert out["first"] and out["second"] and out["sent"] == 10, out
    assert out["got"] == list(range(10)) and out["senders"] == 1
    assert out["calls"] >= least, out


# The receiver's check before each step's first call that its task carries
# no error reads the task error's isErrorFree through the getter its class
# holds; replaced on the class, it is called on the receiver's thread (the
# sender reads it too, on its own).
STEP_ERROR_FREE = r"""
import json, threading, time
import zeqkitrte.api as zk
import _rfw.fwssys.fwcore.ipc.fws.runnablecore
from _rfw.fwssys.fwcore.ipc.tsk.coretaskerror import _CoreTaskError

OUT = {}
on = {}
orig = _CoreTaskError.__dict__["isErrorFree"]
def get(self, _o=orig):
    t = threading.get_ident()
    on[t] = on.get(t, 0) + 1
    return _o.__get__(self, type(self))
_CoreTaskError.isErrorFree = property(get)
N = 5
""" + SENDER + r"""
class R(zk.XTask):
    def __init__(s):
        super().__init__(taskConfig_=cfg("R", True)); s.got = []; s.tid = None; s.done = threading.Event()
    def RunXTask(s, *a, **k): return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(s, m):
        s.tid = threading.get_ident()
        s.got.append(m.msgPayload.GetParameter("n"))
        if len(s.got) == N: s.done.set()
        return zk.EExecutionCmdID.CONTINUE
""" + START + r"""
s.go.set()
OUT["delivered"] = r.done.wait(30)
OUT["got"] = sorted(r.got)
OUT["sent"] = s.sent if s.finished.wait(30) else None
r.Stop(); s.Join(10.0); r.Join(10.0)
OUT["on receiver"] = on.get(r.tid, 0)
zk.StopZeqFW(); zk.JoinZeqFW()
"""


def test_the_error_check_of_each_step_calls_a_replaced_getter():
    out = out_scenario("", STEP_ERROR_FREE, timeout=120)
    assert out["sent"] == 5 and out["delivered"], out
    assert out["got"] == [0, 1, 2, 3, 4]
    assert out["on receiver"] >= 1, out


# The receiver wraps each message with the gateway's message factory _HMCM
# as it found it when the receiver's module was loaded: a factory put in its
# place before then makes every view the callback gets; the gateway's own
# makes the registry's view class.
FACTORY = r"""
import json, sys, threading, time
import _rfwg.apigate as ag
assert not [m for m in sys.modules if m.endswith("runnablecore")]
OUT = {"made": 0}
if REPLACE:
    own = ag._HMCM
    class Mine:
        def __init__(self, view): self.view = view
        @property
        def msgPayload(self): return self.view.msgPayload
        def _Detach(self): return self.view._Detach()
    def factory(msg_):
        OUT["made"] += 1
        return Mine(own(msg_))
    ag._HMCM = factory
import zeqkitrte.api as zk
import _rfwg.apigatea as aga
N = 4
""" + SENDER + RECEIVER.replace("s.got.append(", "s.kinds = getattr(s, 'kinds', set()) | {type(m).__name__}; s.got.append(") + START + r"""
s.go.set()
OUT["delivered"] = r.done.wait(30)
OUT["got"] = sorted(r.got)
OUT["kinds"] = sorted(getattr(r, "kinds", ()))
OUT["registry"] = aga._GImpDpy._CXMessage.__name__
r.Stop(); s.Join(10); r.Join(10)
zk.StopZeqFW()
OUT["clean"] = zk.JoinZeqFW() and zk.IsLcFailureFree()
"""


@pytest.mark.parametrize("replace", [True, False], ids=["replaced", "own"])
def test_the_receiver_wraps_messages_with_the_factory_found_at_its_load(replace):
    out = out_scenario(f"REPLACE = {replace!r}\n", FACTORY, timeout=120)
    assert out["delivered"] and out["got"] == [0, 1, 2, 3] and out["clean"] is True, out
    if replace:
        assert out["made"] == 4 and out["kinds"] == ["Mine"], out
    else:
        assert out["made"] == 0 and out["kinds"] == [out["registry"]], out
