// Texts of the text database (module coretdbengine) as the other modules
// read them: what _CoreTDbEngine.GetText(_ECoreTextID.<id>) answers. Every
// request goes through the engine's native table (capi/textdb.hpp): no
// attribute look-up per request; the engine itself notices a GetText
// replaced on its class and calls that one instead.
//
// A module keeps one TextDb in its module state: Load() at its own load, or
// nothing, when the module loads before the text database may be imported;
// then the first request resolves it. An identifier named by its text is
// resolved once per name and kept; a
// per-line path (every log line) names its identifiers up front with
// HotTexts, which requests through the same table by index.
//
// Shared by many modules; keeps no state of its own: what it resolves lives
// in the TextDb object of the module that owns it.
#pragma once

#include <zeqkit/capi/textdb.hpp>
#include <zeqkit/pyapi.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zeqkit {

class TextDb {
public:
    static constexpr const char* kModule = "_rfw.fwtdb.coretdbengine";

    // Resolves the engine now; throws the import's error.
    void Load() {
        if (!Ensure()) throw pybind11::error_already_set();
    }

    // As GetText answers (a text, or None when the database has none): a new
    // reference, null with an error set.
    PyObject* Get(const char* id) {
        const Resolved* r = Ensure();
        if (!r) return nullptr;
        Ref hold;
        PyObject* tid = IdOf(r, id, hold);
        return tid ? r->api->GetText(tid) : nullptr;
    }
    // The same for an identifier member (borrowed).
    PyObject* Get(PyObject* tid) {
        const Resolved* r = Ensure();
        return r ? r->api->GetText(tid) : nullptr;
    }
    // The same; throws on error.
    pybind11::object Raw(const char* id) { return Steal(Get(id)); }
    // As Raw, for a text the module needs while it loads: one the engine can
    // give before its store is built does not build it.
    pybind11::object AtLoad(const char* id) {
        const Resolved* r = Ensure();
        if (!r) throw pybind11::error_already_set();
        Ref hold;
        PyObject* tid = IdOf(r, id, hold);
        return Steal(tid ? r->api->GetTextAtLoad(tid) : nullptr);
    }
    // The text, or the empty text when the database gives none; throws on error.
    pybind11::str Str(const char* id) { return AsStr(Raw(id)); }

    // _CoreTDbEngine and _ECoreTextID, for a module that also binds them.
    pybind11::object Engine() {
        Load();
        return pybind11::reinterpret_borrow<pybind11::object>(m_resolved.load(std::memory_order_acquire)->engine);
    }
    pybind11::object Ids() {
        Load();
        return pybind11::reinterpret_borrow<pybind11::object>(m_resolved.load(std::memory_order_acquire)->ids);
    }

    static pybind11::object Steal(PyObject* t) {
        if (!t) throw pybind11::error_already_set();
        return pybind11::reinterpret_steal<pybind11::object>(t);
    }
    static pybind11::str AsStr(pybind11::object t) {
        if (!PyUnicode_Check(t.ptr())) return pybind11::str("");
        return pybind11::reinterpret_steal<pybind11::str>(t.release());
    }

private:
    struct Resolved {
        const capi::TextDbApi* api;
        PyObject* engine;  // _CoreTDbEngine
        PyObject* ids;     // _ECoreTextID
    };
    // An identifier name and its member, once resolved. The name is claimed
    // first; a reader that finds it claimed but not yet resolved resolves it
    // for itself.
    struct IdSlot {
        std::atomic<const char*> name{nullptr};
        std::atomic<PyObject*> id{nullptr};
    };
    static constexpr std::size_t kSlots = 128;  // more names than a module requests

    // The resolved objects, or null with an error set. Concurrent first
    // calls may both import; the first to publish wins. What is published
    // is kept for the life of the process.
    const Resolved* Ensure() {
        if (const Resolved* r = m_resolved.load(std::memory_order_acquire)) return r;
        const capi::TextDbApi* api = capi::ImportTextDbApi();
        if (!api) return nullptr;
        Ref mod(PyImport_ImportModule(kModule));
        if (!mod) return nullptr;
        Ref engine(PyObject_GetAttrString(mod.get(), "_CoreTDbEngine"));
        if (!engine) return nullptr;
        Ref ids(PyObject_GetAttrString(mod.get(), "_ECoreTextID"));
        if (!ids) return nullptr;
        auto* mine = new Resolved{api, engine.get(), ids.get()};
        Resolved* expected = nullptr;
        if (!m_resolved.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
            delete mine;
            return expected;
        }
        engine.release();
        ids.release();
        return mine;
    }

    // The member of an identifier name (borrowed; hold keeps it when it
    // could not be kept in a slot), or null with an error set. Slots are
    // found by the name's text (a caller may build the name in a buffer);
    // a slot keeps its own copy of the name.
    PyObject* IdOf(const Resolved* r, const char* name, Ref& hold) {
        std::uint64_t h = 1469598103934665603ull;
        for (const char* c = name; *c; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
        const std::size_t start = static_cast<std::size_t>(h >> 57);
        for (std::size_t k = 0; k < kSlots; ++k) {
            IdSlot& slot = m_slots[(start + k) % kSlots];
            const char* seen = slot.name.load(std::memory_order_acquire);
            if (seen == nullptr) {
                char* mine = strdup(name);  // kept with the slot, for the life of the process
                if (!mine) break;
                if (slot.name.compare_exchange_strong(seen, mine, std::memory_order_acq_rel)) {
                    PyObject* id = PyObject_GetAttrString(r->ids, name);
                    if (id) slot.id.store(id, std::memory_order_release);  // kept for the life of the process
                    return id;
                }
                free(mine);  // another name took the slot first
            }
            if (std::strcmp(seen, name) == 0) {
                if (PyObject* id = slot.id.load(std::memory_order_acquire)) return id;
                break;
            }
        }
        hold = Ref(PyObject_GetAttrString(r->ids, name));
        return hold.get();
    }

    std::atomic<Resolved*> m_resolved{nullptr};
    IdSlot m_slots[kSlots];
};

// The texts of N identifiers, by index into the names given to Load().
template <std::size_t N>
class HotTexts {
public:
    // Imports the engine's table and resolves the identifiers; throws on
    // error. Called once (at the module's load, or by the first call that
    // needs the texts).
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
    pybind11::object Raw(std::size_t k) const { return TextDb::Steal(Get(k)); }
    // The text, or the empty text when the database gives none; throws on error.
    pybind11::str Str(std::size_t k) const { return TextDb::AsStr(Raw(k)); }

private:
    const capi::TextDbApi* m_api = nullptr;
    PyObject* m_ids[N] = {};
};

}  // namespace zeqkit
