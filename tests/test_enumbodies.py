"""Every enumeration the package builds at load, checked against what a class
statement with the same body gives: the methods, properties and static or
class methods of the body stay class attributes and never become members,
every member answers its own name and value, the alias table agrees with the
members, and enum.unique answers as it does for the class. The modules are
loaded in a fresh interpreter (each under the name the build gives it)."""
import pytest

from conftest import built_modules, out_scenario

CHILD = r"""
import enum, importlib, json, sys
NAMES = %r
OUT = {"count": 0, "gil": False, "descriptors": [], "members": [], "unique": []}
DESCRIPTORS = (property, staticmethod, classmethod)
EPROP = type(enum.Enum.__dict__["name"])
for full in NAMES:
    mod = importlib.import_module(full)
    for name, cls in sorted(vars(mod).items()):
        if not (isinstance(cls, type) and issubclass(cls, enum.Enum) and cls.__module__ == mod.__name__
                and cls.__qualname__ == name):
            continue
        OUT["count"] += 1
        where = f"{mod.__name__}.{name}"
        members = cls._member_map_
        for key, value in cls.__dict__.items():
            if (isinstance(value, DESCRIPTORS) or type(value).__name__ == "instancemethod") and key in members:
                OUT["descriptors"].append(f"{where}.{key}")
        try:
            assert cls.__dict__["__module__"] == mod.__name__
            assert list(cls._member_names_) == [m._name_ for m in cls]
            for key, member in members.items():
                assert type(member) is cls, key
                assert member is cls[member._name_], key
                assert issubclass(cls, enum.Flag) or cls(member._value_) is member, key
                # a flag lists only its single bits
                assert issubclass(cls, enum.Flag) or (key == member.name) == (key in cls._member_names_), key
        except AssertionError as e:
            OUT["members"].append(f"{where}: {e}")
        aliases = [n for n, m in members.items() if m._name_ != n]
        try:
            ok = enum.unique(cls) is cls
        except ValueError as e:
            ok = bool(aliases) and "duplicate values found in" in str(e)
        else:
            ok = ok and not aliases
        if not ok:
            OUT["unique"].append(where)
OUT["gil"] = sys._is_gil_enabled()
"""


@pytest.fixture(scope="module")
def found():
    return out_scenario(CHILD % (built_modules(),), "", timeout=120)


def test_the_package_builds_enumerations(found):
    # 72 at module level when this was written
    assert found["count"] >= 60, found["count"]
    assert found["gil"] is False


@pytest.mark.parametrize("check", [
    "descriptors",  # a method, property or static/class method of the body that became a member
    "members",      # a member that does not answer its name, value, class or place
    "unique",       # enum.unique answering otherwise than the aliases say
])
def test_no_enumeration_fails(found, check):
    assert found[check] == [], found[check]
