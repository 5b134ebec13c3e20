"""Timing and printing helpers shared by the bench scripts.

The bench files are scripts run from the repository root
(`PYTHONPATH=build/pkg:tests python3.13t bench/bench_x.py`); the script's own
directory is first on sys.path, so `import benchutil` finds this module.

- QUICK: whether `--quick` (fewer iterations) is on the command line.
- per_call_ns(loop, n): one timed run of loop(n), ns per iteration.
- best_ns(loop, n, repeats, warmup): the best of a few timed runs of loop(n)
  (after an untimed warm-up of n // 10 unless warmup is False).
- all_threads_seconds(make_loop, threads, n): the wall time of `threads`
  threads each running their own loop(n), released together.
- median(values).
- row(label, ours, theirs, ...): one line with our figure, the equivalent's
  and the ratio ours / theirs.
"""
import statistics
import sys
import threading
import time

QUICK = "--quick" in sys.argv


def per_call_ns(loop, n):
    """ns per iteration of one timed run of loop(n)."""
    t = time.perf_counter()
    loop(n)
    return (time.perf_counter() - t) / n * 1e9


def best_ns(loop, n, repeats=3, warmup=True):
    """ns per iteration, the best of `repeats` timed runs of loop(n); an
    untimed run of n // 10 first warms caches and specialisations."""
    if warmup:
        loop(max(1, n // 10))
    return min(per_call_ns(loop, n) for _ in range(repeats))


def all_threads_seconds(make_loop, threads, n, indexed=False):
    """Seconds from the release of `threads` threads (each made its loop with
    make_loop() before, or make_loop(k) for thread k with indexed=True) to the
    end of the last one running loop(n)."""
    go = threading.Barrier(threads + 1)

    def run(k):
        loop = make_loop(k) if indexed else make_loop()
        go.wait()
        loop(n)

    ts = [threading.Thread(target=run, args=(k,)) for k in range(threads)]
    for t in ts:
        t.start()
    go.wait()
    t0 = time.perf_counter()
    for t in ts:
        t.join()
    return time.perf_counter() - t0


def median(values):
    return statistics.median(values)


def row(label, ours, theirs, unit="ns", what="", width=58, fmt="8.1f", diff=False, note=""):
    """Prints one pair: our figure beside the equivalent's (named by `what`),
    with the ratio ours / theirs (and the difference with diff=True); answers
    the ratio."""
    ratio = ours / theirs if theirs else float("inf")
    beside = f"   {what}" if what else ""
    tail = f"  difference {ours - theirs:{fmt}} {unit}" if diff else ""
    print(f"  {label:<{width}} {ours:{fmt}} {unit}{beside} {theirs:{fmt}} {unit}   ratio {ratio:.2f}{tail}"
          f"{'   ' + note if note else ''}", flush=True)
    return ratio


def repeat(fn, *args):
    """A loop of n calls fn(*args), for the timing functions above."""
    def run(n):
        for _ in range(n):
            fn(*args)
    return run
