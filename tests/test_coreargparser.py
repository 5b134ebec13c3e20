"""The argument parser of the start options: a parse error is counted and kept
in the parser instead of ending the process; error and exit of the base are
replaced; the parsed values land on a plain namespace object."""
import argparse
import sys

import pytest

from _rfw.fwssys.fwcore.base import coreargparser as cap
from conftest import run_py

P = cap._CoreArgParser
NS = cap._ParsedNamespace
CHOICES = ["fatal", "error", "warning"]


def parser(**kw):
    p = P("prog", **kw)
    p.AddArgument("--log-level", action="store", default="error", choices=CHOICES)
    p.AddArgument("--flag", action="store_true", default=False)
    return p


def test_module_defines_the_two_classes():
    # the two classes, and the native table through which the start options
    # reach the module's own classes
    assert [n for n in vars(cap) if not n.startswith("__")] == ["_ParsedNamespace", "_CAPI", "_CoreArgParser"]
    assert issubclass(P, argparse.ArgumentParser) and type(P) is type
    assert P.__slots__ == ("__c", "__m", "__bX")
    assert NS.__bases__ == (object,) and vars(NS()) == {}
    assert not sys._is_gil_enabled()


def test_defaults_no_help_no_abbreviation_no_exit():
    p = parser()
    assert p.isErrorFree is True and p.errorMessage is None
    assert p.add_help is False and p.allow_abbrev is False and p.exit_on_error is False
    assert p.prefix_chars == "-" and p.conflict_handler == "error" and p.formatter_class is argparse.HelpFormatter
    assert "-h" not in p.GetHelp() and p.GetUsage().startswith("usage: prog")
    for words in (["-h"], ["--log", "fatal"]):  # a help switch and an abbreviation are unknown options
        p.ClearError()
        ns = p.Parse(words)
        assert isinstance(ns, NS) and p.isErrorFree is False, words
        assert p.errorMessage.startswith("unrecognized arguments"), p.errorMessage


def test_value_outside_choices_keeps_the_base_message():
    base = argparse.ArgumentParser("prog", exit_on_error=False)
    base.add_argument("--log-level", choices=CHOICES)
    with pytest.raises(argparse.ArgumentError) as ei:
        base.parse_args(["--log-level", "trace"])
    p = parser()
    ns = p.Parse(["--log-level", "trace"])
    assert isinstance(ns, NS) and p.isErrorFree is False
    assert p.errorMessage == str(ei.value) and not p.errorMessage.startswith("prog")


def test_errors_count_until_cleared():
    p = parser()
    p.Parse(["--log-level", "trace"])
    p.Parse(["--nope"])
    assert p._CoreArgParser__c == 2 and p.errorMessage == "unrecognized arguments: --nope"
    p.ClearError()
    assert p.isErrorFree is True and p.errorMessage is None and p._CoreArgParser__c == 0
    ns = p.Parse(["--flag"])
    assert p.isErrorFree and ns.flag is True and ns.log_level == "error"


def test_namespace_given_is_filled_and_returned():
    class Target:
        pass
    p = parser()
    t = Target()
    assert p.Parse(["--log-level", "fatal"], t) is t and t.log_level == "fatal" and t.flag is False
    assert p.Parse([], namespace_=NS()).log_level == "error"


def test_error_raises_plain_exception_with_filled_format():
    p = parser()
    with pytest.raises(Exception) as ei:
        p.error("it went wrong")
    assert type(ei.value) is Exception and ei.value.args == ("prog: error: it went wrong\n",)
    assert p.errorMessage == "prog: error: it went wrong\n" and p._CoreArgParser__c == 1


def test_exit_prints_and_returns(capsys):
    p = parser()
    assert p.exit() is None
    assert capsys.readouterr().err == ""
    assert p.exit(3, "bye\n") is None
    assert capsys.readouterr().err == "bye\n" and p.isErrorFree


def test_exit_on_error_ends_the_process_with_status_2():
    r = run_py("""
from _rfw.fwssys.fwcore.base.coreargparser import _CoreArgParser
p = _CoreArgParser('prog', bExitOnError_=True)
p.AddArgument('--level', choices=['a', 'b'])
p.Parse(['--level', 'c'])
print('not reached')
""", timeout=60)
    assert r.returncode == 2 and "not reached" not in r.stdout
    assert r.stderr.startswith("usage: prog [--level {a,b}]") and "prog: error: argument --level" in r.stderr


def test_clashing_argument_raises_and_counts_nothing():
    p = parser()
    with pytest.raises(argparse.ArgumentError):
        p.AddArgument("--flag", action="store_true")
    assert p.isErrorFree is True and p.errorMessage is None


def test_constructor_settings_by_position():
    p = P("x", "usage text", "desc", "epi", [], argparse.RawTextHelpFormatter, "+", None, None, "resolve",
          True, True, False)
    assert (p.prog, p.usage, p.description, p.epilog, p.prefix_chars, p.conflict_handler) == \
        ("x", "usage text", "desc", "epi", "+", "resolve")
    assert p.formatter_class is argparse.RawTextHelpFormatter and p.add_help and p.allow_abbrev
    assert p._CoreArgParser__bX is False and p.exit_on_error is False
