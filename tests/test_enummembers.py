"""Members installed in one pass into an enumeration class that has none
(include/zeqkit/enumbuild.hpp, through a probe module built here with the
support headers) beside the class that a class statement with the same
members gives: a table of the kinds of enumeration (plain, data types,
flags, automatic values, aliases, unhashable values, names the bases
define, classes with their own __init__, __new__, __setattr__ or
__getattr__, class attributes of the members' attribute names) and of the
refused ones, compared by everything the class and its members show; with
the member placeholder's __set_name__ replaced as well (the members then
placed the standard way). Members whose class keeps their attributes in a
dictionary get a smaller one than the class statement's."""
import json

import pytest

from conftest import run_py
from test_enumparity import CHILD
from test_errortext import build_probe


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    return build_probe(tmp_path_factory, "enummembers_probe", "-O1")


MANY = [(f"M{i}", str(1000 + i)) for i in range(18)]
# (case, bases, class body before the members, [(member, value's source or None for auto)]);
# SEEN: what the class's own __setattr__ was called for
CASES = [
    ("plain", "enum.Enum", "", [("A", "1"), ("B", "2"), ("C", "1")]),
    ("texts", "enum.Enum", "", [("A", "'first text'"), ("B", "'second'"), ("C", "'first text'")]),
    ("auto", "enum.Enum", "", [("A", None), ("B", None), ("C", "10"), ("D", None)]),
    ("int", "enum.IntEnum", "", [("A", "1"), ("B", "300"), ("C", "70000"), ("D", "300"), ("E", "-5")]),
    ("int many", "enum.IntEnum", "", MANY + [("M100", "1000")]),
    ("int subclass values", "enum.IntEnum", "",
     [("T", "True"), ("F", "False"), ("TWO", "2"), ("Q", "enum.IntEnum('Q', 'A B').B"), ("ONE", "(1,)")]),
    ("int many, one a base's name", "enum.IntEnum", "", MANY + [("real", "7"), ("M100", "1000")]),
    ("plain many", "enum.Enum", "", MANY[:9] + [("M100", "1000")]),
    ("plain many, base names", "enum.Enum", "", MANY + [("name", "'n'"), ("value", "'v'")]),
    ("str", "enum.StrEnum", "", [("A", None), ("B", "'bee'"), ("C", None)]),
    ("int flag", "enum.IntFlag", "", [("A", "1"), ("B", "2"), ("C", "4"), ("AB", "3"), ("NONE", "0")]),
    ("flag auto", "enum.Flag", "", [("A", None), ("B", None), ("C", None), ("ALL", "7")]),
    ("flag by definition", "enum.Flag", "", [("B", "2"), ("A", "1"), ("C", "8")]),
    ("float", "float, enum.Enum", "", [("HALF", "0.5"), ("ONE", "1.0"), ("ALSO", "0.5")]),
    ("str mix-in", "str, enum.Enum", "", [("A", "'a'"), ("B", "'b'")]),
    ("tuples", "tuple, enum.Enum", "", [("A", "(1, 2)"), ("B", "(3, 4)")]),
    ("unhashable", "enum.Enum", "", [("A", "[1, 2]"), ("B", "{'k': 1}"), ("C", "[1, 2]"), ("D", "3")]),
    ("own init", "enum.Enum", "    def __init__(self, a, b):\n        self.a, self.b = a, b\n",
     [("X", "(1, 2)"), ("Y", "(3, 4)")]),
    ("own new", "int, enum.Enum",
     "    def __new__(cls, v, label):\n        obj = int.__new__(cls, v)\n        obj._value_ = v\n"
     "        obj.label = label\n        return obj\n", [("ONE", "(1, 'one')"), ("TWO", "(2, 'two')")]),
    ("own setattr", "enum.IntEnum",
     "    def __setattr__(self, k, v):\n        SEEN.append(k)\n        object.__setattr__(self, k, v)\n",
     [("A", "1"), ("B", "2")]),
    ("own getattr", "enum.Enum", "    def __getattr__(self, k):\n        raise AttributeError(k)\n",
     [("A", "1"), ("B", "2")]),
    ("class attribute of a member attribute", "Mixin, enum.IntEnum", "", [("A", "1"), ("B", "2")]),
    ("name twice", "enum.Enum", "", [("A", "1"), ("B", "2"), ("A", "3")]),
    ("name of the body", "enum.Enum", "    def A(self):\n        return 0\n", [("A", "1")]),
    ("not a member name", "enum.Enum", "", [("A", "1"), ("_B_", "2")]),
]

RUN = r"""
import re, sys
sys.path.insert(0, %r)
import enummembers_probe as probe
CASES = %r
REPLACE = %r
OUT = {"differ": [], "outcomes": {}, "dict sizes": {}, "seen": {}}
if REPLACE:
    placed = enum._proto_member.__set_name__
    def SetName(self, enum_class, member_name):
        OUT["seen"][enum_class.__qualname__] = OUT["seen"].get(enum_class.__qualname__, 0) + 1
        return placed(self, enum_class, member_name)
    enum._proto_member.__set_name__ = SetName

class Mixin:
    __objclass__ = None
    _sort_order_ = -1

def Build(source):
    ns = {"enum": enum, "Mixin": Mixin, "SEEN": []}
    exec(source, ns)
    return ns["E"], ns

def Outcome(make):
    try:
        cls, ns = make()
        return ("ok", dict(Dump(cls), seen=ns["SEEN"]), cls)
    except Exception as e:
        return (type(e).__name__, re.sub(r" at 0x[0-9a-f]+", "", str(e)), None)

for case, bases, body, members in CASES:
    statement = "class E(%%s):\n%%s" %% (bases, body) + "".join(
        "    %%s = %%s\n" %% (n, v if v is not None else "enum.auto()") for n, v in members)
    empty = "class E(%%s):\n%%s    pass\n" %% (bases, body)
    def Mine():
        cls, ns = Build(empty)
        return probe.Install(cls, [(n, eval(v, ns) if v is not None else None) for n, v in members]), ns
    ref = Outcome(lambda: Build(statement))
    mine = Outcome(Mine)
    OUT["outcomes"][case] = [ref[0], mine[0]]
    if case == "not a member name":  # (refused with a text of its own)
        ref, mine = ref[:1], mine[:1]
    if ref[:2] != mine[:2]:
        if ref[0] != "ok" or mine[0] != "ok":
            OUT["differ"].append((case, ref[:2], mine[:2]))
        else:
            keys = [k for k in ref[1] if ref[1][k] != mine[1].get(k)]
            OUT["differ"].append((case, keys[:3], [(ref[1][k], mine[1].get(k)) for k in keys[:1]]))
    if len(ref) > 2 and ref[2] is not None and mine[2] is not None:
        OUT["dict sizes"][case] = [sum(sys.getsizeof(vars(m)) for m in c.__members__.values()
                                       if not type(m).__flags__ & (1 << 2)) for c in (ref[2], mine[2])]
OUT["gil"] = sys._is_gil_enabled()
"""


def Compared(probe, replace):
    head = (CHILD % ([],)).split("\nfor full in NAMES:")[0]
    code = head + RUN % (str(probe), CASES, replace) + "\nprint('OUT=' + json.dumps(OUT))\n"
    r = run_py(code, timeout=120)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    return json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])


@pytest.fixture(scope="module", params=["native", "replaced __set_name__"])
def compared(request, probe):
    return request.param, Compared(probe, request.param != "native")


def test_members_installed_in_one_pass_are_what_a_class_statement_gives(compared):
    kind, out = compared
    assert out["differ"] == [], out["differ"]
    refused = {"name twice", "name of the body", "not a member name"}
    assert all(out["outcomes"][c] == ["ok", "ok"] for c, *_ in CASES if c not in refused), out["outcomes"]
    assert all(out["outcomes"][c][0] != "ok" for c in refused), out["outcomes"]
    assert out["gil"] is False
    if kind != "native":  # every member placed the standard way, the class statement's and ours
        assert out["seen"].get("E", 0) >= 2 * sum(len(m) for c, _, _, m in CASES if c not in refused), out["seen"]


@pytest.mark.parametrize("case", ["int", "int many", "int many, one a base's name", "float", "str mix-in",
                                  "int flag"])
def test_members_keeping_attributes_in_a_dictionary_get_a_smaller_one(compared, case):
    kind, out = compared
    if kind != "native":
        pytest.skip("the standard way makes the class statement's dictionaries")
    ref, mine = out["dict sizes"][case]
    assert 0 < mine < ref, (ref, mine)
