"""Opens a freshly linked library of the package with immediate binding, as
the interpreter opens an extension module, and fails the build when that
does not work (an undefined function): the package's loader opens its
libraries with lazy binding (src/zeqkitrte/_libload.cpp), which would only
fail at the function's first call. The failing library is removed, so that
the next build links it again instead of taking it as up to date.
Usage: checkbind.py <library>"""
import ctypes
import os
import sys


def main(path):
    try:
        ctypes.CDLL(path, os.RTLD_NOW | os.RTLD_LOCAL)
    except OSError as e:
        try:
            os.remove(path)
        except OSError:
            pass
        sys.exit(f"{path}: does not load with immediate binding: {e}")


if __name__ == "__main__":
    main(sys.argv[1])
