"""Every enumeration the package builds at load, checked against what a class
statement with the same body gives: the methods, properties and static or
class methods of the body stay class attributes and never become members,
every member answers its own name and value, the alias table agrees with the
members, and enum.unique answers as it does for the class."""
import enum
import importlib
import sys

import pytest

from conftest import built_modules

DESCRIPTORS = (property, staticmethod, classmethod, type(enum.Enum.__dict__["name"]))


def OwnEnumerations():
    """(module name, class) of every enumeration defined by a module of the package."""
    found = []
    for full in built_modules():
        mod = importlib.import_module(full)
        for name, obj in sorted(vars(mod).items()):
            if isinstance(obj, type) and issubclass(obj, enum.Enum) and obj.__module__ == mod.__name__ \
                    and obj.__qualname__ == name:
                found.append((mod.__name__, obj))
    return found


ENUMS = OwnEnumerations()


def test_the_package_builds_enumerations():
    # 72 at module level when this was written
    assert len(ENUMS) >= 60, len(ENUMS)
    assert not sys._is_gil_enabled()


@pytest.mark.parametrize("modName,cls", ENUMS, ids=[f"{m}.{c.__name__}" for m, c in ENUMS])
def test_body_entries_and_members(modName, cls):
    own = cls.__dict__
    members = cls._member_map_
    for key, value in own.items():
        if isinstance(value, DESCRIPTORS) or type(value).__name__ == "instancemethod":
            assert key not in members or isinstance(value, type(enum.Enum.__dict__["name"])), key
    assert own["__module__"] == modName
    assert list(cls._member_names_) == [m._name_ for m in cls]
    for name, member in members.items():
        assert type(member) is cls
        assert member is cls[member._name_]
        assert cls(member._value_) is member or issubclass(cls, enum.Flag)
        if not issubclass(cls, enum.Flag):  # a flag lists only its single bits
            assert (name == member.name) == (name in cls._member_names_)


@pytest.mark.parametrize("modName,cls", ENUMS, ids=[f"{m}.{c.__name__}" for m, c in ENUMS])
def test_unique_agrees_with_the_aliases(modName, cls):
    aliases = [n for n, m in cls._member_map_.items() if m._name_ != n]
    if aliases:
        with pytest.raises(ValueError, match="duplicate values found in"):
            enum.unique(cls)
    else:
        assert enum.unique(cls) is cls
