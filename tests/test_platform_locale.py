"""The platform tests of _SystemInfo answer as the case-insensitive regular
expression of their name does in every locale of the C library (the
interpreter takes its character type from the environment at start)."""
import os
import shutil
import subprocess

import pytest

from conftest import run_py

PLATFORM = r"""
import locale, os, re
from _rfw.fwssys.fwcore.types.commontypes import _SystemInfo as SI
system = os.uname().sysname
assert locale.setlocale(locale.LC_CTYPE) == LOCALE, locale.setlocale(locale.LC_CTYPE)
names = [system, system.upper(), system.lower(), system.swapcase(), "Windows", "x" + system]
got = [SI._SystemInfo__IsPlatform(n) for n in names]
ref = [re.match("^{}$".format(n), system, re.IGNORECASE) is not None for n in names]
assert got == ref, (names, got, ref)
print("ok")
"""


# Locales whose single-byte case mapping of "I" and "i" is not ASCII's.
@pytest.mark.parametrize("name, charmap", [("tr_TR", "UTF-8"), ("tr_TR", "ISO-8859-9")])
def test_platform_names_compare_case_blind_in_any_locale(tmp_path, name, charmap):
    if not shutil.which("localedef") or not os.path.exists(f"/usr/share/i18n/locales/{name}"):
        pytest.skip("no locale sources to build the locale from")
    loc = f"{name}.{charmap}"
    made = subprocess.run(["localedef", "-i", name, "-f", charmap, str(tmp_path / loc)],
                          capture_output=True, text=True, timeout=120)
    if not (tmp_path / loc).exists():
        pytest.skip(f"localedef could not build {loc}: {made.stderr[-500:]}")
    r = run_py(f"LOCALE = {loc!r}\n" + PLATFORM, env={"LOCPATH": str(tmp_path), "LC_ALL": loc}, timeout=120)
    assert r.returncode == 0 and r.stdout.split() == ["ok"], r.stdout + r.stderr
