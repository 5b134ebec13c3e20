// Texts of the text database (module coretdbengine) as the other modules
// read them: _CoreTDbEngine.GetText(_ECoreTextID.<id>). The engine's GetText
// is looked up on the class at every call (it may be replaced), the class
// and the identifier class are resolved once.
//
// A module keeps one TextDb in its module state: Load() at its own load, or
// nothing, when the module loads before the text database may be imported;
// then the first request resolves it.
//
// On a per-line path (every log line) a module uses HotTexts instead: the
// identifiers it prints are resolved once, and a request goes through the
// engine's native table (capi/textdb.hpp) without any look-up; a GetText
// replaced on the class is not seen there. Shared by many modules; keeps no
// state of its own.
#pragma once

#include <zeqkit/capi/textdb.hpp>
#include <zeqkit/pyapi.hpp>

#include <pybind11/pybind11.h>

#include <atomic>

namespace zeqkit {

class TextDb {
public:
    static constexpr const char* kModule = "_rfw.fwtdb.coretdbengine";

    // Resolves the engine now; throws the import's error.
    void Load() {
        if (!Ensure()) throw pybind11::error_already_set();
    }

    // The text of an identifier, as GetText answers (a text, or None when
    // the database has none): a new reference, null with an error set.
    PyObject* Get(const char* id) {
        const Resolved* r = Ensure();
        if (!r) return nullptr;
        Ref tid(PyObject_GetAttrString(r->ids, id));
        if (!tid) return nullptr;
        return PyObject_CallMethodOneArg(r->engine, r->getText, tid.get());
    }
    // The same; throws on error.
    pybind11::object Raw(const char* id) {
        PyObject* t = Get(id);
        if (!t) throw pybind11::error_already_set();
        return pybind11::reinterpret_steal<pybind11::object>(t);
    }
    // The text, or the empty text when the database gives none; throws on error.
    pybind11::str Str(const char* id) {
        pybind11::object t = Raw(id);
        if (!PyUnicode_Check(t.ptr())) return pybind11::str("");
        return pybind11::reinterpret_steal<pybind11::str>(t.release());
    }

    // _CoreTDbEngine and _ECoreTextID, for a module that also binds them.
    pybind11::object Engine() {
        Load();
        return pybind11::reinterpret_borrow<pybind11::object>(m_resolved.load(std::memory_order_acquire)->engine);
    }
    pybind11::object Ids() {
        Load();
        return pybind11::reinterpret_borrow<pybind11::object>(m_resolved.load(std::memory_order_acquire)->ids);
    }

private:
    struct Resolved {
        PyObject* engine;   // _CoreTDbEngine
        PyObject* ids;      // _ECoreTextID
        PyObject* getText;  // "GetText", interned
    };

    // The resolved objects, or null with an error set. Concurrent first
    // calls may both import; the first to publish wins. What is published
    // is kept for the life of the process.
    const Resolved* Ensure() {
        if (const Resolved* r = m_resolved.load(std::memory_order_acquire)) return r;
        Ref mod(PyImport_ImportModule(kModule));
        if (!mod) return nullptr;
        Ref engine(PyObject_GetAttrString(mod.get(), "_CoreTDbEngine"));
        if (!engine) return nullptr;
        Ref ids(PyObject_GetAttrString(mod.get(), "_ECoreTextID"));
        if (!ids) return nullptr;
        PyObject* name = InternOrNull("GetText");
        if (!name) return nullptr;
        auto* mine = new Resolved{engine.get(), ids.get(), name};
        Resolved* expected = nullptr;
        if (!m_resolved.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
            delete mine;
            return expected;
        }
        engine.release();
        ids.release();
        return mine;
    }

    std::atomic<Resolved*> m_resolved{nullptr};
};

// The texts of N identifiers, by index into the names given to Load().
template <std::size_t N>
class HotTexts {
public:
    // Imports the engine's table and resolves the identifiers; throws on
    // error. Called once (at the module's load, or under a function-local
    // static's initialisation).
    void Load(const char* const (&names)[N]) {
        m_api = capi::ImportTextDbApi();
        if (!m_api) throw pybind11::error_already_set();
        Ref mod(PyImport_ImportModule(TextDb::kModule));
        if (!mod) throw pybind11::error_already_set();
        Ref ids(PyObject_GetAttrString(mod.get(), "_ECoreTextID"));
        if (!ids) throw pybind11::error_already_set();
        for (std::size_t k = 0; k < N; ++k) {
            m_ids[k] = PyObject_GetAttrString(ids.get(), names[k]);  // kept for the life of the process
            if (!m_ids[k]) throw pybind11::error_already_set();
        }
    }

    // The identifier member of an index (borrowed).
    PyObject* Id(std::size_t k) const { return m_ids[k]; }
    // As GetText answers: a new reference, null with an error set.
    PyObject* Get(std::size_t k) const { return m_api->GetText(m_ids[k]); }
    // The same; throws on error.
    pybind11::object Raw(std::size_t k) const {
        PyObject* t = Get(k);
        if (!t) throw pybind11::error_already_set();
        return pybind11::reinterpret_steal<pybind11::object>(t);
    }
    // The text, or the empty text when the database gives none; throws on error.
    pybind11::str Str(std::size_t k) const {
        pybind11::object t = Raw(k);
        if (!PyUnicode_Check(t.ptr())) return pybind11::str("");
        return pybind11::reinterpret_steal<pybind11::str>(t.release());
    }

private:
    const capi::TextDbApi* m_api = nullptr;
    PyObject* m_ids[N] = {};
};

}  // namespace zeqkit
