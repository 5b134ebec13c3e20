// Native table of module lifemontlb (published as its module attribute
// _CAPI): the report a task makes to its dynamic monitor record on every
// phase change and run cycle, without an interpreter call. Keeps no state of
// its own.
#pragma once

#include <zeqkit/capsule.hpp>

#include <Python.h>

namespace zeqkit::capi {

inline constexpr int kLifeMonTlbApiVersion = 2;  // 2: UpdatePhase
inline constexpr const char* kLifeMonTlbApiName = "zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lcmn.lifemontlb._CAPI";
inline constexpr const char* kLifeMonTlbModule = "_rfw.fwssys.fwcore.lc.lcmn.lifemontlb";

struct LifeMonTlbApi {
    int version;
    PyTypeObject* dynamicType;  // _LcDynamicTLB
    // What rec._isDummyTLB and then rec._UpdateDynTLB(euRNumber_=eu,
    // xphaseID_=xph, tskState_=tst, bCleanedUp_=clean) do (null or None:
    // unchanged; the placeholder record is left alone), natively for a
    // record of exactly dynamicType whose class keeps both members: 1 done,
    // 0 when the caller goes through the members (any other record), -1
    // with an exception set.
    int (*Update)(PyObject* rec, PyObject* eu, PyObject* xph, PyObject* tst, PyObject* clean);
    // Since version 2. Update(rec, null, xph, null, null): the report of a
    // phase set (xph not null), answered as Update answers.
    int (*UpdatePhase)(PyObject* rec, PyObject* xph);
};

inline constexpr ApiKey<LifeMonTlbApi> kLifeMonTlbApiKey{kLifeMonTlbModule, kLifeMonTlbApiName, kLifeMonTlbApiVersion};

}  // namespace zeqkit::capi
