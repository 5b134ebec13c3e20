"""The entry point of the extension modules (include/zeqkit/extmodule.hpp):
a module written on the C API with the binding library's object wrappers
alone carries none of the library's function and class machinery, and the
entry point behaves as the library's own module macro (one initialisation
per interpreter, ImportError raised from an error of the body, no GIL)."""
import struct

import pytest

from conftest import library_of, run_py

# Modules whose functions and classes are all written on the C API.
C_API_MODULES = [
    "zeqkitrte._vexa._rfw.fwssys.assys.ifs.ifliferunstate",
    "zeqkitrte._vexa._rfw.fwssys.fwcore.base.waitlimit",
    "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.ipcp.lockres",
    "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.ipcp.lockresb",
    "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.taskxsheet",
    "zeqkitrte._vexa._rfw.fwssys.fwcore.lc.liferunstate",
    "zeqkitrte._vexa._rfw.fwssys.fwcore.logrd.logrdcourier",
    "zeqkitrte._vexa._rfw.fwssys.fwctrl.coreapiconnap",
    "zeqkitrte._vexa._rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl",
    "zeqkitrte._vexa._rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl",
    "zeqkitrte._vexa._rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl",
    "zeqkitrte._vexa._rfw.fwssys.fwmsg.msg",
    "zeqkitrte._vexa._rfw.fwssys.fwmsg.msg.coremessage",
    "zeqkitrte._vexa._rfw.fwssys.fwmsg.msg.corepayload",
    "zeqkitrte._vexa._rfw.fwssys.fwmt.api.xlogportbase",
    "zeqkitrte._vexa._rfw.fwssys.fwmt.api.xtaskfaultimpl",
    "zeqkitrte._vexag._rfwg.apigate",
    "zeqkitrte._vexag._rfwg.apigatea",
    "zeqkitrte._vexag._rfwg.apigateb",
    "zeqkitrte._vexag._rfwg.apigatec",
    "zeqkitrte._vexag._rfwg.apigated",
    "zeqkitrte.api._apireq",
]

# Mangled names of the binding library's function dispatcher, its shared
# state and its instance clean-up.
MACHINERY = (b"cpp_function10dispatcher", b"detail13get_internals", b"detail14clear_instance")


def symbol_names(path):
    """The names of the library's static symbol table (.symtab's string
    table); the build keeps it, for the profiler."""
    data = path.read_bytes()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, _ = struct.unpack_from("<HHH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQII", data, shoff + i * shentsize) for i in range(shnum)]
    for _, kind, _, _, _, _, link, _ in sections:
        if kind == 2:  # SHT_SYMTAB; its names are in the section it links
            strtab = sections[link]
            return data[strtab[4]:strtab[4] + strtab[5]]
    return None


@pytest.mark.parametrize("module", C_API_MODULES)
def test_a_module_on_the_c_api_carries_no_binding_machinery(module):
    names = symbol_names(library_of(module))
    assert names is not None, "the library has no symbol table"
    assert b"PyInit_" in names
    assert [m for m in MACHINERY if m in names] == []


ENTRY_CASES = {
    # a second import after the module left sys.modules answers the first
    # module object and runs the initialisation no second time
    "reimport": (
        "import sys, importlib\n"
        "import zeqkitrte._vexa._rfw.fwssys.fwcore.base.waitlimit as a\n"
        "a._marker = 1\n"
        "del sys.modules[a.__name__]\n"
        "b = importlib.import_module(a.__name__)\n"
        "print(b is a, getattr(b, '_marker', None), sys._is_gil_enabled())\n",
        "True 1 False",
    ),
    # an error of the initialisation raises ImportError from it
    "failing init": (
        "import sys\n"
        "sys.modules['enum'] = None\n"
        "try:\n"
        "    import zeqkitrte.api.cconsts\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, e, type(e.__cause__).__name__)\n",
        "ImportError initialization failed ModuleNotFoundError",
    ),
}


@pytest.mark.parametrize("case", ENTRY_CASES)
def test_the_entry_point(case):
    code, expected = ENTRY_CASES[case]
    r = run_py(code, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().splitlines()[-1] == expected


INIT_HEAD = ("_init__(): incompatible function arguments. The following argument types are supported:\n"
             "    1. (arg0: object) -> None\n\nInvoked with: ")

# An __init__ that takes the object alone and does nothing, written on the
# C API: its name, text and the TypeError of a wrong call are those the
# binding library gives such a function. (call's arguments, expected result)
EMPTY_INIT_CALLS = {
    "the object alone": ("(o,)", {}, "None"),
    "one more argument": ("(o, 1)", {}, INIT_HEAD + "<O>, 1"),
    "a keyword argument": ("(o,)", {"x_": 2}, INIT_HEAD + "<O>; kwargs: x_=2"),
    "no argument": ("()", {}, INIT_HEAD),
    "two keywords, no object": ("()", {"a": "s", "b": None}, INIT_HEAD + "kwargs: a='s', b=None"),
}


@pytest.mark.parametrize("case", EMPTY_INIT_CALLS)
def test_an_empty_init(case):
    args, kwargs, expected = EMPTY_INIT_CALLS[case]
    code = (
        "import zeqkitrte._vexag._rfwg.apigatea as a\n"
        "cls = a._GImpDpy\n"
        "f = vars(cls)['__init__'].__func__\n"
        "print(repr(f.__name__), repr(f.__doc__), f.__text_signature__)\n"
        "class O:\n"
        "    def __repr__(self): return '<O>'\n"
        "o = O()\n"
        "try:\n"
        f"    print(repr(f(*{args}, **{kwargs!r})))\n"
        "except TypeError as e:\n"
        "    print(repr(str(e)))\n"
    )
    r = run_py(code, timeout=120)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.strip().splitlines()
    assert lines[-2] == "'_init__' '_init__(arg0: object) -> None\\n' None"
    assert lines[-1] == ("None" if expected == "None" else repr(expected))
