// Native table of module coreargparser (published as its module attribute
// _CAPI): the module's own two classes for the start options, whatever the
// program binds under their names in the module's namespace.
//
// Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kCoreArgParserApiVersion = 1;
inline constexpr const char* kCoreArgParserApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.base.coreargparser._CAPI";
inline constexpr const char* kCoreArgParserModule = "_rfw.fwssys.fwcore.base.coreargparser";

struct CoreArgParserApi {
    int version;
    // The module's _CoreArgParser, built on the first request (which loads
    // argparse; never asked while the caller holds a lock): a borrowed
    // reference kept for the process, or null with the error set.
    PyObject* (*ParserClass)();
    // The module's _ParsedNamespace (the class Parse fills): a borrowed
    // reference kept for the process.
    PyObject* (*NamespaceClass)();
};

inline constexpr ApiKey<CoreArgParserApi> kCoreArgParserApiKey{kCoreArgParserModule, kCoreArgParserApiName,
                                                               kCoreArgParserApiVersion};

}  // namespace zeqkit::capi
