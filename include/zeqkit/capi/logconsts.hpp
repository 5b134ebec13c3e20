// Log constants for the per-line paths of the logging modules: the values of
// the log types and levels, the rule of the level filter, the layout of the
// logging configuration word, and the native table of module logconsts
// (published as its module attribute _CAPI) through which a log call reads
// the configuration (one atomic word) without a lock or a look-up.
//
// The constants are the ones module logconsts builds its enumerations from;
// the header keeps no state.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace zeqkit::capi {

// ------------------------------------------------------------ log types

struct LogTypeDef {
    const char* name;
    int value;
    int group;  // value of the group member
};

// Definition order of _ELogType. Task-level types (prefix X) have the negated
// value of the framework type they are named after; every group is a
// framework type.
inline constexpr LogTypeDef kLogTypes[] = {
    {"FREE", 1, 1},          {"TRC", 10, 10},        {"XTRC", -10, 10},      {"DBG", 20, 20},
    {"XDBG", -20, 20},       {"INF", 30, 30},        {"XINF", -30, 30},      {"KPI", 40, 40},
    {"WNG", 50, 50},         {"XWNG", -50, 50},      {"WNG_URGENT", 51, 50}, {"ERR", 60, 60},
    {"XERR", -60, 60},       {"ERR_NSY", 61, 60},    {"XERR_NSY", -61, 60},  {"FTL", 70, 70},
    {"XFTL", -70, 70},       {"FTL_BU", 71, 70},     {"FTL_IE", 72, 70},     {"FTL_NIY", 73, 70},
    {"FTL_SOE", 74, 70},     {"FTL_SOX", 75, 70},    {"XFTL_SOX", -75, 70},  {"FTL_NERR", 76, 70},
};

namespace lt {
inline constexpr int kFree = 1, kTrc = 10, kDbg = 20, kInf = 30, kKpi = 40, kWng = 50, kWngUrgent = 51;
inline constexpr int kErr = 60, kErrNsy = 61, kFtl = 70, kFtlBu = 71, kFtlIe = 72, kFtlNiy = 73;
inline constexpr int kFtlSoe = 74, kFtlSox = 75;
inline constexpr int kOffset = 80;  // index of a value in the by-value tables
inline constexpr int kSlots = 2 * kOffset + 1;
}  // namespace lt

// Group value by log-type value (index value + lt::kOffset); 0 where no
// member has the value.
inline constexpr auto kGroupByValue = [] {
    struct Table {
        int v[lt::kSlots] = {};
    } t;
    for (const LogTypeDef& d : kLogTypes) t.v[d.value + lt::kOffset] = d.group;
    return t;
}();

constexpr int GroupOfValue(int v) { return v < -lt::kOffset || v > lt::kOffset ? 0 : kGroupByValue.v[v + lt::kOffset]; }

// ------------------------------------------------------------- log levels

namespace ll {
inline constexpr int kFatal = 10, kError = 20, kWarning = 30, kKpi = 40, kInfo = 50, kDebug = 60, kTrace = 70;
inline constexpr int kSlots = 8;  // indexed by value / 10
}  // namespace ll

// The level that a group needs to be enabled; 0: enabled at every level.
constexpr int RequiredLevel(int group) {
    switch (group) {
        case lt::kTrc: return ll::kTrace;
        case lt::kDbg: return ll::kDebug;
        case lt::kInf: return ll::kInfo;
        case lt::kKpi: return ll::kKpi;
        case lt::kWng: return ll::kWarning;
        case lt::kErr: return ll::kError;
        case lt::kFtl: return ll::kFatal;
        default: return 0;
    }
}

// Whether a level lets a log type (by value, group nonzero) through: free
// lines and urgent warnings pass every level.
constexpr bool LevelLetsThrough(int v, int level) {
    const int required = v == lt::kWngUrgent ? 0 : RequiredLevel(GroupOfValue(v));
    return required == 0 || level >= required;
}

// ---------------------------------------------------- logging configuration

// One word: bit 0 release mode, bit 1 VSystemExit mode, bits 8..15 the
// framework log level, bits 16..23 the user log level (level values).
inline constexpr std::uint32_t kCfgRel = 1u << 0;
inline constexpr std::uint32_t kCfgVse = 1u << 1;
inline constexpr int kCfgFwShift = 8;
inline constexpr int kCfgUserShift = 16;

constexpr std::uint32_t MakeCfg(bool rel, bool vse, int fw, int user) {
    return (rel ? kCfgRel : 0u) | (vse ? kCfgVse : 0u) | (static_cast<std::uint32_t>(fw) << kCfgFwShift) |
           (static_cast<std::uint32_t>(user) << kCfgUserShift);
}
constexpr int CfgFwLevel(std::uint32_t c) { return static_cast<int>((c >> kCfgFwShift) & 0xFFu); }
constexpr int CfgUserLevel(std::uint32_t c) { return static_cast<int>((c >> kCfgUserShift) & 0xFFu); }

// The level filter of the direct path for a log type by value: urgent
// warnings always pass; task-level types follow the user log level, the
// others the framework log level.
constexpr bool IsLogLevelEnabled(std::uint32_t c, int v) {
    if (v == lt::kWngUrgent) return true;
    if (GroupOfValue(v) == 0) return false;
    return LevelLetsThrough(v, v < 0 ? CfgUserLevel(c) : CfgFwLevel(c));
}

// ------------------------------------------------------------ native table

inline constexpr int kLogConstsApiVersion = 1;
inline constexpr const char* kLogConstsApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.logging.logconsts._CAPI";

struct LogConstsApi {
    int version;
    // The logging configuration word (see above); read with acquire order.
    const std::atomic<std::uint32_t>* config;
    PyTypeObject* logTypeCls;  // _ELogType
    // The _ELogType member of each value, index value + lt::kOffset; null
    // where no member has the value. Kept for the life of the interpreter.
    PyObject* const* logTypeByValue;
    // _LogUtil.GetLogTimestamp(), _LogUniqueID._GetNextUniqueID(): new
    // references, null with an error set.
    PyObject* (*Timestamp)();
    PyObject* (*NextUniqueID)();
};

// The value of a log-type member; -1000 for anything else (no error set).
inline constexpr int kNoLogType = -1000;
inline int LogTypeValue(const LogConstsApi* api, PyObject* o) {
    if (Py_TYPE(o) != api->logTypeCls) return kNoLogType;
    const long v = PyLong_AsLong(o);  // members of an integer enumeration are ints
    return v < -lt::kOffset || v > lt::kOffset ? kNoLogType : static_cast<int>(v);
}

// The member of a log-type value (borrowed), null where none.
inline PyObject* LogTypeMember(const LogConstsApi* api, int v) {
    return v < -lt::kOffset || v > lt::kOffset ? nullptr : api->logTypeByValue[v + lt::kOffset];
}

// The table of the module, imported through the import system; null with
// an error set.
inline const LogConstsApi* ImportLogConstsApi() {
    return zeqkit::ImportApi<LogConstsApi>("_rfw.fwssys.fwcore.logging.logconsts", kLogConstsApiName, kLogConstsApiVersion);
}

}  // namespace zeqkit::capi
