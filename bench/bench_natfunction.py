"""Calls of the libraries' native functions beside plain Python functions with
the same parameters, measured in the same run:

1. a method of an interface class (self and six parameters, four with
   defaults) called with three positional arguments, then with two
   positional and two keyword arguments;
2. the same method with a wrong keyword (the TypeError built and caught);
3. a keyword-only constructor that converts booleans (its parameter list
   matched, the conversion refused by the first flag, so no body runs);
4. a read-only property of an enumeration answering an object.

Prints ns per call, ours and the peer's, and the ratio. With PKG set to
another build's package directory the same rows measure that build (run
both back to back to compare two builds).

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/bench_natfunction.py [--quick]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchutil as bu  # noqa: E402
from zeqkitrte._vexa._rfw.fwssys.assys.ifs.ifdispdelegate import _IDispAgent  # noqa: E402
from zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem  # noqa: E402
from zeqkitrte._vexa._rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode  # noqa: E402

N = 20_000 if bu.QUICK else 200_000


class Peer:
    def push(self, msg_, msgDump_, pldDump_=None, bCustomPL_=None, customDesCB_=None, callback_=None):
        return None

    def init(self, *, taskName_, taskID_, threadUID_, taskType_, bXQ_=False):
        if not isinstance(bXQ_, bool):
            raise TypeError("bXQ_")

    @property
    def toStr(self):
        return self


def main():
    push = vars(_IDispAgent)["_PushMessage"].__func__
    init = vars(_TaskEmblem)["__init__"].__func__
    member = next(iter(_EFwErrorCode))
    peer = Peer()
    obj = object()

    def ours_pos(n):
        for _ in range(n):
            push(obj, 1, 2, 3)

    def peer_pos(n):
        for _ in range(n):
            peer.push(1, 2, 3)

    def ours_kw(n):
        for _ in range(n):
            push(obj, 1, 2, pldDump_=3, callback_=4)

    def peer_kw(n):
        for _ in range(n):
            peer.push(1, 2, pldDump_=3, callback_=4)

    def ours_bad(n):
        for _ in range(n):
            try:
                push(obj, 1, 2, other_=3)
            except TypeError:
                pass

    def peer_bad(n):
        for _ in range(n):
            try:
                peer.push(1, 2, other_=3)
            except TypeError:
                pass

    def ours_conv(n):
        for _ in range(n):
            try:
                init(obj, taskName_="t", taskID_=1, threadUID_=2, taskType_=3, bXQ_="x")
            except TypeError:
                pass

    def peer_conv(n):
        for _ in range(n):
            try:
                peer.init(taskName_="t", taskID_=1, threadUID_=2, taskType_=3, bXQ_="x")
            except TypeError:
                pass

    def ours_prop(n):
        for _ in range(n):
            member.toStr

    def peer_prop(n):
        for _ in range(n):
            peer.toStr

    rows = [
        ("method, 3 positional", ours_pos, peer_pos, N),
        ("method, 2 positional + 2 keywords", ours_kw, peer_kw, N),
        ("method, a wrong keyword (TypeError)", ours_bad, peer_bad, N // 10),
        ("keyword-only, a refused conversion", ours_conv, peer_conv, N // 10),
        ("property read", ours_prop, peer_prop, N),
    ]
    print(f"native functions of the package in {sys.modules['zeqkitrte'].__path__[0]}")
    print(f"{'case':40s} {'ours ns':>9s} {'peer ns':>9s} {'ratio':>7s}")
    for name, ours, peer_loop, n in rows:
        a = bu.best_ns(ours, n)
        b = bu.best_ns(peer_loop, n)
        print(f"{name:40s} {a:9.0f} {b:9.0f} {a / b:7.2f}")


if __name__ == "__main__":
    main()
