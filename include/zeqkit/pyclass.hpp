// Building interpreter-level classes from C++.
//
// Most classes of the run-time environment derive from a class of the
// interpreter (Enum, IntEnum, IntFlag, Exception, ...) or from a class of
// another module, keep __slots__ with name-mangled private members and are
// subclassed again in Python. Such a class is created here the way a class
// statement creates it: the metaclass is determined from the bases, its
// __prepare__ supplies the namespace (for enumerations the enum dictionary,
// so values, auto-numbering and aliases behave as the interpreter's), the
// namespace is filled in definition order, and the metaclass is called.
// Enumerations are the exception where the library includes enumonepass.hpp
// or the library of commontypes is loaded (its native table): the class is
// made natively as its metaclass makes it, and the members with plain values
// in one pass once the class exists (enumbuild.hpp), with the result of the
// class statement.
//
// This header is shared by many extension modules; its mutable state is
// per library (hidden symbols) and atomic: the enumeration code the library
// registers, its record of commontypes' table (LoadedApi) and whether a
// table of another version has been reported.
#pragma once

#include <zeqkit/capi/commontypes.hpp>
#include <zeqkit/capsule.hpp>
#include <zeqkit/cfunction.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyapi.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zeqkit {

namespace py = pybind11;

// Installs the members given (name, value; a null value: numbered
// automatically), in order, into cls: an enumeration class that has none yet.
using EnumMemberInstaller = void (*)(const py::object& cls,
                                     const std::vector<std::pair<std::string, py::object>>& members);
namespace detail {
// The library's one-pass installer of enumeration members: set while the
// library loads where one of its units includes enumonepass.hpp (before any
// class is built), null elsewhere, so that only libraries with many members
// carry the installer's code. Each library has its own (hidden symbols).
inline EnumMemberInstaller enumMemberInstaller = nullptr;
}  // namespace detail

// Creates the enumeration class of a body whose members are held back, as
// the metaclass does; a null object where it takes the metaclass's own way.
using EnumClassMakerFn = py::object (*)(const py::object& meta, const std::string& name, const py::tuple& bases,
                                        const py::object& ns, const py::dict& kwds);
namespace detail {
// Set in the libraries that carry the enumeration code (enumbuild.hpp), null
// elsewhere.
inline EnumClassMakerFn enumClassMaker = nullptr;
// The others make their enumerations through the table of commontypes once
// that module is loaded (the metaclass's own way before): the library's
// record of that table.
inline LoadedApi<capi::EnumBuildApi> enumBuildApi{capi::kEnumBuildApiKey};
// Set once a table of another version has been reported.
inline std::atomic<bool> enumBuildMismatch{false};
// That table, where the library carries no code of its own (null: none).
// A table of another version (the library built against another
// commontypes) is reported once, as a RuntimeWarning, and the classes are
// then made by their metaclass (throws where the warning is an error).
[[gnu::noinline]] inline const capi::EnumBuildApi* SharedTable() {
    if (enumBuildMismatch.load(std::memory_order_relaxed)) return nullptr;
    const capi::EnumBuildApi* api = enumBuildApi.GetChecked();
    if (api || !PyErr_Occurred()) return api;
    if (enumBuildMismatch.exchange(true)) return PyErr_Clear(), nullptr;
    PyObject* exc = PyErr_GetRaisedException();
    const int rc = PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                    "%S; enumeration classes are made by their metaclass", exc);
    Py_DECREF(exc);
    if (rc < 0) throw py::error_already_set();
    return nullptr;
}
inline const capi::EnumBuildApi* SharedEnumBuild() { return enumClassMaker ? nullptr : SharedTable(); }

// Makes the class type.__new__(meta, name, bases, ns) makes
// (classmaker.hpp): set in the
// library that carries that code (commontypes'), null elsewhere.
using PlainClassMakerFn = PyObject* (*)(PyObject* meta, PyObject* name, PyObject* bases, PyObject* ns);
inline PlainClassMakerFn plainClassMaker = nullptr;
// That code, the library's own or through the table; null: none (type() is
// called).
inline PlainClassMakerFn SharedPlainClassMaker() {
    if (plainClassMaker) return plainClassMaker;
    const capi::EnumBuildApi* api = SharedTable();
    return api ? api->MakeClass : nullptr;
}
}  // namespace detail

// Name mangling as the compiler applies it to "__name" inside "class Cls".
inline std::string MangleName(std::string_view clsName, std::string_view name) {
    if (name.size() < 3 || name.substr(0, 2) != "__") return std::string(name);
    if (name.size() >= 4 && name.substr(name.size() - 2) == "__") return std::string(name);
    if (name.find('.') != std::string_view::npos) return std::string(name);
    std::size_t i = 0;
    while (i < clsName.size() && clsName[i] == '_') ++i;
    if (i == clsName.size()) return std::string(name);
    std::string out = "_";
    out.append(clsName.substr(i));
    out.append(name);
    return out;
}

// A callable that binds like a function defined in a class body: reached
// through an instance, the instance arrives as the first argument.
inline py::object AsMethod(const py::object& callable) {
    PyObject* im = PyInstanceMethod_New(callable.ptr());
    if (!im) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(im);
}

// A reference to a class that is created after the functions that need it.
// Functions bound into the namespace capture the handle; Build() fills it.
class ClassHandle {
public:
    ClassHandle() : m_p(std::make_shared<py::object>()) {}
    const py::object& get() const { return *m_p; }
    void set(py::object o) const { *m_p = std::move(o); }
    py::object attr(const char* name) const { return m_p->attr(name); }

private:
    std::shared_ptr<py::object> m_p;
};

// The documentation of a member built with a binding-library function: its
// parameter list as inspect.signature() and help() read it, and its text.
struct Documented {
    const char* params;  // "(self, x_=None)"
    const char* doc;
    // The function's documentation in the interpreter's own form, from
    // which it derives __text_signature__ and __doc__.
    std::string Text(const std::string& fname) const { return fname + params + "\n--\n\n" + doc; }
};

// The __init__ of a class whose instances need no set-up (ClassBuilder's
// EmptyInit): takes the object alone and does nothing. Written against the
// C API, so that a module needs no function of the binding library for it
// (whose function machinery it would otherwise carry), under the name, text
// and TypeError the binding library gives such a function.
inline PyObject* EmptyInitCall(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (n == 1 && nkw == 0) Py_RETURN_NONE;
    try {
        std::string msg =
            "_init__(): incompatible function arguments. The following argument types are supported:\n"
            "    1. (arg0: object) -> None\n\nInvoked with: ";
        cfn::AppendInvoked(msg, args, static_cast<std::size_t>(n), nkw ? kwnames : nullptr);
        PyErr_SetString(PyExc_TypeError, msg.c_str());
    } catch (ForcedUnwind&) {
        throw;  // a thread the interpreter ends: see ForcedUnwind
    } catch (...) {
        cfn::SetTranslatedError();
    }
    return nullptr;
}
inline PyMethodDef kEmptyInit{"_init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&EmptyInitCall)),
                              METH_FASTCALL | METH_KEYWORDS, "_init__(arg0: object) -> None\n"};

class ClassBuilder {
public:
    ClassBuilder(py::handle module, std::string name, py::tuple bases, py::dict kwds = py::dict())
        : m_module(py::reinterpret_borrow<py::object>(module)),
          m_name(std::move(name)),
          m_bases(std::move(bases)) {
        Prepare(kwds);
        Store("__module__", m_module.attr("__name__"));
        Store("__qualname__", py::str(m_name));
    }

    const std::string& name() const { return m_name; }
    const ClassHandle& handle() const { return m_handle; }
    std::string Mangle(std::string_view n) const { return MangleName(m_name, n); }

    // A plain class attribute; an enumeration member when the namespace is
    // an enum dictionary and the value is no descriptor (held back, see
    // Defer).
    // A private name ("__x") never becomes an enumeration member: the enum
    // machinery does not recognise mangled names of classes whose name
    // begins with an underscore, so such values are marked as non-members.
    template <typename T>
    ClassBuilder& Attr(std::string_view n, T&& value) {
        py::object v;
        if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) {
            v = py::reinterpret_borrow<py::object>(value);
        } else {
            v = py::cast(std::forward<T>(value));
        }
        const std::string mn = Mangle(n);
        if (mn != n && IsEnumNamespace()) {
            py::object nonmember = py::module_::import("enum").attr("nonmember");
            if (!py::isinstance(v, nonmember)) v = nonmember(v);
        } else if (m_nsKind == NsKind::kEnumDict && Defer(mn, v)) {
            return *this;
        }
        Store(mn, v);
        return *this;
    }
    bool IsEnumNamespace() const {
        if (m_nsKind != NsKind::kOther) return m_nsKind == NsKind::kEnumDict;
        return py::isinstance(m_ns, py::module_::import("enum").attr("_EnumDict"));
    }
    // Enumeration member numbered by the enumeration's own rule.
    ClassBuilder& Auto(std::string_view n) {
        if (m_nsKind == NsKind::kEnumDict && Mangle(n) == n && Defer(std::string(n), py::object())) return *this;
        return Attr(n, py::module_::import("enum").attr("auto")());
    }
    ClassBuilder& Slots(std::initializer_list<const char*> names) {
        py::list l;
        for (const char* s : names) l.append(py::str(s));
        Store("__slots__", py::tuple(l));
        return *this;
    }
    ClassBuilder& Doc(const char* text) {
        Store("__doc__", py::str(text));
        return *this;
    }

    // Instance method: the bound object arrives as the first argument.
    template <typename F, typename... Extra>
    ClassBuilder& Method(std::string_view n, F&& f, const Extra&... extra) {
        const std::string mn = Mangle(n);
        py::object fn = Function(FunctionName(mn), std::forward<F>(f), extra...);
        Store(mn, AsMethod(fn));
        return *this;
    }
    // A documented instance method: params is its parameter list as
    // inspect.signature() and help() read it, the object included
    // ("(self, maxWaitTime_=None)"; defaults written as literals or dotted
    // names of imported modules), doc its text for the reader.
    template <typename F, typename... Extra>
    ClassBuilder& Method(std::string_view n, Documented d, F&& f, const Extra&... extra) {
        const std::string mn = Mangle(n);
        Store(mn, AsMethod(DocumentedFunction(mn, d, std::forward<F>(f), extra...)));
        return *this;
    }
    template <typename F, typename... Extra>
    ClassBuilder& Static(std::string_view n, F&& f, const Extra&... extra) {
        const std::string mn = Mangle(n);
        py::object fn = Function(mn, std::forward<F>(f), extra...);
        Store(mn, Wrap(reinterpret_cast<PyObject*>(&PyStaticMethod_Type), fn));
        return *this;
    }
    // A documented static method (params without an object: "(x_, y_=0)").
    template <typename F, typename... Extra>
    ClassBuilder& Static(std::string_view n, Documented d, F&& f, const Extra&... extra) {
        const std::string mn = Mangle(n);
        Store(mn, Wrap(reinterpret_cast<PyObject*>(&PyStaticMethod_Type),
                       DocumentedFunction(mn, d, std::forward<F>(f), extra...)));
        return *this;
    }
    // Class method: the class arrives as the first argument.
    template <typename F, typename... Extra>
    ClassBuilder& ClassMethod(std::string_view n, F&& f, const Extra&... extra) {
        const std::string mn = Mangle(n);
        py::object fn = Function(mn, std::forward<F>(f), extra...);
        Store(mn, Wrap(reinterpret_cast<PyObject*>(&PyClassMethod_Type), fn));
        return *this;
    }
    // Read-only property: the getter takes the object.
    template <typename F>
    ClassBuilder& Property(std::string_view n, F&& getter) {
        const std::string mn = Mangle(n);
        py::object fn = Function(mn, std::forward<F>(getter));
        Store(mn, Wrap(reinterpret_cast<PyObject*>(&PyProperty_Type), fn));
        return *this;
    }
    // Read-only property with its text for help().
    template <typename F>
    ClassBuilder& Property(std::string_view n, const char* doc, F&& getter) {
        const std::string mn = Mangle(n);
        py::object fn = Function(mn, std::forward<F>(getter));
        Store(mn, DocumentedProperty(fn, py::none(), doc));
        return *this;
    }
    // Read-write property: the getter takes the object, the setter the
    // object and the new value (names and defaults through extra, e.g.
    // py::arg("self"), py::arg("vv_")). Deleting it raises AttributeError.
    template <typename G, typename S, typename... Extra>
    ClassBuilder& Property(std::string_view n, G&& getter, S&& setter, const Extra&... extra) {
        const std::string mn = Mangle(n);
        py::object fget = Function(mn, std::forward<G>(getter));
        py::object fset = Function(mn, std::forward<S>(setter), extra...);
        Store(mn, DocumentedProperty(fget, fset, nullptr));
        return *this;
    }
    // Abstract members of an interface: they accept their parameters and
    // answer None. The parameters of a method are given by extra without
    // the object (py::arg("x_"), py::arg("y_") = py::none(), ...), so that a
    // wrong call raises the interpreter's TypeError.
    template <typename... Extra>
    ClassBuilder& NoneMethod(std::string_view n, const Extra&... extra) {
        if constexpr (sizeof...(Extra) == 0) {
            return Method(n, [](py::handle) { return py::none(); });
        } else {
            return Method(n, NoneFn(std::index_sequence_for<Extra...>()), py::arg("self"), extra...);
        }
    }
    // Any positional and keyword arguments.
    ClassBuilder& NoneMethodAnyArgs(std::string_view n) {
        return Method(n, [](py::handle, py::args, py::kwargs) { return py::none(); });
    }
    ClassBuilder& NoneProperty(std::string_view n) {
        return Property(n, [](py::handle) { return py::none(); });
    }
    ClassBuilder& NoneProperty(std::string_view n, const char* doc) {
        return Property(n, doc, [](py::handle) { return py::none(); });
    }
    // A documented abstract method (see the documented Method).
    template <typename... Extra>
    ClassBuilder& NoneMethod(std::string_view n, Documented d, const Extra&... extra) {
        if constexpr (sizeof...(Extra) == 0) {
            return Method(n, d, [](py::handle) { return py::none(); });
        } else {
            return Method(n, d, NoneFn(std::index_sequence_for<Extra...>()), py::arg("self"), extra...);
        }
    }
    // Read None; an assignment (parameter vv_) is accepted and kept nowhere.
    ClassBuilder& NonePropertyWithSetter(std::string_view n, const char* doc = nullptr) {
        const std::string mn = Mangle(n);
        py::object fget = Function(mn, [](py::handle) { return py::none(); });
        py::object fset = Function(mn, [](py::handle, py::handle) {}, py::arg("self"), py::arg("vv_"));
        Store(mn, DocumentedProperty(fget, fset, doc));
        return *this;
    }
    // An __init__ that takes the object alone and does nothing (see
    // EmptyInitCall).
    ClassBuilder& EmptyInit() {
        PyObject* f = PyCFunction_NewEx(&kEmptyInit, nullptr, nullptr);
        if (!f) throw py::error_already_set();
        m_ns["__init__"] = AsMethod(py::reinterpret_steal<py::object>(f));
        return *this;
    }
    // Read-only property that enumerations may share with a member name.
    template <typename F>
    ClassBuilder& EnumProperty(std::string_view n, F&& getter) {
        const std::string mn = Mangle(n);
        py::object fn = Function(mn, std::forward<F>(getter));
        Store(mn, py::module_::import("enum").attr("property")(fn));
        return *this;
    }

    // Members written directly against the C API: the entry of a static
    // method table (which must outlive the class) bound as a read-only
    // property (METH_O getter taking the object), a static method, or an
    // instance method. The name is the entry's ml_name, mangled as above.
    ClassBuilder& CProperty(PyMethodDef& def) {
        return Put(def, reinterpret_cast<PyObject*>(&PyProperty_Type));
    }
    ClassBuilder& CStatic(PyMethodDef& def) {
        return Put(def, reinterpret_cast<PyObject*>(&PyStaticMethod_Type));
    }
    ClassBuilder& CMethod(PyMethodDef& def) {
        return Put(def, reinterpret_cast<PyObject*>(&PyInstanceMethod_Type));
    }

    // Creates the class, applies the decorators given (innermost first),
    // binds it in the module under its name and fills the handle.
    py::object Build(std::initializer_list<py::handle> decorators = {}) {
        WarmMroLookUp();
        py::object cls;
        bool installed = false;
        if (m_nsKind == NsKind::kEnumDict) cls = MakeEnumClass(installed);
        if (!cls) cls = MakePlainClass();
        if (!cls) cls = m_meta(m_name, m_bases, m_ns, **m_kwds);
        // the members held back, installed before any decorator sees the class
        if (!installed && !m_members.empty()) detail::enumMemberInstaller(cls, m_members);
        for (py::handle d : decorators) {
            const int checked = UniqueDecorator(d) ? UniqueMembers(cls.ptr()) : 0;
            if (checked < 0) throw py::error_already_set();
            if (checked == 0) cls = d(cls);
        }
        m_handle.set(cls);
        m_module.attr(m_name.c_str()) = cls;
        return cls;
    }

private:
    // A class of metaclass type from a plain dictionary without keywords,
    // made natively where it is of the usual kind (classmaker.hpp); null:
    // the metaclass is to be called.
    py::object MakePlainClass() const {
        if (m_nsKind != NsKind::kPlainDict || m_meta.ptr() != reinterpret_cast<PyObject*>(&PyType_Type) ||
            PyDict_GET_SIZE(m_kwds.ptr()) != 0)
            return py::object();
        const detail::PlainClassMakerFn make = detail::SharedPlainClassMaker();
        if (!make) return py::object();
        py::str n(m_name);
        PyObject* made = make(m_meta.ptr(), n.ptr(), m_bases.ptr(), m_ns.ptr());
        if (!made) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(made);
    }

    // The enumeration class made natively (enumbuild.hpp) by the library's
    // own code, or made through the table with the members held back
    // installed (installed set); null: the metaclass is to be called.
    py::object MakeEnumClass(bool& installed) const {
        if (detail::enumClassMaker) return detail::enumClassMaker(m_meta, m_name, m_bases, m_ns, m_kwds);
        const capi::EnumBuildApi* api = detail::SharedEnumBuild();
        if (!api) return py::object();
        std::vector<const char*> names;
        std::vector<PyObject*> values;
        names.reserve(m_members.size());
        values.reserve(m_members.size());
        for (const auto& [name, value] : m_members) {
            names.push_back(name.c_str());
            values.push_back(value.ptr());
        }
        py::str n(m_name);
        PyObject* made = api->Build(m_meta.ptr(), n.ptr(), m_bases.ptr(), m_ns.ptr(), m_kwds.ptr(),
                                    static_cast<Py_ssize_t>(names.size()), names.data(), values.data());
        if (!made) throw py::error_already_set();
        installed = true;
        return py::reinterpret_steal<py::object>(made);
    }

    // Whether d is enum.unique (enum loaded: an enumeration's class exists).
    static bool UniqueDecorator(py::handle d) {
        PyObject* enumMod = PyImport_GetModule(ZEQ_NAME("enum").ptr());
        if (!enumMod) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        PyObject* unique = PyObject_GetAttr(enumMod, ZEQ_NAME("unique").ptr());
        Py_DECREF(enumMod);
        if (!unique) throw py::error_already_set();
        Py_DECREF(unique);  // the module keeps it
        return d.ptr() == unique;
    }

    // enum.unique(cls) without its loop in Python code, where the members
    // answer their name as enum.Enum does: every canonical name is in
    // _member_names_ (of a flag class, the single bits only), so a member map
    // no longer than it holds no alias. 1: checked, no alias; 0: the
    // decorator itself is to run (it reports the aliases); -1: an error is set.
    static int UniqueMembers(PyObject* cls) {
        Ref enumMod(PyImport_GetModule(ZEQ_NAME("enum").ptr()));
        Ref base(enumMod ? PyObject_GetAttr(enumMod.get(), ZEQ_NAME("Enum").ptr()) : nullptr);
        if (!base || !PyType_Check(base.get())) return PyErr_Occurred() ? -1 : 0;
        // what "name" resolves to on the class, and on Enum
        Ref answered(_PyType_LookupRef(reinterpret_cast<PyTypeObject*>(cls), ZEQ_NAME("name").ptr()));
        Ref enumName(_PyType_LookupRef(reinterpret_cast<PyTypeObject*>(base.get()), ZEQ_NAME("name").ptr()));
        Ref map(PyObject_GetAttr(cls, ZEQ_NAME("_member_map_").ptr()));
        Ref names(map ? PyObject_GetAttr(cls, ZEQ_NAME("_member_names_").ptr()) : nullptr);
        if (!names) return -1;
        return answered && answered.get() == enumName.get() && PyDict_CheckExact(map.get()) &&
               PyList_CheckExact(names.get()) && PyList_GET_SIZE(names.get()) == PyDict_GET_SIZE(map.get());
    }

    // What kind of namespace __prepare__ gave: a plain dictionary, the
    // enumeration machinery's dictionary (exactly), or anything else.
    enum class NsKind { kPlainDict, kEnumDict, kOther };

    // Whether an entry of an enumeration's body is held back as a member, to
    // be made with the others in one pass once the class exists (see
    // enumbuild.hpp) instead of through the enum dictionary, the placeholder
    // and the metaclass one by one. Held back: a member name (no dunder,
    // _sunder_ or private name) with a plain value (an int, str, float,
    // bytes or tuple; null: numbered automatically), which the class
    // statement would make a member as it is. A descriptor is stored
    // directly (it never becomes a member). Anything else, or a setting of
    // the machinery (_order_, _ignore_, ...), puts back the members held so
    // far, in order, and the body continues the class statement's way.
    bool Defer(const std::string& n, const py::object& value) {
        if (m_membersByStatement) return false;
        if (!detail::enumMemberInstaller && !detail::SharedEnumBuild()) {
            m_membersByStatement = true;  // the whole body then (an installer found later takes none)
            return false;
        }
        const std::size_t len = n.size();
        const bool dunder = len > 4 && n.compare(0, 2, "__") == 0 && n.compare(len - 2, 2, "__") == 0 &&
                            n[2] != '_' && n[len - 3] != '_';
        if (dunder && n != "__order__") return false;
        const std::string priv = "_" + m_name + "__";
        const bool isPrivate = len > priv.size() && n.compare(0, priv.size(), priv) == 0 &&
                               (n[len - 1] != '_' || n[len - 2] != '_');
        if (isPrivate) return false;
        const bool sunder = len > 2 && n[0] == '_' && n[len - 1] == '_' && n[1] != '_' && n[len - 2] != '_';
        PyTypeObject* t = value ? Py_TYPE(value.ptr()) : nullptr;
        if (!dunder && !sunder && t && (t->tp_descr_get || t->tp_descr_set)) return false;
        const bool plain = !t || t == &PyLong_Type || t == &PyUnicode_Type || t == &PyFloat_Type ||
                           t == &PyBytes_Type || t == &PyTuple_Type;
        if (dunder || sunder || !plain || n.empty() || n == "mro") {
            m_membersByStatement = true;
            for (const auto& [name, v] : m_members)
                Store(name, v ? v : py::module_::import("enum").attr("auto")());
            m_members.clear();
            return false;
        }
        m_members.emplace_back(n, value);
        return true;
    }

    // Writes one entry of the class body, as the class statement's
    // assignment does. The enumeration dictionary checks every entry in
    // Python code; an entry that it stores unchanged whatever else the body
    // holds is written into it directly (see KeptAsIs), every other one goes
    // through its check.
    void Store(std::string_view key, const py::object& value) {
        py::str k(key.data(), key.size());
        const bool direct =
            m_nsKind == NsKind::kPlainDict || (m_nsKind == NsKind::kEnumDict && KeptAsIs(key, k, value));
        const int rc = direct ? PyDict_SetItem(m_ns.ptr(), k.ptr(), value.ptr())
                              : PyObject_SetItem(m_ns.ptr(), k.ptr(), value.ptr());
        if (rc < 0) throw py::error_already_set();
    }

    // Whether the enumeration dictionary stores the entry as it is, without
    // recording anything: a dunder name other than __order__, or a method,
    // property, static or class method under a name that is neither a
    // _sunder_ name, nor a member name so far, nor one the body ignores
    // (enum._EnumDict.__setitem__). Anything else answers false and takes
    // the dictionary's own way, which also raises what it raises.
    bool KeptAsIs(std::string_view n, const py::str& key, const py::object& value) const {
        const std::size_t len = n.size();
        const bool dunder = len > 4 && n.substr(0, 2) == "__" && n.substr(len - 2) == "__" && n[2] != '_' &&
                            n[len - 3] != '_';
        if (dunder) return n != "__order__";
        const bool sunder = len > 2 && n[0] == '_' && n[1] != '_' && n[len - 1] == '_' && n[len - 2] != '_';
        if (sunder) return false;
        PyTypeObject* t = Py_TYPE(value.ptr());
        if (t != &PyInstanceMethod_Type && t != &PyStaticMethod_Type && t != &PyClassMethod_Type &&
            t != &PyProperty_Type)
            return false;
        return !Holds(ZEQ_NAME("_member_names"), key) && !Holds(ZEQ_NAME("_ignore"), key);
    }
    // Whether the namespace's own collection attr contains key (true when
    // it cannot tell: the caller then takes the dictionary's own way).
    bool Holds(py::handle attr, const py::str& key) const {
        PyObject* c = nullptr;
        if (PyObject_GetOptionalAttr(m_ns.ptr(), attr.ptr(), &c) <= 0) return PyErr_Clear(), true;
        const int r = PySequence_Contains(c, key.ptr());
        Py_DECREF(c);
        if (r < 0) PyErr_Clear();
        return r != 0;
    }

    ClassBuilder& Put(PyMethodDef& def, PyObject* wrapperType) {
        py::object modName = m_module.attr("__name__");
        PyObject* f = PyCFunction_NewEx(&def, nullptr, modName.ptr());
        if (!f) throw py::error_already_set();
        py::object fn = py::reinterpret_steal<py::object>(f);
        Store(Mangle(def.ml_name), Wrap(wrapperType, fn));
        return *this;
    }

    // The binding library treats functions named __init__/__setstate__ as
    // its own constructors; ours are plain functions, named one underscore
    // shorter.
    static std::string FunctionName(const std::string& mn) {
        return mn == "__init__" || mn == "__setstate__" ? mn.substr(1) : mn;
    }

    // A function named name whose documentation is d's text alone: a plain
    // builtin of the interpreter that calls the binding library's function
    // (help() then shows no object of the binding library).
    template <typename F, typename... Extra>
    static py::object DocumentedFunction(const std::string& name, const Documented& d, F&& f,
                                         const Extra&... extra) {
        py::object target = PlainFunction(FunctionName(name), std::forward<F>(f), extra...);
        return PlainBuiltin(name, d.Text(name), target);
    }

    // What the builtin keeps: its definition (which the interpreter reads
    // by pointer for the function's life) and the function it calls.
    struct PlainCall {
        std::string name, doc;
        PyMethodDef def{};
        py::object target;
    };
    static PyObject* CallPlain(PyObject* carrier, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
        PyObject* cap = PyModule_GetDict(carrier) ? PyDict_GetItemWithError(PyModule_GetDict(carrier),
                                                                              ZEQ_NAME("__call").ptr())
                                                  : nullptr;
        if (!cap) return PyErr_Occurred() ? nullptr : PyErr_Format(PyExc_SystemError, "call target missing");
        auto* c = static_cast<PlainCall*>(PyCapsule_GetPointer(cap, nullptr));
        return c ? PyObject_Vectorcall(c->target.ptr(), args, nargsf, kwnames) : nullptr;
    }
    // The builtin is bound to a module object of its own that holds the
    // call record: help() and inspect take a function bound to a module for
    // a plain function (its signature read from doc's first line).
    static py::object PlainBuiltin(const std::string& name, std::string doc, const py::object& target) {
        auto* c = new PlainCall{name, std::move(doc), {}, target};
        c->def = {c->name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&CallPlain)),
                  METH_FASTCALL | METH_KEYWORDS, c->doc.c_str()};
        py::capsule cap(c, [](void* p) { delete static_cast<PlainCall*>(p); });
        py::object carrier = py::reinterpret_steal<py::object>(PyModule_New(name.c_str()));
        if (!carrier) throw py::error_already_set();
        if (PyDict_SetItem(PyModule_GetDict(carrier.ptr()), ZEQ_NAME("__call").ptr(), cap.ptr()) < 0)
            throw py::error_already_set();
        PyObject* fn = PyCFunction_NewEx(&c->def, carrier.ptr(), nullptr);
        if (!fn) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(fn);
    }

    // property(fget, fset, None, doc); no doc: the getter's.
    static py::object DocumentedProperty(const py::object& fget, const py::object& fset, const char* doc) {
        PyObject* args[] = {fget.ptr(), fset.ptr(), Py_None, nullptr};
        py::object text;
        if (doc) {
            text = py::str(doc);
            args[3] = text.ptr();
        }
        PyObject* p = PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyProperty_Type), args, doc ? 4 : 2, nullptr);
        if (!p) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(p);
    }

    // wrapperType(fn): a static method, class method or property of fn.
    static py::object Wrap(PyObject* wrapperType, const py::object& fn) {
        PyObject* w = PyObject_CallOneArg(wrapperType, fn.ptr());
        if (!w) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(w);
    }

    // What a class statement does before the body runs (as
    // types.prepare_class): the metaclass given by the keyword "metaclass"
    // or that of the first base (type without bases), made the most derived
    // metaclass of all the bases' when it is a class; the namespace from its
    // __prepare__ (with the remaining keywords), or a plain dictionary.
    void Prepare(const py::dict& kwds) {
        m_kwds = py::reinterpret_steal<py::dict>(PyDict_Copy(kwds.ptr()));
        if (!m_kwds) throw py::error_already_set();
        PyObject* given = nullptr;
        if (PyDict_Pop(m_kwds.ptr(), ZEQ_NAME("metaclass").ptr(), &given) < 0) throw py::error_already_set();
        if (given) {
            m_meta = py::reinterpret_steal<py::object>(given);
        } else {
            m_meta = m_bases.empty() ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))
                                     : py::reinterpret_borrow<py::object>(
                                           reinterpret_cast<PyObject*>(Py_TYPE(m_bases[0].ptr())));
        }
        if (PyType_Check(m_meta.ptr())) {
            for (py::handle base : m_bases) {
                PyObject* baseMeta = reinterpret_cast<PyObject*>(Py_TYPE(base.ptr()));
                if (SubclassOf(m_meta.ptr(), baseMeta)) continue;
                if (SubclassOf(baseMeta, m_meta.ptr())) {
                    m_meta = py::reinterpret_borrow<py::object>(baseMeta);
                    continue;
                }
                throw py::type_error(
                    "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass "
                    "of the metaclasses of all its bases");
            }
        }
        if (m_meta.ptr() == reinterpret_cast<PyObject*>(&PyType_Type)) {
            // type.__prepare__ answers a new empty dictionary whatever it is
            // given, and type's attributes cannot be replaced
            m_ns = py::dict();
            m_nsKind = NsKind::kPlainDict;
            return;
        }
        PyObject* prepare = nullptr;
        if (PyObject_GetOptionalAttr(m_meta.ptr(), ZEQ_NAME("__prepare__").ptr(), &prepare) < 0)
            throw py::error_already_set();
        if (!prepare) {
            m_ns = py::dict();
            m_nsKind = NsKind::kPlainDict;
            return;
        }
        py::object prep = py::reinterpret_steal<py::object>(prepare);
        m_ns = prep(m_name, m_bases, **m_kwds);
        if (PyDict_CheckExact(m_ns.ptr())) {
            m_nsKind = NsKind::kPlainDict;
        } else if (PyObject* enumMod = PyImport_GetModule(ZEQ_NAME("enum").ptr())) {
            // only an enumeration's __prepare__ gives its dictionary, so enum is loaded then
            PyObject* enumDict = PyObject_GetAttr(enumMod, ZEQ_NAME("_EnumDict").ptr());
            Py_DECREF(enumMod);
            if (!enumDict) throw py::error_already_set();
            if (reinterpret_cast<PyObject*>(Py_TYPE(m_ns.ptr())) == enumDict) m_nsKind = NsKind::kEnumDict;
            Py_DECREF(enumDict);
        } else if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    static bool SubclassOf(PyObject* derived, PyObject* cls) {
        const int r = PyObject_IsSubclass(derived, cls);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }

    // The interpreter readies a new class under its type lock and, for a
    // class whose metaclass is not type, looks up the metaclass's "mro"
    // there. A look-up that misses the interpreter's type cache takes that
    // lock again, which the free-threaded interpreter only grants after
    // giving up the processor a few dozen times; on a busy machine that
    // makes a class take milliseconds. Looking the name up just before
    // leaves it in the cache for the metaclass and for type.
    void WarmMroLookUp() const {
        if (m_meta.ptr() == reinterpret_cast<PyObject*>(&PyType_Type) || !PyType_Check(m_meta.ptr())) return;
        PyObject* mro = nullptr;
        if (PyObject_GetOptionalAttr(m_meta.ptr(), ZEQ_NAME("mro").ptr(), &mro) < 0) throw py::error_already_set();
        Py_XDECREF(mro);
    }

    template <std::size_t... I>
    static auto NoneFn(std::index_sequence<I...>) {
        return [](py::handle, decltype((void)I, py::handle())...) { return py::none(); };
    }

    py::object m_module;
    std::string m_name;
    py::tuple m_bases;
    py::object m_meta;
    py::object m_ns;
    NsKind m_nsKind = NsKind::kOther;
    py::dict m_kwds;
    ClassHandle m_handle;
    std::vector<std::pair<std::string, py::object>> m_members;  // held back (Defer)
    bool m_membersByStatement = false;
};

// Runs the constructor that follows cls in the method order of self's class,
// with the arguments given: super(cls, self).__init__(args...).
template <typename... Args>
void InitNext(const py::object& cls, py::handle self, Args&&... args) {
    py::object next = py::module_::import("builtins").attr("super")(cls, self);
    next.attr("__init__")(std::forward<Args>(args)...);
}

// Methods and properties written against the interpreter's C API, added to
// a class that exists already as descriptors of the class: the one calling
// convention for such methods. A method descriptor is the cheapest call the
// interpreter has for a method (no bound method is built per call), and the
// interpreter checks that the object it runs on is an instance of the class
// (so has its layout) before the native code runs. The definitions must
// outlive the class; the name is the definition's (already mangled for a
// private member).
inline py::object MethodDescriptor(py::handle cls, PyMethodDef* def) {
    PyObject* d = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(d);
}
inline void AddMethod(py::handle cls, PyMethodDef* def) {
    if (PyObject_SetAttrString(cls.ptr(), def->ml_name, MethodDescriptor(cls, def).ptr()) < 0)
        throw py::error_already_set();
}
// Every method of a table ended by an empty entry.
inline void AddMethods(py::handle cls, PyMethodDef* defs) {
    for (; defs->ml_name; ++defs) AddMethod(cls, defs);
}
// A read-only (or read-write) property.
inline void AddGetSet(py::handle cls, PyGetSetDef* def) {
    PyObject* d = PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
    if (!d) throw py::error_already_set();
    const int r = PyObject_SetAttrString(cls.ptr(), def->name, d);
    Py_DECREF(d);
    if (r < 0) throw py::error_already_set();
}
// Every property of a table ended by an empty entry.
inline void AddGetSets(py::handle cls, PyGetSetDef* defs) {
    for (; defs->name; ++defs) AddGetSet(cls, defs);
}

// Truth value of an interpreter object, as "if obj:" takes it.
inline bool Truth(py::handle h) {
    const int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// isinstance(obj, cls); an error of the check passes.
inline bool IsInstance(py::handle obj, py::handle cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// getattr(obj, name, None): a missing attribute gives None, any other error
// of the look-up passes.
inline py::object LookUp(py::handle obj, py::handle name) {
    PyObject* v = LookUpOrNone(obj.ptr(), name.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// A class of the public API shown under the name and module its users
// import it by (help(), repr(), pickling by reference), wherever it is
// defined; the defining module keeps it under its own name. Methods bound
// to the class report their qualified name through the new name.
inline void ShowAs(py::handle cls, const char* module, const char* name) {
    const py::str n(name);
    py::setattr(cls, "__name__", n);
    py::setattr(cls, "__qualname__", n);
    py::setattr(cls, "__module__", py::str(module));
}

// The alias of the user task that a framework task drives, read from the
// task's connection to it (its _utConn): the alias the user gave it, else the
// generated one; None without a connection. For cold paths only (a failure
// reported or recorded): three look-ups.
inline py::object UserTaskAlias(py::handle conn) {
    if (conn.is_none()) return py::none();
    py::object cfg = LookUp(conn, ZEQ_NAME("_taskConfig"));
    return cfg.is_none() ? py::object(py::none()) : LookUp(cfg, ZEQ_NAME("aliasName"));
}

// Rich comparison of two interpreter objects (Py_EQ, Py_LT, ...).
inline bool Compare(py::handle a, py::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool Compare(const py::object& a, const py::object& b, int op) { return Compare(py::handle(a), py::handle(b), op); }
inline bool Eq(py::handle a, py::handle b) { return Compare(a, b, Py_EQ); }
inline bool Lt(py::handle a, py::handle b) { return Compare(a, b, Py_LT); }
inline bool Le(py::handle a, py::handle b) { return Compare(a, b, Py_LE); }
inline bool Eq(const py::object& a, const py::object& b) { return Compare(a, b, Py_EQ); }
inline bool Lt(const py::object& a, const py::object& b) { return Compare(a, b, Py_LT); }
inline bool Le(const py::object& a, const py::object& b) { return Compare(a, b, Py_LE); }

// A new reference of the C API as an object; null (a failed call, its error
// set) throws.
inline py::object Own(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

// AttrTruth of pyapi.hpp for a name given as a handle (ZEQ_NAME).
inline int AttrTruth(PyObject* obj, py::handle name) { return AttrTruth(obj, name.ptr()); }

// obj.name by an interned name (ZEQ_NAME or resolved at load); a failure
// throws.
inline py::object GetAttr(py::handle obj, py::handle name) { return Own(PyObject_GetAttr(obj.ptr(), name.ptr())); }

// Shorthands for interpreter objects used at module load.
inline py::object Import(const char* name) { return py::module_::import(name); }
inline py::object StdAttr(const char* module, const char* name) { return Import(module).attr(name); }

// "from module import name" into the namespace of module m; returns the object.
inline py::object ImportFrom(py::module_& m, const char* module, const char* name) {
    py::object obj = Import(module).attr(name);
    m.attr(name) = obj;
    return obj;
}

}  // namespace zeqkit
