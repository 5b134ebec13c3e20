// Native table of module corerteconfig (published as its module attribute
// _CAPI): the run-time configuration _CoreRteConfig read without a call into
// the interpreter. The feature switches and the subsystem share ask it per
// message, per task start and per send.
//
// A configuration keeps its whole state for readers in one 64-bit word:
//   - bits 0-31: the policy mask (the _EFwRtePolicyID flags committed),
//   - kPresent: the mask is present (cleared by the clean-up),
//   - kMessage: a refused request left its message,
//   - kFrozen:  the frozen flag (set by the start call's freeze).
// A request commits with one store of the word, so a reader sees the
// configuration wholly before or wholly after it. Every query is one atomic
// load and a bit test: no lock, no interpreter call.
//
// Lifetime: the module keeps every configuration it ever registered as the
// singleton for the life of the process, and a configuration's word never
// moves, so the word of "the current singleton" handed out here stays
// readable for the process even after a clean-up and a new singleton.
//
// Keeps no state of its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace zeqkit::capi {

inline constexpr int kRteConfigApiVersion = 1;
inline constexpr const char* kRteConfigApiName = "zeqkitrte._vexaa._rfwa.corerteconfig._CAPI";
inline constexpr const char* kRteConfigModule = "_rfwa.corerteconfig";

namespace rtecfg {

using Word = std::atomic<std::uint64_t>;

inline constexpr std::uint64_t kMaskBits = 0xFFFFFFFFull;
inline constexpr std::uint64_t kPresent = 1ull << 32;
inline constexpr std::uint64_t kMessage = 1ull << 33;
inline constexpr std::uint64_t kFrozen = 1ull << 34;

// The policies, in the order of the _EFwRtePolicyID members; the table
// gives the flag (the member's value) of each.
enum Policy : int {
    kAutoStopByDefault,
    kAutoStop,
    kForcedAutoStop,
    kTerminalMode,
    kSubSysMsgDisabled,
    kSubSysMPDisabled,
    kSubSysMPXcpTrackingDisabled,
    kLogRDConsoleSinkDisabled,
    kLogRDFileSinkEnabled,
    kLogRDTcpSinkEnabled,
    kPolicyCount
};

// The answers of the configuration's queries, from one word.
inline bool IsValid(std::uint64_t w) { return (w & (kPresent | kMessage)) == kPresent; }
inline bool IsFrozen(std::uint64_t w) { return (w & (kPresent | kMessage | kFrozen)) == (kPresent | kFrozen); }
// Whether any of the flags is set in the committed mask (false once cleaned up).
inline bool HasAny(std::uint64_t w, std::uint64_t flags) { return (w & kPresent) != 0 && (w & flags & kMaskBits) != 0; }

}  // namespace rtecfg

struct RteConfigApi {
    int version;
    PyTypeObject* configType;  // _CoreRteConfig
    // The flag of each policy (rtecfg::Policy), read at the module's load.
    std::uint32_t flags[rtecfg::kPolicyCount];

    // The current singleton, created on demand (the interpreter's
    // _GetInstance() when none is registered): borrowed, valid for the
    // process; null with an exception set when the creation failed.
    PyObject* (*Current)();
    // The word of the current singleton, created on demand; null with an
    // exception set when the creation failed.
    const rtecfg::Word* (*CurrentWord)();
    // The word of a configuration the caller holds (kept by the caller for
    // as long as it reads the word); null, without an exception, for an
    // object that is no _CoreRteConfig or was never constructed.
    const rtecfg::Word* (*WordOf)(PyObject* config);
};

// The word of a configuration, read now.
inline std::uint64_t LoadWord(const rtecfg::Word* w) { return w->load(std::memory_order_acquire); }
// Whether policy p is set in the configuration whose word is w.
inline bool IsPolicySet(const RteConfigApi* api, const rtecfg::Word* w, rtecfg::Policy p) {
    return rtecfg::HasAny(LoadWord(w), api->flags[p]);
}

inline const RteConfigApi* ImportRteConfigApi() {
    return ImportApi<RteConfigApi>(kRteConfigModule, kRteConfigApiName, kRteConfigApiVersion);
}

}  // namespace zeqkit::capi
