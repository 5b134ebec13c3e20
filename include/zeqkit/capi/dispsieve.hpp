// Native table of module dispsieve (published as its module attribute
// _CAPI): what the per-message readers of a dispatch filter (the
// registration cards and the registry of dispdirectory) read of a filter of
// exactly filterType (compare Py_TYPE() first; a filter of a derived class is
// read through its properties), without an interpreter call.
//
// A filter never changes after its construction but may be cleaned up
// meanwhile, which a reader sees as an invalid filter: IsValid answers 0,
// Field answers None, Kinds answers 0. Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

namespace sievefield {
// The seven fields, in the filter's slot order.
enum Field : int { kCluster = 0, kLabel, kSender, kReceiver, kChannel, kType, kDefault, kCount };
}  // namespace sievefield

// The classification of a valid filter (Kinds), each bit what the
// like-named property answers.
namespace sievekind {
enum Bit : unsigned {
    kDontCareType = 1u << 0,
    kDontCareChannel = 1u << 1,      // isDontCareChanel
    kInternal = 1u << 2,             // isInternalMessageFilter
    kExternal = 1u << 3,             // isExternalMessageFilter
    kCustom = 1u << 4,               // isCustomMessageFilter
    kDontCareCluster = 1u << 5,
    kDontCareLabel = 1u << 6,
    kDontCareSender = 1u << 7,
    kDontCareReceiver = 1u << 8,
    kBroadcast = 1u << 9,            // isBroadcastFilter
    kGlobalBroadcast = 1u << 10,
    kFwBroadcast = 1u << 11,
    kXTaskBroadcast = 1u << 12,
    kDefaultFilter = 1u << 13,       // isDefaultDispatchFilter
};
}  // namespace sievekind

inline constexpr int kDispSieveApiVersion = 1;
inline constexpr const char* kDispSieveApiName = "zeqkitrte._vexa._rfw.fwssys.fwmsg.disp.dispsieve._CAPI";
inline constexpr const char* kDispSieveModule = "_rfw.fwssys.fwmsg.disp.dispsieve";

struct DispSieveApi {
    int version;
    PyTypeObject* filterType;               // _DispatchFilter
    int (*IsValid)(PyObject* flt);          // isValid: 1 or 0
    // A field by sievefield (a new reference; None when unset).
    PyObject* (*Field)(PyObject* flt, int field);
    // The sievekind bits of a valid filter; 0 for an invalid one.
    unsigned (*Kinds)(PyObject* flt);
};

inline const DispSieveApi* ImportDispSieveApi() {
    return ImportApi<DispSieveApi>(kDispSieveModule, kDispSieveApiName, kDispSieveApiVersion);
}

}  // namespace zeqkit::capi
