"""zeqkitrte: run-time environment for concurrent Python applications.

The modules of the package import one another by short names rooted at the
top-level packages ``_rfw``, ``_rfwa``, ``_rfwg`` and ``_rfwpia``. Each short
name is an alias of the module's full name below this package: importing
either name gives the same module object, loaded once.
"""
import builtins as _builtins
import gc as _gc
import importlib as _importlib
import importlib.machinery as _machinery
import io as _io
import os as _os
import sys as _sys
import _thread

_ALIASES = {
    "_rfw": "zeqkitrte._vexa._rfw",
    "_rfwa": "zeqkitrte._vexaa._rfwa",
    "_rfwg": "zeqkitrte._vexag._rfwg",
    "_rfwpia": "zeqkitrte._vexapia._rfwpia",
}
_PREFIX = __name__ + "."


def _FullName(name):
    top, dot, rest = name.partition(".")
    full = _ALIASES.get(top)
    return None if full is None else full + dot + rest


class _CollectorPause:
    """Automatic garbage collection held off while modules of the package
    load.

    Loading a module creates its classes, functions and tables: many
    long-lived objects and next to no garbage. The interpreter's automatic
    collection, triggered by the growing number of objects, would walk the
    whole heap several times meanwhile and find nothing to free. The first
    load that begins turns automatic collection off, if it is on, and the
    last one that ends (normally or by an exception) turns it back on, so
    that collection resumes with the next allocations as usual; the
    thresholds are never touched, a program that had it off finds it off,
    and a collection that the program asks for (gc.collect) runs as always.
    Loads on several threads share one pause.
    """

    def __init__(self):
        self._lock = _thread.allocate_lock()
        self._depth = 0       # loads under way
        self._paused = False  # this pause turned collection off

    def __enter__(self):
        with self._lock:
            if self._depth == 0 and _gc.isenabled():
                _gc.disable()
                self._paused = True
            self._depth += 1

    def __exit__(self, *exc):
        with self._lock:
            self._depth -= 1
            if self._depth == 0 and self._paused:
                self._paused = False
                _gc.enable()
        return False


_loading = _CollectorPause()


def _interruptOf(err):
    """The keyboard interrupt behind an import error, or None.

    A Ctrl-C that arrives while an extension module initialises leaves the
    module's initialiser as an ImportError caused by the interrupt."""
    seen = 0
    cause = err.__cause__
    while cause is not None and seen < 64:
        if isinstance(cause, KeyboardInterrupt):
            return cause
        cause, seen = cause.__cause__, seen + 1
    return None


class _ExtensionLoader(_machinery.ExtensionFileLoader):
    """The interpreter's loader of an extension module of the package, run
    under the collector pause. A Ctrl-C during the load reaches the caller as
    the KeyboardInterrupt it is, not as a failed import."""

    def create_module(self, spec):
        with _loading:
            try:
                return super().create_module(spec)
            except ImportError as e:
                kbi = _interruptOf(e)
                if kbi is None:
                    raise
                raise kbi from None

    def exec_module(self, module):
        with _loading:
            try:
                super().exec_module(module)
            except ImportError as e:
                kbi = _interruptOf(e)
                if kbi is None:
                    raise
                raise kbi from None


def _PlainInits():
    """The package initialisers that hold comments only, as the build listed
    them: path -> (size, modification time in ns). Empty when the list is
    missing or cannot be read whole."""
    plain = {}
    try:
        f = _io.FileIO(__path__[0] + "/_plaininits.txt")
        try:
            text = f.readall().decode()
        finally:
            f.close()
        for line in text.splitlines():
            rel, size, mtime = line.split("\t")
            plain[__path__[0] + "/" + rel] = (int(size), int(mtime))
    except (OSError, ValueError):
        return {}
    return plain


_plainInits = _PlainInits()


class _SourceLoader(_machinery.SourceFileLoader):
    """The interpreter's loader of a source module of the package (the
    package initialisers), run under the collector pause, reading its files
    through the raw file under the buffered reader that io.open_code gives.

    Most package initialisers hold comments only: running one leaves the
    package module as the import system made it, with the interpreter's
    builtins entered. Such a file, while its size and time stamp are those
    the build listed (_plainInits), is not read, nor its byte code; the
    module gets the builtins entry that running it would give. Any other
    file (one changed since the build among them) is read and run.

    The free-threaded interpreter closes a buffered reader under the
    reader's own lock and flushes it under that lock again: the second take
    waits for itself, giving up the processor a few dozen times before it
    parks. On an idle machine that costs little; on a busy one each give-up
    hands the processor to another process, and a file read takes tens of
    milliseconds. The raw file is read whole and closed first, which leaves
    the buffered reader (still empty) closed too, with nothing to flush.
    """

    def get_data(self, path):
        f = _io.open_code(str(path))
        if type(f) is not _io.BufferedReader:
            # an open-code hook's own kind of file
            with f:
                return f.read()
        raw = f.raw
        try:
            return raw.readall()
        finally:
            raw.close()

    def exec_module(self, module):
        listed = _plainInits.get(self.path)
        if listed is not None:
            try:
                st = _os.stat(self.path)
            except OSError:
                st = None
            if st is not None and (st.st_size, st.st_mtime_ns) == listed:
                module.__dict__.setdefault("__builtins__", _builtins.__dict__)
                return
        with _loading:
            super().exec_module(module)


_LOADERS = {
    _machinery.ExtensionFileLoader: _ExtensionLoader,
    _machinery.SourceFileLoader: _SourceLoader,
}


# The kinds of module file the path finder tries, in its order: extension
# modules, then source files (the package ships no file of byte code alone).
_KINDS = tuple((suffix, _ExtensionLoader) for suffix in _machinery.EXTENSION_SUFFIXES) + \
    tuple((suffix, _SourceLoader) for suffix in _machinery.SOURCE_SUFFIXES)
_fileSpec = _importlib._bootstrap_external.spec_from_file_location


class _Tree:
    """The files of the package's directories, each directory listed once.

    A module of the package is looked up in its parent's directory as the
    path finder would look it up (a package directory with its initialiser
    first, then a module file of each kind in the path finder's order) and
    gets the spec the path finder would give it. The path finder, though,
    checks the directory's time stamp and each file it finds again on every
    look-up, and runs its look-up in several layers of Python code: for the
    package's modules, which are installed with the package and do not
    change under a running program, that cost several milliseconds per
    import of the whole package. What the listing does not answer (a name it
    does not hold, a directory without an initialiser) goes to the path
    finder, and importlib.invalidate_caches() drops the listings.
    """

    def __init__(self):
        self._listings = {}  # directory -> frozenset of its entries

    def _names(self, directory):
        names = self._listings.get(directory)
        if names is None:
            try:
                names = frozenset(_os.listdir(directory))
            except OSError:
                names = frozenset()
            # one item stored: a thread that listed the same directory at
            # the same time stores an equal set
            self._listings[directory] = names
        return names

    def find_spec(self, name, path):
        """The spec of a module of the package, or None for the path
        finder to decide."""
        if path is None:
            return None
        tail = name.rpartition(".")[2]
        for entry in path:
            if type(entry) is not str or not entry.startswith("/") or entry.endswith("/"):
                return None
            names = self._names(entry)
            if tail in names:
                sub = entry + "/" + tail
                inner = self._names(sub)
                for suffix, loader in _KINDS:
                    if "__init__" + suffix in inner:
                        origin = sub + "/__init__" + suffix
                        return _fileSpec(name, origin, loader=loader(name, origin), submodule_search_locations=[sub])
            for suffix, loader in _KINDS:
                if tail + suffix in names:
                    origin = entry + "/" + tail + suffix
                    return _fileSpec(name, origin, loader=loader(name, origin), submodule_search_locations=None)
            if tail in names:
                return None  # a directory without an initialiser
        return None

    def invalidate(self):
        self._listings.clear()


_tree = _Tree()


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
    """Meta path finder of the short names, and of the full names below the
    package: these are found in the package's directories (_Tree) or else by
    the interpreter's path finder, and loaded by its loaders, run under the
    collector pause (_LOADERS).

    It is asked first for every import of the process: any other name is
    answered by a string test and a dictionary look-up.
    """

    @staticmethod
    def find_spec(name, path=None, target=None):
        if name.startswith(_PREFIX):
            spec = _tree.find_spec(name, path)
            if spec is not None:
                return spec
            spec = _machinery.PathFinder.find_spec(name, path, target)
            if spec is not None:
                own = _LOADERS.get(type(spec.loader))
                if own is not None:
                    spec.loader = own(spec.loader.name, spec.loader.path)
            return spec
        full = _FullName(name)
        if full is None:
            return None
        return _machinery.ModuleSpec(name, _AliasLoader(full))

    @staticmethod
    def invalidate_caches():
        _tree.invalidate()


def _SharedNames():
    """The owner of the names the package's libraries share (_sharednames),
    loaded before any other library of the package, as the interpreter
    loads an extension module but not entered in sys.modules: it is a tool
    of the package's libraries, not a module they or a program import."""
    name = _PREFIX + "_sharednames"
    loader = _machinery.ExtensionFileLoader(name, __path__[0] + "/_sharednames" + _machinery.EXTENSION_SUFFIXES[0])
    spec = _machinery.ModuleSpec(name, loader, origin=loader.path)
    owner = loader.create_module(spec)
    loader.exec_module(owner)
    return owner


_sharednames = _SharedNames()

_installLock = _thread.allocate_lock()


def _InstallAliases():
    with _installLock:
        if not any(isinstance(f, type) and f.__name__ == "_AliasFinder" and f.__module__ == __name__
                   for f in _sys.meta_path):
            _sys.meta_path.insert(0, _AliasFinder)


_InstallAliases()
