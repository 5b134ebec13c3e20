"""Text database: the enciphered table, the store's life rules and the
engine's text service."""
import json
import os
import pathlib
import re
import shutil
import string
import subprocess
import sys
import threading

import pytest

from conftest import PKG_DIR, run_py

import _rfw.fwtdb.coretdbengine as tdb
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine as E, _ETextDBCreateStatus as S, _FwTextDB as DB
from _rfw.fwtdb.coretextid import _ECoreTextID as T

ROOT = pathlib.Path(__file__).resolve().parents[1]
PRELUDE = """
import sys
import _rfw.fwtdb.coretdbengine as m
import _rfw.fwtdb.coretextdef as tdef
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine as E, _FwTextDB as DB, _ETextDBCreateStatus as S
from _rfw.fwtdb.coretextid import _ECoreTextID as T
"""


def scenario(body, **kw):
    """Runs body in a fresh interpreter (the database is process-wide) and
    returns its standard output."""
    r = run_py(PRELUDE + body, **kw)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def catalogue():
    rows = []
    for line in (ROOT / "data" / "coretexts.tsv").read_text(encoding="utf-8").splitlines():
        if line.startswith("#"):
            continue
        name, args, text = line.split("\t", 2)
        rows.append((name, int(args), text))
    return rows


def format_arity(text):
    fields = [f for _, f, _, _ in string.Formatter().parse(text) if f is not None]
    auto = sum(1 for f in fields if f == "")
    return auto if auto else max((int(f) + 1 for f in fields), default=0)


# ------------------------------------------------------------- the texts

class _Any:
    """A format argument that takes any format spec."""
    def __format__(self, spec):
        return "x"

def test_every_identifier_has_a_text_with_its_recorded_arguments():
    rows = catalogue()
    assert [r[0] for r in rows] == [m.name for m in T]
    for member, (name, args, _) in zip(T, rows):
        text = E.GetText(member)
        assert isinstance(text, str) and text, name
        assert format_arity(text) == args, name
        text.format(*([_Any()] * args))  # fills without error
    assert E.GetText(T.eLogMsg_ApiSigDecl_TID_005) != E.GetText(T.eLogMsg_ClientTaskAgent_TID_001)


def test_catalogue_escapes_and_edge_spaces_survive():
    texts = {name: raw for name, _, raw in catalogue()}
    banner = E.GetText(T.eLogMsg_LcFailure_TID_017)
    assert banner == texts["eLogMsg_LcFailure_TID_017"].replace("\\n", "\n") and "\n" in banner
    assert E.GetText(T.eMisc_VLogPORT_VanillaLogPrefix).endswith(" ")


def test_status_queries_after_creation():
    E.GetText(T.eMisc_Main)
    st = E.GetCreateStatus()
    assert st is S.eTDBCreated and st.isTDBCreated and not st.isTDBIdle
    assert [(m.name, int(m)) for m in S] == [
        ("eTDBIdle", 0), ("eTDBCreated", 1), ("eTDBFailed", 2), ("eTDBDestroyed", 3)]
    assert E.IsTextAvailable(T.eInvalidText) and not E.IsTextAvailable(3)
    assert T.eInvalidText.compactName == "InvalidText"


def test_concurrent_requests_from_many_threads():
    members = list(T)
    expected = {m: E.GetText(m) for m in members}
    errors = []

    def work(k):
        try:
            for i in range(2000):
                m = members[(i * 7 + k) % len(members)]
                assert E.GetText(m) == expected[m]
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
    ts = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    [t.start() for t in ts]
    [t.join() for t in ts]
    assert errors == []


def test_first_requests_race_to_create_one_store():
    out = scenario("""
import threading
barrier = threading.Barrier(8)
got = []
def work():
    barrier.wait()
    got.append(E.GetText(T.eMisc_Main))
ts = [threading.Thread(target=work) for _ in range(8)]
[t.start() for t in ts]; [t.join() for t in ts]
assert got == ["Main"] * 8, got
assert E.GetCreateStatus() is S.eTDBCreated
print("done")
""")
    assert out == "done\n"  # no violation message: the creation ran once


# Requests of other threads that meet the creation of the store answer as the
# finished creation does; a status query tells the status as it stands
# (idle before a first request's store is built). The creation is held open inside
# the store's constructor (the engine builds the class its module names),
# either before the store is built or after it is published but before
# the engine holds it, until every other thread has made its call.
MEET_CREATION_STARTS = {
    "first request": "",
    "owed build": "import _rfw.fwssys.fwcore.types.commontypes2  # takes texts at load\n",
}


@pytest.mark.parametrize("hold", ["before the build", "after the publication"])
@pytest.mark.parametrize("start", MEET_CREATION_STARTS)
def test_calls_that_meet_the_creation_answer_as_it_ends(start, hold):
    out = scenario(MEET_CREATION_STARTS[start] + f"""
import json, threading, time
HOLD = {hold!r}
CALLS = {{
    "text": lambda: E.GetText(T.eMisc_Main),
    "status": lambda: E.GetCreateStatus().name,
    "availability": lambda: E.IsTextAvailable(T.eMisc_Main),
}}
LATE = 2 * len(CALLS)
go = threading.Event()
started = threading.Semaphore(0)

def hold_open():
    go.set()
    for _ in range(LATE):
        assert started.acquire(timeout=20), "a late caller did not start"
    time.sleep(0.2)  # the late callers are inside their calls
    assert not [n for n, _ in got if n != "status"], got  # the text and availability calls wait for the creation

class Store(DB):
    def __init__(self, *a, **k):
        if HOLD == "before the build":
            hold_open()
        super().__init__(*a, **k)
        if HOLD == "after the publication":
            hold_open()

m._FwTextDB = Store
got = []
def late(name):
    assert go.wait(20)
    started.release()
    got.append((name, CALLS[name]()))
ts = [threading.Thread(target=late, args=(n,)) for n in CALLS for _ in range(2)]
[t.start() for t in ts]
first = E.GetText(T.eMisc_Main)
[t.join(30) for t in ts]
assert not any(t.is_alive() for t in ts)
print(json.dumps([first, sorted(got)]))
""")
    assert out.count("\n") == 1, out  # nothing else printed: the creation ran once
    first, got = json.loads(out)
    assert first == "Main"
    # (a build owed since the load is waited for by the query too)
    status = "eTDBIdle" if (start, hold) == ("first request", "before the build") else "eTDBCreated"
    assert got == [["availability", True]] * 2 + [["status", status]] * 2 + [["text", "Main"]] * 2


# ------------------------------------------------------------ decipherment

def test_entries_decipher_only_under_their_own_identifier():
    table = __import__("_rfw.fwtdb.coretextdef", fromlist=["x"])._GetCoreTextDefines()
    entry = table[T.eMisc_Shared_FmtStr_001]
    assert E._HexDecode(T.eMisc_Shared_FmtStr_001, entry) == E.GetText(T.eMisc_Shared_FmtStr_001)
    assert E._HexDecode(T.eMisc_Shared_FmtStr_001, entry.upper()) == E.GetText(T.eMisc_Shared_FmtStr_001)
    spaced = " ".join(entry[i:i + 2] for i in range(0, len(entry), 2))
    assert E._HexDecode(fwTxtID_=T.eMisc_Shared_FmtStr_001, hexTxt_="\n" + spaced) == E.GetText(T.eMisc_Shared_FmtStr_001)
    with pytest.raises(tdb._AuthenticationError):
        E._HexDecode(T.eMisc_Shared_FmtStr_002, entry)
    assert E._HexDecode(T.eMisc_Main, entry.encode()) is None
    with pytest.raises(ValueError):
        E._HexDecode(T.eMisc_Main, entry[:-1])
    with pytest.raises(ValueError):
        E._HexDecode(T.eMisc_Main, "zz" + entry)
    with pytest.raises(AttributeError):
        E._HexDecode(object(), entry)


def _encipher(tmp_path, texts):
    """Enciphers (name, value, text) rows with the build's tool and settings."""
    cache = (PKG_DIR.parent / "CMakeCache.txt").read_text()
    key = re.search(r"^ZEQKIT_TDB_KEY:STRING=(\w+)$", cache, re.M).group(1)
    tool = PKG_DIR.parent / "tdbcipher"
    ids = tmp_path / "ids.tsv"
    cat = tmp_path / "texts.tsv"
    ids.write_text("".join(f"{n}\t{v}\n" for n, v, _ in texts))
    cat.write_text("".join(f"{n}\t0\t{t}\n" for n, _, t in texts))
    cd = E._GCD()
    nonce_base = cd._bn.hex() + "0000"
    subprocess.run([str(tool), str(ids), str(cat), key, nonce_base, str(cd._dnb),
                    str(tmp_path / "t.inc"), str(tmp_path / "c.hpp")], check=True)
    rows = re.findall(r'\{(\d+), "([0-9a-f]*)"\}', (tmp_path / "t.inc").read_text())
    return {int(v): h for v, h in rows}


def test_tool_entries_round_trip(tmp_path):
    entries = _encipher(tmp_path, [("eA", T.eMisc_Task.value, "abc"), ("eB", T.eMisc_User.value, "")])
    assert E._HexDecode(T.eMisc_Task, entries[T.eMisc_Task.value]) == "abc"
    assert len(entries[T.eMisc_User.value]) == 32  # the tag alone
    assert E._HexDecode(T.eMisc_User, entries[T.eMisc_User.value]) == ""
    with pytest.raises(tdb._AuthenticationError):
        E._HexDecode(T.eMisc_User, entries[T.eMisc_Task.value])


# Texts across the cipher's 16-byte blocks (the length of each UTF-8
# encoding): the build tool enciphers them, the engine deciphers them.
BLOCK_TEXTS = {n: ("x" * n) for n in (1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 255, 256, 1000)}
BLOCK_TEXTS["multi-byte"] = "\u00e4\u20ac\U0001f600 " * 9


@pytest.mark.parametrize("text", BLOCK_TEXTS.values(), ids=[str(k) for k in BLOCK_TEXTS])
def test_entries_of_every_length_decipher_and_any_changed_byte_is_refused(tmp_path, text):
    entries = _encipher(tmp_path, [("eA", T.eMisc_Task.value, text)])
    entry = entries[T.eMisc_Task.value]
    assert len(entry) == 2 * (len(text.encode()) + 16)
    assert E._HexDecode(T.eMisc_Task, entry) == text
    data = bytes.fromhex(entry)
    for at in sorted({0, len(data) // 2, len(data) - 17, len(data) - 16, len(data) - 1}):
        for bit in (0, 7):
            bad = bytearray(data)
            bad[at] ^= 1 << bit
            with pytest.raises(tdb._AuthenticationError):
                E._HexDecode(T.eMisc_Task, bad.hex())
    with pytest.raises(tdb._AuthenticationError):
        E._HexDecode(T.eMisc_Task, data[:-1].hex())


def test_cipher_data_is_built_once():
    cd = E._GCD()
    assert E._GCD() is cd and isinstance(cd, E._CD)
    assert len(cd._bn) == 8 and 0 <= cd._dnb and cd._dnb + max(m.value for m in T) < 2**32
    with pytest.raises(tdb._AuthenticationError):
        cd._cc.decrypt(b"\0" * 12, b"\0" * 20, None)


CIPHER_SIG = ("(self: zeqkitrte._vexa._rfw.fwtdb.coretdbengine._AesGcm, nonce: bytes, data: bytes, "
              "associated_data: object) -> bytes")


def test_the_cipher_deciphers_an_entry_under_its_nonce(tmp_path):
    entries = _encipher(tmp_path, [("eA", T.eMisc_Task.value, "abc")])
    cd = E._GCD()
    nonce = cd._bn + (cd._dnb + T.eMisc_Task.value).to_bytes(4, "big")
    data = bytes.fromhex(entries[T.eMisc_Task.value])
    assert cd._cc.decrypt(nonce, data, None) == b"abc"
    assert cd._cc.decrypt(nonce=nonce, data=data, associated_data=None) == b"abc"
    with pytest.raises(tdb._AuthenticationError, match="does not authenticate"):
        cd._cc.decrypt(nonce[:-1] + bytes([nonce[-1] ^ 1]), data, None)


# What the cipher shows: (call made on the cipher object c, expected
# exception type, expected text)
CIPHER_CALLS = {
    "a short nonce": ("c.decrypt(b'0' * 11, b'', None)", ValueError, "nonce must be 12 bytes"),
    "associated data": ("c.decrypt(b'0' * 12, b'', b'x')", ValueError, "associated data is not used by the text table"),
    "a nonce that is no bytes": ("c.decrypt('x' * 12, b'', None)", TypeError, None),
    "an argument missing": ("c.decrypt(b'0' * 12, b'')", TypeError, None),
    "the method on another object": ("type(c).decrypt(1, b'0' * 12, b'', None)", TypeError, None),
    "a new cipher": ("type(c)()", TypeError, "zeqkitrte._vexa._rfw.fwtdb.coretdbengine._AesGcm: No constructor defined!"),
    "a new cipher of a subclass": ("type('Sub', (type(c),), {})()", TypeError, "Sub: No constructor defined!"),
    "an attribute of its own": ("setattr(c, 'x', 1)", AttributeError, None),
    "pickling": ("__import__('pickle').dumps(c)", TypeError,
                 "cannot pickle 'zeqkitrte._vexa._rfw.fwtdb.coretdbengine._AesGcm' object"),
}


@pytest.mark.parametrize("case", CIPHER_CALLS)
def test_the_cipher_refuses(case):
    code, exc, text = CIPHER_CALLS[case]
    c = E._GCD()._cc
    with pytest.raises(exc) as info:
        eval(code, {"c": c})
    if text is not None:
        assert str(info.value) == text
    elif exc is TypeError:
        invoked = str(info.value).split("Invoked with: ", 1)
        assert invoked[0] == ("decrypt(): incompatible function arguments. The following argument types are "
                              f"supported:\n    1. {CIPHER_SIG}\n\n"), str(info.value)


def test_the_cipher_type():
    cls = tdb._AesGcm
    assert type(E._GCD()._cc) is cls
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (
        "_AesGcm", "_AesGcm", "zeqkitrte._vexa._rfw.fwtdb.coretdbengine")
    assert cls.__doc__ == "AES-256-GCM cipher keyed with the text table's key."
    meth = vars(cls)["decrypt"]
    assert type(meth).__name__ == "instancemethod"
    assert meth.__func__.__doc__ == "decrypt" + CIPHER_SIG + "\n"
    assert repr(E._GCD()._cc).startswith("<zeqkitrte._vexa._rfw.fwtdb.coretdbengine._AesGcm object at 0x")


def test_tool_refuses_an_incomplete_catalogue(tmp_path):
    (tmp_path / "ids.tsv").write_text("eA\t0\neB\t1\n")
    (tmp_path / "t.tsv").write_text("eA\t0\tfirst\n")
    tool = PKG_DIR.parent / "tdbcipher"
    r = subprocess.run([str(tool), str(tmp_path / "ids.tsv"), str(tmp_path / "t.tsv"), "00" * 32, "", "0",
                        str(tmp_path / "o.inc"), str(tmp_path / "o.hpp")], capture_output=True, text=True)
    assert r.returncode != 0 and "no text for identifier eB" in r.stderr


# ----------------------------------------------------- the store's life rules

def test_before_any_request():
    out = scenario("""
assert E.GetCreateStatus() is S.eTDBIdle
assert E.IsTextAvailable(T.eMisc_Main) is False
assert E._GetDBTimestamps() == (None, None)
E._DestroyDB(); DB._DestroyDB()
assert E.GetCreateStatus() is S.eTDBIdle
print("ok")
""")
    assert out == "ok\n"


# After a module that takes texts while it loads: every request and query
# answers as if the store had been built from the table loaded with the
# engine at that module's first text, whatever changed since.
LOADED_CASES = {
    "status": ("assert E.GetCreateStatus() is S.eTDBCreated and DB._GetCreateStatus() is S.eTDBCreated", ""),
    "time stamps": ("first, created = E._GetDBTimestamps()\nassert isinstance(first, int) and first <= created", ""),
    "availability": ("assert E.IsTextAvailable(T.eMisc_Main) is True", ""),
    "load-time text": ("assert ct2._AbsSlotsObject.__slots__ == (E.GetText(T.ePreDefinedMethod_CleanedUp),)", ""),
    "text after a table replaced": (
        "m._GetCoreTextDefines = lambda: {}\nassert E.GetText(T.eMisc_Main) == 'Main'\n"
        "assert E.GetCreateStatus() is S.eTDBCreated", ""),
    "store's own creation": ("assert DB._CreateDB(True) is not None",
                             "[FwTDB] Violation against singleton of text DB.\n\n"),
    "engine's creation": ("assert E._CreateDB() is True", ""),
    "destruction": ("E._DestroyDB()\nassert E.GetCreateStatus() is S.eTDBDestroyed", ""),
}


@pytest.mark.parametrize("case", LOADED_CASES)
def test_requests_after_modules_took_texts_at_load(case):
    body, printed = LOADED_CASES[case]
    out = scenario("import _rfw.fwssys.fwcore.types.commontypes2 as ct2\n" + body + "\nprint('ok')\n")
    assert out == printed + "ok\n"


def test_first_request_creates_and_time_stamps_stay():
    out = scenario("""
assert E.GetText(T.eMisc_Main) == "Main"
first, created = E._GetDBTimestamps()
assert isinstance(first, int) and first <= created
E.GetText(T.eMisc_User)
assert E._CreateDB() is True
assert E._GetDBTimestamps() == (first, created)
assert E._CoreTDbEngine__GetCurTicksUS() >= created
print("ok")
""")
    assert out == "ok\n"


@pytest.mark.parametrize("operation", ["wrapped", "replaced by the same table", "module attribute of the table"])
def test_store_of_the_built_in_table_equals_one_built_through_the_mapping(operation):
    # The store of the table operation loaded with the module, and the store
    # of the same entries given through another operation (which the store
    # reads as a mapping): every field alike, and the texts served alike.
    out = scenario(f"""
operation = {operation!r}
def fields(store):
    return (list(store._fwTextList), store._dbSize, list(store._FwTextDB__am), store._FwTextDB__bR)
first = DB._CreateDB(True)
own = fields(first)
texts = [E._HexDecode(t, first._GetFwText(t)) for t in T]
DB._DestroyDB()
calls = []
if operation == "wrapped":
    def table():
        calls.append(1)
        return tdef._GetCoreTextDefines()
elif operation == "replaced by the same table":
    entries = tdef._GetCoreTextDefines()
    def table():
        calls.append(1)
        return dict(entries)
else:
    table = tdef._GetCoreTextDefines
    calls.append(1)
m._GetCoreTextDefines = table
again = DB._CreateDB(True, bReCreate_=True)
assert again is not first and calls == [1]
assert fields(again) == own
assert own[1] == len(T) and own[2] == [] and sum(type(e) is str for e in own[0]) == len(T)
assert [E._HexDecode(t, again._GetFwText(t)) for t in T] == texts
print("ok")
""")
    assert out == "ok\n"


def test_complete_table_store():
    out = scenario("""
store = DB._CreateDB(True)
assert DB._GetCreateStatus() is S.eTDBCreated
assert store._dbSize == len(T) and store._FwTextDB__am == []
assert not store._FwTextDB__isInvalid
table = tdef._GetCoreTextDefines()
for member in T:
    assert store._IsFwTextAvailable(member)
    assert store._GetFwText(member) == table[member]
assert store._IsFwTextAvailable(5) is False and store._IsFwTextAvailable("eMisc_Main") is False
again = DB._CreateDB(True)
assert again is store
print("ok")
""")
    assert out == "[FwTDB] Violation against singleton of text DB.\n\nok\n"


def test_destroy_and_re_create():
    out = scenario("""
store = DB._CreateDB(True)
DB._DestroyDB()
assert DB._GetCreateStatus() is S.eTDBDestroyed
assert store._dbSize == 0 and store._FwTextDB__s == len(T)
assert store._GetFwText(T.eMisc_Main) is None and not store._IsFwTextAvailable(T.eMisc_Main)
assert store._fwTextList is None
store._Destroy()
assert DB._GetCreateStatus() is S.eTDBDestroyed
assert DB._CreateDB(True, bReCreate_=False) is None
print("--")
fresh = DB._CreateDB(True, bReCreate_=True)
assert fresh is not store and DB._GetCreateStatus() is S.eTDBCreated
print("ok")
""")
    assert out == ("[FwTDB] Violation against no-recreation after destroy text DB.\n\n"
                   "[FwTDB] Failed to create text DB.\n\n--\nok\n")


def test_destroy_on_failure_keeps_the_status():
    out = scenario("""
store = DB._CreateDB(True)
store._Destroy(onFailure_=True)
assert DB._GetCreateStatus() is S.eTDBCreated and store._fwTextList is None
assert DB._CreateDB(True) is None
print("ok")
""")
    assert out == "[FwTDB] Violation against singleton of text DB.\n\nok\n"


def test_table_without_first_entry_fails_for_good():
    out = scenario("""
table = tdef._GetCoreTextDefines()
table[T.eInvalidText] = None
m._GetCoreTextDefines = lambda: dict(table)
assert DB._CreateDB(True) is None
assert DB._GetCreateStatus() is S.eTDBFailed
print("--")
assert DB._CreateDB(True, bReCreate_=True) is None
print("--")
assert E.GetText(T.eMisc_Main) == ""
assert E.GetCreateStatus() is S.eTDBFailed
print("ok")
""")
    assert out == ("[FwTDB] Unexpected fatal error while trying to create text DB.\n\n"
                   "[FwTDB] Failed to create text DB.\n\n--\n"
                   "[FwTDB] Violation against no-retry of failed attempts to create text DB.\n\n"
                   "[FwTDB] Failed to create text DB.\n\n--\nok\n")


def test_table_errors_leave_the_database_idle():
    out = scenario("""
def broken():
    raise RuntimeError("table unavailable")
m._GetCoreTextDefines = broken
try:
    E.GetText(T.eMisc_Main)
except RuntimeError:
    pass
else:
    raise SystemExit("no error")
assert E.GetCreateStatus() is S.eTDBIdle
m._GetCoreTextDefines = tdef._GetCoreTextDefines
assert E.GetText(T.eMisc_Main) == "Main"
print("ok")
""")
    assert out == "ok\n"


@pytest.mark.parametrize("rel,expected", [(True, "'Invalid text identifier.'"), (False, "None")])
def test_invalid_id_object(rel, expected):
    out = scenario(f"""
store = DB._CreateDB({rel})
entry = store._GetFwText(42)
print(repr(E._HexDecode(T.eInvalidText, entry)) if entry else None)
""")
    assert out == f"[FwTDB] Invalid fw text id object: int\n\n{expected}\n"


def test_identifier_without_entry_gets_no_foreign_entry():
    # The last listed identifier's value lies after a gap in the values: it
    # must be served its own text, and an identifier missing from the table none.
    out = scenario("""
table = tdef._GetCoreTextDefines()
del table[T.eMisc_User]
m._GetCoreTextDefines = lambda: dict(table)
last = T.eLogMsg_ApiSigDecl_TID_005
assert last.value == 795
text = E.GetText(last)
assert text and E._HexDecode(last, tdef._GetCoreTextDefines()[last]) == text
assert E.IsTextAvailable(T.eMisc_User) is False
assert E.GetText(T.eMisc_User) == ""
print("ok")
""")
    assert out == "[FwTDB] Missing text for passed in id: Misc_User\n\nok\n"


@pytest.mark.parametrize("entry", [42, None, b"00", ["00"]])
def test_an_entry_that_is_no_text_is_unavailable_and_reported_once(entry):
    # A table entry that is no (enciphered) text: the identifier has no text,
    # both queries say so, and the table's fault is reported once, when the
    # database is built.
    out = scenario(f"""
table = tdef._GetCoreTextDefines()
table[T.eMisc_Main] = {entry!r}
m._GetCoreTextDefines = lambda: dict(table)
answers = [(E.IsTextAvailable(T.eMisc_Main), E.GetText(T.eMisc_Main)) for _ in range(3)]
assert answers == [(False, "")] * 3, answers
assert E.IsTextAvailable(T.eMisc_User) is True and E.GetText(T.eMisc_User)
print("ok")
""")
    assert out == f"[FwTDB] Text entry of id Misc_Main is no text: {type(entry).__name__}\n\nok\n"


def test_engine_after_destroy():
    out = scenario("""
assert E.GetText(T.eMisc_Main) == "Main"
E._DestroyDB()
assert E.GetCreateStatus() is S.eTDBDestroyed
assert E.GetText(T.eMisc_Main) == "" and E.IsTextAvailable(T.eMisc_Main) is False
assert E._CreateDB() is False
assert E._CreateDB(bRelMode_=True, bReCreate_=True) is True
assert E.GetText(T.eMisc_Main) == "Main"
print("ok")
""")
    assert out == "ok\n"


def test_tdb_print_leaves_an_empty_line(capsys):
    tdb._TDBPrint("line\n")
    assert capsys.readouterr().out == "line\n\n"


# ------------------------------------------------------- package root, modes

def test_root_path_of_the_build_tree():
    root, release = E._GetZeqkitRootAbsPath()
    assert pathlib.Path(root) == PKG_DIR / "zeqkitrte" and release is True


@pytest.mark.parametrize("layout,message", [
    ("missing", "Non-existing zeq root path: {root}\n\n"),
    ("othername", "Unexpected path while trying to identify zeq root path: {root}  vs. zeqkitrte\n\n"),
])
def test_root_path_refusals(tmp_path, layout, message):
    root = tmp_path / "notzeq"
    if layout == "othername":
        (root / "a" / "b" / "c").mkdir(parents=True)
    fake = root / "a" / "b" / "c" / "coretdbengine.so"
    out = scenario(f"""
m.__file__ = {str(fake)!r}
assert E._GetZeqkitRootAbsPath() == (None, None)
assert E.GetText(T.eMisc_Main) == "Main"
print(repr(E.GetText(3.5)))
""")
    assert out.startswith(message.format(root=root))
    # created with release mode off: a failed request answers None
    assert out.endswith("[FwTDB] Invalid fw text id object: float\n\nNone\n")


@pytest.fixture(scope="module")
def source_tree(tmp_path_factory):
    """A copy of the package whose root lies in a directory named src."""
    src = tmp_path_factory.mktemp("tree") / "src"
    src.mkdir()
    for entry in PKG_DIR.iterdir():
        if entry.is_dir():
            shutil.copytree(entry, src / entry.name)
    return src


def test_source_tree_is_not_release_mode(source_tree):
    env = {"PYTHONPATH": str(source_tree)}
    code = PRELUDE + """
print(E._GetZeqkitRootAbsPath()[1])
print(repr(E.GetText(1.5)))   # the creating request: bad result of the old flag
print(repr(E.GetText(2.5)))   # afterwards: none
print(repr(E.GetText(T.eMisc_Main)))
"""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       env={**os.environ, **env}, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "False",
        "[FwTDB] Invalid fw text id object: float", "", "''",
        "[FwTDB] Invalid fw text id object: float", "", "None",
        "'Main'"]


def test_release_mode_serves_the_invalid_text_for_foreign_objects(capsys):
    assert E.GetText("eMisc_Main") == E.GetText(T.eInvalidText)
    assert capsys.readouterr().out == "[FwTDB] Invalid fw text id object: str\n\n"


# Whether each text of the table is interned before and after its request:
# a text is deciphered (and interned) by its first request, not before. The
# texts checked hold a blank, so that nothing but the text database interns
# an equal string.
UNDECIPHERED = """
import sys
def check_texts():
    table = tdef._GetCoreTextDefines()
    copies = {}
    for member in T:
        text = E._HexDecode(member, table[member])
        if " " in text and len(text) >= 16 and text not in copies.values():
            copies[member] = text
    interned = {m for m, t in copies.items() if sys.intern(t) is not t}
    for member, text in copies.items():
        got = E.GetText(member)
        assert got == text and sys.intern(text) is got, member
        assert E.GetText(member) is got, member
    print(len(copies) > 100, len(interned), len(copies) - len(interned))
"""


@pytest.mark.parametrize("before", ["module loaded", "plain run"])
def test_texts_are_deciphered_by_their_first_request(before):
    run = ("import zeqkitrte.api as zk\n"
           "zk.StartZeqFW(); zk.StopZeqFW(); zk.JoinZeqFW()\n") if before == "plain run" else ""
    out = scenario(UNDECIPHERED + run + "check_texts()\n", timeout=120)
    many, requested, untouched = out.splitlines()[-1].split()
    assert many == "True"
    if before == "module loaded":
        assert int(requested) == 0, out
    else:
        # a plain run asks for some texts and leaves the rest deciphered by nobody
        assert int(untouched) > int(requested), out


def test_first_requests_of_every_text_from_many_threads():
    # Every text requested for the first time by 8 threads at once: each
    # thread gets the catalogue's text, and every identifier one text object.
    out = scenario("""
import threading
members = list(T)
barrier = threading.Barrier(8)
got = [None] * 8
def work(k):
    barrier.wait()
    got[k] = [E.GetText(m) for m in (members if k % 2 else members[::-1])]
ts = [threading.Thread(target=work, args=(k,)) for k in range(8)]
[t.start() for t in ts]; [t.join(60) for t in ts]
for k in range(8):
    texts = got[k] if k % 2 else got[k][::-1]
    assert texts == [E._HexDecode(m, tdef._GetCoreTextDefines()[m]) for m in members]
    assert all(a is b for a, b in zip(texts, got[1]))
print("ok")
""")
    assert out == "ok\n"


def test_stored_table_is_keyed_by_the_identifiers():
    # Every entry's key is the identifier member itself (what calling the
    # class with its value gives), every value a plain hex text, and each
    # call hands out a mapping of its own.
    import _rfw.fwtdb.coretextdef as tdef
    first, second = tdef._GetCoreTextDefines(), tdef._GetCoreTextDefines()
    assert first is not second and first == second and len(first) > 100
    for key, hexText in first.items():
        assert type(key) is T and T(key.value) is key
        assert type(hexText) is str and re.fullmatch(r"[0-9a-f]+", hexText)
    first.clear()
    assert tdef._GetCoreTextDefines() == second


class _HexStr(str):
    """A hex text that is a subclass of str."""


@pytest.mark.parametrize("form", ["same", "subclass", "spaced upper", "other entry"])
def test_entry_given_in_another_form(form):
    # The store serves an entry by its bytes, however its hex text is given;
    # an entry made under another identifier does not authenticate.
    out = scenario(f"""
class _HexStr(str):
    pass
table = tdef._GetCoreTextDefines()
want = E._HexDecode(T.eMisc_Main, table[T.eMisc_Main])
h = table[T.eMisc_Main]
form = {form!r}
if form == "same":
    table[T.eMisc_Main] = str(h)
elif form == "subclass":
    table[T.eMisc_Main] = _HexStr(h)
elif form == "spaced upper":
    table[T.eMisc_Main] = " ".join(h[i:i + 2] for i in range(0, len(h), 2)).upper()
else:
    table[T.eMisc_Main] = table[T.eMisc_User]
m._GetCoreTextDefines = lambda: dict(table)
try:
    got = E.GetText(T.eMisc_Main)
except m._AuthenticationError:
    got = "refused"
print(want, got, E.GetText(T.eMisc_User) != "")
""")
    want = "refused" if form == "other entry" else "Main"
    assert out == f"Main {want} True\n"


def test_a_query_while_the_owed_build_runs_waits_for_it():
    # Texts taken at load leave the store's build owed; the first query builds
    # it. A query of another thread meanwhile waits and finds the store built
    # (the build is held open by a slowed path check).
    r = run_py(r"""
import json, os.path, threading, time
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine as E
import _rfw.fwssys.fwcore.types.commontypes2  # takes texts at load
orig = os.path.exists
def slow(p):
    time.sleep(0.5)
    return orig(p)
os.path.exists = slow
res = {}
a = threading.Thread(target=lambda: res.__setitem__("a", E.GetCreateStatus().name))
a.start()
time.sleep(0.1)
res["b"] = E.GetCreateStatus().name
res["b created"] = E._GetDBTimestamps()[1] is not None
a.join(60)
os.path.exists = orig
print("OUT=" + json.dumps(res))
""", timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    out = json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])
    assert out == {"a": "eTDBCreated", "b": "eTDBCreated", "b created": True}, out
