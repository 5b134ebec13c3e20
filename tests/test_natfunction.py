"""Native functions of the libraries: what Python sees of them (documentation,
the matching of arguments to parameters, the TypeError of a call that matches
none) is the binding library's form, while the libraries carry the binding
library's function machinery only where they still bind a class of it or sit
on the per-message path."""
import json
import os

import pytest

from conftest import PKG_DIR, run_py

DISP = "zeqkitrte._vexa._rfw.fwssys.assys.ifs.ifdispdelegate"
EMBLEM = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.taskemblem"
XTHREAD = "zeqkitrte._vexa._rfw.fwssys.assys.ifs.ifxthread"
OUTLETS = "zeqkitrte._vexa._rfw.fwssys.fwcore.logrd.rdoutlets"
TEXTID = "zeqkitrte._vexa._rfw.fwtdb.coretextid"
SVCDISP = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.svcdisp"
THREAD = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.corethread"
PROFILE = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.corethreadprf"

PUSH_SIG = ("(self: object, msg_: object, msgDump_: object, pldDump_: object = None, bCustomPL_: object = None, "
            "customDesCB_: object = None, callback_: object = None) -> None")
EMBLEM_SIG = ("(self: object, *, taskName_: object, taskID_: object, threadUID_: object, taskType_: object, "
              "trMask_: object = <_ETaskRightFlag.eClientTask: 16384>, threadNID_: object = None, "
              "fwsID_: object = None, bEnclHThrd_: bool = False, bEnclSThrd_: bool = False, "
              "bAEnclHThrd_: bool = False, bXQ_: bool = False, bIQ_: bool = False, bRcTask_: bool = False, "
              "cloneBy_: object = None) -> None")
DISCARDED_SIG = "(agent_: object, count_: typing.SupportsInt | typing.SupportsIndex) -> None"
FREEZE_SIG = "(self: object, thrdID_: object = 0, thrdName_: object = None) -> bool"


def no_match(name, sig, invoked):
    return (f"{name}(): incompatible function arguments. The following argument types are supported:\n"
            f"    1. {sig}\n\nInvoked with: {invoked}")


# (module, expression giving the function, expected __doc__, expected __module__)
DOCS = {
    "a method with defaults": (DISP, "vars(m._IDispAgent)['_PushMessage'].__func__",
                               "_PushMessage" + PUSH_SIG + "\n", None),
    "keyword-only parameters and typed ones": (EMBLEM, "vars(m._TaskEmblem)['__init__'].__func__",
                                               "_init__" + EMBLEM_SIG + "\n", None),
    "any arguments": (XTHREAD, "vars(m._IXUnit)['_Start'].__func__",
                      "_Start(arg0: object, *args, **kwargs) -> None\n", None),
    "a module function with its text": (OUTLETS, "m._DroppedLineCount",
                                        "_DroppedLineCount() -> int\n\nHow many log records the sinks' full "
                                        "buffers dropped since the process started.\n", OUTLETS),
    "a getter answering a wrapper of the binding library": (
        TEXTID, "vars(m._ECoreTextID)['compactName'].fget",
        "compactName(arg0: object) -> detail::accessor<detail::accessor_policies::generic_item>\n", None),
    "a module function of the dispatcher": (
        SVCDISP, "m._ReportDiscardedOnEnd",
        "_ReportDiscardedOnEnd" + DISCARDED_SIG + "\n\nCounts and reports (one urgent warning) the messages the "
        "receiver agent_ (a user task's runnable) ends\nwithout processing: they were delivered to it and are "
        "thrown away.\n", SVCDISP),
    "an overriding method of the thread profile": (PROFILE, "vars(m._CoreThreadProfile)['Freeze'].__func__",
                                                   "Freeze" + FREEZE_SIG + "\n", None),
    "an overriding getter of the thread profile": (
        PROFILE, "vars(m._CoreThreadProfile)['_isDrivingXTaskTaskProfile'].fget",
        "_isDrivingXTaskTaskProfile(arg0: object) -> bool\n", None),
    "an overriding getter of the thread": (THREAD, "vars(m._CoreThread)['_dxUnit'].fget",
                                           "_dxUnit(arg0: object) -> object\n", None),
    "an overriding method of the thread": (
        THREAD, "vars(m._CoreThread)['_ProcErrorHandlerCallback'].__func__",
        "_ProcErrorHandlerCallback(self: object, cbID_: object, curFE_: object = None, lstFFE_: object = None) "
        "-> object\n", None),
}


@pytest.mark.parametrize("case", DOCS)
def test_the_documentation_of_a_native_function(case):
    mod, expr, doc, module = DOCS[case]
    code = (f"import json, {mod} as m\n"
            f"f = {expr}\n"
            "print(json.dumps([f.__doc__, f.__module__, f.__text_signature__]))\n")
    r = run_py(code, timeout=120)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout.strip().splitlines()[-1]) == [doc, module, None]


# (module, expression giving the function, call arguments as text, expected:
# ["ok", repr of the result] or ["TypeError", its text])
CALLS = {
    "all positional": (DISP, "vars(m._IDispAgent)['_PushMessage'].__func__", "1, 2, 3",
                       ["ok", "None"]),
    "defaults by keyword": (DISP, "vars(m._IDispAgent)['_PushMessage'].__func__",
                            "1, msg_=2, msgDump_=3, callback_=4", ["ok", "None"]),
    "too many positional": (DISP, "vars(m._IDispAgent)['_PushMessage'].__func__", "1, 2, 3, 4, 5, 6, 7, 8",
                            ["TypeError", no_match("_PushMessage", PUSH_SIG, "1, 2, 3, 4, 5, 6, 7, 8")]),
    "a required one missing": (DISP, "vars(m._IDispAgent)['_PushMessage'].__func__", "1, msgDump_=3",
                               ["TypeError", no_match("_PushMessage", PUSH_SIG, "1; kwargs: msgDump_=3")]),
    "positional and keyword for one parameter": (
        DISP, "vars(m._IDispAgent)['_PushMessage'].__func__", "1, 2, 3, msg_='x'",
        ["TypeError", no_match("_PushMessage", PUSH_SIG, "1, 2, 3; kwargs: msg_='x'")]),
    "an unknown keyword": (DISP, "vars(m._IDispAgent)['_PushMessage'].__func__", "1, 2, 3, other_=None",
                           ["TypeError", no_match("_PushMessage", PUSH_SIG, "1, 2, 3; kwargs: other_=None")]),
    "a keyword-only one given by position": (
        EMBLEM, "vars(m._TaskEmblem)['__init__'].__func__", "O(), 'n', 1, 2, 3",
        ["TypeError", no_match("_init__", EMBLEM_SIG, "<O>, 'n', 1, 2, 3")]),
    "a value the parameter's type refuses": (
        EMBLEM, "vars(m._TaskEmblem)['__init__'].__func__",
        "O(), taskName_='n', taskID_=1, threadUID_=2, taskType_=3, bXQ_='yes'",
        ["TypeError", no_match("_init__", EMBLEM_SIG,
                               "<O>; kwargs: taskName_='n', taskID_=1, threadUID_=2, taskType_=3, bXQ_='yes'")]),
    "a repr that raises": (DISP, "vars(m._IDispAgent)['_PushMessage'].__func__", "Bad()",
                           ["TypeError", no_match("_PushMessage", PUSH_SIG, "<repr raised Error>")]),
    "any arguments taken": (XTHREAD, "vars(m._IXUnit)['_Start'].__func__", "1, 2, 3, a=4, b=5",
                            ["ok", "None"]),
    "any arguments but the object": (XTHREAD, "vars(m._IXUnit)['_Start'].__func__", "a=4",
                                     ["TypeError", no_match("_Start", "(arg0: object, *args, **kwargs) -> None",
                                                            "kwargs: a=4")]),
    "a module function": (OUTLETS, "m._DroppedLineCount", "", ["ok", "0"]),
    "a module function given an argument": (OUTLETS, "m._DroppedLineCount", "1",
                                            ["TypeError", no_match("_DroppedLineCount", "() -> int", "1")]),
    "the dispatcher's count": (SVCDISP, "m._DroppedMessageCount", "", ["ok", "0"]),
    "the dispatcher's report of nothing": (SVCDISP, "m._ReportDiscardedOnEnd", "None, 0", ["ok", "None"]),
    "the dispatcher's report given a count it refuses": (
        SVCDISP, "m._ReportDiscardedOnEnd", "None, 'x'",
        ["TypeError", no_match("_ReportDiscardedOnEnd", DISCARDED_SIG, "None, 'x'")]),
    "the profile's method given too many": (
        PROFILE, "vars(m._CoreThreadProfile)['Freeze'].__func__", "1, 2, 3, 4",
        ["TypeError", no_match("Freeze", FREEZE_SIG, "1, 2, 3, 4")]),
}

CALL_CODE = """
import json, {mod} as m
class O:
    def __repr__(self): return '<O>'
class Bad:
    def __repr__(self): raise RuntimeError('no repr')
f = {expr}
try:
    out = ["ok", repr(f({args}))]
except TypeError as e:
    out = ["TypeError", str(e)]
print(json.dumps(out))
"""


@pytest.mark.parametrize("case", CALLS)
def test_a_call_of_a_native_function(case):
    mod, expr, args, expected = CALLS[case]
    r = run_py(CALL_CODE.format(mod=mod, expr=expr, args=args), timeout=120)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout.strip().splitlines()[-1]) == expected


# What a user meets through the API: the identifier's constructor takes its
# two parts by position only.
API_CALLS = {
    "by position": ("1, 2", ["ok", "CompoundTUID(1, 2)"]),
    "one part missing": ("1", ["TypeError", "<class 'zeqkitrte.api.cconsts.CompoundTUID'>, 1"]),
    "a part by keyword": ("1, index=2", ["TypeError", "<class 'zeqkitrte.api.cconsts.CompoundTUID'>, 1; kwargs: index=2"]),
}


@pytest.mark.parametrize("case", API_CALLS)
def test_the_api_identifier_through_the_api(case):
    args, (kind, text) = API_CALLS[case]
    code = ("import json, sys\n"
            "from zeqkitrte.api import CompoundTUID\n"
            "try:\n"
            f"    out = ['ok', repr(CompoundTUID({args}))]\n"
            "except TypeError as e:\n"
            "    out = ['TypeError', str(e)]\n"
            "print(json.dumps(out + [sys._is_gil_enabled()]))\n")
    r = run_py(code, timeout=120)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout.strip().splitlines()[-1])
    sig = "(cls: object, uid: object, index: object, /) -> object"
    assert got[2] is False
    if kind == "ok":
        assert got[:2] == ["ok", text]
    else:
        assert got[:2] == ["TypeError", no_match("__new__", sig, text)]


# The libraries that still carry the binding library's function machinery.
STILL_BOUND = set()

SCAN = r"""
import importlib, json, os, sys, types
pkg = sys.argv[1]
found = {}
for root, _, files in os.walk(os.path.join(pkg, "zeqkitrte")):
    for f in files:
        if not f.endswith(".so"):
            continue
        name = os.path.relpath(os.path.join(root, f.split(".")[0]), pkg).replace(os.sep, ".")
        name = name[:-9] if name.endswith(".__init__") else name
        m = importlib.import_module(name)
        def own(fn):
            if isinstance(fn, (staticmethod, classmethod)) or type(fn).__name__ == "instancemethod":
                fn = fn.__func__
            return isinstance(fn, types.BuiltinFunctionType) and type(fn.__self__).__name__.startswith("pybind11_")
        for k, v in vars(m).items():
            items = [v]
            if isinstance(v, type) and v.__module__ in (name, m.__name__):
                for cv in vars(v).values():
                    items += [cv.fget, cv.fset] if isinstance(cv, property) else [cv]
            if any(own(i) for i in items if i is not None):
                found.setdefault(name, []).append(k)
print(json.dumps(found))
"""


def test_the_libraries_define_their_functions_without_the_binding_librarys_machinery():
    r = run_py(SCAN.replace("sys.argv[1]", repr(str(PKG_DIR))), timeout=240)
    assert r.returncode == 0, r.stderr
    found = json.loads(r.stdout.strip().splitlines()[-1])
    assert set(found) <= STILL_BOUND, sorted(set(found) - STILL_BOUND)


PICKLE_CODE = """
import json, pickle, {mod} as m
f = {expr}
try:
    g = pickle.loads(pickle.dumps(f))
    out = ["same" if g is f else "other"]
except Exception as e:
    out = [type(e).__name__, str(e).endswith(" is not pickleable.")]
print(json.dumps(out))
"""

# A module function pickles by reference; a method of a class cannot be
# pickled alone. (module, expression, expected)
PICKLES = {
    "a module function": (OUTLETS, "m._DroppedLineCount", ["same"]),
    "a method": (DISP, "vars(m._IDispAgent)['_PushMessage'].__func__", ["RuntimeError", True]),
}


@pytest.mark.parametrize("case", PICKLES)
def test_pickling_a_native_function(case):
    mod, expr, expected = PICKLES[case]
    r = run_py(PICKLE_CODE.format(mod=mod, expr=expr), timeout=120)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout.strip().splitlines()[-1]) == expected
