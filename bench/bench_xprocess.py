"""The join of a child process through zeqkitrte.api (XProcess) beside
multiprocessing.Process.join, measured in the same run, with the same start
method (the forkserver, the framework's default).

1. Start + join of a child whose function returns at once: from Start() to
   the end of Join(), median over the children. Beside: Process.start() and
   Process.join() of the same function.
2. Join of a finished child: the child's function returned and its process
   ended 0.3 s before the join is called; the time of Join() alone, median.
   Beside: the join of a multiprocessing.Process that ended as long ago.
3. Join of a child that exits slowly after delivering its result (a
   finaliser of the child sleeps 0.2 s): from Start() to the end of Join().
   Beside: the same child as a multiprocessing.Process. Ours ends with the
   child's exit, as the peer's join does.

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/bench_xprocess.py [--quick]
"""
import multiprocessing
import multiprocessing.util
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchutil as bu  # noqa: E402

CHILDREN = 5 if bu.QUICK else 20


def quick():
    return 5


def slow_exit():
    multiprocessing.util.Finalize(None, time.sleep, args=(0.2,), exitpriority=0)
    return 5


def ours_start_join(zk, target, settle=0.0):
    p = zk.XProcess(target)
    t0 = time.perf_counter()
    assert p.Start()
    if settle:
        time.sleep(settle)
        t0 = time.perf_counter()
    assert p.Join(30.0) and p.isDone
    return time.perf_counter() - t0


def peer_start_join(ctx, target, settle=0.0):
    p = ctx.Process(target=target)
    t0 = time.perf_counter()
    p.start()
    if settle:
        time.sleep(settle)
        t0 = time.perf_counter()
    p.join(30.0)
    assert p.exitcode == 0
    p.close()
    return time.perf_counter() - t0


def main():
    import zeqkitrte.api as zk
    ctx = multiprocessing.get_context("forkserver")
    assert zk.StartZeqFW()
    # warm-up: the forkserver and the framework's first child
    ours_start_join(zk, quick)
    peer_start_join(ctx, quick)
    print(f"Child process join ({CHILDREN} children per row, medians, forkserver)")
    for label, target, settle in (("start + join, child returns at once", quick, 0.0),
                                  ("join of a child that ended 0.3 s before", quick, 0.3),
                                  ("start + join, child's exit takes 0.2 s", slow_exit, 0.0)):
        ours, peer = [], []
        for _ in range(CHILDREN):  # in turns, so that load hits both alike
            ours.append(ours_start_join(zk, target, settle))
            peer.append(peer_start_join(ctx, target, settle))
        bu.row(label, bu.median(ours) * 1e3, bu.median(peer) * 1e3, unit="ms", what="multiprocessing",
               fmt="8.2f")
    zk.StopZeqFW()
    zk.JoinZeqFW()


if __name__ == "__main__":
    main()
