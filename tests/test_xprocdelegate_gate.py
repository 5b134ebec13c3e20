"""The gateway's child-process exception factory _HMCPTX and the public
exception kinds the gateway binds for the process agent."""
import pytest

import _rfwg.apigate as ag
import _rfwg.apigatea as aga
from zeqkitrte.api import IPTException, IPTWrappedException


class PlantedPTX(IPTException):
    """Planted in the registry's slot: keeps how it was called."""
    def __init__(self, *args, **kwargs):
        super().__init__()
        self.args_, self.kwargs_ = args, kwargs

    @property
    def xcp(self):
        return self.args_[0]


class PlantedPTWX(PlantedPTX, IPTWrappedException):
    pass


@pytest.fixture
def planted():
    """Both child-process exception slots planted, restored after the test."""
    G = aga._GImpDpy
    saved = (G._CPTException, G._CPTWrappedException)
    G._CPTException, G._CPTWrappedException = PlantedPTX, PlantedPTWX
    yield G
    G._CPTException, G._CPTWrappedException = saved


class Rec:
    def __init__(self, reason):
        self.reason = reason


class TextReason(str):
    pass


def test_public_kinds_bound_at_load():
    assert ag.IPTException is IPTException and ag.IPTWrappedException is IPTWrappedException


@pytest.mark.parametrize("reason, kind", [
    ("", PlantedPTWX),                    # an empty text is a text
    ("ValueError: boom", PlantedPTWX),
    (TextReason("sub"), PlantedPTWX),     # a string subclass counts
    (None, PlantedPTX),
    (ValueError("boom"), PlantedPTX),
    (b"bytes", PlantedPTX),
])
def test_kind_chosen_by_type_of_reason(planted, reason, kind):
    rec = Rec(reason)
    a, b = ag._HMCPTX(rec), ag._HMCPTX(xcp_=rec)
    assert type(a) is kind and type(b) is kind and a is not b
    assert a.args_ == (rec,) and b.args_ == (rec,) and a.kwargs_ == {} == b.kwargs_  # by position


def test_real_exception_records(planted):
    from _rfw.fwssys.fwmp.pxs.pxsfaults import _PxsPSException, _PxsTSException
    plain = _PxsPSException(msg_="no cause", code_=49)
    caused = _PxsTSException(msg_="raised", code_=55, xcp_=ValueError("boom"), maxXPS_=4096)
    assert plain.reason is None and isinstance(caused.reason, ValueError)
    assert type(ag._HMCPTX(plain)) is PlantedPTX and type(ag._HMCPTX(caused)) is PlantedPTX
    cut = _PxsTSException(msg_="raised", code_=55, xcp_=ValueError("x" * 4000), maxXPS_=2000)
    assert isinstance(cut.reason, str)  # a cause too big is kept as its shortened text
    assert type(ag._HMCPTX(cut)) is PlantedPTWX


def test_slot_read_at_each_call_and_result_unchanged(planted):
    rec = Rec(None)
    answer = object()
    planted._CPTException = lambda x: answer
    assert ag._HMCPTX(rec) is answer
    planted._CPTException = None
    with pytest.raises(TypeError, match="'NoneType' object is not callable"):
        ag._HMCPTX(rec)
    assert type(ag._HMCPTX(Rec("t"))) is PlantedPTWX  # the other slot is still read


def test_argument_errors(planted):
    with pytest.raises(TypeError):
        ag._HMCPTX()
    with pytest.raises(TypeError):
        ag._HMCPTX(Rec(None), Rec(None))
    with pytest.raises(TypeError):
        ag._HMCPTX(rec_=Rec(None))
    with pytest.raises(AttributeError):
        ag._HMCPTX(object())  # a record without reason
    assert ag._HMCPTX.__self__ is ag and ag._HMCPTX.__name__ == "_HMCPTX"


def test_unfilled_registry_raises_type_error(py_run):
    r = py_run("import _rfwg.apigate as ag\n"
               "class R:\n    reason = 'x'\n"
               "for rec in (R(), type('N', (), {'reason': None})()):\n"
               "    try:\n        ag._HMCPTX(rec)\n    except TypeError as e:\n        print('TE', e)\n"
               "import sys\nprint(sys._is_gil_enabled())\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("TE 'NoneType' object is not callable") == 2 and r.stdout.endswith("False\n")
