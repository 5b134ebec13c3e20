"""The enumerations whose members are installed in one pass at load (error
codes, text identifiers, the task enumerations): their member tables against
the catalogue tables they are generated from, and every behaviour of the
enumeration beside a class that the enumeration machinery builds member by
member from the same table."""
import copy
import enum
import pathlib
import pickle
import re

import pytest

import _rfw.fwssys.fwerrh.coreerrorcodes as ec
import _rfw.fwssys.fwcore.ipc.tsk.tasktools as tt
import _rfw.fwtdb.coretextid as ti

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"
_VALUE = re.compile(r"^(?:([A-Za-z_][A-Za-z0-9_]*)\s*\+\s*)?(-?\d+)$")


def ReadTable(path, bases):
    """(name, value) in definition order, as the build reads the table."""
    entries = []
    for line in path.read_text(encoding="utf-8").splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        name, value = (c.strip() for c in line.split("\t"))
        base, number = _VALUE.match(value).groups()
        entries.append((name, bases[base] + int(number) if base else int(number)))
    return entries


TABLES = {
    "_EFwErrorCode": (ec._EFwErrorCode, DATA / "errorcodes.tsv", {"__FE_OFFSET": 0x8000}, 982),
    "_ECoreTextID": (ti._ECoreTextID, DATA / "textids.tsv", {}, 802),  # 793 listed, 9 added after them
}


def Reference(cls, items):
    """A class of the same name, module, bases and class constants, whose
    members the enumeration machinery creates one by one, as a class
    statement does."""
    meta = type(cls)
    ns = meta.__prepare__(cls.__name__, cls.__bases__)
    ns["__module__"] = cls.__module__
    ns["__qualname__"] = cls.__qualname__
    for k, v in vars(cls).items():
        if k.startswith("_%s__" % cls.__name__.lstrip("_")) and not isinstance(v, property):
            ns[k] = enum.nonmember(v)  # private class constants
    for name, value in items:
        ns[name] = value
    return meta(cls.__name__, cls.__bases__, ns)


# the enumeration machinery's own structures of a class
STRUCTURES = ("_member_names_", "_member_type_", "_new_member_", "_use_args_", "_value_repr_",
              "_hashable_values_", "_unhashable_values_", "_unhashable_values_map_",
              "_boundary_", "_flag_mask_", "_singles_mask_", "_all_bits_", "_inverted_")
METHODS = ("__new__", "__repr__", "__str__", "__format__", "__reduce_ex__", "__or__", "__and__", "__xor__",
           "__ror__", "__rand__", "__rxor__", "__invert__", "_iter_member_", "_generate_next_value_")


def MemberView(m):
    """What a member shows: its state (the class itself for __objclass__),
    text forms, hash and pickled form."""
    state = {k: ("<cls>" if k == "__objclass__" and v is type(m) else v) for k, v in vars(m).items()}
    reduced = m.__reduce_ex__(4)
    return (list(state.items()), repr(m), str(m), format(m), f"{m!s:>30}", hash(m), m.name, m.value,
            reduced[0].__name__ if isinstance(reduced, tuple) else reduced,
            reduced[1] if isinstance(reduced, tuple) else None)


def Defined(cls):
    """The value map's entries of defined members (a flag class adds the
    combinations it has been asked for)."""
    members = list(cls.__members__.values())
    return [(k, v.name) for k, v in cls._value2member_map_.items() if any(v is m for m in members)]


def Outcome(cls, value):
    """The text form of cls(value), or its error."""
    try:
        return repr(cls(value))
    except Exception as e:
        return type(e).__name__, str(e)


def AssertSameBehaviour(cls, ref):
    # members, order, aliases, look-ups
    assert len(cls) == len(ref)
    assert [m.name for m in cls] == [m.name for m in ref] == cls._member_names_
    assert [m.name for m in reversed(cls)] == [m.name for m in reversed(ref)]
    assert [(k, v.name, v.value) for k, v in cls.__members__.items()] == \
        [(k, v.name, v.value) for k, v in ref.__members__.items()]
    assert Defined(cls) == Defined(ref)
    for name, member in cls.__members__.items():
        r = ref[name]
        assert type(member) is cls and isinstance(member, cls) and not isinstance(member, ref)
        assert isinstance(member, int) is isinstance(r, int) and isinstance(member, enum.Enum)
        assert cls[name] is member is getattr(cls, name) is cls(member.value) is cls(member)
        assert vars(cls)[name] is member
        assert member in cls and (member.value in cls) == (r.value in ref)
        assert MemberView(member) == MemberView(r)
        assert copy.copy(member) is member and copy.deepcopy(member) is member
        assert (member == member.value) == (r == r.value) and (member == r) == isinstance(member, int)
    for p in range(pickle.HIGHEST_PROTOCOL + 1):
        assert [pickle.loads(pickle.dumps(m, p)) for m in cls] == list(cls)
        assert all(pickle.loads(pickle.dumps(m, p)) is m for m in cls)
    # comparison and ordering: as the reference's
    members, refs = list(cls), list(ref)
    for (a, b), (ra, rb) in zip(zip(members, members[1:] + members[:1]), zip(refs, refs[1:] + refs[:1])):
        assert (a == b) == (ra == rb) and (a != b) == (ra != rb)
        try:
            expect = (ra < rb, ra <= rb, ra > rb)
        except TypeError:
            with pytest.raises(TypeError):
                a < b
        else:
            assert (a < b, a <= b, a > b) == expect
    # failed look-ups
    for bad in (-12345, 1 << 40, "nope", None):
        assert Outcome(cls, bad) == Outcome(ref, bad)
    with pytest.raises(KeyError):
        cls["nope"]
    # the machinery's structures and the methods it chose
    for k in STRUCTURES + METHODS:
        assert (k in vars(cls)) == (k in vars(ref)), k
        if k in vars(ref):
            if k in ("_member_names_", "_hashable_values_", "_unhashable_values_", "_unhashable_values_map_"):
                assert vars(cls)[k] == vars(ref)[k], k
            else:
                a, b = (getattr(v, "__func__", v) for v in (vars(cls)[k], vars(ref)[k]))
                assert a is b or a == b, k  # static and bound methods: the same function
    assert set(vars(ref)) <= set(vars(cls))
    assert set(dir(ref)) <= set(dir(cls))
    assert repr(cls) == repr(ref) and str(cls) == str(ref)


@pytest.mark.parametrize("name", list(TABLES))
def test_member_table_is_the_catalogue(name):
    cls, path, bases, count = TABLES[name]
    table = ReadTable(path, bases)
    assert len(table) == count == len(cls)
    assert [(m.name, m.value) for m in cls] == table
    # no aliases: every name of the table is a member of its own
    assert list(cls.__members__) == cls._member_names_ == [n for n, _ in table]
    assert [m._sort_order_ for m in cls] == list(range(count))


@pytest.mark.parametrize("name", list(TABLES))
def test_behaves_as_the_class_the_machinery_builds_from_the_catalogue(name):
    cls, path, bases, _ = TABLES[name]
    AssertSameBehaviour(cls, Reference(cls, ReadTable(path, bases)))
    assert enum.unique(cls) is cls


TASK_ENUMS = ["_ETaskType", "_ETaskResFlag", "_ETaskRightFlag", "_ETaskXPhaseID", "_ETaskApiContextID",
              "_EProcessingFeasibilityID", "_EFwApiBookmarkID", "_ERblExecStepID", "_EFwsID", "_ERblType",
              "_EUTaskApiID", "_EUTaskApiFuncTag"]


@pytest.mark.parametrize("name", TASK_ENUMS)
def test_task_enumerations_behave_as_built_member_by_member(name):
    cls = getattr(tt, name)
    ref = Reference(cls, [(k, v.value) for k, v in cls.__members__.items()])
    AssertSameBehaviour(cls, ref)
    if issubclass(cls, enum.Flag):
        for a in cls.__members__.values():
            for b in cls.__members__.values():
                assert repr(a | b) == repr(ref(a.value) | ref(b.value))
                assert repr(a & b) == repr(ref(a.value) & ref(b.value))
            assert repr(~a) == repr(~ref(a.value))
