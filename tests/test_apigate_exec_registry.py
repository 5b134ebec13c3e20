"""The registry's two groups and the executor holder, each in a fresh
interpreter: what loading the gateway imports, the filling of each group
(same objects as a plain import, nothing stored twice, guards, failed
imports, concurrent first calls), the holder's hand-out and its
dependency-injection hook, the policy's logging before the registry has a
logging module, and the import hygiene of every gateway module. Every slot
is filled from its real provider."""
import pytest

from conftest import db_text, built_modules, out_scenario, run_scenario, short_name

PRELUDE = r'''
import importlib, json, sys, threading, types
OUT = {}
ROOTS = {"_rfw": "zeqkitrte._vexa._rfw", "_rfwa": "zeqkitrte._vexaa._rfwa", "_rfwg": "zeqkitrte._vexag._rfwg"}
def full(n):
    top, dot, rest = n.partition(".")
    return ROOTS[top] + dot + rest if top in ROOTS else n
def short(n):
    for s, f in ROOTS.items():
        if n.startswith(f + "."):
            return s + n[len(f):]
    return n
# slot, provider module, name in it (None: the module itself)
FIRST = [
    ("_Mlogport", "_rfw.fwssys.fwcore.logging.logport", None),
    ("_IICoreMessage", "_rfw.fwssys.fwmsg.msg", "_ICoreMessage"),
    ("_CXMessage", "_rfwg.apigated", "_XMessage"),
    ("_CXPayload", "_rfwg.apigated", "_XPayload"),
    ("_CXTaskError", "_rfwg.apigatec", "_XTaskError"),
    ("_CXMsgCtlImpl", "_rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl", "_XMsgCtlImpl"),
    ("_CPTException", "_rfwg.apigatec", "_PTException"),
    ("_CXTaskConfig", "_rfwg.apigatee", "_XTaskConfig"),
    ("_CXTaskXcpImpl", "_rfw.fwssys.fwerrh.logs.zeqexception", "_XTaskXcpImpl"),
    ("_CXTskXcp", "_rfwg.apigatec", "_XTskXcp"),
    ("_CPTWrappedException", "_rfwg.apigatec", "_PTWrappedException"),
]
SECOND = [
    ("_Mxlogportbase", "_rfw.fwssys.fwmt.api.xlogportbase", None),
    ("_CRCTAgent", "_rfw.fwssys.fwmt.api.rctaskdelegate", "_RCTAgent"),
    ("_CRCMTAgent", "_rfw.fwssys.fwmt.api.rctaskdelegate", "_RCMTAgent"),
    ("_CCoreApiBase", "_rfw.fwssys.fwctrl.coreapibase", "_CoreApiBase"),
    ("_CRteConfig", "_rfwg.apigateb", "_RteConfig"),
    ("_CTaskManager", "_rfw.fwssys.fwcore.ipc.tsk.taskadmin", "_TaskManager"),
    ("_CCoreRteConfig", "_rfwa.corerteconfig", "_CoreRteConfig"),
    ("_CXMPToolsImpl", "_rfw.fwssys.fwmp.api.xmptoolsimpl", "_XMPToolsImpl"),
    ("_CXProcessAgent", "_rfw.fwssys.fwmp.api.xprocdelegate", "_XProcessAgent"),
    ("_CCoreApiConnectorAP", "_rfw.fwssys.fwctrl.coreapiconnap", "_CoreApiConnectorAP"),
]
PROVIDERS = sorted({p for _, p, _ in FIRST + SECOND} | {"_rfw.fwssys.fwcore.logging.vlogport"})
def loaded_providers():
    return sorted(p for p in PROVIDERS if full(p) in sys.modules or p in sys.modules)
def expected(group):
    out = {}
    for slot, p, n in group:
        mod = importlib.import_module(full(p))
        out[slot] = mod if n is None else getattr(mod, n)
    return out
# The slots that only some requests reach: the filling stores a stand-in
# that names the provider and answers it from the slot's first read on, while
# it stays in the class's dictionary. slots() reads each such slot through
# its stand-in (checking what it names and that the read wrote nothing).
LATE = {"_CXMsgCtlImpl", "_CRCTAgent", "_CRCMTAgent", "_CXMPToolsImpl", "_CXProcessAgent", "_CXMessage", "_CXPayload",
        "_CXTaskError", "_CXTskXcp", "_CPTException", "_CPTWrappedException"}
def slots(group):
    out = {}
    for s, p, n in group:
        v = G.__dict__[s]
        if s in LATE and v is not None and not isinstance(v, type):
            assert repr(v) in (f"<{m}.{n}, imported on first read>" for m in (p, full(p))), (s, v)
            standIn, v = v, getattr(G, s)
            assert G.__dict__[s] is standIn and isinstance(v, type), s
        out[s] = v
    return out
'''

LOAD = PRELUDE + r'''
before = set(sys.modules)
import _rfwg.apigate as ag
import _rfwg.apigatea as aga
G = aga._GImpDpy
OUT["loaded"] = loaded_providers()
OUT["empty"] = all(v is None for v in list(slots(FIRST).values()) + list(slots(SECOND).values()))
'''


def test_loading_imports_no_provider_and_each_group_fills_alone():
    out = out_scenario(LOAD, r'''
    G._Do()
    OUT["first"] = slots(FIRST) == expected(FIRST) and all(v is None for v in slots(SECOND).values())
    # a second call stores and imports nothing:
    keep = slots(FIRST)
    saved = sys.modules[full("_rfwg.apigatec")]
    sys.modules[full("_rfwg.apigatec")] = None  # an import now would fail
    G._Do()
    sys.modules[full("_rfwg.apigatec")] = saved
    OUT["first again"] = all(slots(FIRST)[s] is keep[s] for s in keep)

    class Sub(G):
        pass
    Sub._DoP()  # through a subclass: stored into the registry itself
    OUT["second"] = slots(SECOND) == expected(SECOND) and "_CCoreApiBase" not in Sub.__dict__
    OUT["vlogport"] = full("_rfw.fwssys.fwcore.logging.vlogport") in sys.modules
    keep = slots(SECOND)
    sys.modules["_rfwa.corerteconfig"] = None
    G._DoP()
    OUT["second again"] = all(slots(SECOND)[s] is keep[s] for s in keep)
    ''')
    assert out == {"loaded": [], "empty": True, "first": True, "first again": True, "second": True,
                   "vlogport": True, "second again": True}


def test_hand_set_guard_keeps_its_group_empty():
    out = out_scenario(LOAD, r'''
    G._Mlogport = guard1 = object()
    G._CCoreApiBase = guard2 = object()
    G._Do(); G._DoP()
    OUT["first"] = [s for s, v in slots(FIRST).items() if v is not None]
    OUT["second"] = [s for s, v in slots(SECOND).items() if v is not None]
    OUT["kept"] = G._Mlogport is guard1 and G._CCoreApiBase is guard2
    ''')
    assert out == {"loaded": [], "empty": True, "first": ["_Mlogport"], "second": ["_CCoreApiBase"], "kept": True}


@pytest.mark.parametrize("group, provider", [
    ("FIRST", "_rfwg.apigatee"),                          # the last import of the first group
    ("FIRST", "_rfw.fwssys.fwmsg.msg"),
    ("SECOND", "_rfwg.apigateb"),                         # the last import of the second group
    ("SECOND", "_rfw.fwssys.fwctrl.coreapibase"),
])
@pytest.mark.parametrize("how", ["none entry", "name missing"])
def test_failed_import_leaves_group_empty_until_fixed(group, provider, how):
    op = "_Do" if group == "FIRST" else "_DoP"
    out = out_scenario(LOAD, f'''
    group, provider = {group}, {provider!r}
    importlib.import_module(full(provider))
    saved = {{n: sys.modules.get(n) for n in (full(provider), short(provider))}}
    if {how!r} == "none entry":
        sys.modules[full(provider)] = sys.modules[short(provider)] = None
    else:
        sys.modules[full(provider)] = sys.modules[short(provider)] = types.ModuleType(full(provider))
    try:
        G.{op}()
        OUT["raised"] = None
    except ImportError as e:
        OUT["raised"] = type(e).__name__
    OUT["empty"] = all(v is None for v in slots(group).values())
    for n, m in saved.items():
        if m is None:
            del sys.modules[n]
        else:
            sys.modules[n] = m
    G.{op}()
    OUT["filled"] = slots(group) == expected(group)
    ''')
    assert out["raised"] in ("ImportError", "ModuleNotFoundError")
    assert out["empty"] is True and out["filled"] is True


def test_concurrent_first_calls_all_see_the_group_complete():
    out = out_scenario(LOAD, r'''
    n = 8
    barrier = threading.Barrier(n)
    results = []
    def work():
        barrier.wait(30)
        G._DoP()
        results.append(all(v is not None for v in slots(SECOND).values()))
    ts = [threading.Thread(target=work) for _ in range(n)]
    for t in ts: t.start()
    for t in ts: t.join(60)
    OUT["results"] = results
    OUT["same"] = slots(SECOND) == expected(SECOND)
    ''')
    assert out["results"] == [True] * 8 and out["same"] is True


def test_holder_hands_out_the_executor_and_acts_on_finalize_only():
    out = out_scenario(LOAD, r'''
    from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as C
    H = ag._HCAAFH
    OUT["plain"] = H.__bases__ == (object,) and H.__slots__ == () and H._HCAAFH__ApiXtor is None
    rows = []
    for cmd in (C.eDontCare, C.eInject, C.eReInject, C.eDeInject):
        rows.append([cmd.name, H._DepInjection(cmd), H._HCAAFH__ApiXtor is None,
                     all(v is None for v in slots(FIRST).values())])
    rows.append(["eFinalize", H._DepInjection(dinjCmd_=C.eFinalize), H._HCAAFH__ApiXtor is ag._HMAIF,
                 slots(FIRST) == expected(FIRST)])
    keep = slots(FIRST)
    rows.append(["eDeInject", H._DepInjection(C.eDeInject), H._HCAAFH__ApiXtor is ag._HMAIF,
                 all(slots(FIRST)[s] is keep[s] for s in keep)])
    rows.append(["eFinalize", H._DepInjection(C.eFinalize), H._HMAI() is ag._HMAIF,
                 all(slots(FIRST)[s] is keep[s] for s in keep) and all(v is None for v in slots(SECOND).values())])
    OUT["rows"] = rows
    ''')
    assert out["plain"] is True
    assert out["rows"] == [["eDontCare", False, True, True], ["eInject", False, True, True],
                           ["eReInject", False, True, True], ["eDeInject", False, True, True],
                           ["eFinalize", True, True, True], ["eDeInject", False, True, True],
                           ["eFinalize", True, True, True]]


def test_hand_out_before_injection_and_failed_finalize():
    out = out_scenario(LOAD, r'''
    from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as C
    H = ag._HCAAFH
    sys.modules[full("_rfwg.apigatee")] = None
    try:
        H._DepInjection(C.eFinalize)
        OUT["raised"] = False
    except ImportError:
        OUT["raised"] = True
    OUT["not installed"] = H._HCAAFH__ApiXtor is None
    first = H._HMAI()
    OUT["hmai"] = first is ag._HMAIF and H._HMAI() is first and H._HCAAFH__ApiXtor is first
    try:
        H._HMAI(1)
        OUT["args"] = False
    except TypeError:
        OUT["args"] = True
    ''')
    assert out == {"loaded": [], "empty": True, "raised": True, "not installed": True, "hmai": True, "args": True}


def test_failure_logged_while_registry_has_no_logging_module():
    out = out_scenario(LOAD, r'''
    from zeqkitrte.api._apireq import _ApiRequest, _EApiReqKind as K
    import _rfw.fwssys.fwcore.logging.logport as lp
    seen = []
    lp._LogErrorEC = lambda errCode_, msg_: seen.append([errCode_.name, msg_])
    OUT["answer"] = ag._HMAIF(_ApiRequest(K.eSendMessage, (1,), {"x": 2}))
    OUT["seen"] = seen
    OUT["slot"] = G._Mlogport is None
    ''')
    assert out["answer"] is None and out["slot"] is True
    # nothing serves the request: the framework is not running, said in the system's words
    assert out["seen"] == [["UE_00273", db_text("eLogMsg_ApiSigDecl_TID_006", "eSendMessage")]]


GATEWAY = sorted(n for n in built_modules() if n.startswith("zeqkitrte._vexag._rfwg.") or n == "zeqkitrte.api._apireq")


def test_gateway_modules_import_without_gil_and_under_one_name():
    assert {"zeqkitrte._vexag._rfwg.apigate", "zeqkitrte._vexag._rfwg.apigatea", "zeqkitrte.api._apireq"} <= set(GATEWAY)
    pairs = [(n, short_name(n) if n.startswith("zeqkitrte._vexag") else n) for n in GATEWAY]
    run_scenario("import importlib, sys\n", f'''
    for full, short in {pairs!r}:
        a = importlib.import_module(full)
        b = importlib.import_module(short)
        assert a is b, full
    assert sys._is_gil_enabled() is False
    ''')
