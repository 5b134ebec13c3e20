// Tables of native functions between modules. A module that offers native
// entry points fills a table (a struct whose first member is `int version`)
// and publishes it in a capsule as its attribute _CAPI; a module that needs
// them imports that module as usual and reads the table once, at its own
// load. No module links against another: the table is found through the
// import system only. The tables themselves live in capi/, one header per
// publishing module. Pure C API; keeps no state of its own.
#pragma once

#include <Python.h>

#include <atomic>

namespace zeqkit {

// Where the table Api is found: the module that publishes it, the name of
// its capsule and the version its readers expect. Each table has one, in its
// header in capi/, that every reader of the table names.
template <typename Api>
struct ApiKey {
    const char* module;
    const char* capsule;
    int version;
};

// Publishes a module's table as its attribute _CAPI (the table lives as long
// as the module's library). 0, or -1 with an error set.
template <typename Api>
int PublishApi(PyObject* module, Api* api, const char* capsuleName) {
    PyObject* cap = PyCapsule_New(api, capsuleName, nullptr);
    if (!cap) return -1;
    const int rc = PyObject_SetAttrString(module, "_CAPI", cap);
    Py_DECREF(cap);
    return rc;
}

// Reads the table a module publishes; null with an error set when the
// module cannot be imported or offers no table of this name and version.
template <typename Api>
const Api* ImportApi(const char* moduleName, const char* capsuleName, int version) {
    PyObject* mod = PyImport_ImportModule(moduleName);
    if (!mod) return nullptr;
    PyObject* cap = PyObject_GetAttrString(mod, "_CAPI");
    Py_DECREF(mod);
    if (!cap) return nullptr;
    auto* api = static_cast<const Api*>(PyCapsule_GetPointer(cap, capsuleName));
    Py_DECREF(cap);
    if (!api) return nullptr;
    if (api->version != version) {
        PyErr_Format(PyExc_ImportError, "%s: table version %d, expected %d", moduleName, api->version, version);
        return nullptr;
    }
    return api;
}
// The table a class holds in its attribute attr (a capsule of the name and
// version given), for the objects of exactly that class (the table names
// it). Null without an error when the class holds no such table, or one of
// another name or version (its objects are then served through their
// methods); null with an error set when reading the attribute fails.
template <typename Api>
const Api* ClassApi(PyTypeObject* cls, PyObject* attr, const char* capsuleName, int version) {
    PyObject* cap = nullptr;
    if (PyObject_GetOptionalAttr(reinterpret_cast<PyObject*>(cls), attr, &cap) < 0 || !cap) return nullptr;
    auto* api = static_cast<const Api*>(PyCapsule_GetPointer(cap, capsuleName));
    Py_DECREF(cap);
    if (!api) {
        PyErr_Clear();  // not a table of this name
        return nullptr;
    }
    return api->version == version ? api : nullptr;
}

// The same, for the table of a key.
template <typename Api>
const Api* ImportApi(const ApiKey<Api>& key) {
    return ImportApi<Api>(key.module, key.capsule, key.version);
}

// A module's table imported by the first call that needs it and kept: for
// a module that only some later call needs (a run that never makes that
// call never loads it). Get answers null with an error set when the import
// or the table fails (a later call tries again); two first callers may both
// read it, and find the same table. Lives in the caller's module state or
// at namespace scope.
template <typename Api>
class LateApi {
public:
    constexpr LateApi(const char* moduleName, const char* capsuleName, int version)
        : m_module(moduleName), m_capsule(capsuleName), m_version(version) {}
    constexpr explicit LateApi(const ApiKey<Api>& key) : LateApi(key.module, key.capsule, key.version) {}

    const Api* Get() {
        const Api* api = m_api.load(std::memory_order_acquire);
        if (api) return api;
        api = ImportApi<Api>(m_module, m_capsule, m_version);
        if (api) m_api.store(api, std::memory_order_release);
        return api;  // static in the module's library
    }

    // The table when a call has imported it already, else null (no import).
    const Api* IfBound() const { return m_api.load(std::memory_order_acquire); }

private:
    const char* m_module;
    const char* m_capsule;
    int m_version;
    std::atomic<const Api*> m_api{nullptr};
};

// A module's table taken once that module is loaded, without importing it:
// for a caller that meets the module's objects only after something else
// loaded the module (no such object exists before). Get answers null,
// without an error, while the module is not (completely) loaded, and keeps
// the table once found; lives in the caller's module state.
template <typename Api>
class LoadedApi {
public:
    LoadedApi(const char* moduleName, const char* capsuleName, int version)
        : m_module(moduleName), m_capsule(capsuleName), m_version(version) {}
    explicit LoadedApi(const ApiKey<Api>& key) : LoadedApi(key.module, key.capsule, key.version) {}

    // (The found table is read inline: the look-up is a call of its own.)
    const Api* Get() {
        const Api* api = m_api.load(std::memory_order_acquire);
        return api ? api : Find(false);
    }
    // The table if Get found it already (null otherwise): no look-up.
    const Api* Found() const { return m_api.load(std::memory_order_acquire); }

    // As Get, but a table that the loaded module publishes under another
    // capsule name or version (a library built against another version of
    // that module) answers null with an ImportError set; null without an
    // error while the module is not loaded or has not published its table yet.
    const Api* GetChecked() { return Find(true); }

private:
    // The table once the module is loaded; report: keep the error of a table
    // of another name or version (ImportApi's) instead of clearing it.
    const Api* Find(bool report) {
        const Api* api = m_api.load(std::memory_order_acquire);
        if (api) return api;
        PyObject* name = m_name.load(std::memory_order_acquire);
        if (!name) {
            name = PyUnicode_InternFromString(m_module);  // kept
            if (!name) return PyErr_Clear(), nullptr;
            m_name.store(name, std::memory_order_release);
        }
        PyObject* mod = PyImport_GetModule(name);
        if (!mod) return PyErr_Clear(), nullptr;
        Py_DECREF(mod);
        api = ImportApi<Api>(m_module, m_capsule, m_version);
        if (!api) {
            // no _CAPI yet: the module is still loading
            if (!report || PyErr_ExceptionMatches(PyExc_AttributeError)) return PyErr_Clear(), nullptr;
            if (!PyErr_ExceptionMatches(PyExc_ImportError)) {  // not a capsule of that name
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "%s: no table %s", m_module, m_capsule);
            }
            return nullptr;
        }
        m_api.store(api, std::memory_order_release);
        return api;  // static in the module's library
    }

    const char* m_module;
    const char* m_capsule;
    int m_version;
    std::atomic<PyObject*> m_name{nullptr};
    std::atomic<const Api*> m_api{nullptr};
};

// Finds a table that a class offers in a class attribute (a capsule) instead
// of its module's _CAPI: the table when an object is exactly of the class
// that offers it (the table's member Owner, ownerType by default), null
// without an error for any other object (a subclass, a test double), which
// the caller then reaches through its members. Remembers the table found and
// the last class without one, so a hot path pays one type comparison; lives
// in the caller's module state.
template <typename Api, PyTypeObject* Api::*Owner = &Api::ownerType>
class ClassApiFinder {
public:
    ClassApiFinder(const char* attr, const char* capsuleName, int version)
        : m_attr(attr), m_name(capsuleName), m_version(version) {}

    const Api* Of(PyObject* obj) {
        PyTypeObject* t = Py_TYPE(obj);
        const Api* api = m_api.load(std::memory_order_acquire);
        if (api && api->*Owner == t) return api;
        if (m_none.load(std::memory_order_acquire) == t) return nullptr;
        api = Look(t);
        if (api) {
            m_api.store(api, std::memory_order_release);
        } else {
            m_none.store(t, std::memory_order_release);
        }
        return api;
    }

private:
    const Api* Look(PyTypeObject* t) const {
        PyObject* cap = nullptr;
        if (PyObject_GetOptionalAttrString(reinterpret_cast<PyObject*>(t), m_attr, &cap) < 0) PyErr_Clear();
        if (!cap) return nullptr;
        const Api* api = nullptr;
        if (PyCapsule_IsValid(cap, m_name)) api = static_cast<const Api*>(PyCapsule_GetPointer(cap, m_name));
        Py_DECREF(cap);
        if (!api || api->version != m_version || api->*Owner != t) return nullptr;
        return api;  // static in the offering module's library
    }

    const char* m_attr;
    const char* m_name;
    int m_version;
    std::atomic<const Api*> m_api{nullptr};
    std::atomic<PyTypeObject*> m_none{nullptr};
};

}  // namespace zeqkit
