"""The learned busy wait before a sleep for an arrival (zeqkit::ArrivalSpin in
include/zeqkit/lock.hpp), through a probe module built here with the support
headers: a waiter whose recent waits ended soon spins before it sleeps, one
whose waits ran long (or a fresh one) sleeps at once; the spin ends by itself
at its bound, at an arrival and at an ended stop; a wait through WaitOrStop
records how long it lasted. Each case runs in a fresh interpreter."""
import json
import textwrap

import pytest

from conftest import run_py
from test_errortext import build_probe


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    return build_probe(tmp_path_factory, "arrivalspin_probe", "-O1")


def run_probe(probe, body, timeout=60):
    code = (f"import sys, json, threading, time\nsys.path.insert(0, {str(probe)!r})\nimport arrivalspin_probe as m\n"
            "B = m.BOUND_NS\n" + textwrap.dedent(body))
    r = run_py(code, timeout=timeout)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


# Recorded waits (in units of the spin's bound) and whether the next wait
# spins.
RECORDS = {
    "fresh": ([], False),
    "eight short waits": ([0.1] * 8, True),
    "short waits, then one long": ([0.1] * 8 + [10], False),
    "a long wait, then short ones again": ([0.1] * 8 + [10] + [0.1] * 8, True),
    "waits of three bounds": ([3] * 20, False),
    "waits just under the bound": ([0.9] * 20, True),
    # a spin near a sleep and its wake: still worth it while the waits are
    # up to twice that, not when they are longer
    "waits of one and a half bounds": ([1.5] * 20, True),
    "waits of two and a half bounds": ([2.5] * 20, False),
    "a receiver that idles": ([50] * 20, False),
}


@pytest.mark.parametrize("name", list(RECORDS))
def test_the_record_decides_whether_the_next_wait_spins(probe, name):
    waits, spins = RECORDS[name]
    res = run_probe(probe, f"""
    for w in {waits!r}:
        m.note(int(w * B))
    print(json.dumps({{"spins": m.would_spin(), "gil": sys._is_gil_enabled()}}))
    """)
    assert res == {"spins": spins, "gil": False}


# A receiver fed steadily every (us): whether it spins between messages. A
# spin costs about what it saves (a sleep and its wake) only up to a few
# hundred microseconds; a receiver fed more slowly sleeps through its gaps
# instead of keeping a core busy.
STEADY = {
    "every 100 us": (100, True),
    "every 250 us": (250, True),
    "every 400 us": (400, False),
    "every 700 us": (700, False),
}


@pytest.mark.parametrize("name", list(STEADY))
def test_a_receiver_fed_at_a_moderate_rate_sleeps_through_its_gaps(probe, name):
    us, spins = STEADY[name]
    res = run_probe(probe, f"""
    for _ in range(20):
        m.note({us} * 1000)
    print(json.dumps([m.would_spin(), B]))
    """)
    assert res[0] is spins
    assert res[1] <= 200_000  # the longest spin, in ns


def test_a_spin_with_nothing_arriving_ends_at_its_bound_or_the_wait_s_own(probe):
    res = run_probe(probe, """
    for _ in range(8):
        m.note(B // 10)
    long_got, long_ns = m.spin_for(100 * B)
    short_got, short_ns = m.spin_for(B // 4)
    open_got, open_ns = m.spin_for(-1)  # a wait without a limit of its own
    for _ in range(4):
        m.note(100 * B)
    idle = m.spin_for(100 * B)
    print(json.dumps([long_got, long_ns, short_got, short_ns, open_got, open_ns, list(idle), B]))
    """)
    long_got, long_ns, short_got, short_ns, open_got, open_ns, idle, bound = res
    assert long_got is False and bound <= long_ns < 1_000_000_000
    assert open_got is False and bound <= open_ns < 1_000_000_000
    assert short_got is False and bound // 4 <= short_ns < 1_000_000_000
    # a waiter whose waits ran long does not spin at all
    assert idle == [False, 0]


# How a wait through WaitOrStop ends, with the record letting it spin or
# not: (recorded waits in bounds, the wait's bound in ms, a stop that has
# ended, an arrival from another thread after ms or None) -> outcome.
WAITS = {
    "spinning, nothing arrives": ([0.1] * 8, 5, False, None, "timed_out"),
    "sleeping, nothing arrives": ([], 5, False, None, "timed_out"),
    "spinning, an ended stop": ([0.1] * 8, 10_000, True, None, "ok"),
    "sleeping, an ended stop": ([], 10_000, True, None, "ok"),
    "spinning, an arrival while asleep": ([0.1] * 8, 10_000, False, 20, "ok"),
    "sleeping, an arrival": ([], 10_000, False, 20, "ok"),
}


@pytest.mark.parametrize("name", list(WAITS))
def test_a_wait_ends_at_its_bound_an_arrival_or_an_ended_stop(probe, name):
    waits, ms, stopped, after, outcome = WAITS[name]
    res = run_probe(probe, f"""
    for w in {waits!r}:
        m.note(int(w * B))
    after = {after!r}
    if after is not None:
        threading.Timer(after / 1000, m.arrive).start()
    got, ns = m.wait({ms} * 1_000_000, {stopped!r})
    print(json.dumps([got, ns]))
    """)
    got, ns = res
    assert got == outcome
    if outcome == "timed_out":
        assert ms * 1_000_000 <= ns < 5_000_000_000
    else:
        assert ns < 5_000_000_000  # long before the wait's own bound of 10 s


def test_a_wait_records_how_long_it_lasted(probe):
    # Waits that find their arrival at once teach the record to spin; one
    # that runs to a bound of 10 ms makes the next wait sleep at once.
    res = run_probe(probe, """
    m.arrive()
    for _ in range(10):
        assert m.wait(1_000_000, False)[0] == "ok"
    after_quick = m.would_spin()
    m.clear()
    assert m.wait(10_000_000, False)[0] == "timed_out"
    print(json.dumps([after_quick, m.would_spin()]))
    """)
    assert res == [True, False]


# Waits that nothing ended before their own bound, after a record of (waits
# in bounds): (the record, the length of each such wait in bounds, how many)
# -> whether the next wait spins. One that lasted a spin's bound or more says
# that nothing comes soon (an idle receiver whose pauses end every
# millisecond); one its bound ended sooner says nothing of the next arrival
# (a receiver whose cycle cut its wait short) and leaves the record as it was.
TIMED_OUT = {
    "not spinning, pauses shorter than a spin": ([], 0.2, 10, False),
    "spinning, a pause longer than a spin": ([0.1] * 8, 1.5, 1, False),
}


@pytest.mark.parametrize("name", list(TIMED_OUT))
def test_a_wait_that_ran_to_its_bound_teaches_the_record_only_after_a_whole_spin(probe, name):
    waits, length, count, spins = TIMED_OUT[name]
    res = run_probe(probe, f"""
    for w in {waits!r}:
        m.note(int(w * B))
    m.clear()
    outcomes = [m.wait(int({length} * B), False)[0] for _ in range({count})]
    print(json.dumps([outcomes, m.would_spin()]))
    """)
    assert res == [["timed_out"] * count, spins]


def test_a_long_spin_gives_way_to_a_thread_that_waits_for_its_core(probe):
    # The waiter and the thread that brings its arrival share one core: the
    # spin gives the core away now and then, so the arrival comes while the
    # waiter still spins (no sleeper to wake) instead of after the spin's
    # bound, when it has gone to sleep.
    res = run_probe(probe, """
    import os
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})  # this thread, and the worker it starts
    flag, asleep = [False], []

    def work():
        while not flag[0]:
            pass
        asleep.append(m.arrive())
    for _ in range(9):
        for _ in range(8):
            m.note(B // 10)
        m.clear()
        flag[0] = False
        t = threading.Thread(target=work)
        t.start()
        time.sleep(0.01)  # the worker is busy, ready to run, on the same core
        flag[0] = True
        got, ns = m.wait(10_000_000_000, False)
        t.join(10)
        assert got == "ok" and not t.is_alive()
    print(json.dumps(asleep))
    """)
    # most arrivals find the waiter spinning (the machine may take the core
    # for something else now and then)
    assert res.count(False) >= 7, res


# Steps on the record -> whether the next wait spins. ("note", w, n): n waits
# of w bounds (("note_us", w, n): of w us); ("miss", limit) / ("catch",
# limit): a spin of at most limit bounds that nothing ends / that finds its
# arrival at once. Between one and
# two bounds the record spins only while its last telling spin caught the
# arrival: a receiver fed steadily a little above the bound would otherwise
# spin the whole bound at every gap and still sleep and be woken. A miss
# tells only when the spin ran to the bound (one that its wait's own shorter
# bound ended says nothing of the next arrival); any catch re-arms.
MISSED = {
    "waits of one and a half bounds, a whole spin missed": ([("note", 1.5, 20), ("miss", 100)], False),
    "waits of a third of the bound, a whole spin missed": ([("note", 0.3, 20), ("miss", 100)], True),
    "waits of one and a half bounds, a spin cut short by its wait": ([("note", 1.5, 20), ("miss", 0.25)], True),
    "a missed spin, then short waits again": ([("note", 1.5, 20), ("miss", 100), ("note", 0.3, 8)], True),
    "a missed spin, short waits, a spin that catches, longer waits again":
        ([("note", 1.5, 20), ("miss", 100), ("note", 0.3, 8), ("catch", 100), ("note", 1.5, 6)], True),
    "a missed spin, short waits, a cut-short spin that catches, longer waits again":
        ([("note", 1.5, 20), ("miss", 100), ("note", 0.3, 8), ("catch", 0.25), ("note", 1.5, 6)], True),
    # what a receiver fed every 250 us does: a whole spin in vain before each
    # arrival, recorded with the wait it was part of
    "spins that miss between waits of 250 us": ([("miss", 100), ("note_us", 250, 1)] * 20, False),
}


@pytest.mark.parametrize("name", list(MISSED))
def test_a_missed_whole_spin_stops_the_spins_of_a_slowly_fed_waiter(probe, name):
    steps, spins = MISSED[name]
    res = run_probe(probe, f"""
    spins = []
    for kind, x, *n in {steps!r}:
        if kind.startswith("note"):
            for _ in range(n[0]):
                m.note(int(x * 1000 if kind == "note_us" else x * B))
        else:
            got, ns = m.spin_for(int(x * B), kind == "catch")
            spins.append([kind, got, ns > 0])
    print(json.dumps([spins, m.would_spin()]))
    """)
    spun, after = res
    # each spin found what it was given, and at least one of them ran
    assert all(got == (kind == "catch") for kind, got, _ in spun), spun
    assert any(ran for *_, ran in spun), spun
    assert after is spins
