"""Plain classes made natively (include/zeqkit/classmaker.hpp): the class
that commontypes' table makes from a name, bases and namespace is the one
type() makes from the same, in everything that can be observed: the type
object's fields and slot functions word by word, its dictionary (keys in
order, the kind of each value), flags, sizes and offsets, and how instances
behave (attributes, __slots__, weak references, collection of cycles,
pickling, copying, subclassing in Python with super()). Every framework class
is rebuilt both ways from its own namespace and compared; a table of
namespaces covers the kinds of entry the maker takes and the ones it leaves
to type()."""
import json
import textwrap

import pytest

from conftest import run_py

# Reaches the native maker through commontypes' table (its third entry) and
# compares two classes; shared by the cases below.
PRELUDE = r'''
import ctypes, sys, json, gc, copy, pickle, weakref
import zeqkitrte.api as zk
import importlib
ct = importlib.import_module("zeqkitrte._vexa._rfw.fwssys.fwcore.types.commontypes")
api = ctypes.pythonapi
api.PyCapsule_GetName.restype = ctypes.c_char_p
api.PyCapsule_GetName.argtypes = [ctypes.py_object]
api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
class Table(ctypes.Structure):
    _fields_ = [("version", ctypes.c_int), ("build", ctypes.c_void_p), ("make", ctypes.c_void_p)]
table = Table.from_address(api.PyCapsule_GetPointer(ct._CAPI, api.PyCapsule_GetName(ct._CAPI)))
assert table.version >= 2 and table.make, "commontypes' table offers no class maker"
MAKE = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object,
                        ctypes.py_object)(table.make)

def native(name, bases, ns, meta=type):
    """The class type.__new__(meta, name, bases, ns) made through the table,
    and whether it was made natively."""
    before = ct._ClassesMadeNatively()
    cls = MAKE(meta, name, bases, dict(ns))
    return cls, ct._ClassesMadeNatively() == before + 1

W = ctypes.sizeof(ctypes.c_void_p)
# word indexes of the heap type object (header, then the type's fields)
TYPE_FIELDS = ("ob_tid ob_refs ob_ref_shared ob_type ob_size tp_name tp_basicsize tp_itemsize tp_dealloc "
    "tp_vectorcall_offset tp_getattr tp_setattr tp_as_async tp_repr tp_as_number tp_as_sequence tp_as_mapping "
    "tp_hash tp_call tp_str tp_getattro tp_setattro tp_as_buffer tp_flags tp_doc tp_traverse tp_clear "
    "tp_richcompare tp_weaklistoffset tp_iter tp_iternext tp_methods tp_members tp_getset tp_base tp_dict "
    "tp_descr_get tp_descr_set tp_dictoffset tp_init tp_alloc tp_new tp_free tp_is_gc tp_bases tp_mro "
    "tp_cache tp_subclasses tp_weaklist tp_del tp_version_tag tp_finalize tp_vectorcall tp_watched").split()
TAIL = ["as_async"] * 4 + ["as_number"] * 36 + ["as_mapping"] * 3 + ["as_sequence"] * 10 + ["as_buffer"] * 2 + \
    "ht_name ht_slots ht_qualname ht_cached_keys ht_module _ht_tpname spec_getitem spec_version spec_init".split()
FIELDS = TYPE_FIELDS + TAIL
assert len(FIELDS) * W == type.__basicsize__, (len(FIELDS) * W, type.__basicsize__)
# fields that hold the class's own objects (compared by what they hold)
OWN = {"ob_tid", "ob_ref_shared", "tp_name", "tp_doc", "tp_dict", "tp_bases", "tp_mro", "tp_cache",
       "tp_subclasses", "tp_weaklist", "tp_version_tag", "ht_name", "ht_slots", "ht_qualname",
       "ht_cached_keys", "spec_getitem", "spec_version", "spec_init"}
INSIDE = {"tp_as_async", "tp_as_number", "tp_as_sequence", "tp_as_mapping", "tp_as_buffer", "tp_members"}

def words(cls):
    return (ctypes.c_size_t * len(FIELDS)).from_address(id(cls))

def members(cls):
    n = len(cls.__dict__.get("__slots__", ())) and words(cls)[FIELDS.index("ob_size")]
    out = []
    base = id(cls) + type.__basicsize__
    for i in range(n):
        name, typ, off, flags, doc = (ctypes.c_void_p.from_address(base + 40 * i).value,
            ctypes.c_int.from_address(base + 40 * i + 8).value, ctypes.c_ssize_t.from_address(base + 40 * i + 16).value,
            ctypes.c_int.from_address(base + 40 * i + 24).value, ctypes.c_void_p.from_address(base + 40 * i + 32).value)
        out.append((ctypes.string_at(name).decode(), typ, off, flags, doc))
    return out

def kind(cls, v):
    t = type(v).__name__
    if t in ("getset_descriptor", "member_descriptor"):
        return (t, v.__name__, v.__objclass__ is cls)
    if t in ("staticmethod", "classmethod") and type(v.__func__).__name__ == "function":
        return (t, id(v.__func__))  # type() wraps a plain function anew for each class
    return (t, id(v))

def record(c):
    w = words(c)
    slots = w[FIELDS.index("ht_slots")]
    doc = w[FIELDS.index("tp_doc")]
    return (c.__name__, c.__qualname__, c.__module__, c.__doc__, c.__bases__, c.__mro__[1:], c.__flags__,
            c.__basicsize__, c.__itemsize__, c.__dictoffset__, c.__weakrefoffset__, type(c), c.__text_signature__,
            ctypes.string_at(w[FIELDS.index("tp_name")]), doc and ctypes.string_at(doc),
            list(c.__dict__), [kind(c, v) for v in c.__dict__.values()], members(c),
            ctypes.cast(slots, ctypes.py_object).value if slots else None)

def differences(a, b):
    """What tells a (made by type()) and b (made natively) apart."""
    out = []
    wa, wb = words(a), words(b)
    for i, f in enumerate(FIELDS):
        x, y = wa[i], wb[i]
        if f in OWN:
            continue
        if f in INSIDE:
            x, y = (x - id(a)) if x else 0, (y - id(b)) if y else 0
        if f == "tp_watched":  # the watchers (not how many version tags the class has used)
            x, y = x & 0xFF, y & 0xFF
        if f == "ob_refs":  # the collector's bits and whether it is immortal
            x, y = ((x >> 24) & 0xFF, (x >> 32) == 0xFFFFFFFF), ((y >> 24) & 0xFF, (y >> 32) == 0xFFFFFFFF)
        if x != y:
            out.append((f, hex(x) if isinstance(x, int) else x, hex(y) if isinstance(y, int) else y))
    for f in ("ht_cached_keys", "tp_doc"):
        if (wa[FIELDS.index(f)] == 0) != (wb[FIELDS.index(f)] == 0):
            out.append((f, "null" if wa[FIELDS.index(f)] == 0 else "set", "null" if wb[FIELDS.index(f)] == 0 else "set"))
    ra, rb = record(a), record(b)
    names = "name qualname module doc bases mro flags basicsize itemsize dictoffset weakrefoffset metaclass " \
            "text_signature tp_name tp_doc dict_keys dict_kinds members ht_slots".split()
    for n, x, y in zip(names, ra, rb):
        if x != y:
            out.append((n, repr(x)[:300], repr(y)[:300]))
    return out
'''


def run(body, timeout=120):
    r = run_py(PRELUDE + textwrap.dedent(body), timeout=timeout)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


# Every framework class of the metaclass META, rebuilt from its own body both
# ways: type.__new__(META, ...) and the table. The enumerations' bodies keep
# their members; their __new__ is set on them after they are made, so it is
# left out.
EVERY_FRAMEWORK_CLASS = r'''
import enum
meta = META
zk.StartZeqFW(); zk.StopZeqFW(); zk.JoinZeqFW()
seen, compared, made, diffs = set(), 0, 0, {}
for mn, m in sorted(sys.modules.items()):
    if not mn.startswith("zeqkitrte"):
        continue
    for v in list(vars(m).values()):
        if type(v) is not meta or id(v) in seen or not v.__module__.startswith("zeqkitrte"):
            continue
        seen.add(id(v))
        ns = {k: x for k, x in v.__dict__.items() if not (meta is not type and k == "__new__") and
              not (type(x).__name__ in ("getset_descriptor", "member_descriptor") and x.__objclass__ is v)}
        ns["__qualname__"] = v.__qualname__
        a = type.__new__(meta, v.__name__, v.__bases__, dict(ns))
        b, by_maker = native(v.__name__, v.__bases__, ns, meta)
        compared += 1
        made += by_maker
        d = differences(a, b)
        if d:
            diffs[v.__module__ + "." + v.__qualname__] = d
print(json.dumps({"compared": compared, "made": made, "diffs": dict(list(diffs.items())[:5]),
                  "ndiffs": len(diffs), "gil": sys._is_gil_enabled()}))
'''


@pytest.mark.parametrize("meta, least", [("type", 200), ("enum.EnumType", 50)])
def test_every_framework_class_is_made_as_type_makes_it(meta, least):
    res = run(EVERY_FRAMEWORK_CLASS.replace("META", meta), timeout=240)
    assert res["compared"] > least and res["made"] > 0.9 * res["compared"], res
    assert res["ndiffs"] == 0, res["diffs"]
    assert res["gil"] is False


FRAMEWORK_CLASSES_MADE_NATIVELY = r'''
zk.StartZeqFW(); zk.StopZeqFW(); zk.JoinZeqFW()
from zeqkitrte.api import XTask
print(json.dumps({"made": ct._ClassesMadeNatively(), "xtask": type(XTask) is type}))
'''


def test_the_framework_makes_its_plain_classes_natively():
    res = run(FRAMEWORK_CLASSES_MADE_NATIVELY)
    assert res["made"] >= 180 and res["xtask"], res


# name: (class body run in the probe: defines the bases and namespace used,
# may define check(cls) run on both classes; whether the maker makes it
# natively)
CASES = {
    "methods_and_properties": ("""
        bases = ()
        ns = {"__module__": "__main__", "__qualname__": "C", "__doc__": "A class.", "k": 3,
              "m": lambda self: self.k + 1, "p": property(lambda self: 7), "s": staticmethod(len),
              "c": classmethod(lambda cls: cls.__name__), "__repr__": lambda self: "<C>",
              "__init__": lambda self, x=1: setattr(self, "x", x)}
        def check(cls):
            o = cls(5)
            o.extra = [o]
            r = weakref.ref(o)
            state = (o.m(), o.p, cls.s("ab"), cls.c(), repr(o), o.x, sorted(vars(o)))
            del o
            gc.collect()
            return state + (r() is None,)
    """, True),
    "slots_private_names": ("""
        bases = ()
        ns = {"__module__": "__main__", "__qualname__": "C", "__slots__": ("__a", "b", "c")}
        def check(cls):
            o = cls()
            o._C__a, o.b, o.c = 1, 2, [o]
            try:
                o.d = 4
                refused = False
            except AttributeError:
                refused = True
            r = None
            try:
                r = weakref.ref(o)
            except TypeError:
                pass
            return (o._C__a, o.b, refused, r is None, sorted(cls.__slots__))
    """, True),
    "slots_with_dict_and_weakref": ("""
        bases = ()
        ns = {"__module__": "__main__", "__qualname__": "C", "__slots__": ["x", "__dict__", "__weakref__"]}
        def check(cls):
            o = cls()
            o.x, o.y = 1, 2
            return (o.x, vars(o), weakref.ref(o)() is o)
    """, True),
    "hash_without_eq": ("""
        bases = ()
        ns = {"__module__": "__main__", "__qualname__": "C", "__hash__": lambda self: 5}
        def check(cls):
            a = cls()
            return (hash(a), a == a, a != cls(), a == 1)
    """, True),
    "eq_without_hash": ("""
        bases = ()
        ns = {"__module__": "__main__", "__qualname__": "C", "__eq__": lambda a, b: True}
        def check(cls):
            try:
                hash(cls())
                hashable = True
            except TypeError:
                hashable = False
            return (hashable, cls.__dict__["__hash__"] is None, cls() == 1)
    """, True),
    "exception_base": ("""
        bases = (RuntimeError,)
        ns = {"__module__": "__main__", "__qualname__": "C", "code": 4}
        def check(cls):
            try:
                raise cls("boom")
            except RuntimeError as e:
                return (str(e), e.code, weakref.ref(e)() is e, e.__dict__ == {})
    """, True),
    "two_bases_with_super": ("""
        class A:
            __slots__ = ()
            def who(self): return ["A"]
        class B:
            def who(self): return ["B"]
        bases = (A, B)
        ns = {"__module__": "__main__", "__qualname__": "C",
              "who": lambda self: ["C"] + super(self._cls, self).who()}
        def check(cls):
            cls._cls = cls
            class User(cls):
                def who(self): return ["U"] + super().who()
            return (User().who(), [k.__name__ for k in User.__mro__])
    """, True),
    "subclass_of_native_in_python": ("""
        bases = ()
        ns = {"__module__": "__main__", "__qualname__": "C", "__slots__": ("v",),
              "__init__": lambda self, v=0: setattr(self, "v", v), "get": lambda self: self.v}
        def check(cls):
            class User(cls):
                def __init__(self):
                    super().__init__(9)
                    self.more = 1
                def get(self):
                    return super().get() * 2
            u = User()
            return (u.get(), u.more, type(User) is type, User.__dictoffset__ != 0)
    """, True),
    "pickle_and_copy": ("""
        bases = ()
        ns = {"__module__": "__main__", "__qualname__": "C", "__slots__": ("a", "b")}
        def check(cls):
            globals()["C"] = cls
            o = cls()
            o.a, o.b = 1, [2]
            p = pickle.loads(pickle.dumps(o, 2))
            c, d = copy.copy(o), copy.deepcopy(o)
            return ((p.a, p.b), (c.a, c.b is o.b), (d.a, d.b == o.b and d.b is not o.b))
    """, True),
    "base_init_subclass_added_later": ("""
        class Base:
            pass
        calls = []
        Base.__init_subclass__ = classmethod(lambda cls, **kw: calls.append(cls))
        bases = (Base,)
        ns = {"__module__": "__main__", "__qualname__": "C"}
        def check(cls):
            return sum(c is cls for c in calls)
    """, True),
    "value_with_set_name": ("""
        named = []
        class Named:
            def __set_name__(self, owner, name):
                named.append((owner, name))
        bases = ()
        ns = {"__module__": "__main__", "__qualname__": "C", "field": Named()}
        def check(cls):
            return [n for o, n in named if o is cls]
    """, True),
    "plain_function_new": ("""
        bases = ()
        ns = {"__module__": "__main__", "__qualname__": "C", "__new__": lambda cls: object.__new__(cls)}
        def check(cls):
            return (type(cls.__dict__["__new__"]).__name__, type(cls()) is cls)
    """, False),
    "no_module": ("""
        bases = ()
        ns = {"__qualname__": "C"}
        def check(cls):
            return cls.__module__
    """, False),
    "custom_metaclass_base": ("""
        class Meta(type):
            pass
        bases = (Meta("M", (), {}),)
        ns = {"__module__": "__main__", "__qualname__": "C"}
        def check(cls):
            return type(cls).__name__
    """, False),
    "set_name_raises": ("""
        class Named:
            def __set_name__(self, owner, name):
                raise LookupError("no " + name)
        bases = ()
        ns = {"__module__": "__main__", "__qualname__": "C", "field": Named()}
    """, True),
    "set_name_raises_exception_with_own_add_note": ("""
        class Quiet(LookupError):
            def add_note(self, note):
                pass
        class Named:
            def __set_name__(self, owner, name):
                raise Quiet("no " + name)
        bases = ()
        ns = {"__module__": "__main__", "__qualname__": "C", "field": Named()}
    """, True),
    "deque_base": ("""
        import collections
        bases = (collections.deque,)
        ns = {"__module__": "__main__", "__qualname__": "C", "__slots__": (), "k": 1}
        def check(cls):
            o = cls([1, 2])
            o += [3]
            return (list(o), len(o), o[0], 2 in o, o * 2 == cls([1, 2, 3, 1, 2, 3]))
    """, False),
    "sqlite_row_base": ("""
        import sqlite3
        bases = (sqlite3.Row,)
        ns = {"__module__": "__main__", "__qualname__": "C"}
        def check(cls):
            con = sqlite3.connect(":memory:")
            con.row_factory = cls
            r = con.execute("select 1 as a, 2 as b").fetchone()
            con.close()
            return (type(r) is cls, r[0], r["b"], len(r), list(r.keys()))
    """, False),
    "python_class_over_deque_base": ("""
        import collections
        class D(collections.deque):
            pass
        bases = (D,)
        ns = {"__module__": "__main__", "__qualname__": "C"}
        def check(cls):
            o = cls([1, 2])
            o += [3]
            return (list(o), len(o), o[0], 2 in o)
    """, True),
    "slot_conflicts_with_class_variable": ("""
        bases = ()
        ns = {"__module__": "__main__", "__qualname__": "C", "__slots__": ("x",), "x": 1}
        def check(cls):
            return None
    """, False),
}

# the cases that type() refuses, with the error both raise
REFUSED = {"set_name_raises": "LookupError", "set_name_raises_exception_with_own_add_note": "Quiet",
           "slot_conflicts_with_class_variable": "ValueError"}

CASE = r'''
{body}
ref = type("C", bases, dict(ns))
try:
    got, by_maker = native("C", bases, ns)
    err = None
except Exception as e:
    got, by_maker, err = None, False, (type(e).__name__, str(e))
try:
    type("C", bases, dict(ns))
    ref_err = None
except Exception as e:
    ref_err = (type(e).__name__, str(e))
out = {{"native": by_maker, "err": err, "ref_err": ref_err}}
if got is not None:
    out["diffs"] = differences(ref, got)
    out["same"] = check(ref) == check(got)
    out["check"] = repr(check(got))
print(json.dumps(out))
'''


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_namespace_makes_the_class_type_makes(name):
    body, made_natively = CASES[name]
    if name in REFUSED:
        # type() refuses it, and so does the table (by calling type())
        code = PRELUDE + textwrap.dedent(body) + textwrap.dedent(r'''
            errs = []
            for make in (lambda: type("C", bases, dict(ns)), lambda: native("C", bases, ns)):
                try:
                    make()
                    errs.append(None)
                except Exception as e:
                    errs.append((type(e).__name__, str(e), getattr(e, "__notes__", None)))
            print(json.dumps({"errs": errs}))
        ''')
        r = run_py(code, timeout=120)
        assert r.returncode == 0, r.stderr[-3000:]
        errs = json.loads(r.stdout.strip().splitlines()[-1])["errs"]
        assert errs[0] is not None and errs[0] == errs[1], errs
        assert errs[0][0] == REFUSED[name], errs
        return
    res = run(CASE.format(body=textwrap.dedent(body)))
    assert res["err"] is None, res
    assert res["native"] is made_natively, res
    assert res["diffs"] == [], res["diffs"]
    assert res["same"], res


DICT_ONLY_LEARNT = r'''
class WeakOnly:
    __slots__ = ("__weakref__",)
ns = {"__module__": "__main__", "__qualname__": "D"}
first, first_native = native("D", (WeakOnly,), ns)
second, second_native = native("D", (WeakOnly,), ns)
ref = type("D", (WeakOnly,), dict(ns))
o = second()
o.x = 1
print(json.dumps({"first": first_native, "second": second_native, "diffs": differences(ref, second),
                  "first_diffs": differences(ref, first), "dict": vars(o)}))
'''


def test_the_dictionary_only_layout_is_learnt_from_type():
    res = run(DICT_ONLY_LEARNT)
    assert res["first_diffs"] == [] and res["diffs"] == [], res
    assert res["dict"] == {"x": 1}
    # made natively once some class of that layout was made by type()
    assert res["second"] is True, res


# name: (code defining fresh(), the class members, made anew for each maker
# so that nothing is named before the class is, and probe(cls), what tells
# how they were named)
FRESH_VALUES = {
    "property_without_setter": """
        def fresh():
            return {"x": property(lambda self: 1)}
        def probe(cls):
            try:
                cls().x = 2
            except AttributeError as e:
                return [cls.__dict__["x"].__name__, str(e)]
    """,
    "property_without_deleter": """
        def fresh():
            return {"y": property(lambda self: 1, lambda self, v: None)}
        def probe(cls):
            try:
                del cls().y
            except AttributeError as e:
                return [cls.__dict__["y"].__name__, str(e)]
    """,
    "property_subclass": """
        class Prop(property):
            pass
        def fresh():
            return {"x": Prop(lambda self: 1)}
        def probe(cls):
            return [cls.__dict__["x"].__name__, cls().x]
    """,
    "cached_property": """
        import functools
        def fresh():
            return {"x": functools.cached_property(lambda self: 5)}
        def probe(cls):
            o = cls()
            return [cls.__dict__["x"].attrname, o.x, vars(o)]
    """,
    "set_name_a_static_method": """
        class Field:
            seen = []
            __set_name__ = staticmethod(lambda owner, name: Field.seen.append((owner.__qualname__, name)))
        def fresh():
            Field.seen.clear()
            return {"x": Field()}
        def probe(cls):
            return list(Field.seen)
    """,
    "own_descriptor": """
        class Field:
            def __set_name__(self, owner, name):
                self.name = (owner.__qualname__, name)
        def fresh():
            return {"x": Field(), "z": Field()}
        def probe(cls):
            return [cls.__dict__["x"].name, cls.__dict__["z"].name]
    """,
}

FRESH_CASE = r'''
{body}
out = {{}}
for how in ("type", "native"):
    ns = dict(fresh(), __module__="__main__", __qualname__="C")
    cls, made = (type("C", (), ns), True) if how == "type" else native("C", (), ns)
    out[how] = [probe(cls), made]
print(json.dumps(out))
'''


@pytest.mark.parametrize("name", sorted(FRESH_VALUES))
def test_values_are_named_as_type_names_them(name):
    res = run(FRESH_CASE.format(body=textwrap.dedent(FRESH_VALUES[name])))
    assert res["native"] == res["type"], res
    assert res["type"][0] is not None and res["native"][1] is True, res


# Every property of every framework class carries the name it is kept under,
# as __set_name__ gives it when the class is made.
FRAMEWORK_PROPERTIES = r'''
import json, sys
import zeqkitrte.api as zk
zk.StartZeqFW(); zk.StopZeqFW(); zk.JoinZeqFW()
seen, props, named_otherwise = set(), 0, []
for mn, m in sorted(sys.modules.items()):
    if not mn.startswith("zeqkitrte"):
        continue
    for v in list(vars(m).values()):
        if not isinstance(v, type) or id(v) in seen or not v.__module__.startswith("zeqkitrte"):
            continue
        seen.add(id(v))
        for k, p in list(v.__dict__.items()):
            if isinstance(p, property):
                props += 1
                if p.__name__ != k:
                    named_otherwise.append(f"{v.__qualname__}.{k}: {p.__name__!r}")
print(json.dumps({"props": props, "named_otherwise": named_otherwise[:20], "gil": sys._is_gil_enabled()}))
'''


def test_framework_properties_carry_their_names():
    r = run_py(FRAMEWORK_PROPERTIES, timeout=120)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    res = json.loads(r.stdout.strip().splitlines()[-1])
    assert res["props"] > 500, res
    assert res["named_otherwise"] == [], res
    assert res["gil"] is False


# What runs before the framework's first class is made (its first reading of
# the interpreter): a thread started and ended (the interpreter then makes
# objects of deferred counting immortal), or a sub-interpreter that tries to
# import the framework; the classes made afterwards are made natively still.
BEFORE_FIRST_CLASS = {
    "nothing": "",
    "thread_started_before": """
import threading
_th = threading.Thread(target=lambda: None)
_th.start()
_th.join(timeout=30)
assert not _th.is_alive()
""",
    "sub_interpreter_imports_first": """
import _interpreters
_sub = _interpreters.create("legacy")
_interpreters.run_string(_sub, "import zeqkitrte.api")
_interpreters.destroy(_sub)
""",
}

MADE_AFTER = r'''
zk.StartZeqFW(); zk.StopZeqFW(); zk.JoinZeqFW()
ns = {"__module__": "__main__", "__qualname__": "D", "m": lambda self: 1, "p": property(lambda self: 2)}
ref = type("D", (), dict(ns))
got, made = native("D", (), ns)
print(json.dumps({"made": made, "framework": ct._ClassesMadeNatively(), "diffs": differences(ref, got),
                  "same": [got().m(), got().p] == [ref().m(), ref().p], "gil": sys._is_gil_enabled()}))
'''


@pytest.mark.parametrize("before", sorted(BEFORE_FIRST_CLASS))
def test_classes_are_made_natively_whatever_ran_before(before):
    r = run_py(BEFORE_FIRST_CLASS[before] + PRELUDE + MADE_AFTER, timeout=120)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    res = json.loads(r.stdout.strip().splitlines()[-1])
    assert res["made"] is True and res["framework"] >= 180, res
    assert res["diffs"] == [] and res["same"], res
    assert res["gil"] is False


# Exception classes that modules make at load once commontypes is loaded:
# module, class name, base, whether the module binds it by its name.
LOADED_EXCEPTIONS = {
    "text_entry_not_authentic": ("zeqkitrte._vexa._rfw.fwtdb.coretdbengine", "_AuthenticationError", "ValueError",
                                 True),
    "framework_not_running": ("zeqkitrte._vexag._rfwg.apigate", "_FwNotRunning", "RuntimeError", False),
}

# The module loaded alone (after the modules a start loads before it): every
# plain class its load makes is made natively; then the class is the one
# type() makes from its namespace, and behaves as such where a user meets it.
LOADED_EXCEPTION = r'''
import builtins, subprocess
MOD, NAME, BASE, BOUND = CASE
order = json.loads(subprocess.run(
    [sys.executable, "-c", "import sys, json; import zeqkitrte.api as zk; zk.StartZeqFW(); zk.StopZeqFW(); "
     "zk.JoinZeqFW(); print(json.dumps(list(sys.modules)))"],
    capture_output=True, text=True, check=True, timeout=120).stdout)
for n in order[:order.index(MOD)]:
    if n.startswith(("zeqkitrte", "_rfw")):
        importlib.import_module(n)
def classes():
    out, seen, todo = [], set(), [object]
    while todo:
        for s in type.__subclasses__(todo.pop()):
            if id(s) not in seen:
                seen.add(id(s)); out.append(s); todo.append(s)
    return out
class Plain: pass
D = FIELDS.index("tp_dealloc")
known = {id(c) for c in classes()}
made = ct._ClassesMadeNatively()
m = importlib.import_module(MOD)
new = [c for c in classes() if id(c) not in known and words(c)[D] == words(Plain)[D]]
made = ct._ClassesMadeNatively() - made
base = getattr(builtins, BASE)
cls, = [c for c in base.__subclasses__() if c.__name__ == NAME and c.__module__ == MOD]
# (what type() adds itself left out: the weak reference slot, no documentation)
ns = {k: v for k, v in cls.__dict__.items() if k != "__weakref__" and not (k == "__doc__" and v is None)}
ref = type(NAME, (base,), ns)
class User(cls):
    def __init__(self, text):
        super().__init__(text)
        self.seen = text
try:
    raise User("u")
except base as e:
    caught = (type(e) is User, isinstance(e, cls), e.seen, str(e))
try:
    raise cls("plain")
except cls as e:
    plain = (str(e), repr(e), e.args, isinstance(e, Exception))
print(json.dumps({"new": len(new), "made": made, "diffs": differences(ref, cls), "meta": type(cls) is type,
                  "bound": getattr(m, NAME, None) is cls, "names": [cls.__qualname__, cls.__module__, cls.__doc__],
                  "mro": [c.__name__ for c in cls.__mro__], "caught": caught, "plain": plain,
                  "gil": sys._is_gil_enabled()}))
'''


@pytest.mark.parametrize("case", sorted(LOADED_EXCEPTIONS))
def test_exception_classes_made_at_load_are_made_natively_as_type_makes_them(case):
    mod, name, base, bound = LOADED_EXCEPTIONS[case]
    res = run(LOADED_EXCEPTION.replace("CASE", repr((mod, name, base, bound))), timeout=240)
    assert res["new"] >= 1 and res["made"] == res["new"], res
    assert res["diffs"] == [] and res["meta"] and res["bound"] is bound, res
    assert res["names"][:2] == [name, mod], res
    assert res["mro"][:2] == [name, base] and res["mro"][-1] == "object", res
    assert res["caught"] == [True, True, "u", "u"], res
    assert res["plain"] == ["plain", name + "('plain')", ["plain"], True], res
    assert res["gil"] is False


# Classes of a metaclass other than type, made through the table: the order
# is the one the metaclass's mro() gives where it has its own (called once
# per class), type's otherwise; the class keeps its metaclass throughout.
METACLASS_CASES = {
    "metaclass_as_type": ("""
        class Meta(type):
            def tag(cls):
                return "meta:" + cls.__name__
    """, ["C", "Base", "object"], 0),
    "metaclass_with_own_mro": ("""
        class Extra:
            def extra(self):
                return "extra"
        class Meta(type):
            def tag(cls):
                return "meta:" + cls.__name__
            def mro(cls):
                calls.append(cls.__name__)
                order = type.mro(cls)
                return order if Extra in order else order[:-1] + [Extra, object]
    """, ["C", "Base", "Extra", "object"], 1),
}

METACLASS_CASE = r'''
calls = []
{body}
class Base(metaclass=Meta):
    pass
ns = {{"__module__": "__main__", "__qualname__": "C", "m": lambda self: 1}}
ref = type.__new__(Meta, "C", (Base,), dict(ns))
del calls[:]
got, by_maker = native("C", (Base,), ns, Meta)
class User(got):
    pass
o = User()
print(json.dumps({{"native": by_maker, "diffs": differences(ref, got), "meta": [type(got) is Meta, type(User) is Meta],
                  "mro": [k.__name__ for k in got.__mro__], "calls": calls, "tag": got.tag(),
                  "extra": getattr(o, "extra", lambda: None)(), "m": o.m(), "isinstance": isinstance(o, Base),
                  "gil": sys._is_gil_enabled()}}))
'''


@pytest.mark.parametrize("name", sorted(METACLASS_CASES))
def test_a_class_of_another_metaclass_has_the_order_it_gives(name):
    body, mro, calls = METACLASS_CASES[name]
    res = run(METACLASS_CASE.format(body=textwrap.dedent(body)))
    assert res["native"] is True and res["diffs"] == [], res
    assert res["meta"] == [True, True] and res["mro"] == mro, res
    # (the Python subclass asks the metaclass's mro() once more)
    assert res["calls"] == ["C", "User"][:calls * 2], res
    assert res["tag"] == "meta:C" and res["m"] == 1 and res["isinstance"], res
    assert res["extra"] == ("extra" if "Extra" in mro else None), res
    assert res["gil"] is False


# Readying a class of another metaclass than type makes the interpreter take
# its type lock twice; where the metaclass's mro() is type's the maker does
# not, so making classes adds no processor yields of the lock's spin (the
# interpreter's start has some of its own). Counted by strace.
YIELDS_PROBE = r'''
import enum, os
class Meta(type):
    pass
E = zk.EXmsgPredefinedID
enum_ns = {k: v for k, v in vars(E).items() if k != "__new__" and
           not (type(v).__name__ in ("getset_descriptor", "member_descriptor") and v.__objclass__ is E)}
for i in range(int(os.environ["ZEQ_CLASSES"])):
    for meta, bases, ns in ((Meta, (), {"__module__": "__main__"}), (enum.EnumType, E.__bases__, enum_ns)):
        cls, by_maker = native("C%d" % i, bases, dict(ns, __qualname__="C%d" % i), meta)
        assert by_maker and type(cls) is meta, meta
print(json.dumps({"gil": sys._is_gil_enabled()}))
'''


def test_classes_of_a_metaclass_are_made_without_spinning_on_the_type_lock(tmp_path):
    import re
    import shutil
    import subprocess
    import sys
    from conftest import PKG_DIR
    strace = shutil.which("strace")
    if not strace:
        pytest.skip("strace is not installed")
    counts = []
    for n in (0, 50):
        out = tmp_path / f"strace{n}.txt"
        env = {"PYTHONPATH": str(PKG_DIR), "ZEQ_CLASSES": str(n), "PATH": "/usr/bin:/bin"}
        r = subprocess.run([strace, "-f", "-c", "-e", "trace=sched_yield", "-o", str(out), sys.executable, "-c",
                            PRELUDE + YIELDS_PROBE], env=env, capture_output=True, text=True, timeout=120)
        if r.returncode != 0 and "ptrace" in r.stderr:
            pytest.skip("tracing is not permitted here: " + r.stderr[-200:])
        assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
        assert json.loads(r.stdout.strip().splitlines()[-1])["gil"] is False
        m = re.search(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)(?:\s+\d+)?\s+sched_yield$", out.read_text(), re.M)
        # the interpreter's own start yields already: a count must be read
        assert m or n, out.read_text()
        counts.append(int(m.group(1)) if m else 0)
    # (one class waiting on the lock yields 40 times: 100 classes would add 4000)
    assert counts[1] - counts[0] < 200, counts
