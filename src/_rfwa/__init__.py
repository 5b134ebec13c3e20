# Short import name of a package of zeqkitrte: this module stands aside for
# the package of the full name, so that both names give one module object.
import sys as _sys

import zeqkitrte as _zeqkitrte  # installs the alias finder

_sys.modules[__name__] = __import__(_zeqkitrte._FullName(__name__), fromlist=["*"])
