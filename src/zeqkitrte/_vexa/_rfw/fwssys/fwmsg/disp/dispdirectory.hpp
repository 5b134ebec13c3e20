// The dispatch registry's module: what its units share (the module state and
// the functions of each unit the other calls). dispdirectory.cpp: the
// module, the cluster map and the dispatch target; dispregcard.cpp: the
// message matching, the registration card and the registry.
#pragma once

#include <zeqkit/capi/coremessagehdr.hpp>
#include <zeqkit/capi/dispdirectory.hpp>
#include <zeqkit/capi/dispsieve.hpp>
#include <zeqkit/capi/msgconsts.hpp>
#include <zeqkit/capi/runnable.hpp>
#include <zeqkit/capi/xmsgheadimpl.hpp>
#include <zeqkit/classcall.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/mutexscope.hpp>
#include <zeqkit/nativestate.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/report.hpp>
#include <zeqkit/richcompare.hpp>
#include <zeqkit/sharedfn.hpp>
#include <zeqkit/slotaccess.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;
using zeqkit::Bool;
using zeqkit::ClassBuilder;
using zeqkit::Ref;
namespace mid = zeqkit::capi::msgid;
namespace sf = zeqkit::capi::sievefield;
namespace sk = zeqkit::capi::sievekind;
namespace hf = zeqkit::capi::hdrfield;

namespace dispdir {

struct Refs {
    const zeqkit::capi::MsgConstsApi* msg = nullptr;
    const zeqkit::capi::DispSieveApi* sieve = nullptr;
    // The framework header's table, bound by the first header matched (a run
    // that dispatches no message never loads its module).
    zeqkit::LateApi<zeqkit::capi::CoreMessageHdrApi> hdr{zeqkit::capi::kCoreMessageHdrApiKey};
    // The API header's table, taken once its module is loaded (its headers
    // exist only then).
    zeqkit::LoadedApi<zeqkit::capi::XMsgHeadImplApi> xhdr{zeqkit::capi::kXMsgHeadImplApiKey};
    const zeqkit::lockres::BaseApi* lockApi = nullptr;
    PyObject* dontCare = nullptr;       // EXmsgPredefinedID.DontCare
    PyObject* enumMeta = nullptr;       // enum.EnumType
    PyObject* agentCls = nullptr;       // _IDispAgent
    PyObject* callableCls = nullptr;    // _CoreCallable
    PyObject* hdrIface = nullptr;       // _ICoreMessageHeader
    // The interface's three don't-care tests (cluster, label, receiver),
    // kept at load; a header class found to keep all three is remembered by
    // its version tag.
    zeqkit::KeptOnClasses dcTests;
    PyTypeObject* targetType = nullptr;
    PyTypeObject* cardType = nullptr;
    PyTypeObject* registryType = nullptr;
    PyObject* clusterMapCls = nullptr;
    bool anonymous = false;             // the card's class switches, taken at load
    bool selfBroadcast = false;
    zeqkit::Slot tA, tC, tBA, tK;       // _DispatchTarget's slots
    zeqkit::Slot cF, cT;                // _DispatchRegCard's slots
    zeqkit::Slot rBT, rMA, rT;          // _DispatchRegistry's slots
    py::object share, vlogport, logport, codes, mutexCls, strEmpty, clusterCls;
    zeqkit::TextDb texts;
    zeqkit::CodeReport report;
    // The runnables' table, taken from their module once it is loaded (a
    // runnable agent exists only then; never imported from here).
    zeqkit::LoadedApi<zeqkit::capi::RunnableApi> rbl{zeqkit::capi::kRunnableApiKey};
    // This module's table (its _CAPI): the registry's look-up for the dispatcher.
    zeqkit::capi::DispDirectoryApi api{};
};
extern zeqkit::ModuleState<Refs> refs;

// An attribute read by its interned name; null with an error set.
#define ZEQ_ATTR(o, name) PyObject_GetAttr((o), ZEQ_NAME(name).ptr())
// The truth of an attribute by its interned name: 1, 0, -1 with an error set.
#define ZEQ_TRUTH(o, name) zeqkit::AttrTruth((o), ZEQ_NAME(name).ptr())

// The identity of a target's callback for equality and hash: the parts of
// the plain callable a card wrapped (its __self__ and __func__ for a bound
// method), else the callback object itself. Borrowed from held references.
struct CbIdentity {
    PyObject* a = nullptr;
    PyObject* b = nullptr;
    bool operator==(const CbIdentity& o) const { return a == o.a && b == o.b; }
};

// dispdirectory.cpp
CbIdentity TargetIdentity(PyObject* t, Ref& holdCb, Ref& holdKey);
PyObject* Member(int i);
void CodeOnlyFatal(const char* code);
bool PlainInt(PyObject* x);
void SendForget();
const unsigned long& Forgets();
int IdEq(PyObject* a, PyObject* b);
bool IntValue(PyObject* id, long long& out);
std::vector<std::pair<Ref, Ref>> AllClusters();
void ClusterReport(const char* code, const char* tid, const std::vector<py::object>& args);
py::object Stringize(py::handle id);
int HoldsLabels(PyObject* labels, PyObject* lbl);
int Report(const char* code, const char* tid, std::initializer_list<PyObject*> ids);
int Defined(PyObject* clr, bool ignoreUndefined, Ref* cluster, Ref* labels);
int IsDefined(PyObject* clr, bool ignoreUndefined);
int IsMember(PyObject* clr, PyObject* lbl, bool allowList, bool reportError);
PyObject* MapIsClusterMember(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
py::object UpdateCluster(py::object clr, py::object lbl, bool allowList, bool ignoreDontCare);
py::object GetAllClusters(py::object lbl, bool allowList);
void DepInjectClusters(py::object dinjCmd_);
void DefineClusterMap(py::module_& m);
// send: the calling thread's dispatch state when a look-up has it (null:
// the runnables' table finds it).
int AgentOperating(PyObject* agent, zeqkit::capi::SendState* send = nullptr);
int CheckTarget(PyObject* agent, PyObject* callback, bool typeTests, zeqkit::capi::SendState* send = nullptr);
int TargetValid(PyObject* t);
Py_hash_t IdHash(const void* o);
Py_hash_t TargetHash(PyObject* t);
int TargetEqual(PyObject* t, PyObject* o);
PyObject* TgtIsValid(PyObject* self, void*);
PyObject* TgtHash(PyObject* self, PyObject*);
void DefineTarget(py::module_& m, const py::object& slotsBase);

// dispregcard.cpp
void DefineCard(py::module_& m, const py::object& slotsBase);
void DefineRegistry(py::module_& m, const py::object& slotsBase);

}  // namespace dispdir
