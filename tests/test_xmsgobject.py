"""The API message: its validating construction over header and payload
kinds, AttachPayload, the text form, the release (what happens to the header,
the payload and its container) and the default pickling with a payload. The
valid headers need the task-manager double of the header tests, so the
scenarios run in a fresh interpreter."""
import os
import sys

from conftest import db_text, out_scenario
from xmsg_support import PRELUDE

HERE = os.path.dirname(os.path.abspath(__file__))
HEAD = f"import sys\nsys.path.insert(0, {HERE!r})\n" + PRELUDE + """
def hdr():
    return XH(5, 7, 1003, 1002)
def bad_hdr():
    h = XH(5, 7, 1003, None)
    taken()
    return h
"""


def scenario(code):
    return out_scenario(HEAD, code)


def test_module_shape():
    import _rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl as mod
    import zeqkitrte._vexa._rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl as full
    from _rfw.fwssys.fwmsg.msg import _ICoreMessage
    assert mod is full and sys._is_gil_enabled() is False
    XM = mod._XMsgObjImpl
    assert XM.__bases__ == (_ICoreMessage,) and XM.__slots__ == ("__h", "__u", "__p")
    own = [k for k in vars(XM) if not k.startswith("_XMsgObjImpl__") and
           k not in ("__module__", "__doc__", "__slots__", "__qualname__")]
    assert own == ["__init__", "isValid", "uniqueID", "header", "payload", "AttachPayload", "_ToString", "_CleanUp"]
    assert [k for k in vars(mod) if not k.startswith("__") and k != "_CAPI"] == [
        "IPayload", "IXPayload", "_CommonDefines", "_ICoreMessage", "_XMsgHeaderImpl", "_ECoreTextID",
        "_CoreTDbEngine", "_XMsgObjImpl"]


def test_construction_over_header_and_payload_kinds():
    out = scenario("""
        import gc
        class SubH(H):
            # Its isValid is interpreter code run while the message is being
            # made: it records the messages it finds that were not there before.
            __slots__ = ()
            @property
            def isValid(self):
                seen.append(sum(1 for o in gc.get_objects() if type(o) is XM and id(o) not in before))
                return super().isValid
        def holding_derived():
            h = hdr()
            h._XMsgHeaderImpl__h = SubH(T.eTIntraProcess, C.eChInterTask, 5, 7, 1002, 1003)
            return h
        seen = []
        HEADERS = {"valid": hdr, "invalid": bad_hdr, "framework": lambda: H(T.eTIntraProcess, C.eChInterTask, 5, 7,
                                                                             1002, 1003), "none": lambda: None,
                   "holding a derived framework header": holding_derived}
        PAYLOADS = {"valid": lambda: XPayload({"a": 1}), "invalid": lambda: PlainPayload({}, valid=False),
                    "not a payload": lambda: {"a": 1}, "none": lambda: None}
        for hn, hmake in HEADERS.items():
            for pn, pmake in PAYLOADS.items():
                h, p = hmake(), pmake()
                before = {id(o) for o in gc.get_objects() if type(o) is XM}
                del seen[:]
                m = XM(41, h, payld_=p)
                OUT[hn + "/" + pn + " found"] = list(seen)
                OUT[hn + "/" + pn] = [m.isValid, m.uniqueID, m.header is h, m.payload is p, m.isZeqMsg, m.isFwMsg,
                                      m.isInternalMsg, m.isBroadcastMsg, m.Clone(),
                                      # a refused header stays the caller's, untouched
                                      None if h is None else h.isValid, taken()]
                m.CleanUp()
        OUT["uid as given"] = [XM(0, hdr()).uniqueID, XM(-3, hdr()).uniqueID, XM(None, hdr()).isValid]
    """)
    assert out["valid/valid"] == [True, 41, True, True, True, False, False, False, None, True, []]
    assert out["valid/none"] == [True, 41, True, True, True, False, False, False, None, True, []]
    def refused(p, header_none=False):
        # a released message reads None: "is" holds for a missing header or payload
        return [False, None, header_none, p == "none", False, False, False, False, None]
    for name in ("valid/invalid", "valid/not a payload"):
        assert out[name] == refused("x") + [True, []], name
    for p in ("valid", "invalid", "not a payload", "none"):
        assert out["invalid/" + p] == refused(p) + [False, []]
        assert out["framework/" + p] == refused(p) + [True, []]
        assert out["none/" + p][:-2] == refused(p, header_none=True)
    assert out["uid as given"] == [0, -3, True]
    # The derived framework header's isValid, asked while the message is
    # made, finds it half-built: the message is then written as an
    # assignment writes it, and comes out as with an exact header.
    for p in ("valid", "invalid", "not a payload", "none"):
        assert out["holding a derived framework header/" + p] == out["valid/" + p], p
        assert out["holding a derived framework header/" + p + " found"][:1] == [1], p


def test_attach_payload():
    out = scenario("""
        p1, p2 = XPayload({"a": 1}), XPayload({"b": 2, "c": 3})
        m = XM(7, hdr())
        OUT["rows"] = [
            m.AttachPayload(None) is None, m.payload is None,
            m.AttachPayload(p1) is None, m.payload is p1,
            m.AttachPayload(None) is p1, m.payload is p1,
            m.AttachPayload(p1) is p1, m.payload is p1,
            m.AttachPayload(PlainPayload({}, valid=False)) is p1, m.payload is p1,
            m.AttachPayload({"x": 1}) is p1, m.payload is p1,
            m.AttachPayload(payld_=p2) is p1, m.payload is p2,
        ]
        m.CleanUp()
        OUT["released"] = [m.AttachPayload(p1), m.payload, taken()]
    """)
    assert out["rows"] == [True] * 14
    assert out["released"] == [None, None, []]


def test_text_form():
    out = scenario("""
        with_p, without = XM(9, hdr(), payld_=XPayload({"a": 1, "b": 2})), XM(10, hdr())
        OUT["text"] = [with_p._ToString(), str(with_p), without.ToString(), with_p.header.ToString(True)]
        without.header.CleanUp()
        OUT["header released"] = [without.isValid, without._ToString()]
        with_p.CleanUp()
        OUT["released"] = with_p._ToString()
    """)
    values = out["text"][3]
    assert out["text"][:3] == [db_text("eZeqMsgImpl_ToString_01", 9, values, 2)] * 2 + [
        db_text("eZeqMsgImpl_ToString_01", 10, values, 0)]
    assert out["header released"] == [False, ""] and out["released"] == ""


def test_release_table():
    out = scenario("""
        class CountingHeader(XH):
            __slots__ = ()
            count = 0
            def _CleanUp(self):
                # a header's own code sees its message whole, the payload gone
                looked.append([m.header is self, m.uniqueID, m.isValid, m.payload is None])
                CountingHeader.count += 1
                super()._CleanUp()
        looked = []
        ROWS = {
            "marshaled xpayload": lambda d: XPayload(d),
            "xpayload without marshaling": lambda d: XPayload(d, bSkipSerDes_=True),
            "plain payload": lambda d: PlainPayload(d),
            "xpayload watching its message": lambda d: Watching(d),
            "no payload": lambda d: None,
        }
        # what the payload's own code sees of its message while the release
        # asks it: the message still whole
        seen = []
        class Watching(XPayload):
            def look(self):
                seen.append([m.header is h, m.payload is self, m.uniqueID, m.isValid])
            @property
            def isMarshalingRequired(self):
                self.look()
                return super().isMarshalingRequired
            def DetachContainer(self):
                self.look()
                return super().DetachContainer()
        for name, make in ROWS.items():
            d = {"a": 1}
            p = make(d)
            h = CountingHeader(5, 7, 1003, 1002)
            m = XM(3, h, payld_=p)
            m.CleanUp()
            m.CleanUp()
            OUT[name] = [d, getattr(p, "d", None) is d, getattr(p, "cleaned", 0), getattr(p, "detached", 0),
                         h.isValid, m.header, m.payload, m.uniqueID, m.isValid]
        OUT["header released once"] = CountingHeader.count
        OUT["seen by the payload"] = seen
        OUT["seen by the header"] = looked
    """)
    assert out["marshaled xpayload"] == [{}, False, 0, 0, False, None, None, None, False]
    assert out["xpayload without marshaling"] == [{"a": 1}, True, 0, 0, False, None, None, None, False]
    assert out["plain payload"] == [{"a": 1}, True, 0, 0, False, None, None, None, False]
    assert out["xpayload watching its message"] == out["marshaled xpayload"]
    assert out["no payload"] == [{"a": 1}, False, 0, 0, False, None, None, None, False]
    assert out["header released once"] == 5
    assert out["seen by the header"] == [[True, 3, True, True]] * 5
    assert out["seen by the payload"] == [[True, True, 3, True]] * 2


def test_the_release_empties_a_container_someone_can_still_see():
    # Held elsewhere, or of a class whose finaliser looks at it, a detached
    # container is emptied; one that nothing else holds just goes.
    out = scenario("""
        seen = []
        class Watched(dict):
            def __del__(self):
                seen.append(len(self))
        kept = {"a": 1}
        for make in (lambda: kept, lambda: Watched(a=1), lambda: {"a": 1}):
            m = XM(3, hdr(), payld_=XPayload(make()))
            m.CleanUp()
        OUT["rows"] = [kept, seen, taken()]
    """)
    assert out["rows"] == [{}, [0], []]


def test_the_release_of_a_header_held_elsewhere_or_alone():
    # A header someone still holds reads released (its framework header
    # gone, that one's fields None); alone, header and framework header go
    # as cleaned up (never counted as dropped without their clean-up).
    out = scenario("""
        from _rfw.fwssys.fwcore.types.commontypes2 import _AOCommon
        missing = lambda: _AOCommon._AOCommon__totalNumMissingManagedCleanup
        before = missing()
        rows = {"header held": lambda h: h, "framework header held": lambda h: h._XMsgHeaderImpl__h, "alone": None}
        for name, keep in rows.items():
            h = hdr()
            kept = keep(h) if keep else None
            m = XM(3, h, payld_=XPayload({"a": 1}))
            del h
            m.CleanUp()
            OUT[name] = None if kept is None else [kept.isValid, getattr(kept, "_XMsgHeaderImpl__h", None),
                                                   getattr(kept, "typeID", None)]
            del kept, m
        OUT["missed"] = [missing() - before, taken()]
    """)
    assert out["header held"] == [False, None, None]
    assert out["framework header held"] == [False, None, None]
    assert out["missed"] == [0, []]


def test_readers_racing_the_release_see_the_stored_values_or_none():
    # Threads keep reading the header, the payload and the number of the
    # message the main thread is releasing (its header held by it alone, or
    # kept elsewhere too; with and without a payload): each read answers
    # what the message held or None, and every header goes as cleaned up.
    out = scenario("""
        import threading
        from _rfw.fwssys.fwcore.types.commontypes2 import _AOCommon
        missing = lambda: _AOCommon._AOCommon__totalNumMissingManagedCleanup
        before = missing()
        ROWS = {"header alone, payload": (False, True), "header alone": (False, False),
                "header kept, payload": (True, True), "header kept": (True, False)}
        box, stop, bad, errors, reads = [None], threading.Event(), [], [], [0]
        def reader():
            try:
                while not stop.is_set():
                    m, *want = box[0] or (None,) * 4
                    if m is None:
                        continue
                    got = [m.header, m.payload, m.uniqueID]
                    if [g for g, w in zip(got, want) if g is not None and id(g) != w]:
                        bad.append(repr(got))
                    reads[0] += 1
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))
        readers = [threading.Thread(target=reader) for _ in range(3)]
        for r in readers:
            r.start()
        kept = []
        try:
            for name, (keep, with_payload) in ROWS.items():
                for i in range(1500):
                    h, u = hdr(), 100000 + i
                    p = XPayload({"a": i}) if with_payload else None
                    m = XM(u, h, payld_=p)
                    if keep:
                        kept.append(h)
                    box[0] = (m, id(h), id(p), id(u))
                    del h
                    m.CleanUp()
                    box[0] = None
                    if [m.header, m.payload, m.uniqueID] != [None, None, None]:
                        bad.append(name)
        finally:
            stop.set()
            for r in readers:
                r.join(30)
        OUT["rows"] = [any(r.is_alive() for r in readers), errors, bad[:3], reads[0] > 0,
                       [k.isValid for k in kept].count(True), missing() - before, taken()]
    """)
    assert out["rows"] == [False, [], [], True, 0, 0, []]


def test_a_failed_release_leaves_what_it_had_not_released():
    # A payload whose container cannot be taken leaves the message whole; a
    # header whose clean-up fails leaves header and number, the payload gone.
    out = scenario("""
        class Failing(XPayload):
            def DetachContainer(self):
                raise ValueError("detach")
        class AttachingFailing(XPayload):
            # attaches another payload to its message, then fails: the
            # message keeps the one attached
            def DetachContainer(self):
                m.AttachPayload(other)
                raise ValueError("detach")
        other = XPayload({"b": 2})
        class FailingHeader(XH):
            __slots__ = ()
            def _CleanUp(self):
                raise ValueError("header")
        ROWS = {"payload": (Failing({"a": 1}), hdr), "header": (XPayload({"a": 1}), lambda: FailingHeader(5, 7, 1003, 1002)),
                "payload attaching another": (AttachingFailing({"a": 1}), hdr)}
        for name, (p, make) in ROWS.items():
            h = make()
            m = XM(3, h, payld_=p)
            try:
                m.CleanUp()
                err = None
            except ValueError as e:
                err = str(e)
            OUT[name] = [err, m.header is h, m.payload is p, m.payload is None, m.uniqueID, p.d]
        OUT["attached meanwhile"] = m.payload is other
    """)
    assert out["payload"] == ["detach", True, True, False, 3, {"a": 1}]
    assert out["header"] == ["header", True, False, True, 3, None]
    assert out["payload attaching another"] == ["detach", True, False, False, 3, {"a": 1}]
    assert out["attached meanwhile"] is True


def test_pickling_with_a_payload():
    out = scenario("""
        d = {"n": 5}
        m = XM(77, hdr(), payld_=XPayload(d))
        back = pickle.loads(pickle.dumps(m))
        OUT["restored"] = [type(back) is XM, back.isValid, back.uniqueID, back.header == m.header,
                           back.header is not m.header, back.payload.GetParameter("n"), back.payload is not m.payload]
        fresh = XPayload({"k": 1})
        old = back.payload
        OUT["attach"] = [back.AttachPayload(fresh) is old, back.payload is fresh]
        back.CleanUp()
        OUT["original kept"] = [m.isValid, d, taken()]
    """)
    assert out["restored"] == [True, True, 77, True, True, 5, True]
    assert out["attach"] == [True, True]
    assert out["original kept"] == [True, {"n": 5}, []]


# The message view built over a message of exactly this class asks its
# validity through the message module's table: natively while the class keeps
# its own isValid, by that name once replaced (a view over a message the
# replacement calls invalid is not valid), and as before once restored.
VIEW_VALIDITY = [
    ("own", None, [41, True, True]),
    ("replaced: invalid", "lambda s: False", [None, None, False]),
    ("replaced: valid", "lambda s: True", [41, True, True]),
]


def test_the_message_view_asks_a_replaced_is_valid_of_the_message():
    out = scenario(f"""
        import _rfwg.apigated as agd
        own = XM.__dict__["isValid"]
        for name, repl in {[(n, r) for n, r, _ in VIEW_VALIDITY]!r}:
            m = XM(41, hdr(), payld_=XPayload({{"a": 1}}))
            calls = [0]
            if repl is not None:
                f = eval(repl)
                def get(s, _f=f):
                    calls[0] += 1
                    return _f(s)
                XM.isValid = property(get)
            try:
                v = agd._XMessage(m)
            finally:
                XM.isValid = own
            h = v.msgHeader
            OUT[name] = [[v.msgUniqueID, None if h is None else h._XMessageHeader__isValidHeader,
                          not v._XMessage__isInvalidMsg], calls[0] >= (repl is not None)]
            v._Detach()
            m.CleanUp()
    """)
    for name, _, expected in VIEW_VALIDITY:
        assert out[name] == [expected, True], name
