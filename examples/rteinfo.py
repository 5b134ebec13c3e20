"""Prints the run-time environment's version and what it knows of the
machine and interpreter it runs on."""
import sys

from _rfw.fwssys.fwcore.types.commontypes import _FwVersion, _SystemInfo


def main():
    si = _SystemInfo
    print("zeqkitrte run-time environment", _FwVersion._GetRteVersionInfo())
    print("  front-end version     :", _FwVersion._GetFeVersionInfo())
    print("  interpreter           :", si._GetPythonVer(), "(supported)" if si._IsPyVersionSupported() else "(not supported)")
    print("  free-threaded 3.14+   :", si._IsPyVersionSupportedFTPython())
    print("  GIL disabled          :", si._IsGilDisabled())
    print("  platform              :", si._GetPlatform())
    print("  byte order            :", "little" if si._IsLittleEndian() else "big")
    print("  processor cores       :", si._GetCpuCoresCount())
    return 0 if si._IsGilDisabled() else 1


if __name__ == "__main__":
    sys.exit(main())
