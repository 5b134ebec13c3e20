"""Every enumeration class of every module beside the class that the
enumeration machinery builds from the same body, member by member, as a
class statement does (the enum dictionary, the member placeholders and the
metaclass): same metaclass, bases, method order, members, values, names,
order, aliases, value map, text forms, hashing, pickling, look-ups, failed
look-ups, flag operations and the machinery's own structures. Both classes
are built in the same fresh interpreter: the reference from what the
module's class holds (its body's entries and its members' values)."""
import pytest

from conftest import built_modules, out_scenario

CHILD = r"""
import copy, enum, gc, importlib, json, pickle, sys
NAMES = %r
OUT = {"count": 0, "members": 0, "differ": [], "pickling": [], "skipped": [], "gil": False}

# what the machinery makes of a body, never written in one
MADE = {"_member_names_", "_member_map_", "_value2member_map_", "_hashable_values_", "_unhashable_values_",
        "_unhashable_values_map_", "_member_type_", "_new_member_", "_use_args_", "_value_repr_",
        "_boundary_", "_flag_mask_", "_singles_mask_", "_all_bits_", "_inverted_", "_iter_member_",
        "__new__", "__new_member__", "_generate_next_value_"}
STRUCTURES = ("_member_names_", "_member_type_", "_new_member_", "_use_args_", "_value_repr_",
              "_hashable_values_", "_unhashable_values_", "_unhashable_values_map_",
              "_boundary_", "_flag_mask_", "_singles_mask_", "_all_bits_", "_inverted_")
METHODS = ("__new__", "__repr__", "__str__", "__format__", "__reduce_ex__", "__or__", "__and__", "__xor__",
           "__ror__", "__rand__", "__rxor__", "__invert__", "_iter_member_", "_generate_next_value_",
           "__init__", "_missing_")


def Reference(cls):
    meta = type(cls)
    own = vars(cls)
    members = cls._member_map_
    ns = meta.__prepare__(cls.__name__, cls.__bases__)
    private = "_%%s__" %% cls.__name__.lstrip("_")
    for k, v in own.items():
        if k in MADE or k in members:
            continue
        if k.startswith(private) and not isinstance(v, (property, enum.property)):
            v = enum.nonmember(v)
        ns[k] = v
    if own.get("_generate_next_value_") is not None:
        ns["_generate_next_value_"] = own["_generate_next_value_"]
    for name, member in members.items():
        ns[name] = member._value_
    return meta(cls.__name__, cls.__bases__, ns)


def Plain(v, cls):
    # a value of the class's structures, the class itself written as <cls>
    if v is cls:
        return "<cls>"
    v = getattr(v, "__func__", v)
    if isinstance(v, type) or callable(v):
        return "%%s.%%s" %% (getattr(v, "__module__", "?"), getattr(v, "__qualname__", repr(v)))
    if isinstance(v, enum.Enum):
        return "member " + v._name_
    if isinstance(v, (list, tuple)):
        return [Plain(x, cls) for x in v]
    if isinstance(v, dict):
        return [(Plain(k, cls), Plain(x, cls)) for k, x in v.items()]
    return repr(v)


def Outcome(fn):
    try:
        return ("ok", repr(fn()))
    except Exception as e:
        return (type(e).__name__, str(e))


def Dump(cls):
    d = {}
    d["class"] = (type(cls).__qualname__, [Plain(b, cls) for b in cls.__mro__], cls.__name__, cls.__qualname__,
                  cls.__module__, cls.__doc__, repr(cls), str(cls), len(cls), bool(cls))
    d["own names"] = sorted(vars(cls))
    d["dir"] = sorted(dir(cls))
    d["structures"] = [(k, k in vars(cls), Plain(vars(cls).get(k), cls)) for k in STRUCTURES + METHODS]
    # what kind of object each is (a function, static method, slot wrapper, ...)
    d["kinds"] = [(k, type(vars(cls).get(k)).__qualname__) for k in STRUCTURES + METHODS]
    d["names"] = (list(cls._member_names_), [m._name_ for m in cls], [m._name_ for m in reversed(cls)])
    d["map"] = [(k, m._name_) for k, m in cls.__members__.items()]
    defined = list(cls.__members__.values())
    d["value map"] = [(repr(k), m._name_) for k, m in cls._value2member_map_.items()
                      if any(m is x for x in defined)]
    rows = []
    for name, m in cls.__members__.items():
        state = sorted((k, "<cls>" if v is cls else repr(v)) for k, v in vars(m).items())
        rows.append((name, state, repr(m), str(m), format(m), "%%30s" %% (m,), hash(m), repr(m.name),
                     repr(m.value), isinstance(m, int), isinstance(m, str), m in cls, m.value in cls,
                     cls[name] is m, getattr(cls, name) is m, vars(cls)[name] is m, cls(m.value) is m,
                     cls(m) is m, copy.copy(m) is m, copy.deepcopy(m) is m, m == m.value,
                     Plain(m.__reduce_ex__(4), cls), bool(m)))
    d["members"] = rows
    # how each member keeps its attributes: their order, the kind of its
    # __dict__, its own size, whether the collector tracks it, and that it
    # takes an attribute of its own (set and removed again)
    layout = []
    for name, m in cls.__members__.items():
        own = vars(m)
        before = list(own)
        m.__dict__["_probe_"] = 1
        taken = (getattr(m, "_probe_", None), "_probe_" in vars(m))
        del m._probe_
        layout.append((name, before, type(own).__qualname__, m.__dict__ is own, sys.getsizeof(m),
                       gc.is_tracked(m), taken, list(vars(m)) == before))
    d["member layout"] = layout
    ms = list(cls)
    pairs = list(zip(ms, ms[1:] + ms[:1]))[:40]
    d["order"] = [(a == b, a != b, Outcome(lambda: (a < b, a <= b, a > b, a >= b))) for a, b in pairs]
    d["bad"] = [Outcome(lambda: cls(v)) for v in (-12345, 1 << 40, "nope", None, 2.5)]
    d["bad name"] = Outcome(lambda: cls["nope"])
    if issubclass(cls, enum.Flag):
        few = ms[:12]
        d["flags"] = [(Outcome(lambda: a | b), Outcome(lambda: a & b), Outcome(lambda: a ^ b))
                      for a in few for b in few] + [Outcome(lambda: ~a) for a in few]
        d["all"] = Outcome(lambda: cls(cls._flag_mask_))
    return d


for full in NAMES:
    mod = importlib.import_module(full)
    for name, cls in sorted(vars(mod).items()):
        if not (isinstance(cls, type) and issubclass(cls, enum.Enum) and cls.__module__ == mod.__name__
                and cls.__qualname__ == name and len(cls)):
            continue
        where = f"{mod.__name__}.{name}"
        if "__new_member__" in vars(cls) or "__init__" in vars(cls):
            OUT["skipped"].append(where)  # its members' values are not what its body gave
            continue
        OUT["count"] += 1
        OUT["members"] += len(cls.__members__)
        mine = Dump(cls)
        ref = Dump(Reference(cls))
        for key in mine:
            if mine[key] != ref.get(key):
                a, b = mine[key], ref.get(key)
                if isinstance(a, list) and isinstance(b, list):
                    diff = [(x, y) for x, y in zip(a, b) if x != y][:1] or [(len(a), len(b))]
                else:
                    diff = [(a, b)]
                OUT["differ"].append(f"{where} {key}: {diff!r}"[:600])
        for m in cls:
            if not all(pickle.loads(pickle.dumps(m, p)) is m for p in range(pickle.HIGHEST_PROTOCOL + 1)):
                OUT["pickling"].append(f"{where}.{m._name_}")
OUT["gil"] = sys._is_gil_enabled()
"""


@pytest.fixture(scope="module")
def found():
    return out_scenario(CHILD % (built_modules(),), "", timeout=240)


def test_every_enumeration_is_compared(found):
    # 79 classes with 2,300 members when this was written
    assert found["count"] >= 60 and found["members"] >= 2000, (found["count"], found["members"])
    assert found["skipped"] == [], found["skipped"]
    assert found["gil"] is False


@pytest.mark.parametrize("check", [
    "differ",    # anything the class shows otherwise than the class built member by member
    "pickling",  # a member that does not come back as itself from a pickle
])
def test_enumerations_are_what_the_machinery_builds(found, check):
    assert found[check] == [], found[check]


# The modules whose enumeration bodies give many members make them in one
# pass when the class is built, not one by one through the machinery's
# member placeholder; class constants added to an enumeration after it
# exists (the task tags' tests) bypass the metaclass's __setattr__ (which
# places the members of a class statement, not counted); no enumeration
# class of any module is made by the metaclass's __new__ in Python code.
# Recorded while every module loads.
ONE_PASS = [
    "_vexa._rfw.fwssys.fwcore.logging.logconsts", "_vexa._rfw.fwssys.fwcore.lc.lifestate",
    "_vexa._rfw.fwssys.fwcore.lc.lifexstate", "_vexa._rfw.fwssys.fwcore.ipc.tsk.tasktools",
    "_vexa._rfw.fwssys.fwcore.lc.lifedefines", "api.cconsts", "_vexa._rfw.fwssys.fwcore.config.svcsyscfg",
    "_vexa._rfw.fwssys.fwcore.types.commontypes", "_vexa._rfw.fwssys.fwmsg.msg.msgconsts",
    "_vexa._rfw.fwssys.fwerrh.logs.zeqexception", "_vexa._rfw.fwssys.fwmsg.msg.coremessagehdr",
    "_vexa._rfw.fwssys.fwcore.ipc.tsk.taskstatus", "_vexa._rfw.fwssys.fwmp.pxs.pxsconsts",
    "_vexa._rfw.fwssys.fwcore.logrd.logitem", "_vexa._rfw.fwssys.fwmt.api.xtaskconfimpl",
    "_vexa._rfw.fwssys.fwcore.lc.lcmn.lifemontlb", "_vexaa._rfwa.corerteconfig",
    "_vexa._rfw.fwssys.fwerrh.pcfaulthandler", "_vexa._rfw.fwssys.assys.svcsshare",
    "_vexa._rfw.fwssys.fwcore.ipc.tsk.ataskact", "_vexa._rfw.fwssys.fwmt.utask.clienttaskdefs",
]
WATCH = r"""
import enum, importlib, json, sys
NAMES = %r
OUT = {"placed": [], "set": [], "probe": 0}
def Ours(cls):
    return cls.__module__.partition(".")[0] not in sys.stdlib_module_names
# the member placeholder's __set_name__ is watched, not replaced (a replaced
# one is called for every member, each placed the standard way)
mon = sys.monitoring
TOOL = next(i for i in range(6) if mon.get_tool(i) is None)
mon.use_tool_id(TOOL, "enum watch")
def Started(code, offset):
    enum_class = sys._getframe(1).f_locals.get("enum_class")
    if isinstance(enum_class, enum.EnumType) and enum_class.__qualname__ == "_WatchProbe":
        OUT["probe"] += 1
    elif isinstance(enum_class, enum.EnumType) and Ours(enum_class):
        OUT["placed"].append(enum_class.__module__)
mon.register_callback(TOOL, mon.events.PY_START, Started)
mon.set_local_events(TOOL, enum._proto_member.__set_name__.__code__, mon.events.PY_START)
class _WatchProbe(enum.Enum):  # a class statement's members are seen
    A = 1
    B = 2
setAttr = enum.EnumType.__setattr__
def CountingSetAttr(cls, name, value):
    if Ours(cls) and not name.startswith("_") and not isinstance(value, cls):  # members are placed so
        OUT["set"].append(f"{cls.__module__}.{cls.__qualname__}.{name}")
    return setAttr(cls, name, value)
enum.EnumType.__setattr__ = CountingSetAttr
for full in NAMES:
    importlib.import_module(full)
"""


@pytest.fixture(scope="module")
def watched():
    return out_scenario(WATCH % (built_modules(),), "", timeout=240)


def test_modules_with_many_members_make_them_in_one_pass(watched):
    assert watched["probe"] == 2, watched["probe"]
    many = {"zeqkitrte." + m for m in ONE_PASS}
    placed = [m for m in watched["placed"] if m in many]
    assert placed == [], (len(placed), sorted(set(placed)))


def test_no_public_class_attribute_is_set_through_the_metaclass(watched):
    assert watched["set"] == [], (len(watched["set"]), watched["set"][:20])


# With the enumeration machinery as the interpreter has it, the classes of
# a module are made natively: commontypes counts the classes its library
# made, its own and those of the libraries that reach it through its table.
NATIVE = r"""
import enum, importlib, json, sys
OUT = {}
ct = importlib.import_module("zeqkitrte._vexa._rfw.fwssys.fwcore.types.commontypes")
OUT["own"] = ct._EnumClassesMadeNatively()
mod = importlib.import_module("zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifexstate")
OUT["after"] = ct._EnumClassesMadeNatively()
OUT["classes"] = sorted(n for n, c in vars(mod).items()
                        if isinstance(c, enum.EnumType) and c.__module__ == mod.__name__)
OUT["gil"] = sys._is_gil_enabled()
"""


def test_enumeration_classes_are_made_natively_when_nothing_is_replaced():
    out = out_scenario(NATIVE, "", timeout=120)
    assert out["own"] >= 5, out  # commontypes' own enumerations
    assert out["classes"], out
    assert out["after"] - out["own"] >= len(out["classes"]), out
    assert out["gil"] is False


# A program or library that replaces the metaclass's __new__ or one of its
# helpers before our modules are loaded has its replacement called for our
# classes too (the classes then made by the metaclass), and the classes are
# still what the machinery builds from their bodies. lifexstate makes its
# enumerations through commontypes' table, logconsts with its library's own
# code.
REPLACE = r"""
import enum, importlib, json, sys
REPLACED = []
REPLACEMENT = %r
if REPLACEMENT == "__new__":
    wrapped = enum.EnumType.__new__
    def New(metacls, cls, bases, classdict, **kwds):
        made = wrapped(metacls, cls, bases, classdict, **kwds)
        REPLACED.append(made.__name__)
        return made
    enum.EnumType.__new__ = New
else:
    wrapped = vars(enum.EnumType)[REPLACEMENT].__func__
    def InPrepare():  # (which runs before any class is made)
        f = sys._getframe(2)
        while f is not None and not (f.f_code.co_name == "__prepare__" and f.f_globals is vars(enum)):
            f = f.f_back
        return f is not None
    def Helper(mcls, class_name, *args):
        if not InPrepare():
            REPLACED.append(class_name)
        return wrapped(mcls, class_name, *args)
    setattr(enum.EnumType, REPLACEMENT, classmethod(Helper))
ct = importlib.import_module("zeqkitrte._vexa._rfw.fwssys.fwcore.types.commontypes")
NATIVE = [ct._EnumClassesMadeNatively()]
TARGET = importlib.import_module(%r)
NATIVE.append(ct._EnumClassesMadeNatively())
MINE = sorted(n for n, c in vars(TARGET).items()
              if isinstance(c, enum.EnumType) and c.__module__ == TARGET.__name__)
RECORDED = list(REPLACED)
"""


@pytest.mark.parametrize("replaced", ["__new__", "_get_mixins_", "_find_data_type_"])
@pytest.mark.parametrize("target", ["_vexa._rfw.fwssys.fwcore.lc.lifexstate",
                                    "_vexa._rfw.fwssys.fwcore.logging.logconsts"])
def test_a_replaced_metaclass_is_honoured(replaced, target):
    out = ReplacedRun(REPLACE, replaced, target, "MINE")
    assert out["mine"], out
    if target.endswith("lifexstate"):
        assert out["native"][1] == out["native"][0], out["native"]


def ReplacedRun(template, replaced, target, mine):
    """The comparison of CHILD for the module target after the prelude
    template has replaced a step; every one of the module's classes (or
    member names) that mine lists has been recorded by the replacement, and
    the classes are what the machinery builds."""
    full = "zeqkitrte." + target
    out = out_scenario(template % (replaced, full) + CHILD % ([full],), f"""
        OUT["mine"] = {mine}
        OUT["recorded"] = RECORDED
        OUT["native"] = globals().get("NATIVE")
    """, timeout=180)
    missed = sorted(set(map(repr, out["mine"])) - set(map(repr, out["recorded"])))
    assert missed == [], (len(missed), missed[:10])
    assert out["count"] >= 1 and out["differ"] == [] and out["pickling"] == [], out
    assert out["gil"] is False
    return out


# A commontypes whose table is of another version than the libraries were
# built against is reported (a RuntimeWarning, once per library, not per
# class), and the classes are made by their metaclass.
MISMATCH = r"""
import ctypes, enum, importlib, json, sys, warnings
OUT = {}
ct = importlib.import_module("zeqkitrte._vexa._rfw.fwssys.fwcore.types.commontypes")
NAME = b"zeqkitrte._vexa._rfw.fwssys.fwcore.types.commontypes._CAPI"
TABLE = (ctypes.c_int * 8)(99)
newCapsule = ctypes.pythonapi.PyCapsule_New
newCapsule.restype = ctypes.py_object
newCapsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
KEEP = ctypes.create_string_buffer(NAME)
ct._CAPI = newCapsule(ctypes.addressof(TABLE), KEEP, None)
before = set(sys.modules)
made = ct._EnumClassesMadeNatively()
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    mod = importlib.import_module("zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifexstate")
OUT["warnings"] = [(w.category.__name__, str(w.message)) for w in seen]
OUT["loaded"] = len([m for m in set(sys.modules) - before if m.startswith("zeqkitrte.")])
OUT["native"] = ct._EnumClassesMadeNatively() - made
classes = [c for c in vars(mod).values() if isinstance(c, enum.EnumType) and c.__module__ == mod.__name__]
OUT["classes"] = len(classes)
OUT["members"] = sum(len(c) for c in classes)
"""


def test_a_table_of_another_version_is_reported_once():
    out = out_scenario(MISMATCH, "", timeout=120)
    mismatch = [w for w in out["warnings"] if "table version 99, expected 2" in w[1]]
    assert mismatch, out["warnings"]
    assert all(w[0] == "RuntimeWarning" for w in mismatch), mismatch
    assert len(mismatch) <= out["loaded"], out
    assert out["native"] == 0, out
    assert out["classes"] >= 1 and out["members"] >= out["classes"], out


# A program that replaces the member placeholder's __set_name__ or the
# metaclass's _add_member_ before our modules are loaded has its replacement
# called for every member name of our classes (aliases included), as for a
# class statement, and the classes are still what the machinery builds.
REPLACE_STEP = r"""
import enum, importlib, json, sys
CALLED = []
STEP = %r
def Ours(cls):
    return cls.__module__.partition(".")[0] not in sys.stdlib_module_names
OWNER = {"__set_name__": enum._proto_member, "_add_member_": enum.EnumType}[STEP]
wrapped = vars(OWNER)[STEP]
def Recording(first, *args):
    cls, name = (args[0], args[1]) if STEP == "__set_name__" else (first, args[0])
    if Ours(cls):
        CALLED.append((cls.__qualname__, name))
    return wrapped(first, *args)
setattr(OWNER, STEP, Recording)
TARGET = importlib.import_module(%r)
NAMES_OF_MINE = sorted([n, m] for n, c in vars(TARGET).items()
                       if isinstance(c, enum.EnumType) and c.__module__ == TARGET.__name__
                       for m in c.__members__)
RECORDED = [list(c) for c in sorted(set(CALLED))]
"""


@pytest.mark.parametrize("step", ["__set_name__", "_add_member_"])
@pytest.mark.parametrize("target", ["_vexa._rfw.fwssys.fwcore.lc.lifexstate",
                                    "_vexa._rfw.fwssys.fwcore.logging.logconsts"])
def test_a_replaced_member_step_is_called_for_every_member(step, target):
    out = ReplacedRun(REPLACE_STEP, step, target, "NAMES_OF_MINE")
    assert len(out["mine"]) >= 10, out["mine"]
