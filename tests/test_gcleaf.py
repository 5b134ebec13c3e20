"""Native functions and their class wrappers are kept out of the cycle
collector's list where they cannot be part of a cycle it could find
(include/zeqkit/gcleaf.hpp): the rule on objects a probe module makes, then
the framework's own functions, methods and properties after a run through
zeqkitrte.api, with cycles of the program's objects still collected."""
import gc
import json
import sys

import pytest

from conftest import run_py
from test_errortext import build_probe


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    out = build_probe(tmp_path_factory, "gcleaf_probe", "-O1")
    sys.path.insert(0, str(out))
    try:
        import gcleaf_probe
    finally:
        sys.path.remove(str(out))
    return gcleaf_probe


def _py_function():
    return None


class _Prop(property):
    pass


# case -> (maker(probe) answering the object, whether the rule untracks it)
CASES = {
    "builtin bound to nothing, module a name": (lambda m: m.cfunction(None, "mod"), True),
    "builtin bound to nothing, no module": (lambda m: m.cfunction(None, None), True),
    "builtin bound to an atom": (lambda m: m.cfunction(7, "mod"), True),
    "builtin bound to a list": (lambda m: m.cfunction([], "mod"), False),
    "builtin whose module is a dict": (lambda m: m.cfunction(None, {}), False),
    "builtin whose module is an untracked dict": (lambda m: m.cfunction(None, {"a": 1}), False),
    "builtin bound to an untracked builtin": (lambda m: m.cfunction(m.untrack(m.cfunction(None, "m")), "m"), True),
    "builtin bound to a tracked builtin": (lambda m: m.cfunction(m.cfunction([], "m"), "m"), False),
    "instance method of an untracked builtin": (lambda m: m.instancemethod(m.untrack(m.cfunction(None, "m"))), True),
    "instance method of a Python function": (lambda m: m.instancemethod(_py_function), False),
    "instance method of a tracked builtin": (lambda m: m.instancemethod(m.cfunction([], "m")), False),
    "property of untracked builtins with a text": (
        lambda m: property(m.untrack(m.cfunction(None, "m")), m.untrack(m.cfunction(None, "m")), None, "text"),
        True),
    "property of a Python function": (lambda m: property(_py_function), False),
    "property whose text is a list": (lambda m: property(m.untrack(m.cfunction(None, "m")), None, None, []), False),
    "subclass of property": (lambda m: _Prop(m.untrack(m.cfunction(None, "m"))), False),
    "static method (keeps a dictionary)": (lambda m: staticmethod(m.untrack(m.cfunction(None, "m"))), False),
    "list of atoms (not a wrapper type)": (lambda m: [1, 2], False),
    "dict of atoms (not a wrapper type)": (lambda m: {"a": [1]}, False),
}


@pytest.mark.parametrize("case", list(CASES))
def test_the_rule_untracks_only_leaves(probe, case):
    make, untracked = CASES[case]
    o = make(probe)
    was = gc.is_tracked(o)
    assert probe.untrack(o) is o
    assert gc.is_tracked(o) is (was and not untracked)
    if untracked:
        assert was, "the interpreter made it untracked already: the case shows nothing"


def test_an_untracked_builtin_stays_callable_and_is_freed(probe):
    import weakref
    f = probe.untrack(probe.cfunction(None, "mod"))
    assert not gc.is_tracked(f)
    assert f() is None
    ref = weakref.ref(f)
    del f
    assert ref() is None


RUN = """
import gc, json, sys
import zeqkitrte.api as zk

class Mine(zk.XTaskConfig):
    pass

assert zk.StartZeqFW() is True
zk.StopZeqFW()
assert zk.JoinZeqFW() is True

def is_record_fn(o):
    return type(o).__name__ == "builtin_function_or_method" and \\
        type(o.__self__).__name__ == "native_function_record"

seen, found, tracked = set(), {"function": 0, "instancemethod": 0, "property": 0}, []
def look(o, where):
    if id(o) in seen:
        return
    seen.add(id(o))
    kind = None
    if is_record_fn(o) and (o.__module__ is None or type(o.__module__) is str):
        kind = "function"
    elif type(o).__name__ == "instancemethod" and is_record_fn(o.__func__):
        kind = "instancemethod"
    elif type(o) is property and all(x is None or is_record_fn(x) for x in (o.fget, o.fset, o.fdel)) \\
            and (o.__doc__ is None or type(o.__doc__) is str):
        kind = "property"
    if kind:
        found[kind] += 1
        if gc.is_tracked(o):
            tracked.append(f"{kind} {where}")
    for inner in ("__func__", "fget", "fset"):
        if type(o) in (staticmethod, classmethod, property) or type(o).__name__ == "instancemethod":
            v = getattr(o, inner, None)
            if v is not None:
                look(v, f"{where}.{inner}")

for name, mod in list(sys.modules.items()):
    if not name.startswith("zeqkitrte") or mod is None:
        continue
    for k, v in list(vars(mod).items()):
        look(v, f"{name}.{k}")
        if isinstance(v, type) and v.__module__ == name:
            for ck, cv in list(vars(v).items()):
                look(cv, f"{name}.{k}.{ck}")

# A cycle through an instance of a framework class is still collected, and
# the framework's members still answer after full collections.
import weakref
cfg = Mine()
cfg.me = cfg
ref = weakref.ref(cfg)
del cfg
gc.collect(); gc.collect()
alive = ref() is not None
c2 = zk.XTaskConfig()
c2.aliasName = "after"
print(json.dumps({"found": found, "tracked": tracked[:40], "ntracked": len(tracked), "cycle_alive": alive,
                  "alias": c2.aliasName, "gil": sys._is_gil_enabled()}))
"""


def test_framework_functions_and_their_wrappers_are_untracked_after_a_run():
    r = run_py(RUN, timeout=120)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    res = json.loads(r.stdout.strip().splitlines()[-1])
    # Enough of each kind that the check means something.
    assert res["found"]["function"] > 1000 and res["found"]["instancemethod"] > 300, res["found"]
    assert res["found"]["property"] > 300, res["found"]
    assert res["ntracked"] == 0, res["tracked"]
    assert res["cycle_alive"] is False
    assert res["alias"] == "after"
    assert res["gil"] is False
