"""Prints the run-time environment's version and what it knows of the
machine and interpreter it runs on."""
import sys

import time

_T0 = time.perf_counter()

from _rfw.fwssys.fwcore.logging import logport
from _rfw.fwssys.fwcore.logging.logconsts import _ELogLevel, _LogConfig
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd, _FwVersion, _SystemInfo


def main():
    si = _SystemInfo
    print("zeqkitrte run-time environment", _FwVersion._GetRteVersionInfo())
    print("  front-end version     :", _FwVersion._GetFeVersionInfo())
    print("  interpreter           :", si._GetPythonVer(), "(supported)" if si._IsPyVersionSupported() else "(not supported)")
    print("  version 3.13 or later :", si._IsPyVersionSupportedFTPython(), "(the first with a free-threaded build)")
    print("  GIL disabled          :", si._IsGilDisabled())
    print("  platform              :", si._GetPlatform())
    print("  byte order            :", "little" if si._IsLittleEndian() else "big")
    print("  processor cores       :", si._GetCpuCoresCount())
    # A KPI line through the framework's logging interface, printed directly
    # (no log manager runs yet) at the framework log level KPI, as the start
    # options would set it.
    _LogConfig._DepInjection(_EDepInjCmd.eInject, eLogLevel_=_ELogLevel.eKPI)
    logport._LogKPI("run-time environment loaded in {:.1f} ms".format((time.perf_counter() - _T0) * 1e3))
    return 0 if si._IsGilDisabled() else 1


if __name__ == "__main__":
    sys.exit(main())
