// Native functions of the interpreter built from C++ callables.
//
//     py::object f = zeqkit::Function("name", [](py::handle self, int n) { ... },
//                                     py::arg("self"), py::arg("n_") = 0);
//     zeqkit::Def(m, "name", callable, py::arg(...), ...);   // a module function
//
// A function is a builtin of the interpreter (METH_FASTCALL | METH_KEYWORDS)
// whose arguments are converted by the binding library's type casters, with
// what Python sees of it kept as the binding library shows such a function:
// its name, its documentation (the signature line "name(n_: int = 0) -> None"
// and the text given), the matching of positional and keyword arguments to
// the named parameters (defaults, keyword-only and positional-only markers,
// *args and **kwargs), the TypeError of a call that matches no parameter list
// ("name(): incompatible function arguments. ...") and the interpreter error
// each C++ exception becomes. The binding library's own function machinery
// (its dispatcher, function records, overload chains and exception
// translators) is not compiled into a module that defines its functions here;
// the per-function code is the argument conversion and the call alone.
//
// Supported annotations: py::arg (with a default through "= value"),
// py::kw_only, py::pos_only, and a const char* text. The argument and result
// types must be ones the binding library converts without registered
// classes (objects, handles, numbers, strings, ...); another type does not
// compile. Keeps no mutable state: the records' type is the one the
// package's owner of shared state publishes (a library loaded without the
// package makes one of its own, once).
#pragma once

#include <zeqkit/fastcall.hpp>

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace zeqkit {

namespace cfn {

namespace py = pybind11;

// What a function answers when the arguments match none of its parameters
// (the value the binding library's casters use for it).
inline PyObject* const kNoMatch = reinterpret_cast<PyObject*>(1);

struct ArgRecord {
    std::string name;  // empty: unnamed
    std::string descr; // the default's text in the signature
    py::object value;  // the default, if any
    bool hasDescr = false;
    py::object key;    // the name interned (null: unnamed)
};

// The record of a function: kept by the function object (its __self__) for
// the function's life.
struct Record {
    Record() = default;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record() {
        if (fn) drop(fn);
    }
    // Converts argv (nargs entries, *args and **kwargs included) and calls
    // the callable fn; a new reference, null with the error set, or kNoMatch.
    PyObject* (*call)(void* fn, PyObject* const* argv) = nullptr;
    void* fn = nullptr;
    void (*drop)(void* fn) = nullptr;

    PyMethodDef def{};
    std::string name;       // ml_name and the name in error texts
    std::string doc;
    std::string signature;  // "(arg0: object) -> None"
    std::vector<ArgRecord> args;
    std::uint16_t nargs = 0, nargsPos = 0, nargsPosOnly = 0;
    bool hasArgs = false, hasKwargs = false;
    std::string moduleName;  // of a module function; empty otherwise
};

using RecordObject = shared_names::RecordHead;

inline Record& RecordOf(PyObject* self) { return *static_cast<Record*>(reinterpret_cast<RecordObject*>(self)->rec); }

inline void DropRecord(void* rec) { delete static_cast<Record*>(rec); }

// Pickling a module function pickles it by reference (its module, then the
// name), as the binding library does; any other function cannot be pickled.
inline PyObject* RecordReduce(PyObject* self) {
    const Record& r = RecordOf(self);
    if (r.moduleName.empty() || r.name.empty()) {
        PyObject* text = PyObject_Repr(self);
        if (text) {
            PyErr_Format(PyExc_RuntimeError, "%U is not pickleable.", text);
            Py_DECREF(text);
        }
        return nullptr;
    }
    PyObject* eval = PyDict_GetItemString(PyEval_GetBuiltins(), "eval");
    if (!eval) return PyErr_Format(PyExc_RuntimeError, "builtins.eval missing");
    return Py_BuildValue("O(s)", eval,
                         ("__import__('importlib').import_module('" + r.moduleName + "')").c_str());
}

inline constexpr shared_names::RecordOps kRecordOps{&DropRecord, &RecordReduce};

// The type of the records: the owner's where the package's owner of shared
// state has published one, else one of this library's own, made once.
inline PyTypeObject* RecordType() {
    const shared_names::Owner* o = shared_names::gOwner.load(std::memory_order_acquire);
    if (!o && !(o = shared_names::Find())) throw py::error_already_set();
    PyObject* t = o->recordType.load(std::memory_order_acquire);
    if (!t) {
        static std::atomic<PyObject*> own{nullptr};
        t = KeptOnce(own, &shared_names::MakeRecordType);
        if (!t) throw py::error_already_set();
    }
    return reinterpret_cast<PyTypeObject*>(t);
}

// The interpreter exception a C++ standard exception becomes under the
// binding library's default translation.
inline PyObject* ErrorTypeOf(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e)) return PyExc_MemoryError;
    if (dynamic_cast<const std::out_of_range*>(&e)) return PyExc_IndexError;
    if (dynamic_cast<const std::overflow_error*>(&e)) return PyExc_OverflowError;
    if (dynamic_cast<const std::domain_error*>(&e) || dynamic_cast<const std::invalid_argument*>(&e) ||
        dynamic_cast<const std::length_error*>(&e) || dynamic_cast<const std::range_error*>(&e))
        return PyExc_ValueError;
    return PyExc_RuntimeError;
}

// Sets the interpreter error a C++ exception stands for, as the binding
// library's default translation does (an error already set becomes the
// new one's cause); called inside a catch handler.
inline void SetTranslatedError() noexcept {
    auto raise = [](PyObject* type, const char* text) {
        if (PyErr_Occurred()) {
            py::raise_from(type, text);
        } else {
            PyErr_SetString(type, text);
        }
    };
    try {
        throw;
    } catch (py::error_already_set& e) {
        PyErr_Restore(e.type().inc_ref().ptr(), e.value().inc_ref().ptr(), e.trace().inc_ref().ptr());
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        raise(ErrorTypeOf(e), e.what());
    } catch (...) {
        raise(PyExc_RuntimeError, "Caught an unknown exception!");
    }
}

// repr(o) appended to msg; "<repr raised Error>" when repr raises.
[[gnu::cold]] inline void AppendRepr(std::string& msg, PyObject* o) {
    PyObject* r = PyObject_Repr(o);
    Py_ssize_t n = 0;
    const char* text = r ? PyUnicode_AsUTF8AndSize(r, &n) : nullptr;
    if (text) {
        msg.append(text, static_cast<std::size_t>(n));
    } else {
        PyErr_Clear();
        msg += "<repr raised Error>";
    }
    Py_XDECREF(r);
}

// What a call was invoked with, as the binding library's TypeError shows it:
// "1, 'a'; kwargs: x_=2".
[[gnu::cold]] inline void AppendInvoked(std::string& msg, PyObject* const* in, std::size_t n, PyObject* kwnames) {
    for (std::size_t i = 0; i < n; ++i) {
        if (i) msg += ", ";
        AppendRepr(msg, in[i]);
    }
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw <= 0) return;
    if (n) msg += "; ";
    msg += "kwargs: ";
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        if (i) msg += ", ";
        Py_ssize_t len = 0;
        const char* key = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(kwnames, i), &len);
        if (!key) throw py::error_already_set();
        msg.append(key, static_cast<std::size_t>(len));
        msg += '=';
        AppendRepr(msg, in[n + static_cast<std::size_t>(i)]);
    }
}

// A TypeError with the text given, raised from the error already set if
// there is one (as the binding library chains a failed conversion).
inline void RaiseTypeError(const std::string& msg) {
    if (PyErr_Occurred()) {
        py::raise_from(PyExc_TypeError, msg.c_str());
    } else {
        PyErr_SetString(PyExc_TypeError, msg.c_str());
    }
}

// The TypeError of a call whose arguments match no parameter list.
[[gnu::cold]] inline PyObject* RaiseNoMatch(const Record& r, PyObject* const* in, std::size_t n, PyObject* kwnames) {
    try {
        std::string msg = r.name +
                          "(): incompatible function arguments. The following argument types are supported:\n"
                          "    1. " +
                          r.signature + "\n\nInvoked with: ";
        AppendInvoked(msg, in, n, kwnames);
        if (msg.find("std::") != std::string::npos) {
            msg += "\n\n"
                   "Did you forget to `#include <pybind11/stl.h>`? Or <pybind11/complex.h>,\n"
                   "<pybind11/functional.h>, <pybind11/chrono.h>, etc. Some automatic\n"
                   "conversions are optional and require extra headers to be included\n"
                   "when compiling your pybind11 module.";
        }
        RaiseTypeError(msg);
    } catch (ForcedUnwind&) {
        throw;  // a thread the interpreter ends: see ForcedUnwind
    } catch (...) {
        SetTranslatedError();
    }
    return nullptr;
}

// Index of the keyword of parameter a in kwnames, -1 if none: the
// interned names compared by identity first, then by value.
inline Py_ssize_t KeywordIndex(PyObject* kwnames, const ArgRecord& a) {
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    PyObject* key = a.key.ptr();
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyTuple_GET_ITEM(kwnames, i) == key) return i;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const int eq = PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, i), key);
        if (eq == 0) return i;
        if (eq == -1 && PyErr_Occurred()) throw py::error_already_set();
    }
    return -1;
}

// A short list kept on the stack (on the heap beyond N entries).
template <typename T, std::size_t N>
class ShortList {
public:
    explicit ShortList(std::size_t capacity) {
        if (capacity > N) {
            m_heap.reset(new T[capacity]());
            m_p = m_heap.get();
        }
    }
    void push_back(T v) { m_p[m_n++] = v; }
    std::size_t size() const { return m_n; }
    T& operator[](std::size_t i) { return m_p[i]; }
    T* data() { return m_p; }

private:
    T m_local[N]{};
    std::unique_ptr<T[]> m_heap;
    T* m_p = m_local;
    std::size_t m_n = 0;
};
using ArgList = ShortList<PyObject*, 12>;

// Matches the call's arguments to the record's parameters the way the
// binding library does; false when they do not match. argv receives nargs
// borrowed references (kept alive by the call or by hold).
inline bool MatchArgs(const Record& f, PyObject* const* in, std::size_t n, PyObject* kwnames,
                      ArgList& argv, py::object& heldArgs, py::object& heldKwargs) {
    std::size_t numArgs = f.nargs - (f.hasArgs ? 1 : 0) - (f.hasKwargs ? 1 : 0);
    const std::size_t posArgs = f.nargsPos;
    if (!f.hasArgs && n > posArgs) return false;
    if (n < posArgs && f.args.size() < posArgs) return false;
    const std::size_t toCopy = n < posArgs ? n : posArgs;
    std::size_t copied = 0;
    for (; copied < toCopy; ++copied) {
        const ArgRecord* a = copied < f.args.size() ? &f.args[copied] : nullptr;
        if (kwnames && a && !a->name.empty() && KeywordIndex(kwnames, *a) >= 0) return false;
        argv.push_back(in[copied]);
    }
    const std::size_t positionalCopied = copied;
    if (copied < f.nargsPosOnly) {
        for (; copied < f.nargsPosOnly; ++copied) {
            const ArgRecord& a = f.args[copied];
            if (!a.value) return false;
            argv.push_back(a.value.ptr());
        }
    }
    const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    ShortList<bool, 16> used(nkw);
    std::size_t usedCount = 0;
    for (; copied < numArgs; ++copied) {
        const ArgRecord& a = f.args[copied];
        PyObject* value = nullptr;
        if (kwnames && !a.name.empty()) {
            const Py_ssize_t i = KeywordIndex(kwnames, a);
            if (i >= 0) {
                value = in[n + static_cast<std::size_t>(i)];
                used[static_cast<std::size_t>(i)] = true;
                ++usedCount;
            }
        }
        if (!value) value = a.value.ptr();
        if (!value) return false;
        if (f.hasArgs && argv.size() == f.nargsPos) argv.push_back(Py_None);
        argv.push_back(value);
    }
    if (!f.hasKwargs && usedCount < nkw) return false;
    if (f.hasArgs) {
        const std::size_t extra = positionalCopied >= n ? 0 : n - positionalCopied;
        PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(extra));
        if (!t) throw py::error_already_set();
        heldArgs = py::reinterpret_steal<py::object>(t);
        for (std::size_t i = 0; i < extra; ++i)
            PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), Py_NewRef(in[positionalCopied + i]));
        if (argv.size() <= f.nargsPos) {
            argv.push_back(t);
        } else {
            argv[f.nargsPos] = t;
        }
    }
    if (f.hasKwargs) {
        heldKwargs = py::dict();
        for (std::size_t i = 0; i < nkw; ++i) {
            if (used[i]) continue;
            if (PyDict_SetItem(heldKwargs.ptr(), PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(i)), in[n + i]) < 0)
                throw py::error_already_set();
        }
        argv.push_back(heldKwargs.ptr());
    }
    return argv.size() == f.nargs;
}

// The entry of every function: matches, converts, calls, translates.
inline PyObject* Dispatch(PyObject* self, PyObject* const* in, std::size_t nargsf, PyObject* kwnames) {
    Record& f = RecordOf(self);
    const std::size_t n = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    PyObject* result = kNoMatch;
    try {
        ArgList argv(f.nargs + 1u);
        py::object heldArgs, heldKwargs;
        if (MatchArgs(f, in, n, kwnames, argv, heldArgs, heldKwargs)) result = f.call(f.fn, argv.data());
    } catch (ForcedUnwind&) {
        throw;  // a thread the interpreter ends: see ForcedUnwind
    } catch (...) {
        SetTranslatedError();
        return nullptr;
    }
    if (result == kNoMatch) return RaiseNoMatch(f, in, n, kwnames);
    if (!result) {
        try {
            const std::string msg = "Unable to convert function return value to a Python type! The signature was\n\t" +
                                    f.signature;
            RaiseTypeError(msg);
        } catch (ForcedUnwind&) {
            throw;  // a thread the interpreter ends: see ForcedUnwind
        } catch (...) {
            SetTranslatedError();
        }
    }
    return result;
}

// A default's text in the signature as the binding library writes it: a
// quoted string as it is, anything else on one line with runs of white
// space squashed and the ends trimmed.
[[gnu::cold]] inline std::string SquashText(const std::string& text) {
    static const char* const kSpace = " \t\n\r\f\v";
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') return text;
    std::string out;
    bool prevSpace = false;
    for (char ch : text) {
        if (std::strchr(kSpace, ch)) {
            if (!prevSpace) out += ' ';
            prevSpace = true;
        } else {
            out += ch;
            prevSpace = false;
        }
    }
    const std::size_t b = out.find_first_not_of(kSpace);
    if (b == std::string::npos) return "";
    return out.substr(b, out.find_last_not_of(kSpace) - b + 1);
}

// The signature line from the binding library's type description (made
// once per function, at load: compiled for size, as the error texts): "{" and
// "}" enclose a parameter (its name and default are written there), "@"
// separates the argument and result spelling of a type, "!" escapes.
[[gnu::cold]] inline std::string Signature(const char* text, const Record& f, const std::type_info* const* types) {
    std::string sig;
    sig.reserve(std::strlen(text) + 32);
    // the characters that may mean something below; runs of others are copied at once
    const auto marks = [](char ch) { return ch == '{' || ch == '}' || ch == '%' || ch == '!' || ch == '@' || ch == '-'; };
    bool starred = false;
    std::string isReturn(1, '\0');  // a stack: whether a result type is being written
    std::size_t argIndex = 0;
    for (const char* pc = text; *pc; ++pc) {
        const char c = *pc;
        if (c == '{') {
            starred = pc[1] == '@' && pc[2] == '*';
            if (starred) continue;
            if (!f.hasArgs && argIndex == f.nargsPos) sig += "*, ";
            if (argIndex < f.args.size() && !f.args[argIndex].name.empty()) {
                sig += f.args[argIndex].name;
            } else {
                sig += "arg" + std::to_string(argIndex);
            }
            sig += ": ";
        } else if (c == '}') {
            if (!starred && argIndex < f.args.size() && f.args[argIndex].hasDescr) {
                sig += " = ";
                sig += SquashText(f.args[argIndex].descr);
            }
            if (f.nargsPosOnly > 0 && argIndex + 1 == f.nargsPosOnly) sig += ", /";
            if (!starred) ++argIndex;
        } else if (c == '%') {
            // a type of the binding library's object wrappers, named by its C++ name
            const std::type_info* t = *types++;
            if (!t) throw std::logic_error("type signature without its type");
            std::string cppName = t->name();
            py::detail::clean_type_id(cppName);
            sig += cppName;
        } else if (c == '!' && pc[1] && std::strchr("!@%{}-", pc[1])) {
            sig += *++pc;
        } else if (c == '@') {
            const char d = pc[1];
            if (d == '^' || d == '$' || d == '~') {
                isReturn.push_back(d == '^' ? '\0' : d == '$' ? '\1' : isReturn.back() ? '\0' : '\1');
                ++pc;
                continue;
            }
            if (d == '!') {
                isReturn.pop_back();
                ++pc;
                continue;
            }
            ++pc;
            const bool takeFirst = !isReturn.back();
            const char* first = pc;
            while (*pc && *pc != '@') ++pc;
            if (takeFirst) sig.append(first, static_cast<std::size_t>(pc - first));
            if (*pc == '@') ++pc;
            const char* second = pc;
            while (*pc && *pc != '@') ++pc;
            if (!takeFirst) sig.append(second, static_cast<std::size_t>(pc - second));
            if (!*pc) break;
        } else {
            if (c == '-' && pc[1] == '>') isReturn.push_back('\1');
            const char* end = pc + 1;
            while (*end && !marks(*end)) ++end;
            sig.append(pc, static_cast<std::size_t>(end - pc));
            pc = end - 1;
        }
    }
    return sig;
}

// Annotations.
inline py::object InternedName(const char* name) {
    if (!name || !*name) return py::object();
    PyObject* s = InternOrNull(name);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}
inline void Annotate(Record& r, const py::arg& a) {
    r.args.push_back({a.name ? a.name : "", "", py::object(), false, InternedName(a.name)});
}
inline void Annotate(Record& r, const py::arg_v& a) {
    if (!a.value) throw py::type_error(std::string("arg(): could not convert default argument into a Python object"));
    r.args.push_back({a.name ? a.name : "", a.descr ? std::string(a.descr) : py::repr(a.value).cast<std::string>(),
                      py::reinterpret_borrow<py::object>(a.value), true, InternedName(a.name)});
}
inline void Annotate(Record& r, const py::doc& d) { r.doc = d.value ? d.value : ""; }
inline void Annotate(Record& r, const py::kw_only&) { r.nargsPos = static_cast<std::uint16_t>(r.args.size()); }
inline void Annotate(Record& r, const py::pos_only&) { r.nargsPosOnly = static_cast<std::uint16_t>(r.args.size()); }
inline void Annotate(Record& r, const char* doc) { r.doc = doc ? doc : ""; }
inline void Annotate(Record& r, const py::name& n) { r.name = n.value; }

// Creates the function object of a filled record. withSignature false: the
// documentation is the text alone (no signature line).
inline py::object Publish(std::unique_ptr<Record> rec, const char* sigText, const std::type_info* const* types,
                          py::handle module, bool withSignature) {
    Record& r = *rec;
    r.signature = Signature(sigText, r, types);
    std::string doc;
    if (withSignature) doc = r.name + r.signature + "\n";
    if (!r.doc.empty()) {
        if (withSignature) doc += '\n';
        doc += r.doc;
        if (withSignature) doc += '\n';
    }
    r.doc = std::move(doc);
    r.def.ml_name = r.name.c_str();
    r.def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Dispatch));
    r.def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    r.def.ml_doc = r.doc.empty() ? nullptr : r.doc.c_str();
    auto* holder = PyObject_New(RecordObject, RecordType());
    if (!holder) throw py::error_already_set();
    holder->ops = &kRecordOps;
    holder->rec = rec.release();
    py::object owner = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(holder));
    PyObject* fn = PyCFunction_NewEx(&r.def, owner.ptr(), module.ptr());
    if (!fn) throw py::error_already_set();
    // The function refers to its record (not a collected object) and its
    // module's name (a string): it can be in no reference cycle, so the
    // collector is spared walking it in every full collection (as the
    // interpreter spares a tuple of atoms).
    PyObject_GC_UnTrack(fn);
    return py::reinterpret_steal<py::object>(fn);
}

template <typename T>
struct Traits : Traits<decltype(&std::remove_reference_t<T>::operator())> {};
template <typename R, typename... A>
struct Traits<R (*)(A...)> {
    using Result = R;
    using Args = std::tuple<A...>;
};
template <typename R, typename... A>
struct Traits<R(A...)> : Traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct Traits<R (C::*)(A...) const> : Traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct Traits<R (C::*)(A...)> : Traits<R (*)(A...)> {};

// A record of the shape given (set-up shared by every function).
inline std::unique_ptr<Record> NewRecord(std::string name, std::size_t nargs, int argsPos, bool hasKwargs) {
    auto rec = std::make_unique<Record>();
    rec->name = std::move(name);
    rec->nargs = static_cast<std::uint16_t>(nargs);
    rec->hasArgs = argsPos >= 0;
    rec->hasKwargs = hasKwargs;
    rec->nargsPos = static_cast<std::uint16_t>(argsPos >= 0 ? static_cast<std::size_t>(argsPos)
                                                            : nargs - (hasKwargs ? 1 : 0));
    return rec;
}

// The code of one callable: the conversion of its arguments, the call and
// the conversion of its result.
template <typename F, typename R, typename... A>
struct CallOf {
    static PyObject* Call(void* fn, PyObject* const* argv) {
        return Invoke(*static_cast<F*>(fn), argv, std::index_sequence_for<A...>());
    }
    static void Drop(void* fn) { delete static_cast<F*>(fn); }

    template <std::size_t... I>
    static PyObject* Invoke(F& f, PyObject* const* argv, std::index_sequence<I...>) {
        std::tuple<py::detail::make_caster<A>...> casters;
        if (!(true && ... && std::get<I>(casters).load(py::handle(argv[I]), true))) return kNoMatch;
        if constexpr (std::is_void_v<R>) {
            f(py::detail::cast_op<A>(std::move(std::get<I>(casters)))...);
            return py::none().release().ptr();
        } else {
            const auto policy =
                py::detail::return_value_policy_override<R>::policy(py::return_value_policy::automatic);
            return py::detail::make_caster<R>::cast(f(py::detail::cast_op<A>(std::move(std::get<I>(casters)))...),
                                                    policy, py::handle())
                .ptr();
        }
    }

    template <typename... Extra>
    static py::object Make(F&& fn, std::string name, py::handle module, bool withSignature, const Extra&... extra) {
        using CastIn = py::detail::argument_loader<A...>;
        using CastOut = py::detail::make_caster<std::conditional_t<std::is_void_v<R>, py::detail::void_type, R>>;
        using Sig = py::detail::ReadableFunctionSignature<CastIn, CastOut>;
        static_assert(!(std::is_base_of_v<py::detail::type_caster_generic, py::detail::make_caster<A>> || ...) &&
                          !std::is_base_of_v<py::detail::type_caster_generic, CastOut>,
                      "an argument or result type that needs a registered class");
        std::unique_ptr<Record> rec = NewRecord(std::move(name), sizeof...(A), CastIn::args_pos, CastIn::has_kwargs);
        rec->fn = new F(std::move(fn));
        rec->drop = &Drop;
        rec->call = &Call;
        (Annotate(*rec, extra), ...);
        return Publish(std::move(rec), Sig::kSig.text, Sig::kTypes.data(), module, withSignature);
    }
};

template <typename F, typename Tuple>
struct RecordFor;
template <typename F, typename... A>
struct RecordFor<F, std::tuple<A...>> {
    template <typename R>
    using Type = CallOf<F, R, A...>;
};

template <typename F, typename... Extra>
py::object Build(std::string name, py::handle module, bool withSignature, F&& f, const Extra&... extra) {
    using Fn = std::decay_t<F>;
    using T = Traits<Fn>;
    using Rec = typename RecordFor<Fn, typename T::Args>::template Type<typename T::Result>;
    return Rec::Make(Fn(std::forward<F>(f)), std::move(name), module, withSignature, extra...);
}

}  // namespace cfn

// A function named name calling f (see the top of this file); no module.
template <typename F, typename... Extra>
pybind11::object Function(std::string name, F&& f, const Extra&... extra) {
    return cfn::Build(std::move(name), pybind11::handle(), true, std::forward<F>(f), extra...);
}

// The same without the signature line in its documentation (for a function
// whose documentation another object shows).
template <typename F, typename... Extra>
pybind11::object PlainFunction(std::string name, F&& f, const Extra&... extra) {
    return cfn::Build(std::move(name), pybind11::handle(), false, std::forward<F>(f), extra...);
}

// A function of module m, bound in it under name (as m.def binds one).
template <typename F, typename... Extra>
pybind11::object Def(pybind11::module_& m, const char* name, F&& f, const Extra&... extra) {
    pybind11::object modName = m.attr("__name__");
    pybind11::object fn = cfn::Build(name, modName, true, std::forward<F>(f), extra...);
    cfn::RecordOf(PyCFunction_GET_SELF(fn.ptr())).moduleName = modName.cast<std::string>();
    if (PyObject_SetAttrString(m.ptr(), name, fn.ptr()) < 0) throw pybind11::error_already_set();
    return fn;
}

}  // namespace zeqkit
