"""The API gateway's hot paths beside their plain equivalents, in the same
run, each with the ratio.

Executor rows:
- a send request: an _ApiRequest for eSendMessage built and served by the
  executor, with the registry slot _CXMsgCtlImpl replaced for the
  measurement by a class whose _SendXMsg answers a constant, beside calling
  that same function directly with the same arguments; the difference per
  call is the gateway's overhead;
- a filtered task-level log line: an eLogDebug request with the debug level
  off, beside xlogportbase._XLogDebug called directly.

Run: PYTHONPATH=build/pkg:tests /opt/zeqkit-toolchain/bin/python3.13t bench/bench_apigate.py [--quick]
"""
import sys
import time

N = 50_000 if "--quick" in sys.argv else 300_000
REPEATS = 3


def best(loop, n=N):
    """The best time per iteration of loop(n), in ns."""
    times = []
    for _ in range(REPEATS):
        t = time.perf_counter_ns()
        loop(n)
        times.append((time.perf_counter_ns() - t) / n)
    return min(times)


def row(label, ours, plain):
    print(f"{label:<58} {ours:8.1f} ns  beside {plain:8.1f} ns  ratio {ours / plain:5.2f}  "
          f"difference {ours - plain:7.1f} ns")


def executor_rows():
    import _rfwg.apigate as ag
    import _rfwg.apigatea as aga
    from zeqkitrte.api._apireq import _ApiRequest, _EApiReqKind as K

    G = aga._GImpDpy
    xtor = ag._HCAAFH._HMAI()
    answer = object()

    def send(rcvID_, lblID_=None, clrID_=None, payload_=None):
        return answer

    class MsgCtl:
        _SendXMsg = staticmethod(send)

    rx, kw = 7, {"lblID_": 1, "clrID_": 2, "payload_": None}
    saved = G.__dict__["_CXMsgCtlImpl"]
    G._CXMsgCtlImpl = MsgCtl
    try:
        def through(n):
            R, k, x = _ApiRequest, K.eSendMessage, xtor
            for _ in range(n):
                x(R(k, (rx,), kw))

        def direct(n):
            f = MsgCtl._SendXMsg
            for _ in range(n):
                f(rx, **kw)
        row("send request: executor (record built) | direct call", best(through), best(direct))
    finally:
        G._CXMsgCtlImpl = saved

    try:
        G._DoP()
        xlb = G._Mxlogportbase
        from _rfw.fwssys.fwcore.logging import vlogport  # noqa: F401  (loaded by _DoP as well)
    except ImportError as e:
        print(f"filtered log line: skipped ({e})")
        return

    def logged(n):
        R, k, x, kwl = _ApiRequest, K.eLogDebug, xtor, {"msg_": "filtered"}
        for _ in range(n):
            x(R(k, (), kwl))

    def plain(n):
        f = xlb._XLogDebug
        for _ in range(n):
            f(msg_="filtered")
    row("filtered eLogDebug: executor | xlogportbase._XLogDebug", best(logged), best(plain))


def main():
    executor_rows()


if __name__ == "__main__":
    main()
