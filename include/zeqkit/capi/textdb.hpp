// Native entry of the text database engine (module coretdbengine), published
// as its module attribute _CAPI, for the modules that request texts on a hot
// path (every log line). A client imports the module as usual, reads the
// table at its own load and resolves the text identifiers it needs once.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kTextDbApiVersion = 2;
inline constexpr const char* kTextDbApiName = "zeqkitrte._vexa._rfw.fwtdb.coretdbengine._CAPI";

struct TextDbApi {
    int version;
    // _CoreTDbEngine.GetText(id): a new reference, null with an error set.
    PyObject* (*GetText)(PyObject* id);
    // The same for a module that loads: before the first request builds the
    // store, a text the built-in table holds is given without building it.
    PyObject* (*GetTextAtLoad)(PyObject* id);
};

// The table of the module, imported through the import system; null with
// an error set.
inline const TextDbApi* ImportTextDbApi() {
    return zeqkit::ImportApi<TextDbApi>("_rfw.fwtdb.coretdbengine", kTextDbApiName, kTextDbApiVersion);
}

}  // namespace zeqkit::capi
