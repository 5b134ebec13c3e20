"""zeqkitrte: run-time environment for concurrent Python applications.

The modules of the package import one another by short names rooted at the
top-level packages ``_rfw``, ``_rfwa``, ``_rfwg`` and ``_rfwpia``. Each short
name is an alias of the module's full name below this package: importing
either name gives the same module object, loaded once.
"""
import importlib as _importlib
import importlib.machinery as _machinery
import sys as _sys
import threading as _threading

_ALIASES = {
    "_rfw": "zeqkitrte._vexa._rfw",
    "_rfwa": "zeqkitrte._vexaa._rfwa",
    "_rfwg": "zeqkitrte._vexag._rfwg",
    "_rfwpia": "zeqkitrte._vexapia._rfwpia",
}


def _FullName(name):
    top, dot, rest = name.partition(".")
    full = _ALIASES.get(top)
    return None if full is None else full + dot + rest


class _AliasLoader:
    """Hands out the module of the full name for its short name."""

    def __init__(self, fullName):
        self._fullName = fullName

    def create_module(self, spec):
        return _importlib.import_module(self._fullName)

    def exec_module(self, module):
        # The module of the full name is already executed.
        pass


class _AliasFinder:
    """Meta path finder of the short names."""

    @staticmethod
    def find_spec(name, path=None, target=None):
        full = _FullName(name)
        if full is None:
            return None
        return _machinery.ModuleSpec(name, _AliasLoader(full))

    @staticmethod
    def invalidate_caches():
        pass


_installLock = _threading.Lock()


def _InstallAliases():
    with _installLock:
        if not any(isinstance(f, type) and f.__name__ == "_AliasFinder" and f.__module__ == __name__
                   for f in _sys.meta_path):
            _sys.meta_path.insert(0, _AliasFinder)


_InstallAliases()
