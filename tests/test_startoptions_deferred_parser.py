"""Start options whose parser is built after a start without option words:
what a program reads afterwards (the usage text, the shared parser, the
parse result and the class's own members) is what it read when every
construction built the parser at once. Each case runs in a fresh
interpreter (the parser lives for the process)."""
import pytest

from conftest import run_scenario
from test_svcoptionsimpl import PRELUDE

CASES = {
    # the usage text is laid out at the width of the start that built the
    # options, not the width when it is read
    "usage width of the start": """
        import os
        os.environ['COLUMNS'] = '50'
        o = O(PASS, POL, [])
        assert o._isValid
        os.environ['COLUMNS'] = '300'
        usage = O._GetUsage()
        assert len(usage.splitlines()) > 3, usage
    """,
    # a parser class the program puts into the parser's module after a
    # start does not replace the parser that start had
    "parser class replaced after the start": """
        from _rfw.fwssys.fwcore.base import coreargparser as cap
        o = O(PASS, POL, [])
        assert o._isValid
        real = cap._CoreArgParser
        class Mine(real):
            pass
        cap._CoreArgParser = Mine
        assert type(parser()) is real, type(parser())
    """,
    # the parse result is of the parser's own result class, whatever the
    # program binds under that name in the parser's module
    "result class name rebound before the start": """
        from _rfw.fwssys.fwcore.base import coreargparser as cap
        own = cap._ParsedNamespace
        class Other:
            pass
        cap._ParsedNamespace = Other
        o = O(PASS, POL, [])
        assert o._isValid
        assert type(o._SvcOptionsImpl__pns) is own, type(o._SvcOptionsImpl__pns)
    """,
    # before any start the class answers None for its parser and usage
    # text; a start and the parser's build write nothing into the class (its
    # members are the same objects throughout), and the members answer the
    # parser and usage text from then on
    "class members before a start": """
        names = ['_SvcOptionsImpl__PARSER', '_SvcOptionsImpl__USAGE']
        before = {n: vars(O)[n] for n in names}
        assert O._SvcOptionsImpl__PARSER is None and O._SvcOptionsImpl__USAGE is None, \\
            (O._SvcOptionsImpl__PARSER, O._SvcOptionsImpl__USAGE)
        o = O(PASS, POL, [])
        assert o._isValid
        assert all(vars(O)[n] is before[n] for n in names), [(vars(O)[n], before[n]) for n in names]
        p = parser()
        assert type(p).__name__ == '_CoreArgParser' and isinstance(O._GetUsage(), str)
        assert all(vars(O)[n] is before[n] for n in names), [(vars(O)[n], before[n]) for n in names]
        assert parser() is p and O._GetUsage() == O._SvcOptionsImpl__USAGE
        o2 = O(PASS, POL, ['--fw-log-level', 'warning'])
        assert o2._isValid and parser() is p
        assert all(vars(O)[n] is before[n] for n in names), [(vars(O)[n], before[n]) for n in names]
    """,
}


@pytest.mark.parametrize("case", list(CASES))
def test_start_without_words_leaves_what_a_program_reads_later(case):
    run_scenario(PRELUDE, CASES[case], 120)
