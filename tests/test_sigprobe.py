"""Callback-signature checks: the callback kinds and _CallableSignature, a
subclass of inspect.Signature, with its acceptance rules and refusal
reports."""
import enum
import inspect

import pytest

import _rfw.fwssys.fwcore.logging.alogadmin as alogadmin
import _rfw.fwssys.fwcore.base.sigprobe as sp
from _rfw.fwssys.fwcore.logging.logconsts import _ELogType as LT
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

CS = sp._CallableSignature
K = sp._EPredefinedCallableID
FULL = "zeqkitrte._vexa._rfw.fwssys.fwcore.base.sigprobe"


def text(tid, *args):
    t = _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid))
    return t.format(*args) if args else t


class _Recorder:
    def __init__(self):
        self.calls = []

    def _AddLog(self, logType_, **kw):
        self.calls.append((logType_, kw))

    @property
    def reports(self):
        return [(lt, EC(kw["errCode_"]).name, kw.get("msg_")) for lt, kw in self.calls]


@pytest.fixture
def log():
    rec = _Recorder()
    alogadmin._AbsLogAdmin._sgltn = rec
    yield rec
    alogadmin._AbsLogAdmin._sgltn = None


# ------------------------------------------------------------ the kinds

KINDS = [("eDontCare", "DontCare", "isDontCare"), ("eSetupXtbl", "SetupXtbl", "isSetupExecutable"),
         ("eTearDownXtbl", "TearDownXtbl", "isTearDownExecutable"), ("eRunXtbl", "RunXtbl", "isRunExecutable"),
         ("eProcExtMsg", "ProcExtMsg", "isProcessExternalMessage"),
         ("eProcIntMsg", "ProcIntMsg", "isProcessInternalMessage"),
         ("eXProcessTgt", "XProcessTgt", "isXProcessTarget")]


def test_kinds():
    assert issubclass(K, enum.IntEnum) and K.__module__ == FULL
    assert [(m.name, int(m)) for m in K] == [(n, i) for i, (n, _, _) in enumerate(KINDS)]
    for name, compact, pred in KINDS:
        m = K[name]
        assert m.compactName == compact
        assert [getattr(m, p) for _, _, p in KINDS] == [p == pred for _, _, p in KINDS]


def test_module_names():
    assert sp._PyIsFunction is inspect.isfunction and sp._PyIsMethod is inspect.ismethod
    assert sp._PyParameter is inspect.Parameter and sp._PySignature is inspect.Signature
    for name in ("IntEnum", "auto", "unique", "logport", "_CommonDefines", "_EFwErrorCode", "_ECoreTextID",
                 "_CoreTDbEngine"):
        assert hasattr(sp, name), name


# ---------------------------------------------------------- the class

def test_class_shape():
    assert CS.__bases__ == (inspect.Signature,) and CS.__module__ == FULL
    assert tuple(CS.__slots__) == ("_CallableSignature__cid",)
    own = [n for n in vars(CS) if n not in ("__module__", "__qualname__", "__slots__", "__doc__",
                                            "_CallableSignature__cid", "__firstlineno__", "__static_attributes__")]
    assert own == ["__init__", "__str__", "IsCallback", "IsFunction", "IsInstanceMethod",
                   "IsSignatureMatchingRunExecutableCallback", "IsSignatureMatchingSetupExecutableCallback",
                   "IsSignatureMatchingTearDownExecutableCallback",
                   "IsSignatureMatchingProcessExternalMessageCallback",
                   "IsSignatureMatchingProcessInternalMessageCallback", "IsSignatureMatchingXProcessTargetCallback",
                   "CheckSignature", "CheckSignatureParamsCount", "callableID", "_CallableSignature__IsParamOptional",
                   "_CallableSignature__CreateInstance", "_CallableSignature__DoLogError",
                   "_CallableSignature__GetParameter", "_CallableSignature__CheckSignature",
                   "_CallableSignature__CheckSignatureParamsCount"]


def sample(a, b=2, *args, c, **kw):
    pass


def test_factory_builds_instances_of_the_class():
    s = CS.from_callable(sample)
    assert type(s) is CS and isinstance(s, inspect.Signature)
    assert s.callableID is None and s.__str__() is None
    assert list(s.parameters) == ["a", "b", "args", "c", "kw"]
    assert s == inspect.signature(sample)
    with pytest.raises(AttributeError):
        s.other = 1
    direct = CS([inspect.Parameter("x", inspect.Parameter.POSITIONAL_ONLY)], return_annotation=int)
    assert direct.callableID is None and direct.return_annotation is int
    with pytest.raises(ValueError):
        CS([inspect.Parameter("x", inspect.Parameter.KEYWORD_ONLY),
            inspect.Parameter("y", inspect.Parameter.POSITIONAL_ONLY)])
    assert CS([inspect.Parameter("x", inspect.Parameter.KEYWORD_ONLY),
               inspect.Parameter("y", inspect.Parameter.POSITIONAL_ONLY)], __validate_parameters__=False)
    with pytest.raises(TypeError):
        CS(None, int)


def test_tagged_signature_text():
    s = CS._CallableSignature__CreateInstance(K.eRunXtbl, sample)
    assert s.callableID is K.eRunXtbl
    assert s.__str__() == text("eCallableSignature_ToString_01", "RunXtbl", inspect.Signature.__str__(s))
    assert "(a, b=2, *args, c, **kw)" in s.__str__()
    bound = CS._CallableSignature__CreateInstance(K.eProcExtMsg, Handler().on_msg)
    assert type(bound) is CS and list(bound.parameters) == ["msg"] and bound.callableID is K.eProcExtMsg


def test_create_instance_refusals():
    create = CS._CallableSignature__CreateInstance
    assert create(K.eRunXtbl, 5) is None
    assert create(K.eRunXtbl, Callable()) is None
    assert create(K.eRunXtbl, Callable(), bCheckOnMethodOrFunc_=False).callableID is K.eRunXtbl
    # A callable that carries a plain Signature of its own gets no tagged one.
    def f(x):
        pass
    f.__signature__ = inspect.Signature()
    assert create(K.eRunXtbl, f) is None


# ------------------------------------------------------- classification

class Handler:
    def on_msg(self, msg):
        pass

    def two(self, msg, extra):
        pass

    @staticmethod
    def st(msg):
        pass

    @classmethod
    def cm(cls, msg):
        pass


class Callable:
    def __call__(self, msg):
        pass


CLASSIFY = [
    # object, IsCallback(default), IsCallback(False), IsFunction, IsInstanceMethod
    (sample, True, True, True, False),
    (lambda: None, True, True, True, False),
    (Handler().on_msg, True, True, False, True),
    (Handler.on_msg, True, True, True, False),
    (Handler.st, True, True, True, False),
    (Handler.cm, True, True, False, True),
    (Callable(), False, True, False, False),
    (Handler, False, True, False, False),
    (len, False, True, False, False),
    ([].append, False, True, False, False),
    (5, False, False, False, False),
    (None, False, False, False, False),
]


@pytest.mark.parametrize("obj,cb,cbany,fn,meth", CLASSIFY)
def test_classification(obj, cb, cbany, fn, meth):
    assert CS.IsCallback(obj) is cb
    assert CS.IsCallback(obj, False) is cbany
    assert CS.IsFunction(obj) is fn
    assert CS.IsInstanceMethod(obj) is meth


# ----------------------------------------------------- acceptance table

def p0():
    pass


def p1(a):
    pass


def p2(a, b):
    pass


def p1d(a=1):
    pass


def p2d(a, b=1):
    pass


def pva(*args):
    pass


def pkw(**kw):
    pass


def pvk(*args, **kw):
    pass


def pko(*, k):
    pass


def p1ko(a, *, k):
    pass


def p1kod(a, *, k=1):
    pass


def p2d_ko(a, b=1, *, k):
    pass


def p1va(a, *args):
    pass


def p1kw(a, **kw):
    pass


def pd_ko(a=1, *, k):
    pass


def p3(a, b, c):
    pass


def ppo(a, /):
    pass


# Expected acceptance per kind: DontCare, SetupXtbl, TearDownXtbl, RunXtbl,
# ProcExtMsg, ProcIntMsg, XProcessTgt.
ACCEPT = [
    ("no parameters", p0, "1111001"),
    ("one required", p1, "1000111"),
    ("two required", p2, "1000001"),
    ("three required", p3, "1000001"),
    ("positional-only", ppo, "1000111"),
    ("one with default", p1d, "1111111"),
    ("required then default", p2d, "1000111"),
    ("only *args", pva, "1111111"),
    ("only **kw", pkw, "1111111"),
    ("*args and **kw", pvk, "1111111"),
    ("keyword-only required", pko, "1000111"),
    ("required then keyword-only required", p1ko, "1000001"),
    ("required then keyword-only default", p1kod, "1000111"),
    ("required, default, keyword-only required", p2d_ko, "1000111"),
    ("required then *args", p1va, "1000111"),
    ("required then **kw", p1kw, "1000111"),
    ("default then keyword-only required", pd_ko, "1000001"),
    ("lambda without parameters", lambda: None, "1111001"),
    ("lambda with message", lambda m: None, "1000111"),
    ("bound method (self, msg)", Handler().on_msg, "1000111"),
    ("function (self, msg) from the class", Handler.on_msg, "1000001"),
    ("bound method (self, msg, extra)", Handler().two, "1000001"),
    ("static method", Handler.st, "1000111"),
    ("class method", Handler.cm, "1000111"),
]
MATCHERS = [
    (K.eSetupXtbl, "IsSignatureMatchingSetupExecutableCallback"),
    (K.eTearDownXtbl, "IsSignatureMatchingTearDownExecutableCallback"),
    (K.eRunXtbl, "IsSignatureMatchingRunExecutableCallback"),
    (K.eProcExtMsg, "IsSignatureMatchingProcessExternalMessageCallback"),
    (K.eProcIntMsg, "IsSignatureMatchingProcessInternalMessageCallback"),
    (K.eXProcessTgt, "IsSignatureMatchingXProcessTargetCallback"),
]


@pytest.mark.parametrize("what,fn,expected", ACCEPT, ids=[a[0] for a in ACCEPT])
def test_acceptance(log, what, fn, expected):
    results = [CS.CheckSignature(k, fn, False) for k in K]
    assert "".join("1" if r else "0" for r in results) == expected
    assert log.calls == []
    for kind, matcher in MATCHERS:
        assert getattr(CS, matcher)(fn, bDoLogOnError_=False) is results[kind]
    assert log.calls == []


@pytest.mark.parametrize("obj", [Callable(), Handler, len, 5, None])
def test_not_plain_functions_are_refused_for_every_kind(log, obj):
    for k in K:
        assert CS.CheckSignature(k, obj) is False
    assert log.reports == [(LT.ERR, "UE_00034", text("eLogMsg_CallableSignature_TID_006", str(obj)))] * len(K)


REFUSAL_TEXTS = [
    (K.eSetupXtbl, "eLogMsg_CallableSignature_TID_001", "eLogMsg_CallableSignature_TID_010"),
    (K.eTearDownXtbl, "eLogMsg_CallableSignature_TID_002", "eLogMsg_CallableSignature_TID_009"),
    (K.eRunXtbl, "eLogMsg_CallableSignature_TID_003", "eLogMsg_CallableSignature_TID_010"),
    (K.eProcExtMsg, "eLogMsg_CallableSignature_TID_004", "eLogMsg_CallableSignature_TID_011"),
    (K.eProcIntMsg, "eLogMsg_CallableSignature_TID_005", "eLogMsg_CallableSignature_TID_011"),
]


@pytest.mark.parametrize("kind,ctx,expected", REFUSAL_TEXTS)
def test_refusal_report(log, kind, ctx, expected):
    for fn, ftype in ((p2, "eLogMsg_CallableSignature_TID_008"), (Handler().two, "eLogMsg_CallableSignature_TID_007")):
        assert CS.CheckSignature(kind, fn) is False
        assert log.reports[-1] == (LT.ERR, "UE_00034", text("eLogMsg_CallableSignature_TID_014", text(ftype),
                                                             text(ctx), str(fn), text(expected)))
    assert len(log.calls) == 2


def test_refusal_report_of_a_child_process_target(log):
    # No signature is refused as a target; the report itself still names
    # the kind when asked for directly.
    CS._CallableSignature__DoLogError(K.eXProcessTgt, p1)
    assert log.reports == [(LT.ERR, "UE_00034", text("eLogMsg_CallableSignature_TID_014",
                                                      text("eLogMsg_CallableSignature_TID_008"),
                                                      text("eLogMsg_CallableSignature_TID_012"), str(p1),
                                                      text("eLogMsg_CallableSignature_TID_013")))]
    log.calls.clear()
    CS._CallableSignature__DoLogError(K.eDontCare, p1)
    c = Callable()
    CS._CallableSignature__DoLogError(K.eRunXtbl, c, bCheckOnMethodOrFunc_=False)
    CS._CallableSignature__DoLogError(K.eRunXtbl, c)
    assert [m for _, _, m in log.reports] == [
        text("eLogMsg_CallableSignature_TID_006", str(p1)),
        text("eLogMsg_CallableSignature_TID_014", text("eLogMsg_CallableSignature_TID_008"),
             text("eLogMsg_CallableSignature_TID_003"), str(c), text("eLogMsg_CallableSignature_TID_010")),
        text("eLogMsg_CallableSignature_TID_006", str(c)),
    ]


def test_default_logging_of_matchers(log):
    assert CS.IsSignatureMatchingProcessExternalMessageCallback(p0) is False
    assert CS.IsSignatureMatchingRunExecutableCallback(p1) is False
    assert [r[1] for r in log.reports] == ["UE_00034", "UE_00034"]
    assert CS.IsSignatureMatchingProcessInternalMessageCallback(p1) is True
    assert CS.CheckSignature(K.eDontCare, p3) is True
    assert len(log.calls) == 2


def test_unreadable_signature_passes(log):
    with pytest.raises(ValueError):
        CS.CheckSignatureParamsCount(int, 0, False)
    assert log.calls == []


# ---------------------------------------------------- parameter count

COUNT = [
    # callable, min, ignore tail, expected
    (p0, 0, False, True),
    (p0, 1, False, False),
    (p2, 1, False, False),
    (p2, 1, True, True),
    (p2, 2, False, True),
    (p2, 3, True, False),
    (p2d, 1, False, True),
    (p2d_ko, 1, False, True),
    (pvk, 0, False, True),
    (pvk, 2, True, True),
    (pvk, 3, False, False),
    (p3, -1, False, True),
    (Callable(), 1, False, True),
    (Callable(), 0, False, False),
    (Handler, 0, False, True),
    (Handler().two, 2, False, True),
    (Handler.two, 2, False, False),
]


@pytest.mark.parametrize("fn,minc,tail,expected", COUNT)
def test_params_count(log, fn, minc, tail, expected):
    assert CS.CheckSignatureParamsCount(fn, minc, tail) is expected
    assert log.calls == []
    assert CS.CheckSignatureParamsCount(fn, minc, tail, bDoLogOnError_=True) is expected
    assert log.reports == ([] if expected else [(LT.ERR, "UE_00034",
                                                  text("eLogMsg_CallableSignature_TID_006", str(fn)))])


def test_params_count_of_non_callable(log):
    assert CS.CheckSignatureParamsCount(5, -1, False) is False
    assert log.calls == []
    assert CS.CheckSignatureParamsCount(5, 0, True, True) is False
    assert log.reports == [(LT.ERR, "UE_00034", text("eLogMsg_CallableSignature_TID_006", "5"))]


# ------------------------------------------------ the private helpers

def test_private_helpers():
    s = CS._CallableSignature__CreateInstance(K.eDontCare, p2d)
    get = s._CallableSignature__GetParameter
    assert get(-1) is None and get(2) is None and get(10) is None
    assert get(10**30) is None and get(-10**30) is None and get(2**63) is None
    assert get(0).name == "a" and get(1).name == "b"
    opt = CS._CallableSignature__IsParamOptional
    assert opt(None) is False and opt("b") is False
    assert opt(get(1)) is True and opt(get(0)) is False
    params = inspect.signature(sample).parameters
    assert [opt(p) for p in params.values()] == [False, True, True, False, True]
    assert s._CallableSignature__CheckSignature() is True
    assert s._CallableSignature__CheckSignatureParamsCount(1, False) is True
    assert s._CallableSignature__CheckSignatureParamsCount(3, True) is False
