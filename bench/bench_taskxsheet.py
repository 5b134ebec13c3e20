"""Cost of the per-cycle reads of the run drivers and the lifecycle monitor:
the timing card's getters and the null run state's query, beside a plain
interpreter class with slots and properties that answers the same.

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/bench_taskxsheet.py
"""
import time

from _rfw.fwssys.assys.ifs.ifliferunstate import _HCSLZ
from _rfw.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet

N = 1_000_000


class PySheet:
    """The same reads, written in the interpreter."""
    __slots__ = ("_rf", "_cf", "_rmp2", "_a", "_k")

    def __init__(self):
        self._rf, self._cf, self._rmp2, self._a, self._k = 40, 20, 45, (), {}

    @property
    def runPhaseFreqMS(self):
        return self._rf

    @property
    def cyclicCeaseTimespanMS(self):
        return self._cf

    @property
    def args(self):
        return self._a

    @property
    def kwargs(self):
        return self._k

    @property
    def _revisedPerLcMonCycleTotalProcTimespanMS(self):
        return self._rmp2 + self._rf


class PyRunState:
    __slots__ = ()

    def _HMLZAC(self):
        return False


def per_read_ns(fn):
    t = time.perf_counter()
    fn(N)
    return (time.perf_counter() - t) / N * 1e9


def loop(n):
    for _ in range(n):
        pass


def reader(obj, name):
    code = f"def f(n, o):\n    for _ in range(n):\n        o.{name}\n"
    ns = {}
    exec(code, ns)
    return lambda n: ns["f"](n, obj)


def caller(obj, name):
    code = f"def f(n, o):\n    m = o.{name}\n    for _ in range(n):\n        m()\n"
    ns = {}
    exec(code, ns)
    return lambda n: ns["f"](n, obj)


def main():
    base = per_read_ns(loop)
    sheet, py = _TaskXSheet(runPhaseFreqMS_=40), PySheet()
    sheet.kwargs
    print(f"{'read':42s} {'ours':>8s} {'python':>8s} {'ratio':>6s}")
    for name in ("runPhaseFreqMS", "cyclicCeaseTimespanMS", "args", "kwargs",
                 "_revisedPerLcMonCycleTotalProcTimespanMS"):
        ours = per_read_ns(reader(sheet, name)) - base
        theirs = per_read_ns(reader(py, name)) - base
        print(f"{name:42s} {ours:6.1f}ns {theirs:6.1f}ns {ours / theirs:6.2f}")
    ours = per_read_ns(caller(_HCSLZ(), "_HMLZAC")) - base
    theirs = per_read_ns(caller(PyRunState(), "_HMLZAC")) - base
    print(f"{'_HCSLZ()._HMLZAC()':42s} {ours:6.1f}ns {theirs:6.1f}ns {ours / theirs:6.2f}")


if __name__ == "__main__":
    main()
