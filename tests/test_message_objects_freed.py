"""The objects a message is made of (and the user's payload and message view) release everything their slots hold when
they are dropped, cleaned up or not, of the class itself or of a subclass made
in Python (one with a dictionary and weak references as well); an object that
its __del__ keeps alive stays whole until it is dropped for good. Run in a
fresh interpreter."""
import json
import textwrap

import pytest

from conftest import PKG_DIR, run_py

PROGRAM = textwrap.dedent(r"""
    import gc, json, sys, weakref
    import zeqkitrte.api as zk
    from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject as Base
    from _rfw.fwssys.fwmsg.msg.corepayload import _CorePayload
    from _rfw.fwssys.fwmsg.msg.coremessage import _CoreMessage
    from _rfw.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader
    from _rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl import _XMsgObjImpl
    from _rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl
    from _rfw.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable
    from _rfwg.apigated import _XPayload, _XMessage

    class Held:
        pass

    def filled(cls):
        # each slot of SLOTS[the class] holds a value of its own (the object base's mark too: so the
        # object counts as not cleaned up), a subclass's own slot another
        o = cls.__new__(cls)
        framework = isinstance(o, Base)
        if framework:
            Base.__init__(o)
        held = []
        for d in SLOTS[next(c for c in cls.__mro__ if c in SLOTS)]:
            held.append(Held())
            d.__set__(o, held[-1])
        if "_" + cls.__name__ + "__own" in dir(cls):
            held.append(Held())
            setattr(o, "_" + cls.__name__ + "__own", held[-1])
        return o, [weakref.ref(h) for h in held]

    def alive_after_drop(cls, clean, extra=False):
        o, refs = filled(cls)
        if extra:
            h = Held()
            o.extra = h
            refs.append(weakref.ref(h))
            del h
            w = weakref.ref(o)
        if clean and isinstance(o, Base):
            Base._bCleanedUp.__set__(o, True)
        del o
        return len(refs), sum(r() is not None for r in refs)

    def resurrected(cls):
        kept = []
        cls.__del__ = lambda self: kept.append(self)
        try:
            o, refs = filled(cls)
            del o
            whole = len(kept) == 1 and all(r() is not None for r in refs)
        finally:
            del cls.__del__
        if isinstance(kept[0], Base):
            Base._bCleanedUp.__set__(kept[0], True)
        kept.clear()
        return whole, sum(r() is not None for r in refs)

    SLOTS = {cls: [Base._bCleanedUp] for cls in (_CorePayload, _CoreMessage, _CoreMessageHeader, _XMsgObjImpl,
                                                 _XMsgHeaderImpl, _AbsRunnable._ARBackLogLine)}
    SLOTS[_XPayload] = SLOTS[_XMessage] = []  # their slots are read-only to Python
    rows = {}
    for cls in list(SLOTS):
        slotted = type("Sub" + cls.__name__, (cls,), {"__slots__": ("__own",)})
        open_ = type("Open" + cls.__name__, (cls,), {})
        rows[cls.__name__] = {"slots": len(SLOTS[cls]), "clean": alive_after_drop(cls, True), "not clean": alive_after_drop(cls, False),
                              "subclass": [alive_after_drop(slotted, c) for c in (True, False)],
                              "open subclass": [alive_after_drop(open_, c, True) for c in (True, False)],
                              "resurrected": resurrected(cls)}
    gc.collect()
    print("RESULT", json.dumps(rows))
    print("GIL", sys._is_gil_enabled())
""")


@pytest.fixture(scope="module")
def rows():
    res = run_py(PROGRAM, env={"ZEQKIT_PKG_DIR": str(PKG_DIR), "PYTHONDONTWRITEBYTECODE": "1"})
    assert res.returncode == 0, res.stdout + res.stderr
    assert "GIL False" in res.stdout
    return json.loads(res.stdout.split("RESULT ", 1)[1].splitlines()[0])


@pytest.mark.parametrize("cls", ["_CorePayload", "_CoreMessage", "_CoreMessageHeader", "_XMsgObjImpl",
                                 "_XMsgHeaderImpl", "_ARBackLogLine", "_XPayload", "_XMessage"])
def test_dropped_objects_release_their_slots(rows, cls):
    row = rows[cls]
    n = row["slots"]
    # every held value is gone once its holder is dropped: (values held, values still alive)
    assert row["clean"] == row["not clean"] == [n, 0]
    assert row["subclass"] == [[n + 1, 0]] * 2
    assert row["open subclass"] == [[n + 1, 0]] * 2
    # kept alive by its __del__: whole; dropped for good later: everything released
    assert row["resurrected"] == [True, 0]


DEEP = textwrap.dedent(r"""
    import os, threading
    import zeqkitrte.api as zk
    from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject as Base
    from _rfw.fwssys.fwmsg.msg.corepayload import _CorePayload
    MODE, DEPTH = os.environ["ZEQ_MODE"], int(os.environ["ZEQ_DEPTH"])
    def build():
        p = None
        for _ in range(DEPTH):
            if MODE == "mark":  # each held by the next one's mark slot
                q = _CorePayload({})
                Base._bCleanedUp.__set__(q, p if p is not None else True)
            else:  # each in the next one's container, cleaned up
                q = _CorePayload({"n": p}, bShallowCopy_=False)
                Base._bCleanedUp.__set__(q, True)
            p = q
        return p
    def run():
        p = build()
        del p
        print("dropped", flush=True)
    threading.stack_size(1 << 20)
    t = threading.Thread(target=run)
    t.start()
    t.join(120)
    print("joined" if not t.is_alive() else "hung", flush=True)
""")


@pytest.mark.parametrize("mode,depth", [("container", 10_000), ("mark", 200_000)])
def test_a_deep_chain_of_payloads_is_dropped_without_exhausting_the_stack(mode, depth):
    # dropping the head frees the whole chain on a thread of a small stack
    r = run_py(DEEP, env={"ZEQ_MODE": mode, "ZEQ_DEPTH": str(depth)}, timeout=180)
    assert r.returncode == 0 and r.stdout.split() == ["dropped", "joined"], (r.returncode, r.stdout, r.stderr[-2000:])
