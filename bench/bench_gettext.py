"""Cost of a text request, the call on every logging path.

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/bench_gettext.py
"""
import threading
import time

from _rfw.fwtdb.coretdbengine import _CoreTDbEngine as E
from _rfw.fwtdb.coretextid import _ECoreTextID as T

N = 200_000


def loop(ids, n):
    get = E.GetText
    for i in range(n):
        get(ids[i % len(ids)])


def main():
    ids = list(T)
    E.GetText(T.eMisc_Main)  # builds the store
    t = time.perf_counter()
    loop(ids, N)
    one = (time.perf_counter() - t) / N * 1e9
    for _ in range(1):
        t = time.perf_counter()
        loop([T.eMisc_Main], N)
    empty_loop = time.perf_counter()
    for i in range(N):
        pass
    base = (time.perf_counter() - empty_loop) / N * 1e9
    print(f"GetText, one thread:       {one:8.0f} ns/call (loop overhead {base:.0f} ns)")
    for threads in (2, 4, 8):
        ts = [threading.Thread(target=loop, args=(ids, N)) for _ in range(threads)]
        t = time.perf_counter()
        [x.start() for x in ts]
        [x.join() for x in ts]
        el = time.perf_counter() - t
        print(f"GetText, {threads} threads:        {el / (N * threads) * 1e9:8.0f} ns/call (aggregate)")


if __name__ == "__main__":
    main()
