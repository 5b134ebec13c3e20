"""Start options: the option identifiers and records, the class-wide option
table and shared parser (built once, by the first construction with a valid
start-up policy), normalisation of the option words, the parse and its
three error patterns, the queries of valid, invalid and cleaned-up objects,
and concurrent constructions. The table and the parser live for the
process, so every scenario runs in a fresh interpreter."""
import json
import os
import subprocess
import sys

import pytest

from conftest import PKG_DIR, run_scenario

PRELUDE = """
import sys, threading
from _rfw.fwssys.fwcore.config import svcoptionsimpl as mod
from _rfw.fwssys.fwcore.config.svcoptionsimpl import _SvcOptionsImpl as O, _EFwStartOptionID as ID, \\
    _FwStartOptionSpec as Spec
from _rfw.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy as P
from _rfw.fwssys.fwcore.lc.lifexstate import _LcFailure
from _rfw.fwssys.fwcore.logging import vlogport
from _rfw.fwssys.fwcore.logging.logconsts import _ELogLevel as LL
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
PASS = 99
USER, OEC, SETUP = [], [], []
vlogport._XLogErrorEC = lambda errCode_, msg_=None, bECSM_=False: USER.append((EC(errCode_).name, msg_))
vlogport._LogOEC = lambda bFatal_, errCode_: OEC.append(EC(errCode_).name)
_LcFailure.CheckSetLcSetupFailure = staticmethod(lambda errCode_, errMsg_=None, bForce_=False:
                                                 SETUP.append(EC(errCode_).name))
def T(tid, *a):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid)).format(*a)
def cls(name):
    return getattr(O, '_SvcOptionsImpl__' + name)
def table():
    return O._SvcOptionsImpl__GetOptionsSpecTable()
def parser():
    return cls('PARSER')
def reset():
    del USER[:], OEC[:], SETUP[:]
POL = P(PASS)
def answers(o):
    return (o._isValid, o._isLogTimestampDisabled, o._isLogHighlightingDisabled, o._isLogCallstackDisabled,
            o._isSuppressStartPreambleEnabled, o._isUserSuppressFwWarningsEnabled, o._userLogLevel, o._fwLogLevel,
            o._isReleaseModeEnabled, o._fwStartOptionsList, o._IsSilentFwLogLevel(), o._ToString())
INVALID = (False, False, False, False, False, False, None, None, True, None, False, None)
"""


def scenario(code, timeout=120):
    return run_scenario(PRELUDE, code, timeout)


def test_identifiers_records_and_module():
    scenario("""
        assert sys._is_gil_enabled() is False
        assert [(m.name, m.value) for m in ID] == [('eUserLogLevel', 0), ('eFwLogLevel', 1),
            ('eDisableLogTimestamp', 2), ('eDisableLogHighlighting', 3), ('eDisableLogCallstack', 4),
            ('eSuppressStartPreamble', 5)]
        assert 'argparse' not in sys.modules  # loaded with the parser, on the first build
        s = Spec('--x', False, 'help')
        assert (s.optionName, s.optionDefault, s.optionHelp, s.isSupported, s.optionChoices) == \\
            ('--x', False, 'help', True, None)
        s.isSupported = False; s.optionChoices = ['a']
        assert s.isSupported is False and s.optionChoices == ['a'] and Spec.__slots__ == ('__n', '__h', '__d', '__bS', '__c')
        names = [n for n in vars(O) if not n.startswith('__')]
        assert names[:5] == ['_SvcOptionsImpl__ALL_OPT_NAME_TABLE', '_SvcOptionsImpl__ALL_OPT_SPEC_TABLE',
                             '_SvcOptionsImpl__ALL_OPT_UNSUPPORTED', '_SvcOptionsImpl__USAGE', '_SvcOptionsImpl__PARSER']
        assert names[5:-2] == ['_GetUsage', '_GetUnsupportedOptionsNameList', '_isValid', '_isLogTimestampDisabled',
            '_isLogHighlightingDisabled', '_isLogCallstackDisabled', '_isSuppressStartPreambleEnabled',
            '_isUserSuppressFwWarningsEnabled', '_userLogLevel', '_fwLogLevel', '_isReleaseModeEnabled',
            '_fwStartOptionsList', '_IsSilentFwLogLevel', '_IsFwLogLevelEnabled', '_ToString',
            '_CleanUpByOwnerRequest', '_SvcOptionsImpl__isInvalid', '_SvcOptionsImpl__GetOptionSpec',
            '_SvcOptionsImpl__GetOptionsSpecTable'], names
    """)


def test_table_built_once_from_a_valid_policy():
    scenario("""
        # no valid policy: FE_LCSF_009 recorded, then printed; nothing built
        bad = P(PASS); bad.CleanUpByOwnerRequest(PASS)
        for pol in (None, object(), bad):
            o = O(PASS, pol, [])
            assert answers(o) == INVALID and SETUP == ['FE_LCSF_009'] and OEC == ['FE_LCSF_009'], (SETUP, OEC)
            assert (cls('ALL_OPT_NAME_TABLE'), cls('ALL_OPT_SPEC_TABLE'), cls('ALL_OPT_UNSUPPORTED'), cls('USAGE'),
                    parser()) == (None,) * 5
            reset()
        # a lookup before the build tries to build without a policy
        assert O._SvcOptionsImpl__GetOptionSpec(ID.eFwLogLevel) is None and SETUP == ['FE_LCSF_009']
        reset()
        # the first valid construction builds table and parser
        o = O(PASS, POL, [])
        assert o._isValid and (USER, OEC, SETUP) == ([], [], [])
        t = table()
        assert list(t) == [0, 1, 2, 3, 4, 5] and list(cls('ALL_OPT_NAME_TABLE')) == [0, 1, 2, 3, 4, 5]
        words = ['--log-level', '--fw-log-level', '--disable-log-timestamp', '--disable-log-highlighting',
                 '--disable-log-callstack', '--suppress-start-preamble']
        assert [s.optionName for s in t.values()] == words == list(cls('ALL_OPT_NAME_TABLE').values())
        assert [s.optionDefault for s in t.values()] == ['info', 'error', False, False, False, False]
        assert [s.isSupported for s in t.values()] == [True] * 6
        choices = 'fatal error warning kpi info debug trace'.split()
        assert [s.optionChoices for s in t.values()] == [choices, choices, None, None, None, None]
        assert t[1].optionHelp == T('eSvcOptionsImpl_ArgSpec_Help_FwLogLevel')
        assert cls('ALL_OPT_UNSUPPORTED') is None and O._GetUnsupportedOptionsNameList() is None
        assert O._GetUsage() == parser().GetUsage() and O._GetUsage().startswith('usage: zeqkitrte')
        assert type(parser()).__name__ == '_CoreArgParser' and parser().isErrorFree
        # later calls give the same objects and report nothing, whatever the policy
        first = (t, parser(), O._GetUsage())
        o.CleanUpByOwnerRequest(PASS)
        o2 = O(PASS, None, ['--log-level', 'debug'])
        assert o2._isValid and o2._userLogLevel == 'debug'
        assert (table(), parser(), O._GetUsage()) == first and table() is first[0] and parser() is first[1]
        assert O._SvcOptionsImpl__GetOptionsSpecTable(bad) is t and O._SvcOptionsImpl__GetOptionSpec(ID.eFwLogLevel) is t[1]
        assert (USER, OEC, SETUP) == ([], [], [])
    """)


def test_parser_build_failures_are_set_up_failures():
    scenario("""
        # no program name: FE_LCSF_006; the table is built, the parser is not
        orig = _CoreTDbEngine.GetText
        _CoreTDbEngine.GetText = staticmethod(lambda tid: None if tid is _ECoreTextID.eSvcOptionsImpl_ParserProgName else orig(tid))
        o = O(PASS, POL, [])
        assert answers(o) == INVALID and SETUP == ['FE_LCSF_006'] and OEC == ['FE_LCSF_006']
        assert table() is not None and parser() is None and cls('USAGE') is None
        _CoreTDbEngine.GetText = orig
        reset()
        # a parser that is not error-free: FE_LCSF_008
        from _rfw.fwssys.fwcore.base import coreargparser
        real = coreargparser._CoreArgParser
        class Spoilt(real):
            isErrorFree = property(lambda self: False)
        coreargparser._CoreArgParser = Spoilt
        o = O(PASS, POL, [])
        assert answers(o) == INVALID and SETUP == ['FE_LCSF_008'] and OEC == ['FE_LCSF_008'] and parser() is None
        coreargparser._CoreArgParser = real
        reset()
        # the next construction builds the parser, without asking the policy
        o = O(PASS, None, [])
        assert o._isValid and parser() is not None and (USER, OEC, SETUP) == ([], [], [])
    """)


def test_normalisation_table():
    scenario("""
        def msg097(given):
            return T('eLogMsg_SvcOptionsImpl_TID_097', type(given).__name__)
        def msg098(given):
            return T('eLogMsg_SvcOptionsImpl_TID_098', given)
        ROWS = [  # (options, option words kept or None, user report)
            (None, [], None),
            ([], [], None),
            ('--disable-log-timestamp', None, ('UE_00188', msg097)),
            (('--disable-log-timestamp',), None, ('UE_00188', msg097)),
            (['--disable-log-timestamp', ''], None, ('UE_00189', msg098)),
            (['  \\t '], None, ('UE_00189', msg098)),
            ([5, '#'], None, ('UE_00189', msg098)),
            (['  --disable-log-callstack ', ' #rest', 5, '', None], ['--disable-log-callstack'], None),
            (['#', '--nope'], [], None),
            ([' --log-level', 'debug\\n'], ['--log-level', 'debug'], None),
        ]
        class Words(list):
            pass
        ROWS.append((Words(['--disable-log-timestamp']), ['--disable-log-timestamp'], None))
        for given, words, report in ROWS:
            reset()
            o = O(PASS, POL, given)
            if words is not None:
                assert o._isValid and o._fwStartOptionsList == words and USER == [], (given, USER)
                assert o._fwStartOptionsList is not given and type(o._fwStartOptionsList) is list
            else:
                assert answers(o) == INVALID and USER == [(report[0], report[1](given))], (given, USER)
            assert OEC == [] and SETUP == []
            o.CleanUpByOwnerRequest(PASS)
        assert 'str' in msg097('x') and 'tuple' in msg097(())
    """)


def test_three_parse_error_patterns():
    scenario("""
        assert O(PASS, POL, [])._isValid
        p = parser()
        usage = O._GetUsage()
        # 1. an argument error the parse traps: UE_00191 with the parser's message
        o = O(PASS, POL, ['--log-level', 'nope'])
        msg = "argument --log-level: invalid choice: 'nope' (choose from fatal, error, warning, kpi, info, debug, trace)"
        assert answers(o) == INVALID and USER == [('UE_00191', T('eLogMsg_SvcOptionsImpl_TID_096', '--log-level nope', msg, usage))], USER
        assert p.isErrorFree
        # 2. an error reported through error(): UE_00190, then UE_00191 with the recorded message
        reset()
        p.parse_args = lambda args=None, namespace=None: p.error('boom')
        o = O(PASS, POL, ['--disable-log-timestamp'])
        err = 'zeqkitrte: error: boom\\n'
        assert answers(o) == INVALID and USER == [
            ('UE_00190', T('eLogMsg_SvcOptionsImpl_TID_092', err)),
            ('UE_00191', T('eLogMsg_SvcOptionsImpl_TID_096', '--disable-log-timestamp', err, usage))], USER
        assert p.isErrorFree
        # 3. any other exception of the parse: UE_00190, then UE_00191 with the usage only
        reset()
        def raising(args=None, namespace=None):
            raise ValueError('odd')
        p.parse_args = raising
        o = O(PASS, POL, [])
        assert answers(o) == INVALID and USER == [
            ('UE_00190', T('eLogMsg_SvcOptionsImpl_TID_092', 'odd')),
            ('UE_00191', T('eLogMsg_SvcOptionsImpl_TID_093', '-', usage))], USER
        # an interrupt leaves the constructor after UE_00191 is reported
        reset()
        def interrupted(args=None, namespace=None):
            raise KeyboardInterrupt
        p.parse_args = interrupted
        try:
            O(PASS, POL, ['--disable-log-callstack'])
        except KeyboardInterrupt:
            pass
        else:
            raise AssertionError('no interrupt')
        assert USER == [('UE_00191', T('eLogMsg_SvcOptionsImpl_TID_093', '--disable-log-callstack', usage))], USER
        # the shared parser serves the next construction, error-free
        del p.parse_args
        reset()
        o = O(PASS, POL, ['--fw-log-level', 'trace'])
        assert o._isValid and o._fwLogLevel == 'trace' and USER == [] and p.isErrorFree and parser() is p
        assert (OEC, SETUP) == ([], [])
    """)


def test_queries_of_valid_invalid_and_cleaned_up_objects():
    scenario("""
        o = O(PASS, POL, None)
        assert answers(o) == (True, False, False, False, True, False, 'info', 'error', True, [], True, '')
        assert o.ToString() == '' and o._IsFwLogLevelEnabled(LL.eError) is True
        assert o._IsFwLogLevelEnabled(LL.eWarning) is False
        # a framework level that lets warnings through is not silent: the switch decides the preamble
        w = O(PASS, POL, ['--fw-log-level', 'warning', '--disable-log-highlighting'])
        assert (w._IsSilentFwLogLevel(), w._isSuppressStartPreambleEnabled, w._isLogHighlightingDisabled) == (False, False, True)
        s = O(PASS, POL, ['--fw-log-level', 'info', '--suppress-start-preamble', '--disable-log-timestamp',
                          '--disable-log-callstack', '--log-level', 'kpi'])
        assert answers(s)[:8] == (True, True, False, True, True, False, 'kpi', 'info')
        # the silent framework level suppresses the preamble whatever the switch says
        f = O(PASS, POL, ['--fw-log-level', 'fatal'])
        assert f._IsSilentFwLogLevel() is True and f._isSuppressStartPreambleEnabled is True
        # owner clean-up: a foreign pass changes nothing; the owner's empties the list in place
        kept = s._fwStartOptionsList
        s.CleanUpByOwnerRequest(PASS + 1)
        assert s._isValid
        s.CleanUpByOwnerRequest(PASS)
        assert answers(s) == INVALID and kept == [] and s._myPPass is None
        s.CleanUpByOwnerRequest(PASS)
        assert answers(s) == INVALID
        # a failed construction forgot its pass: the owner's clean-up does nothing
        bad = O(PASS, POL, 'text')
        assert bad._myPPass is None and answers(bad) == INVALID
        # a repeated construction leaves the live object as it is
        o.__init__(PASS, POL, ['--log-level', 'trace'])
        assert o._userLogLevel == 'info'
    """)


def test_concurrent_constructions_share_one_parser():
    scenario("""
        levels = 'fatal error warning kpi info debug trace'.split()
        bar = threading.Barrier(8)
        made, errors = {}, []
        def build(k):
            try:
                bar.wait(30)
                for i in range(20):
                    lvl = levels[(k + i) % len(levels)]
                    words = ['--log-level', lvl] + (['--disable-log-timestamp'] if k % 2 else [])
                    o = O(PASS, POL, words)
                    assert o._isValid and o._userLogLevel == lvl and o._isLogTimestampDisabled is bool(k % 2), (k, i)
                    bad = O(PASS, POL, ['--log-level', 'x' + lvl])
                    assert not bad._isValid
                    made.setdefault(k, []).append(o)
            except BaseException as e:
                errors.append(e)
        ts = [threading.Thread(target=build, args=(k,)) for k in range(8)]
        [t.start() for t in ts]; [t.join(60) for t in ts]
        assert not any(t.is_alive() for t in ts) and errors == [], errors
        assert sorted(len(v) for v in made.values()) == [20] * 8
        # one parser; every refused parse was reported once, with a clean parser afterwards
        assert parser().isErrorFree and [c for c, _ in USER] == ['UE_00191'] * 160 and SETUP == []
    """, timeout=240)


# The shared parser's help layout: the width that argparse's own formatter
# takes (COLUMNS when it is a positive number, else the columns of the
# terminal of sys.__stdout__, else 80), found without loading shutil.
LAYOUT = PRELUDE + r"""
import json
o = O(PASS, POL, [])
assert o._isValid and 'shutil' not in sys.modules
p = parser()
ours = [p.format_usage(), p.format_help(), O._GetUsage()]
import argparse, shutil
p.formatter_class = argparse.HelpFormatter
theirs = [p.format_usage(), p.format_help(), p.format_usage()]
print(json.dumps({'ours': ours, 'theirs': theirs, 'columns': shutil.get_terminal_size().columns}), file=sys.stderr)
"""


def _layout(columns, tty_columns):
    env = {k: v for k, v in os.environ.items() if k not in ("COLUMNS", "LINES")}
    env["PYTHONPATH"] = str(PKG_DIR)
    if columns is not None:
        env["COLUMNS"] = columns
    master = slave = None
    if tty_columns is not None:
        import fcntl
        import pty
        import struct
        import termios
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, tty_columns, 0, 0))
    try:
        r = subprocess.run([sys.executable, "-c", LAYOUT], env=env, stdin=subprocess.DEVNULL,
                           stdout=slave if slave is not None else subprocess.DEVNULL, stderr=subprocess.PIPE,
                           text=True, timeout=120)
    finally:
        for fd in (master, slave):
            if fd is not None:
                os.close(fd)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stderr.strip().splitlines()[-1])


@pytest.mark.parametrize("columns, tty_columns, width", [
    (None, None, 80),      # no terminal: the fallback
    ("40", None, 40),
    ("200", None, 200),
    (" 120 ", None, 120),  # read as the interpreter's int() reads it
    ("abc", None, 80),     # not a number: as if unset
    ("0", None, 80),       # not positive: as if unset
    ("-3", None, 80),
    (None, 100, 100),      # the terminal of the standard output
    ("50", 100, 50),       # COLUMNS wins over the terminal
    ("x", 64, 64),
])
def test_help_layout_takes_the_interpreter_width_without_shutil(columns, tty_columns, width):
    got = _layout(columns, tty_columns)
    assert got["columns"] == width
    assert got["ours"] == got["theirs"]
    assert got["ours"][0].startswith("usage: zeqkitrte")


# Constructions without option words (eight threads at once, before any
# parser exists) have the parse result the parser gives for no words: the
# same attributes, in the same order, of the same class, without argparse
# loaded; the parser is built once, by the first read of it (eight threads
# at once), and from then on parses every construction.
def test_constructions_without_words_answer_as_the_parser_does():
    scenario("""
        from _rfw.fwssys.fwcore.base import coreargparser as cap
        bar = threading.Barrier(8)
        made, errors = [], []
        def build(words):
            try:
                bar.wait(30)
                made.append(O(PASS, POL, words))
            except BaseException as e:
                errors.append(e)
        ts = [threading.Thread(target=build, args=(None if k % 2 else [],)) for k in range(8)]
        [t.start() for t in ts]; [t.join(60) for t in ts]
        assert not any(t.is_alive() for t in ts) and errors == [] and len(made) == 8, errors
        assert all(o._isValid and o._fwStartOptionsList == [] for o in made)
        assert 'argparse' not in sys.modules and (USER, OEC, SETUP) == ([], [], [])
        got = []
        def read():
            bar.wait(30)
            got.append(parser())
        ts = [threading.Thread(target=read) for _ in range(8)]
        [t.start() for t in ts]; [t.join(60) for t in ts]
        p = got[0]
        assert len(got) == 8 and all(g is p for g in got) and type(p) is cap._CoreArgParser, got
        ref = p.Parse([])
        for o in made:
            ns = o._SvcOptionsImpl__pns
            assert type(ns) is type(ref) is cap._ParsedNamespace
            assert list(vars(ns).items()) == list(vars(ref).items()), (vars(ns), vars(ref))
        # from now on the parser parses every construction, words or none
        calls = []
        p.parse_args = lambda args=None, namespace=None: calls.append(list(args)) or namespace
        o = O(PASS, POL, [])
        assert calls == [[]] and o._isValid
        assert (USER, OEC, SETUP) == ([], [], [])
    """)
