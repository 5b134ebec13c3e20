"""Keyword arguments of the framework's natively written functions bind by
the parameter's exact name: an ASCII name by its length and bytes, any
other string (a subclass, non-ASCII text) as the interpreter compares it.
Names that only share a prefix, differ in case, carry an embedded NUL or a
non-ASCII tail are refused with the interpreter's TypeError; a value given
twice too. Checked through a payload of zeqkitrte.api in a fresh
interpreter."""
from conftest import run_py

SCENARIO = r"""
import json
import zeqkitrte.api as zk

class Name(str):
    pass

zk.StartZeqFW()
p = zk.CreatePayload()
assert p is not None
out = {}
p.SetParameter(paramValue_=2, paramKey_="k")
out["out of order"] = p.GetParameter("k")
out["by keyword"] = p.GetParameter(paramKey_="k")
out["str subclass"] = p.GetParameter(**{Name("paramKey_"): "k"})
for label, key in [("embedded NUL", "paramKey_\0"), ("prefix", "paramKey"), ("longer", "paramKey_x"),
                   ("case", "paramkey_"), ("non-ASCII tail", "paramKey_\u00e9"),
                   ("astral tail", "paramKey_\U0001F600"), ("empty", "")]:
    try:
        p.GetParameter(**{key: "k"})
        out[label] = "bound"
    except TypeError as e:
        out[label] = str(e)
try:
    p.GetParameter("k", paramKey_="k")
    out["twice"] = "bound"
except TypeError as e:
    out["twice"] = str(e)
zk.StopZeqFW(); zk.JoinZeqFW()
print("RESULT" + json.dumps(out))
"""


def test_keywords_bind_by_exact_name():
    import json
    r = run_py(SCENARIO, timeout=60)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    out = json.loads(r.stdout.split("RESULT", 1)[1].splitlines()[0])
    assert out.pop("out of order") == 2
    assert out.pop("by keyword") == 2
    assert out.pop("str subclass") == 2
    assert out.pop("twice") == "GetParameter() got multiple values for argument 'paramKey_'"
    assert set(out) == {"embedded NUL", "prefix", "longer", "case", "non-ASCII tail", "astral tail", "empty"}
    for label, text in out.items():
        assert text.startswith("GetParameter() got an unexpected keyword argument '"), (label, text)
