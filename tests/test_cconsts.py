"""The front-end's two-part task identifier."""
import copy
import pickle

import pytest

import zeqkitrte.api as api
from zeqkitrte.api import CompoundTUID
from zeqkitrte.api.cconsts import CompoundTUID as Direct


def test_one_class_two_parts():
    assert Direct is CompoundTUID and "CompoundTUID" in api.__all__
    c = CompoundTUID(501001, 1)
    assert isinstance(c, tuple) and len(c) == 2 and tuple(c) == (501001, 1)
    assert (c.uid, c.index) == (501001, 1) and CompoundTUID(1002, None).index is None
    assert not hasattr(c, "__dict__")
    with pytest.raises(AttributeError):
        c.uid = 3
    with pytest.raises(TypeError):
        CompoundTUID(1)
    with pytest.raises(TypeError):
        CompoundTUID(1, 2, 3)


@pytest.mark.parametrize("expr, result", [
    ("c < 1003", True), ("c <= 1002", True), ("c > 1002", False), ("c >= 1002", True),
    ("1001 < c", True), ("1002 >= c", True), ("1003 <= c", False), ("True < c", True),
    ("CompoundTUID(1002, 2) < CompoundTUID(1002, 1)", False), ("CompoundTUID(1002, 0) < CompoundTUID(1002, 1)", True),
    ("c == (1002, None)", True), ("c == 1002", False), ("c != 1002", True),
    ("sorted([CompoundTUID(3, 1), 2, CompoundTUID(1, 1)], key=lambda x: x if isinstance(x, int) else x.uid)"
     " == [CompoundTUID(1, 1), 2, CompoundTUID(3, 1)]", True),
])
def test_ordering_against_integers_and_tuple_equality(expr, result):
    c = CompoundTUID(1002, None)
    assert eval(expr) is result


def test_hash_copy_and_pickle():
    c = CompoundTUID(2001, 1)
    assert hash(c) == hash((2001, 1)) and {c: "x"}[(2001, 1)] == "x"
    for other in [copy.copy(c), copy.deepcopy(c)] + [pickle.loads(pickle.dumps(c, p)) for p in range(6)]:
        assert type(other) is CompoundTUID and other == c and (other.uid, other.index) == (2001, 1)
    with pytest.raises(TypeError):
        c < "x"
