"""Error codes: the catalogue _EFwErrorCode, its five families, the offset
constant and the numeric views of a code."""
import enum
import importlib
import re
import threading

import pytest

import _rfw.fwssys.fwerrh.coreerrorcodes as ec
from conftest import run_py

FULL = "zeqkitrte._vexa._rfw.fwssys.fwerrh.coreerrorcodes"
E = ec._EFwErrorCode
OFFSET = 0x8000

# family prefix -> (number of members, first, last, lowest/highest net value,
# lowest/highest value, fatal)
FAMILIES = {
    "FE_LCSF_": (90, "FE_LCSF_001", "FE_LCSF_999", 4001, 4999, 36769, 37767, True),
    "VFE_": (514, "VFE_00001", "VFE_00995", 6001, 6630, 38769, 39398, True),
    "VUE_": (30, "VUE_00002", "VUE_00040", 8002, 8040, 8002, 8040, False),
    "FE_": (175, "FE_00001", "FE_00932", 10001, 10932, 42769, 43700, True),
    "UE_": (173, "UE_00001", "UE_00275", 20001, 20275, 20001, 20275, False),
}
FAMILY_ORDER = ["FE_LCSF_", "VFE_", "VUE_", "FE_", "UE_"]

# The numbers that name a member, per family.
NUMBERS = {
    "FE_LCSF_": "1-14, 25-47, 49-54, 56-63, 65-76, 79, 81-99, 102-104, 107, 109-110, 999",
    "FE_": "1-2, 6-11, 16, 18-32, 34, 37, 45-48, 50, 70-78, 83-91, 101-106, 108-113, 199-200, 289-316, "
           "324-325, 328-358, 375-376, 416-426, 434-438, 454-455, 462, 562, 570-571, 632-634, 689, "
           "708-709, 715-716, 820-821, 826-829, 887, 901-904, 921-926, 931-932",
    "UE_": "1-9, 13-16, 29-34, 56-61, 67, 71-73, 92, 95-96, 98, 103, 111-113, 115-116, 118-120, 123-139, "
           "148-152, 155-158, 160-168, 170-179, 181-193, 195-203, 205-217, 219-223, 225-242, 244-268, 273-275",
    "VUE_": "2-5, 7-9, 12-14, 17-24, 27-28, 30-32, 34-40",
    "VFE_": "1-10, 12-14, 17, 23-24, 27, 33-36, 40-58, 60-64, 66-72, 75-81, 91-93, 95-96, 98-99, 101-112, "
            "114-122, 124, 127-140, 142-153, 155-178, 184-194, 196-197, 201-214, 218-245, 247-262, 265-267, "
            "271-289, 291-312, 314-329, 332-335, 337-339, 343, 347-359, 361-362, 364-377, 381-382, 385-387, "
            "389-409, 413, 418-440, 442-459, 461-462, 466, 468-502, 507-517, 522-530, 532-536, 542-559, "
            "561-567, 932-940, 942-943, 945-960, 962-963, 965-973, 976-979, 984-988, 990, 992-995",
}


def Family(member):
    name = member.name
    return "FE_LCSF_" if name.startswith("FE_LCSF_") else name.split("_", 1)[0] + "_"


def Number(member):
    return int(member.name.rsplit("_", 1)[1])


def Members(prefix):
    return [m for m in E if Family(m) == prefix]


def Expand(ranges):
    out = []
    for part in ranges.split(","):
        lo, _, hi = part.strip().partition("-")
        out += range(int(lo), int(hi or lo) + 1)
    return out


def VfeNet(n):
    if n <= 567:
        return n
    if 932 <= n <= 963:
        return n - 364
    assert 965 <= n <= 995
    return n - 365


# Value of a member by its family rule.
RULES = {
    "FE_LCSF_": lambda n: OFFSET + 4000 + n,
    "VFE_": lambda n: OFFSET + 6000 + VfeNet(n),
    "VUE_": lambda n: 8000 + n,
    "FE_": lambda n: OFFSET + 10000 + n,
    "UE_": lambda n: 20000 + n,
}


# ---------------------------------------------------------------- the class

def test_class_is_a_unique_int_enum_of_this_module():
    assert E.__name__ == "_EFwErrorCode"
    assert E.__bases__ == (enum.IntEnum,)
    assert E.__module__ == FULL
    assert enum.unique(E) is E
    values = [m.value for m in E]
    assert len(set(values)) == len(values) == len(E.__members__) == 982


def test_module_holds_only_the_enumeration():
    assert [k for k in vars(ec) if not k.startswith("__")] == ["_EFwErrorCode"]


def test_offset_is_a_private_class_constant_not_a_member():
    assert E._EFwErrorCode__FE_OFFSET == OFFSET
    assert type(E.__dict__["_EFwErrorCode__FE_OFFSET"]) is int
    assert "_EFwErrorCode__FE_OFFSET" not in E.__members__
    assert all(m.value != OFFSET for m in E)
    with pytest.raises(ValueError):
        E(OFFSET)


def test_first_and_last_member_and_extreme_values():
    members = list(E)
    assert len(members) == 982
    assert members[0] is E.FE_LCSF_001 and members[-1] is E.UE_00275
    assert min(members) is E.VUE_00002 and max(members) is E.FE_00932


# ------------------------------------------------------------- the families

@pytest.mark.parametrize("prefix", FAMILY_ORDER)
def test_family_count_range_and_borders(prefix):
    count, first, last, netLo, netHi, lo, hi, _ = FAMILIES[prefix]
    ms = Members(prefix)
    assert len(ms) == count
    assert ms[0] is E[first] and ms[-1] is E[last]
    assert (min(m.value for m in ms), max(m.value for m in ms)) == (lo, hi)
    assert (min(m.toInt for m in ms), max(m.toInt for m in ms)) == (netLo, netHi)
    pattern = re.compile(r"^FE_LCSF_\d{3}$" if prefix == "FE_LCSF_" else "^" + prefix + r"\d{5}$")
    assert all(pattern.match(m.name) for m in ms)


@pytest.mark.parametrize("prefix", FAMILY_ORDER)
def test_every_member_has_the_value_of_its_family_rule(prefix):
    ms = Members(prefix)
    assert [m.value for m in ms] == [RULES[prefix](Number(m)) for m in ms]


@pytest.mark.parametrize("prefix", sorted(NUMBERS))
def test_family_numbers(prefix):
    assert [Number(m) for m in Members(prefix)] == Expand(NUMBERS[prefix])


def test_code_only_framework_error_groups_and_holes():
    ms = Members("VFE_")
    groups = [[m for m in ms if Number(m) <= 567],
              [m for m in ms if 932 <= Number(m) <= 963],
              [m for m in ms if 965 <= Number(m)]]
    assert [len(g) for g in groups] == [462, 29, 23]
    assert sum(len(g) for g in groups) == len(ms)
    assert [g[0].value for g in groups] == [38769, 39336, 39368]
    assert [g[-1].value for g in groups] == [39335, 39367, 39398]
    nets = {m.toInt - 6000 for m in ms if Number(m) >= 932}
    assert sorted(set(range(568, 631)) - nets) == [577, 580, 597, 609, 610, 615, 616, 617, 618, 624, 626]
    for name in ("VFE_00011", "VFE_00568", "VFE_00931", "VFE_00964"):
        assert name not in E.__members__


def test_iteration_goes_family_by_family_ascending_within_each():
    blocks = []
    for m in E:
        if not blocks or blocks[-1][0] != Family(m):
            blocks.append((Family(m), []))
        blocks[-1][1].append(m.value)
    assert [b[0] for b in blocks] == FAMILY_ORDER
    for _, values in blocks:
        assert values == sorted(values) and len(set(values)) == len(values)
    positions = [i for i, m in enumerate(E, 1) if Family(m) == "FE_"]
    assert (positions[0], positions[-1]) == (635, 809)


# ------------------------------------------------------------------ the views

@pytest.mark.parametrize("name,value,text,net", [
    ("FE_LCSF_001", 36769, "0x8FA1", 4001),
    ("FE_LCSF_110", 36878, "0x900E", 4110),
    ("FE_LCSF_999", 37767, "0x9387", 4999),
    ("VFE_00001", 38769, "0x9771", 6001),
    ("VFE_00500", 39268, "0x9964", 6500),
    ("VFE_00567", 39335, "0x99A7", 6567),
    ("VFE_00932", 39336, "0x99A8", 6568),
    ("VFE_00963", 39367, "0x99C7", 6599),
    ("VFE_00965", 39368, "0x99C8", 6600),
    ("VFE_00995", 39398, "0x99E6", 6630),
    ("VUE_00002", 8002, "0x1F42", 8002),
    ("VUE_00004", 8004, "0x1F44", 8004),
    ("VUE_00040", 8040, "0x1F68", 8040),
    ("FE_00001", 42769, "0xA711", 10001),
    ("FE_00037", 42805, "0xA735", 10037),
    ("FE_00932", 43700, "0xAAB4", 10932),
    ("UE_00001", 20001, "0x4E21", 20001),
    ("UE_00005", 20005, "0x4E25", 20005),
    ("UE_00275", 20275, "0x4F33", 20275),
])
def test_members_values_and_views(name, value, text, net):
    m = getattr(E, name)
    assert m is E[name] is E(value)
    assert m == value and m.value == value and isinstance(m, int)
    assert m.toStr == text
    assert m.toInt == net and type(m.toInt) is int
    assert m.toSInt == -net
    assert m._EFwErrorCode__netValue == net


@pytest.mark.parametrize("name", [spec[i] for spec in FAMILIES.values() for i in (1, 2)])
def test_fatal_codes_are_above_the_offset_at_every_family_border(name):
    m = E[name]
    fatal = FAMILIES[Family(m)][-1]
    assert (m.value > OFFSET) is fatal
    assert bool(m.value & 0x8000) is fatal
    assert m.toInt == (m.value - OFFSET if fatal else m.value)


def test_views_of_every_member():
    nets = [m.toInt for m in E]
    assert len(set(nets)) == len(nets)
    for m in E:
        assert re.fullmatch(r"0x[0-9A-F]{4}", m.toStr) and int(m.toStr, 16) == m.value
        assert m.toSInt == -m.toInt < 0
        assert m.toInt == (m.value - OFFSET if m.value > OFFSET else m.value)


def test_views_are_read_only_properties():
    for view in ("toStr", "toInt", "toSInt", "_EFwErrorCode__netValue"):
        assert isinstance(E.__dict__[view], property)
        assert view not in E.__members__
        with pytest.raises(AttributeError):
            setattr(E.UE_00001, view, 1)
    assert not hasattr(E.UE_00001, "__netValue")


@pytest.mark.parametrize("value", [OFFSET, 42771, 36816, 39399, 38768, 39345, 20010, 20180, 8001, 0, -1, 65535])
def test_values_that_name_nothing(value):
    with pytest.raises(ValueError):
        E(value)


@pytest.mark.parametrize("name", ["FE_00003", "FE_LCSF_048", "FE_LCSF_111", "UE_00010", "UE_00180",
                                  "VUE_00001", "VFE_00964", "__FE_OFFSET"])
def test_names_that_name_nothing(name):
    with pytest.raises(AttributeError):
        getattr(E, name)
    with pytest.raises(KeyError):
        E[name]


def test_concurrent_readers_agree():
    expected = [(m.toStr, m.toInt, m.toSInt) for m in E]
    results = []
    barrier = threading.Barrier(8)

    def Reader():
        barrier.wait()
        results.append([(E(m.value).toStr, m.toInt, m.toSInt) for m in E])

    threads = [threading.Thread(target=Reader) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 8 and all(r == expected for r in results)


# ------------------------------------------------------------------ the module

def test_both_import_names_give_one_module():
    assert importlib.import_module(FULL) is importlib.import_module("_rfw.fwssys.fwerrh.coreerrorcodes") is ec


def test_imports_no_other_module_of_ours():
    code = (
        "import sys\n"
        f"import {FULL} as m\n"
        "ours = sorted(n for n, mod in sys.modules.items()\n"
        "              if n.startswith(('zeqkitrte', '_rfw')) and getattr(mod, '__file__', '') and\n"
        "              not mod.__file__.endswith('__init__.py'))\n"
        f"assert ours == [{FULL!r}], ours\n"
        "assert not sys._is_gil_enabled()\n"
        "print('ok')\n"
    )
    r = run_py(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"
