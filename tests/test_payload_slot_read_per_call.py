"""The payload factory of the gateway reads the registry's payload slot at
every call: a class attribute there that answers through a descriptor of
its own is asked at each call, also while it answers the gateway's own
payload class and the registry is not assigned to (in a fresh interpreter:
no other test's registry state in the way)."""
import pytest

PROGRAM = r"""
import zeqkitrte.api
import _rfwg.apigate as ag
import _rfwg.apigatea as aga
from _rfwg.apigated import _XPayload as P

class Other:
    def __init__(self, cont_=None, bSkipSerDes_=False):
        self.cont = cont_

asked = []
def answer():
    asked.append(1)
    # the gateway's own class for the first two reads, another one then
    return P if len(asked) <= 2 else Other

class Plain:
    def __get__(self, obj, owner):
        return answer()

class Data:
    def __get__(self, obj, owner):
        return answer()
    def __set__(self, obj, value):
        raise AttributeError("read only")

aga._GImpDpy._CXPayload = {"plain": Plain, "data": Data}[KIND]()
made = [type(ag._HMCP({"n": i}, False)).__name__ for i in range(5)]
print(len(asked), *made)
"""


@pytest.mark.parametrize("kind", ["plain", "data"])
def test_a_descriptor_in_the_payload_slot_is_asked_at_each_call(py_run, kind):
    r = py_run(f"KIND = {kind!r}\n" + PROGRAM, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.split() == ["5", "_XPayload", "_XPayload", "Other", "Other", "Other"], r.stdout + r.stderr


# A class made in Python under the name of the registry's late slots, of
# their size, with the gateway's own class in every field, is still a
# descriptor of the program's: asked at each call, never taken for a late
# slot that has resolved to the gateway's class.
LOOK_ALIKE = r"""
import zeqkitrte.api
import _rfwg.apigate as ag
import _rfwg.apigatea as aga
from _rfwg.apigated import _XPayload as P

class Other:
    def __init__(self, cont_=None, bSkipSerDes_=False):
        self.cont = cont_

asked = []
def get(self, obj, owner):
    asked.append(1)
    return P if len(asked) <= 2 else Other

Look = type("zeqkitrte._vexag._rfwg.apigatea._GLateSlot", (), {"__slots__": ("a", "b", "c", "d"), "__get__": get})
d = Look()
for n in "abcd":
    setattr(d, n, P)
aga._GImpDpy._CXPayload = d
made = [type(ag._HMCP({"n": i}, False)).__name__ for i in range(5)]
print(len(asked), *made)
"""


def test_a_look_alike_of_the_late_slot_is_asked_at_each_call(py_run):
    r = py_run(LOOK_ALIKE, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.split() == ["5", "_XPayload", "_XPayload", "Other", "Other", "Other"], r.stdout + r.stderr
