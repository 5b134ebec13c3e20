// Implementation-class registry of the API gateway: one class whose class
// attributes (slots) hold the implementation classes and modules the gateway
// reaches. Loading it imports no module of the package; every slot is None
// until the gateway fills its group.
//
// Two static operations fill the groups by importing their providers:
// _Do the first (at the finalize step of start-up), _DoP the second (from
// the executor, before every request of the second group). Each imports all
// of its providers before it stores anything, so a failed import leaves its
// group empty and the next call starts over; the group's guard slot is
// stored last, so a caller that finds the guard set finds the whole group.
// The imports run without a lock (one held across them could deadlock
// against the interpreter's import locks); the stores run under the
// registry's store lock, which the filler that finds the guard still unset
// holds until it has stored the guard. So a concurrent first caller returns
// only once every slot of the group is in place, the late slots that
// another filler places included.
//
// _DoP runs per request of the second group (every task-level log line):
// on a filled group it is one read of the guard from the class's own
// dictionary.
//
// The providers that only some requests reach (the message control, the
// message and payload views, the task-error and task-exception views, the
// callback-task agents, the child-process tools and agent) are not imported
// by the filling: their slot gets a stand-in, a descriptor that imports the
// provider on the slot's first read and keeps it natively (late.hpp), so a
// run that sends no message, sets no task error, creates no callback task and
// starts no child process loads none of their modules, and resolving a slot
// never writes the registry class. Every read of a filled slot answers the
// provider itself.
#include <zeqkit/extmodule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/sharedfn.hpp>

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string_view>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::Ref;

namespace {

// In declaration order: the eleven slots of the first group, then the ten of
// the second.
constexpr const char* kSlots[] = {
    "_Mlogport",      "_IICoreMessage", "_CXMessage",    "_CXPayload",       "_CXTaskError",
    "_CXMsgCtlImpl",  "_CPTException",  "_CXTaskConfig", "_CXTaskXcpImpl",   "_CXTskXcp",
    "_CPTWrappedException",
    "_Mxlogportbase", "_CRCTAgent",     "_CRCMTAgent",   "_CCoreApiBase",    "_CRteConfig",
    "_CTaskManager",  "_CCoreRteConfig", "_CXMPToolsImpl", "_CXProcessAgent", "_CCoreApiConnectorAP",
};
constexpr std::size_t kSlotCount = sizeof(kSlots) / sizeof(kSlots[0]);

// One import of a group: "from module import name", stored into slot.
struct Provider {
    const char* module;
    const char* name;
    const char* slot;  // null: loaded only
    bool late = false; // imported on the slot's first read, not by the filling
};

// _Do, in import order. The gateway's own modules are imported relative to
// the registry's package.
constexpr Provider kFirstGroup[] = {
    {"_rfw.fwssys.fwcore.logging", "logport", "_Mlogport"},
    {"_rfw.fwssys.fwerrh.logs.zeqexception", "_XTaskXcpImpl", "_CXTaskXcpImpl"},
    {"_rfw.fwssys.fwmsg.msg", "_ICoreMessage", "_IICoreMessage"},
    {"_rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl", "_XMsgCtlImpl", "_CXMsgCtlImpl", true},
    {"zeqkitrte._vexag._rfwg.apigated", "_XMessage", "_CXMessage", true},
    {"zeqkitrte._vexag._rfwg.apigated", "_XPayload", "_CXPayload", true},
    {"zeqkitrte._vexag._rfwg.apigatee", "_XTaskConfig", "_CXTaskConfig"},
    {"zeqkitrte._vexag._rfwg.apigatec", "_XTaskError", "_CXTaskError", true},
    {"zeqkitrte._vexag._rfwg.apigatec", "_XTskXcp", "_CXTskXcp", true},
    {"zeqkitrte._vexag._rfwg.apigatec", "_PTException", "_CPTException", true},
    {"zeqkitrte._vexag._rfwg.apigatec", "_PTWrappedException", "_CPTWrappedException", true},
};

// _DoP, in import order.
constexpr Provider kSecondGroup[] = {
    {"_rfw.fwssys.fwcore.logging", "vlogport", nullptr},
    {"_rfw.fwssys.fwcore.ipc.tsk.taskadmin", "_TaskManager", "_CTaskManager"},
    {"_rfw.fwssys.fwctrl.coreapiconnap", "_CoreApiConnectorAP", "_CCoreApiConnectorAP"},
    {"_rfw.fwssys.fwctrl.coreapibase", "_CoreApiBase", "_CCoreApiBase"},
    {"_rfw.fwssys.fwmt.api", "xlogportbase", "_Mxlogportbase"},
    {"_rfw.fwssys.fwmt.api.rctaskdelegate", "_RCTAgent", "_CRCTAgent", true},
    {"_rfw.fwssys.fwmt.api.rctaskdelegate", "_RCMTAgent", "_CRCMTAgent", true},
    {"_rfw.fwssys.fwmp.api.xmptoolsimpl", "_XMPToolsImpl", "_CXMPToolsImpl", true},
    {"_rfw.fwssys.fwmp.api.xprocdelegate", "_XProcessAgent", "_CXProcessAgent", true},
    {"_rfwa.corerteconfig", "_CoreRteConfig", "_CCoreRteConfig"},
    {"_rfwg.apigateb", "_RteConfig", "_CRteConfig"},
};

struct Refs {
    PyObject* registry = nullptr;   // _GImpDpy
    PyObject* dict = nullptr;       // its own dictionary
    PyObject* guardFirst = nullptr;   // "_Mlogport"
    PyObject* guardSecond = nullptr;  // "_CCoreApiBase"
    PyObject* lateType = nullptr;     // the type of the slots' stand-ins
    PyObject* standIn[kSlotCount] = {};  // per late slot, its stand-in
    // Held while a filling stores its group, and by nothing else. An object
    // lock: its holder calls the interpreter (dictionary reads, class
    // attribute stores) but runs no Python code, so no filling starts on the
    // holder's thread while it stores. One that did would import under the
    // lock (what the design avoids): FillGroup refuses it before it imports.
    zeqkit::ReentrantLock store{zeqkit::LockRank::kObject, "_GImpDpy store lock"};
};
zeqkit::ModuleState<Refs> refs;

// Whether the guard slot is set: one read of the class's own dictionary.
// 1, 0, or -1 with an error.
int GuardSet(PyObject* guard) {
    PyObject* v = nullptr;
    const int r = PyDict_GetItemRef(refs->dict, guard, &v);
    if (r < 0) return -1;
    const bool set = r > 0 && v != Py_None;
    Py_XDECREF(v);
    return set ? 1 : 0;
}

// from module import name, as the interpreter's from-import does it: the
// module imported (or taken from the loaded modules), the name read from it,
// else a loaded submodule of that name, else the import error.
PyObject* FromImport(const char* module, const char* name) {
    Ref modName(PyUnicode_FromString(module));
    Ref attr(PyUnicode_InternFromString(name));
    if (!modName || !attr) return nullptr;
    Ref fromlist(PyTuple_Pack(1, attr.get()));
    if (!fromlist) return nullptr;
    Ref mod(PyImport_ImportModuleLevelObject(modName.get(), nullptr, nullptr, fromlist.get(), 0));
    if (!mod) return nullptr;
    PyObject* v = nullptr;
    if (PyObject_GetOptionalAttr(mod.get(), attr.get(), &v) < 0) return nullptr;
    if (v) return v;
    Ref full(PyObject_GetAttrString(mod.get(), "__name__"));
    if (!full) PyErr_Clear();
    if (full && PyUnicode_Check(full.get())) {
        Ref sub(PyUnicode_FromFormat("%U.%U", full.get(), attr.get()));
        if (!sub) return nullptr;
        PyObject* loaded = PyImport_GetModule(sub.get());
        if (loaded) return loaded;
        if (PyErr_Occurred()) return nullptr;
    }
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    return nullptr;
}

// The stand-in of a late slot, made at load (one per slot).
PyObject* StandIn(const char* slot) {
    for (std::size_t s = 0; s < kSlotCount; ++s)
        if (std::string_view(kSlots[s]) == slot) return refs->standIn[s];
    return nullptr;
}

// Imports every provider of a group (a late one: takes its stand-in), then
// stores the slots in table order with the guard last, under the store lock.
// Nothing is stored when an import fails.
template <std::size_t N>
PyObject* FillGroup(const Provider (&group)[N], PyObject* guard) {
    const int set = GuardSet(guard);
    if (set < 0) return nullptr;
    if (set) Py_RETURN_NONE;
    if (refs->store.IsOwnedBy(zeqkit::ThreadKey()))
        return PyErr_Format(PyExc_RuntimeError, "the registry's group was filled again during its own stores");
    Ref got[N];
    for (std::size_t i = 0; i < N; ++i) {
        const Provider& p = group[i];
        got[i] = Ref(p.late ? Py_NewRef(StandIn(p.slot)) : FromImport(p.module, p.name));
        if (!got[i]) return nullptr;
    }
    zeqkit::ReentrantGuard hold(refs->store);
    if (!hold.held()) return PyErr_Format(PyExc_RuntimeError, "the registry's store lock refused the take");
    // Filled meanwhile by a concurrent first caller (it held the lock until
    // its guard was in).
    const int filled = GuardSet(guard);
    if (filled < 0) return nullptr;
    if (filled) Py_RETURN_NONE;
    std::size_t guardAt = N;
    for (std::size_t s = 0; s < kSlotCount; ++s) {  // table order
        for (std::size_t i = 0; i < N; ++i) {
            if (!group[i].slot || std::string_view(group[i].slot) != kSlots[s]) continue;
            if (PyUnicode_EqualToUTF8(guard, kSlots[s])) {
                guardAt = i;
                continue;
            }
            // A stand-in is stored by the first filling only (late.hpp).
            if (group[i].late && !zeqkit::PlaceOnce(got[i].get())) continue;
            if (PyObject_SetAttrString(refs->registry, kSlots[s], got[i].get()) < 0) return nullptr;
        }
    }
    if (guardAt == N) return PyErr_Format(PyExc_SystemError, "registry group without its guard");
    if (PyObject_SetAttr(refs->registry, guard, got[guardAt].get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Do(PyObject*, PyObject* const*, Py_ssize_t nargsf, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) || (kwnames && PyTuple_GET_SIZE(kwnames)))
        return PyErr_Format(PyExc_TypeError, "_Do() takes no arguments");
    return FillGroup(kFirstGroup, refs->guardFirst);
}

// Per request of the second group: on a filled group only the guard read.
PyObject* DoP(PyObject*, PyObject* const*, Py_ssize_t nargsf, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) || (kwnames && PyTuple_GET_SIZE(kwnames)))
        return PyErr_Format(PyExc_TypeError, "_DoP() takes no arguments");
    return FillGroup(kSecondGroup, refs->guardSecond);
}

PyMethodDef kDo = ZEQ_FAST("_Do", Do, "Fills the registry's first group unless its guard slot is set.");
PyMethodDef kDoP = ZEQ_FAST("_DoP", DoP, "Fills the registry's second group unless its guard slot is set.");

}  // namespace

ZEQKIT_MODULE(apigatea, m) {
    refs.Create();
    m.doc() = "Implementation-class registry of the API gateway.";
    ClassBuilder b(m, "_GImpDpy", py::tuple());
    b.Slots({});
    b.EmptyInit();
    for (const char* s : kSlots) b.Attr(s, py::none());
    for (PyMethodDef* def : {&kDo, &kDoP}) {
        PyObject* sm = zeqkit::NewSharedStaticMethod(m.ptr(), *def);
        if (!sm) throw py::error_already_set();
        b.Attr(def->ml_name, py::reinterpret_steal<py::object>(sm));
    }
    py::object cls = b.Build();
    refs->registry = zeqkit::Keep(cls);
    refs->dict = reinterpret_cast<PyTypeObject*>(refs->registry)->tp_dict;  // lives as long as the class
    refs->guardFirst = zeqkit::Intern("_Mlogport");
    refs->guardSecond = zeqkit::Intern("_CCoreApiBase");
    refs->lateType = zeqkit::NewLateClassAttrType(m.ptr(), zeqkit::kRegistryLateSlotType);
    if (!refs->lateType) throw py::error_already_set();
    auto makeStandIns = [](const auto& group) {
        for (const Provider& p : group) {
            if (!p.late) continue;
            for (std::size_t s = 0; s < kSlotCount; ++s) {
                if (std::string_view(kSlots[s]) != p.slot) continue;
                refs->standIn[s] = zeqkit::NewLateClassAttr(refs->lateType, p.module, p.name);
                if (!refs->standIn[s]) throw py::error_already_set();
            }
        }
    };
    makeStandIns(kFirstGroup);
    makeStandIns(kSecondGroup);
}
