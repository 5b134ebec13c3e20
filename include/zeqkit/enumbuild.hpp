// Enumerations whose members are installed in one pass.
//
// A class statement hands every member to the enumeration machinery one by
// one: the enum dictionary checks each assignment, the metaclass wraps each
// value in a placeholder, and the placeholder's __set_name__ removes itself
// from the class, makes the member, searches the aliases and sets the member
// on the class through the metaclass's __setattr__. For a table of a few
// hundred members that is most of the time a module takes to load.
//
// Here the class is created with no members (ClassBuilder: its real type,
// bases, methods, properties and class constants; natively by
// EnumClassMaker where the metaclass is EnumType itself, through the
// metaclass otherwise); then EnumMembers::InstallInto, which BuildEnum runs as the
// innermost decorator, makes the members and installs them the way the
// enumeration machinery does for each member, in one pass over the table:
// the member object from the class's _new_member_, its _value_, _name_,
// __objclass__ and _sort_order_, the alias look-up by value, the class
// attribute, and the entries of _member_names_, _member_map_,
// _value2member_map_ and _hashable_values_ (and the flag masks of a flag
// class). The other decorators (enum.unique) run afterwards on the complete
// class, so the result is the class that a class statement with the same
// members gives: same members, values, order, aliases, identity,
// comparison, hashing, pickling and text forms. Where _new_member_ is a
// built-in class's __new__, a member is allocated by that class directly
// and its attributes set without look-ups (into a dictionary of exactly
// those where the class keeps no attributes inline). Where a program has
// replaced the member placeholder's __set_name__ or the metaclass's
// _add_member_, each member is placed the standard way instead, so that
// the replacement is called.
//
// Used at module load only; keeps no state of its own beyond the count of
// the classes the library made natively (an atomic).
#pragma once

#include <zeqkit/capi/commontypes.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zeqkit {

namespace py = pybind11;

namespace detail {
// Whether v (null for none) is the enumeration module's function qualname,
// or its static or class method.
inline bool IsEnumFunction(py::object v, const py::object& enumMod, const char* qualname) {
    if (!v) return false;
    if (Py_IS_TYPE(v.ptr(), &PyStaticMethod_Type) || Py_IS_TYPE(v.ptr(), &PyClassMethod_Type))
        v = GetAttr(v, ZEQ_NAME("__func__"));
    if (!PyFunction_Check(v.ptr())) return false;
    if (PyFunction_GET_GLOBALS(v.ptr()) != PyModule_GetDict(enumMod.ptr())) return false;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(v.ptr()));
    return PyUnicode_CompareWithASCIIString(code->co_qualname, qualname) == 0;
}
// What the class's order gives for name (as a class's attribute look-up
// searches it, descriptors not applied), or null.
inline py::object TypeLookUp(py::handle type, py::handle name) {
    PyObject* v = _PyType_LookupRef(reinterpret_cast<PyTypeObject*>(type.ptr()), name.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}
}  // namespace detail

class EnumMembers {
public:
    // A member with its value (any object the class statement would assign).
    EnumMembers& Add(std::string_view name, py::object value) {
        m_members.push_back({std::string(name), std::move(value)});
        return *this;
    }
    // A member numbered by the enumeration's own rule (enum.auto()).
    EnumMembers& Auto(std::string_view name) {
        m_members.push_back({std::string(name), py::object()});
        return *this;
    }
    void Reserve(std::size_t n) { m_members.reserve(n); }
    std::size_t size() const { return m_members.size(); }

    // Installs the members, in order, into cls: an enumeration class that
    // has none yet.
    void InstallInto(const py::object& cls) const {
        Installer(cls).Run(m_members);
    }

private:
    struct Member {
        std::string name;
        py::object value;  // null: automatic
    };

    // The state of one installation: the class's structures, looked up once.
    //
    // The members are made and recorded first, then set on the class in a
    // second pass: every class attribute set invalidates the class's entry
    // in the interpreter's type cache, and the members' own attributes are
    // set through look-ups on the class, so no class attribute is set
    // before the last member exists.
    class Installer {
    public:
        explicit Installer(const py::object& cls) : m_cls(cls) {
            // (the names interned once for the library, the class's own
            // structures read from its dictionary)
            PyObject* loaded = PyImport_GetModule(ZEQ_NAME("enum").ptr());
            if (!loaded && PyErr_Occurred()) throw py::error_already_set();
            py::object enumMod = loaded ? py::reinterpret_steal<py::object>(loaded) : py::module_::import("enum");
            m_clsName = py::str(GetAttr(cls, ZEQ_NAME("__name__")));
            py::object ownDict = zeqkit::Own(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.ptr())));
            m_names = Own<py::list>(ownDict, ZEQ_NAME("_member_names_"));
            m_map = Own<py::dict>(ownDict, ZEQ_NAME("_member_map_"));
            m_v2m = Own<py::dict>(ownDict, ZEQ_NAME("_value2member_map_"));
            m_hashable = Own<py::list>(ownDict, ZEQ_NAME("_hashable_values_"));
            if (py::len(m_names) != 0 || py::len(m_map) != 0)
                throw std::logic_error("enumeration " + m_clsName + " has members already");
            {
                py::object own = py::reinterpret_steal<py::object>(
                    PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.ptr())));
                if (!own) throw py::error_already_set();
                m_ownNames = py::reinterpret_steal<py::dict>(PyDict_Copy(own.ptr()));
                if (!m_ownNames) throw py::error_already_set();
            }
            m_memberType = GetAttr(cls, ZEQ_NAME("_member_type_"));
            m_newMember = GetAttr(cls, ZEQ_NAME("_new_member_"));
            m_useArgs = Truth(GetAttr(cls, ZEQ_NAME("_use_args_")));
            const int flag = PyObject_IsSubclass(cls.ptr(), GetAttr(enumMod, ZEQ_NAME("Flag")).ptr());
            if (flag < 0) throw py::error_already_set();
            m_isFlag = flag == 1;
            // Members whose class brings an __init__ of its own get it called.
            py::object ownInit = GetAttr(cls, ZEQ_NAME("__init__"));
            py::object enumInit = Own<py::object>(
                zeqkit::Own(PyType_GetDict(reinterpret_cast<PyTypeObject*>(GetAttr(enumMod, ZEQ_NAME("Enum")).ptr()))),
                ZEQ_NAME("__init__"));
            m_customInit = !ownInit.is(enumInit);
            // The dictionaries of the base classes (for the names they define),
            // and the class's own, which the members are written into.
            py::tuple mro = GetAttr(cls, ZEQ_NAME("__mro__"));
            for (std::size_t i = 1; i < mro.size(); ++i) {
                if (!PyType_Check(mro[i].ptr())) throw std::logic_error("not a class in the order of " + m_clsName);
                py::object d = py::reinterpret_steal<py::object>(
                    PyType_GetDict(reinterpret_cast<PyTypeObject*>(mro[i].ptr())));
                if (!d) throw py::error_already_set();
                m_baseDicts.push_back(std::move(d));
            }
            m_clsDict = py::reinterpret_steal<py::object>(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.ptr())));
            if (!m_clsDict) throw py::error_already_set();
            m_sValue = py::reinterpret_borrow<py::object>(ZEQ_NAME("_value_"));
            m_sName = py::reinterpret_borrow<py::object>(ZEQ_NAME("_name_"));
            m_sObjClass = py::reinterpret_borrow<py::object>(ZEQ_NAME("__objclass__"));
            m_sSortOrder = py::reinterpret_borrow<py::object>(ZEQ_NAME("_sort_order_"));
            m_priv = "_" + m_clsName + "__";
            // The member placeholder's __set_name__ and the metaclass's
            // _add_member_, whose work Make and AddMember do, as the
            // enumeration module has them: a replaced one (a program
            // watching or changing how members are made) is called for
            // every member, each placed the standard way.
            py::object proto = GetAttr(enumMod, ZEQ_NAME("_proto_member"));
            m_standard =
                !PyType_Check(proto.ptr()) ||
                !detail::IsEnumFunction(detail::TypeLookUp(proto, ZEQ_NAME("__set_name__")), enumMod,
                                        "_proto_member.__set_name__") ||
                InOrder(ZEQ_NAME("_add_member_")) ||
                !detail::IsEnumFunction(
                    detail::TypeLookUp(reinterpret_cast<PyObject*>(Py_TYPE(cls.ptr())), ZEQ_NAME("_add_member_")),
                    enumMod, "EnumType._add_member_");
            if (m_standard) m_proto = proto;
            else PrepareLayout(enumMod);
        }

        void Run(const std::vector<Member>& members) {
            std::vector<py::object> values;  // every value assigned so far (for auto)
            values.reserve(members.size());
            m_made.reserve(members.size());
            if (members.size() >= kHashFilterFrom) CollectBaseHashes();
            // The names, interned: equal names are then one object, and a
            // name given twice is found among their addresses.
            std::vector<py::str> names;
            names.reserve(members.size());
            for (const Member& d : members) {
                CheckName(d.name);
                names.push_back(py::reinterpret_steal<py::str>(CheckedIntern(d.name.c_str())));
            }
            const bool anyTwice = AnyNameTwice(names);
            std::unordered_map<PyObject*, std::size_t> seen;  // the members' names so far (anyTwice)
            for (std::size_t i = 0; i < members.size(); ++i) {
                const Member& d = members[i];
                const py::str& name = names[i];
                // What the enum dictionary refuses: a name given twice, or
                // given to an attribute of the class body as well.
                if (anyTwice) {
                    if (auto it = seen.find(name.ptr()); it != seen.end())
                        throw py::type_error("'" + d.name + "' already defined as " +
                                             std::string(py::repr(values[it->second])));
                }
                PyObject* prior = PyDict_GetItemWithError(m_ownNames.ptr(), name.ptr());
                if (prior)
                    throw py::type_error("'" + d.name + "' already defined as " +
                                         std::string(py::repr(py::handle(prior))));
                if (PyErr_Occurred()) throw py::error_already_set();
                py::object value = d.value;
                if (!value) {
                    // (count: the names assigned so far, aliases included)
                    const auto count = static_cast<Py_ssize_t>(values.size());
                    py::list last(count);
                    for (Py_ssize_t i = 0; i < count; ++i)
                        PyList_SET_ITEM(last.ptr(), i, values[static_cast<std::size_t>(i)].inc_ref().ptr());
                    value = m_cls.attr("_generate_next_value_")(name, 1, count, last);
                }
                if (anyTwice) seen.emplace(name.ptr(), values.size());
                values.push_back(value);
                if (m_standard) Place(name, value);
                else Make(name, value);
            }
            if (!m_standard) {
                // The class attributes are written into the class's dictionary
                // (no member name is a special method's, so no slot follows
                // them); the class's attribute cache is dropped before and after.
                // Where no base class has a member's name, the member map is
                // filled first and merged into the class's dictionary at once
                // (one resize, the hashes taken from the map).
                PyType_Modified(reinterpret_cast<PyTypeObject*>(m_cls.ptr()));
                const bool anyInBase = std::any_of(m_made.begin(), m_made.end(),
                                                   [this](const auto& made) { return InBase(made.first); });
                for (const auto& [name, member] : m_made) {
                    if (anyInBase) AddMember(name, member);
                    else if (PyDict_SetItem(m_map.ptr(), name.ptr(), member.ptr()) < 0) throw py::error_already_set();
                }
                if (!anyInBase && PyDict_Merge(m_clsDict.ptr(), m_map.ptr(), 1) < 0) throw py::error_already_set();
                PyType_Modified(reinterpret_cast<PyTypeObject*>(m_cls.ptr()));
            }
            if (m_isFlag && !members.empty()) FinishFlag();
        }

    private:
        template <typename T>
        T Own(const py::object& ownDict, py::handle attr) const {
            PyObject* raw = nullptr;
            if (PyDict_GetItemRef(ownDict.ptr(), attr.ptr(), &raw) < 0) throw py::error_already_set();
            py::object o = py::reinterpret_steal<py::object>(raw);
            if (!o || !py::isinstance<T>(o))
                throw std::logic_error("not an enumeration class: " + m_clsName + "." + py::str(attr).cast<std::string>());
            return py::reinterpret_borrow<T>(o);
        }
        static PyObject* CheckedIntern(const char* s) {
            PyObject* o = PyUnicode_InternFromString(s);
            if (!o) throw py::error_already_set();
            return o;
        }
        static void SetAttr(const py::object& o, const py::object& name, const py::object& v) {
            if (PyObject_SetAttr(o.ptr(), name.ptr(), v.ptr()) < 0) throw py::error_already_set();
        }
        static py::object Call(PyObject* fn, PyObject* const* args, std::size_t n) {
            PyObject* r = PyObject_Vectorcall(fn, args, n, nullptr);
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        }

        // Names that a class statement would not make members are refused.
        void CheckName(const std::string& n) const {
            const std::size_t len = n.size();
            const bool dunder = len > 4 && n.compare(0, 2, "__") == 0 && n.compare(len - 2, 2, "__") == 0 &&
                                n[2] != '_' && n[len - 3] != '_';
            const bool sunder = len > 2 && n[0] == '_' && n[len - 1] == '_' && n[1] != '_' && n[len - 2] != '_';
            const std::string& priv = m_priv;
            const bool isPrivate = len > priv.size() && n.compare(0, priv.size(), priv) == 0 &&
                                   (n[len - 1] != '_' || n[len - 2] != '_');
            if (n.empty() || n == "mro" || dunder || sunder || isPrivate)
                throw std::invalid_argument("not a member name of " + m_clsName + ": '" + n + "'");
        }

        // Whether a member can be made from its class's layout: where
        // _new_member_ is the __new__ of a built-in class (object.__new__,
        // int.__new__, ...), that class's allocation is called directly, the
        // checks of the method's wrapper made here once (the enumeration
        // derives from it, and it is the first built-in class of the
        // enumeration's bases that allocates). Such a fresh member has no
        // _value_ where its class has no attribute of that name and no
        // attribute hook; its attributes are then set without the look-ups,
        // and a member whose class keeps its attributes in a dictionary
        // (not inline) gets one made for exactly those four.
        void PrepareLayout(const py::object& enumMod) {
            PyObject* nm = m_newMember.ptr();
            if (!PyCFunction_Check(nm)) return;
            PyObject* self = PyCFunction_GET_SELF(nm);
            if (!self || !PyType_Check(self)) return;
            auto* base = reinterpret_cast<PyTypeObject*>(self);
            if ((base->tp_flags & Py_TPFLAGS_HEAPTYPE) || !base->tp_new) return;
            {
                py::object own = zeqkit::Own(PyType_GetDict(base));
                PyObject* genuine = PyDict_GetItemWithError(own.ptr(), ZEQ_NAME("__new__").ptr());
                if (!genuine && PyErr_Occurred()) throw py::error_already_set();
                if (genuine != nm) return;
            }
            auto* tp = reinterpret_cast<PyTypeObject*>(m_cls.ptr());
            if (!PyType_IsSubtype(tp, base)) return;
            // (the classes whose __new__ is written in Python allocate as their base does)
            py::object enumCls = GetAttr(enumMod, ZEQ_NAME("Enum"));
            const newfunc pythonNew = reinterpret_cast<PyTypeObject*>(enumCls.ptr())->tp_new;
            PyTypeObject* staticBase = tp;
            while (staticBase && staticBase->tp_new == pythonNew) staticBase = staticBase->tp_base;
            if (!staticBase || staticBase->tp_new != base->tp_new) return;
            m_allocBase = base;
            if (tp->tp_getattro != PyObject_GenericGetAttr || tp->tp_setattro != PyObject_GenericSetAttr) return;
            for (const py::object* n : {&m_sValue, &m_sName, &m_sObjClass, &m_sSortOrder})
                if (InOrder(*n)) return;
            if (m_customInit) return;
            m_plainAttrs = true;
            m_ownDict = (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) && !(tp->tp_flags & Py_TPFLAGS_INLINE_VALUES);
            if (m_ownDict) {
                // (copied for each member: cheaper than four insertions)
                m_dictTemplate = py::dict();
                for (const py::object* n : {&m_sValue, &m_sName, &m_sObjClass, &m_sSortOrder})
                    if (PyDict_SetItem(m_dictTemplate.ptr(), n->ptr(), n == &m_sObjClass ? m_cls.ptr() : Py_None) < 0)
                        throw py::error_already_set();
            }
        }

        // The standard way, for a replaced __set_name__ or _add_member_: the
        // member's placeholder set on the class and told its name, as
        // type.__new__ does with each entry of a class statement's body.
        void Place(const py::str& name, const py::object& value) {
            PyObject* v = value.ptr();
            py::object proto = Call(m_proto.ptr(), &v, 1);
            if (PyType_Type.tp_setattro(m_cls.ptr(), name.ptr(), proto.ptr()) < 0) throw py::error_already_set();
            py::object setName = GetAttr(proto, ZEQ_NAME("__set_name__"));
            PyObject* callArgs[] = {m_cls.ptr(), name.ptr()};
            Call(setName.ptr(), callArgs, 2);
        }

        // One member, made and recorded as _proto_member.__set_name__ does;
        // the class attribute follows in the second pass.
        void Make(const py::str& name, const py::object& value) {
            // (the arguments: for _new_member_, the data type and __init__)
            const bool needArgs = m_useArgs || m_customInit ||
                                  m_memberType.ptr() != reinterpret_cast<PyObject*>(&PyBaseObject_Type);
            py::tuple args = !needArgs ? m_noArgs
                             : py::isinstance<py::tuple>(value) ? py::reinterpret_borrow<py::tuple>(value)
                                                                : py::make_tuple(value);
            if (m_memberType.ptr() == reinterpret_cast<PyObject*>(&PyTuple_Type)) args = py::make_tuple(args);
            py::object member;
            if (m_allocBase) {
                PyObject* allocArgs = m_useArgs ? args.ptr() : m_noArgs.ptr();
                member = zeqkit::Own(m_allocBase->tp_new(reinterpret_cast<PyTypeObject*>(m_cls.ptr()), allocArgs, nullptr));
            } else if (m_useArgs && args.size() == 1) {
                PyObject* callArgs[] = {m_cls.ptr(), PyTuple_GET_ITEM(args.ptr(), 0)};
                member = Call(m_newMember.ptr(), callArgs, 2);
            } else if (m_useArgs) {
                std::vector<PyObject*> callArgs{m_cls.ptr()};
                for (py::handle a : args) callArgs.push_back(a.ptr());
                member = Call(m_newMember.ptr(), callArgs.data(), callArgs.size());
            } else {
                PyObject* only = m_cls.ptr();
                member = Call(m_newMember.ptr(), &only, 1);
            }
            py::object memberValue;
            if (m_plainAttrs) {
                memberValue = PlainValue(value, args);
                py::int_ order(PyList_GET_SIZE(m_names.ptr()));
                if (m_ownDict) {
                    py::object dict = zeqkit::Own(PyDict_Copy(m_dictTemplate.ptr()));
                    for (const auto& [k, v] : {std::pair<PyObject*, PyObject*>{m_sValue.ptr(), memberValue.ptr()},
                                               {m_sName.ptr(), name.ptr()},
                                               {m_sSortOrder.ptr(), order.ptr()}})
                        if (PyDict_SetItem(dict.ptr(), k, v) < 0) throw py::error_already_set();
                    if (PyObject_GenericSetDict(member.ptr(), dict.ptr(), nullptr) < 0) throw py::error_already_set();
                } else {
                    for (const auto& [k, v] : {std::pair<PyObject*, PyObject*>{m_sValue.ptr(), memberValue.ptr()},
                                               {m_sName.ptr(), name.ptr()},
                                               {m_sObjClass.ptr(), m_cls.ptr()},
                                               {m_sSortOrder.ptr(), order.ptr()}})
                        if (PyObject_GenericSetAttr(member.ptr(), k, v) < 0) throw py::error_already_set();
                }
            } else {
                const int has = PyObject_HasAttrWithError(member.ptr(), m_sValue.ptr());
                if (has < 0) throw py::error_already_set();
                if (!has) SetAttr(member, m_sValue, PlainValue(value, args));
                memberValue = member.attr(m_sValue);
                SetAttr(member, m_sName, name);
                SetAttr(member, m_sObjClass, m_cls);
                if (m_customInit) member.attr("__init__")(*args);
                SetAttr(member, m_sSortOrder, py::int_(PyList_GET_SIZE(m_names.ptr())));
            }

            bool singleBit = false;
            if (m_isFlag && py::isinstance<py::int_>(memberValue)) {
                singleBit = SingleBit(memberValue);
                m_flagMask = m_flagMask | memberValue;
                if (singleBit) m_singlesMask = m_singlesMask | memberValue;
            }

            // An earlier member with the same value makes this name an alias
            // (the value map has it already, or for a value that cannot be
            // a key, an earlier member's value is equal).
            PyObject* prior = nullptr;
            const int r = PyDict_SetDefaultRef(m_v2m.ptr(), memberValue.ptr(), member.ptr(), &prior);
            py::object earlier = py::reinterpret_steal<py::object>(prior);
            if (r < 0) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                PyErr_Clear();
                earlier = EqualValued(memberValue);
            }
            if (r == 1 || (r < 0 && earlier)) {
                member = earlier;
            } else if (!m_isFlag || singleBit) {
                Append(m_names, name);
            }
            m_made.emplace_back(name, member);

            if (r == 0) {
                Append(m_hashable, memberValue);  // a new value (the map has the equal ones)
            } else if (r < 0) {
                m_cls.attr("_unhashable_values_").attr("append")(memberValue);
                m_cls.attr("_unhashable_values_map_").attr("setdefault")(name, py::list()).attr("append")(memberValue);
            }
        }

        // Whether a name is given twice (then each is checked against the
        // names before it).
        static bool AnyNameTwice(const std::vector<py::str>& names) {
            std::vector<PyObject*> seen;
            seen.reserve(names.size());
            for (const py::str& n : names) seen.push_back(n.ptr());
            std::sort(seen.begin(), seen.end());
            return std::adjacent_find(seen.begin(), seen.end()) != seen.end();
        }
        static void Append(const py::list& list, const py::object& item) {
            if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
        }

        // The _value_ of a member whose __new__ set none.
        py::object PlainValue(const py::object& value, const py::tuple& args) const {
            if (m_memberType.ptr() == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) return value;
            // (int(v) of an int is v itself)
            if (m_memberType.ptr() == reinterpret_cast<PyObject*>(&PyLong_Type) && PyTuple_GET_SIZE(args.ptr()) == 1 &&
                PyLong_CheckExact(PyTuple_GET_ITEM(args.ptr(), 0)))
                return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 0));
            PyObject* v = PyObject_Call(m_memberType.ptr(), args.ptr(), nullptr);
            if (!v) {
                PyObject* cause = PyErr_GetRaisedException();
                PyErr_SetString(PyExc_TypeError, "_value_ not set in __new__, unable to create it");
                PyObject* exc = PyErr_GetRaisedException();
                PyException_SetCause(exc, cause);
                PyErr_SetRaisedException(exc);
                throw py::error_already_set();
            }
            return py::reinterpret_steal<py::object>(v);
        }

        // The member made so far whose value equals an unhashable value, or null.
        py::object EqualValued(const py::object& value) const {
            for (const auto& made : m_made)
                if (Eq(made.second.attr(m_sValue), value)) return made.second;
            return py::object();
        }

        // EnumType._add_member_. A name that a base class defines goes through
        // the class's own method, which puts a redirecting property in place.
        void AddMember(const py::str& name, const py::object& member) {
            if (InBase(name)) {
                m_cls.attr("_add_member_")(name, member);
                return;
            }
            if (PyDict_SetItem(m_clsDict.ptr(), name.ptr(), member.ptr()) < 0) throw py::error_already_set();
            if (PyDict_SetItem(m_map.ptr(), name.ptr(), member.ptr()) < 0) throw py::error_already_set();
        }

        // Whether the class or a base class has an attribute of that name
        // (the dictionaries of its order, one after the other: cheaper than
        // the class's look-up for a name it does not have).
        bool InOrder(py::handle name) const {
            if (Has(m_clsDict, name)) return true;
            for (const py::object& d : m_baseDicts)
                if (Has(d, name)) return true;
            return false;
        }
        static bool Has(const py::object& dict, py::handle key) {
            const int r = PyDict_Contains(dict.ptr(), key.ptr());
            if (r < 0) throw py::error_already_set();
            return r == 1;
        }

        // The hashes of every name the base classes have, as bits of a set
        // (their low bits): a member name whose bit is not set is none of
        // theirs, found without a look-up in each (for a class of many members).
        static constexpr std::size_t kHashFilterFrom = 16;
        void CollectBaseHashes() {
            for (const py::object& d : m_baseDicts) {
                int failed = 0;
                Py_BEGIN_CRITICAL_SECTION(d.ptr());
                Py_ssize_t pos = 0;
                PyObject *key = nullptr, *v = nullptr;
                while (!failed && PyDict_Next(d.ptr(), &pos, &key, &v)) {
                    const Py_hash_t h = PyObject_Hash(key);
                    if (h == -1) failed = 1;
                    else m_baseHashes.set(static_cast<std::size_t>(h) % m_baseHashes.size());
                }
                Py_END_CRITICAL_SECTION();
                if (failed) throw py::error_already_set();
            }
            m_hashFilter = true;
        }

        // Whether a base class defines the name (not as None).
        bool InBase(const py::str& name) const {
            if (m_hashFilter) {
                const Py_hash_t h = PyObject_Hash(name.ptr());
                if (h == -1) throw py::error_already_set();
                if (!m_baseHashes.test(static_cast<std::size_t>(h) % m_baseHashes.size())) return false;
            }
            for (const py::object& d : m_baseDicts) {
                PyObject* v = nullptr;
                const int r = PyDict_GetItemRef(d.ptr(), name.ptr(), &v);
                if (r < 0) throw py::error_already_set();
                const bool defined = r == 1 && v != Py_None;
                Py_XDECREF(v);
                if (defined) return true;
            }
            return false;
        }

        // The flag masks, and iteration by definition order when the values
        // do not ascend (what the metaclass settles after the members).
        void FinishFlag() {
            if (!m_standard) {  // (the placeholders set them)
                m_cls.attr("_flag_mask_") = m_flagMask;
                m_cls.attr("_singles_mask_") = m_singlesMask;
                m_cls.attr("_all_bits_") =
                    py::int_(2).attr("__pow__")(m_flagMask.attr("bit_length")()) - py::int_(1);
            }
            py::list values;
            for (py::handle m : m_cls) values.append(m.attr(m_sValue));
            py::list sorted = py::reinterpret_steal<py::list>(PySequence_List(values.ptr()));
            if (!sorted || PyList_Sort(sorted.ptr()) < 0) throw py::error_already_set();
            if (!Eq(values, sorted)) m_cls.attr("_iter_member_") = m_cls.attr("_iter_member_by_def_");
        }

        static bool SingleBit(const py::object& v) {
            const py::int_ zero(0);
            if (Eq(v, zero)) return false;
            return Eq(v & (v - py::int_(1)), zero);
        }

        const py::object& m_cls;
        std::string m_clsName;
        py::dict m_ownNames;  // the class body's names
        py::list m_names, m_hashable;
        py::dict m_map, m_v2m;
        py::object m_memberType, m_newMember;
        std::vector<py::object> m_baseDicts;  // of the classes after cls in its order
        py::object m_clsDict;
        py::object m_flagMask = py::int_(0), m_singlesMask = py::int_(0);
        bool m_useArgs = false, m_isFlag = false, m_customInit = false;
        bool m_standard = false;         // members placed the standard way (a replaced step)
        py::object m_proto;              // the member placeholder's class, for the standard way
        PyTypeObject* m_allocBase = nullptr;  // the built-in class that allocates the members
        bool m_plainAttrs = false;       // a fresh member's attributes set without look-ups
        bool m_ownDict = false;          // ... into a dictionary made for them
        py::tuple m_noArgs;
        py::dict m_dictTemplate;  // a member's attributes, __objclass__ set (m_ownDict)
        std::bitset<4096> m_baseHashes;  // (CollectBaseHashes)
        bool m_hashFilter = false;
        py::object m_sValue, m_sName, m_sObjClass, m_sSortOrder;
        std::string m_priv;  // the prefix of the class's private names
        std::vector<std::pair<py::str, py::object>> m_made;  // (name, member or canonical member)
    };

    std::vector<Member> m_members;
};

// The enumeration class of a body (the enum dictionary that the metaclass's
// __prepare__ gave, holding no member), made as EnumType.__new__ makes it but
// in native code: the class created by type.__new__ from a copy of the body
// with the machinery's structures (_new_member_, _use_args_, _member_names_,
// _member_map_, _value2member_map_, the value lists, _member_type_,
// _value_repr_ and, for a flag class, _boundary_ and the masks), then the
// text methods of the mix-in replaced by the enumeration's, the flag
// operators and Enum.__new__ set. A null object (no error) where the class is
// not of the usual kind (another metaclass, keywords other than boundary,
// _ignore_ or _order_, its own __new__, members in the body, a data class as
// data type, an invalid base set): the caller then calls the metaclass.
class EnumClassMaker {
public:
    static py::object Make(const py::object& meta, const std::string& name, const py::tuple& bases,
                           const py::object& ns, const py::dict& kwds) {
        PyObject* mod = PyImport_GetModule(ZEQ_NAME("enum").ptr());
        if (!mod) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        }
        EnumClassMaker m(py::reinterpret_steal<py::object>(mod));
        if (!meta.is(m.m_enumType) || !m.MachineryIntact()) return py::object();
        py::object cls = m.Run(name, bases, ns, kwds);
        if (cls) s_made.fetch_add(1, std::memory_order_relaxed);
        return cls;
    }

    // How many classes this library has made natively.
    static Py_ssize_t MadeNatively() { return s_made.load(std::memory_order_relaxed); }

private:
    // Whether the metaclass's methods whose work Run does are still the
    // enumeration module's own (functions of that module under their own
    // names) and the metaclass adds no __init__: a program or library that
    // replaces one of them, to watch or change how enumeration classes are
    // made, has its replacement called, through the metaclass. Checked at
    // each class (a few dictionary look-ups), so a replacement made after
    // our modules are loaded counts as well.
    bool MachineryIntact() const {
        py::object own = Own(PyType_GetDict(reinterpret_cast<PyTypeObject*>(m_enumType.ptr())));
        if (Has(own, ZEQ_NAME("__init__"))) return false;
        return EnumFunction(own, ZEQ_NAME("__new__"), "EnumType.__new__") &&
               EnumFunction(own, ZEQ_NAME("__prepare__"), "EnumType.__prepare__") &&
               EnumFunction(own, ZEQ_NAME("_get_mixins_"), "EnumType._get_mixins_") &&
               EnumFunction(own, ZEQ_NAME("_check_for_existing_members_"),
                            "EnumType._check_for_existing_members_") &&
               EnumFunction(own, ZEQ_NAME("_find_data_type_"), "EnumType._find_data_type_") &&
               EnumFunction(own, ZEQ_NAME("_find_data_repr_"), "EnumType._find_data_repr_") &&
               EnumFunction(own, ZEQ_NAME("_find_new_"), "EnumType._find_new_");
    }
    // Whether dict[name] is the enumeration module's function qualname (or
    // its static or class method).
    bool EnumFunction(const py::object& dict, py::handle name, const char* qualname) const {
        PyObject* raw = nullptr;
        if (PyDict_GetItemRef(dict.ptr(), name.ptr(), &raw) < 0) throw py::error_already_set();
        return detail::IsEnumFunction(py::reinterpret_steal<py::object>(raw), m_mod, qualname);
    }

    static inline std::atomic<Py_ssize_t> s_made{0};

    explicit EnumClassMaker(py::object mod)
        : m_mod(std::move(mod)),
          m_enumType(GetAttr(m_mod, ZEQ_NAME("EnumType"))),
          m_enum(GetAttr(m_mod, ZEQ_NAME("Enum"))),
          m_flag(GetAttr(m_mod, ZEQ_NAME("Flag"))),
          m_reprEnum(GetAttr(m_mod, ZEQ_NAME("ReprEnum"))) {}

    py::object Run(const std::string& name, const py::tuple& bases, const py::object& ns, const py::dict& kwds) {
        // what the fast way does not take
        py::object boundary = py::none();
        if (PyDict_GET_SIZE(kwds.ptr()) > 1) return py::object();
        if (PyDict_GET_SIZE(kwds.ptr()) == 1) {
            PyObject* b = PyDict_GetItemWithError(kwds.ptr(), ZEQ_NAME("boundary").ptr());
            if (!b) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return py::object();
            }
            boundary = py::reinterpret_borrow<py::object>(b);
        }
        if (!PyDict_Check(ns.ptr()) || bases.empty()) return py::object();
        for (const char* key : {"_ignore_", "_order_", "__new__", "__new_member__"}) {
            const int in = PyDict_Contains(ns.ptr(), py::str(key).ptr());
            if (in < 0) throw py::error_already_set();
            if (in) return py::object();
        }
        {
            py::object names = GetAttr(ns, ZEQ_NAME("_member_names"));
            const Py_ssize_t n = PyObject_Size(names.ptr());
            if (n < 0) throw py::error_already_set();
            if (n != 0) return py::object();
        }
        py::object firstEnum = py::reinterpret_borrow<py::object>(bases[bases.size() - 1]);
        if (!IsInstance(firstEnum, m_enumType)) return py::object();
        bool many = false;
        py::object memberType = FindDataType(bases, many);
        if (many) return py::object();
        py::object object = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        if (!memberType) memberType = object;
        bool dataclass = false;
        py::object valueRepr = FindDataRepr(bases, dataclass);
        if (dataclass) return py::object();
        const bool repr = InBases(bases, m_reprEnum);
        if (repr && memberType.is(object)) return py::object();
        bool isFlag = false;
        for (py::handle b : bases) isFlag = isFlag || (PyType_Check(b.ptr()) && SubclassOf(b, m_flag));

        // the member constructor (EnumType._find_new_ for a body without __new__)
        py::object enumNew = GetAttr(m_enum, ZEQ_NAME("__new__"));
        py::object objectNew = GetAttr(object, ZEQ_NAME("__new__"));
        py::object newMember;
        {
            py::object noneNew = GetAttr(py::none(), ZEQ_NAME("__new__"));
            for (py::handle method : {ZEQ_NAME("__new_member__"), ZEQ_NAME("__new__")}) {
                for (const py::object* possible : {&memberType, &firstEnum}) {
                    py::object target = LookUp(*possible, method);
                    if (target.is_none() || Eq(target, noneNew) || Eq(target, objectNew) || Eq(target, enumNew))
                        continue;
                    newMember = target;
                    break;
                }
                if (newMember) break;
            }
            if (!newMember) newMember = objectNew;
        }
        const bool useArgs = !(Eq(newMember, enumNew) || Eq(newMember, objectNew));

        py::dict classdict = py::reinterpret_steal<py::dict>(PyDict_Copy(ns.ptr()));
        if (!classdict) throw py::error_already_set();
        PyObject* gnv = PyDict_GetItemWithError(classdict.ptr(), ZEQ_NAME("_generate_next_value_").ptr());
        if (!gnv && PyErr_Occurred()) throw py::error_already_set();
        if (gnv && gnv != Py_None && Py_TYPE(gnv) != &PyStaticMethod_Type) {
            py::object wrapped = Own(PyStaticMethod_New(gnv));
            Put(classdict, ZEQ_NAME("_generate_next_value_"), wrapped);
        }
        Put(classdict, ZEQ_NAME("_new_member_"), newMember);
        Put(classdict, ZEQ_NAME("_use_args_"), py::bool_(useArgs));
        Put(classdict, ZEQ_NAME("_member_names_"), py::list());
        Put(classdict, ZEQ_NAME("_member_map_"), py::dict());
        Put(classdict, ZEQ_NAME("_value2member_map_"), py::dict());
        Put(classdict, ZEQ_NAME("_hashable_values_"), py::list());
        Put(classdict, ZEQ_NAME("_unhashable_values_"), py::list());
        Put(classdict, ZEQ_NAME("_unhashable_values_map_"), py::dict());
        Put(classdict, ZEQ_NAME("_member_type_"), memberType);
        Put(classdict, ZEQ_NAME("_value_repr_"), valueRepr);
        if (isFlag) {
            // (the metaclass removes them again from a class that is no flag)
            if (!Truth(boundary)) boundary = LookUp(firstEnum, ZEQ_NAME("_boundary_"));
            Put(classdict, ZEQ_NAME("_boundary_"), boundary);
            Put(classdict, ZEQ_NAME("_flag_mask_"), py::int_(0));
            Put(classdict, ZEQ_NAME("_singles_mask_"), py::int_(0));
            Put(classdict, ZEQ_NAME("_all_bits_"), py::int_(0));
            Put(classdict, ZEQ_NAME("_inverted_"), py::none());
        }
        py::str inProgress("_" + name + "__in_progress");
        if (PyDict_SetItem(classdict.ptr(), inProgress.ptr(), Py_True) < 0) throw py::error_already_set();

        py::object cls;
        if (const detail::PlainClassMakerFn make = detail::SharedPlainClassMaker()) {
            // type.__new__ natively (classmaker.hpp), through commontypes where the code is not here
            cls = Own(make(m_enumType.ptr(), py::str(name).ptr(), bases.ptr(), classdict.ptr()));
        } else {
            py::tuple args = py::make_tuple(py::str(name), bases, classdict);
            cls = Own(PyType_Type.tp_new(reinterpret_cast<PyTypeObject*>(m_enumType.ptr()), args.ptr(), nullptr));
        }
        SetOnType(cls, inProgress, py::handle());

        py::object own = Own(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.ptr())));
        if (repr) {
            if (!Has(own, ZEQ_NAME("__format__"))) SetOnType(cls, ZEQ_NAME("__format__"), GetAttr(memberType, ZEQ_NAME("__format__")));
            if (!Has(own, ZEQ_NAME("__str__"))) {
                py::object method = GetAttr(memberType, ZEQ_NAME("__str__"));
                if (method.is(GetAttr(object, ZEQ_NAME("__str__")))) method = GetAttr(memberType, ZEQ_NAME("__repr__"));
                SetOnType(cls, ZEQ_NAME("__str__"), method);
            }
        }
        for (py::handle n : {ZEQ_NAME("__repr__"), ZEQ_NAME("__str__"), ZEQ_NAME("__format__"), ZEQ_NAME("__reduce_ex__")}) {
            if (Has(own, n)) continue;
            py::object enumMethod = GetAttr(firstEnum, n);
            py::object found = GetAttr(cls, n);
            if (Eq(found, GetAttr(memberType, n)) || Eq(found, GetAttr(object, n))) SetOnType(cls, n, enumMethod);
        }
        if (isFlag) {
            for (py::handle n : {ZEQ_NAME("__or__"), ZEQ_NAME("__and__"), ZEQ_NAME("__xor__"), ZEQ_NAME("__ror__"),
                                 ZEQ_NAME("__rand__"), ZEQ_NAME("__rxor__"), ZEQ_NAME("__invert__")}) {
                if (!Has(own, n)) SetOnType(cls, n, GetAttr(m_flag, n));
            }
        }
        SetOnType(cls, ZEQ_NAME("__new__"), enumNew);
        return cls;
    }

    // EnumType._find_data_type_: null for none; many set for more than one.
    py::object FindDataType(const py::tuple& bases, bool& many) const {
        std::vector<py::object> found;
        for (py::handle chain : bases) {
            py::handle candidate;
            py::tuple mro = GetAttr(chain, ZEQ_NAME("__mro__"));
            for (py::handle base : mro) {
                if (base.ptr() == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) continue;
                if (IsInstance(base, m_enumType)) {
                    py::object t = GetAttr(base, ZEQ_NAME("_member_type_"));
                    if (t.ptr() != reinterpret_cast<PyObject*>(&PyBaseObject_Type)) {
                        AddOnce(found, t);
                        break;
                    }
                } else if (OwnHas(base, ZEQ_NAME("__new__")) || OwnHas(base, ZEQ_NAME("__dataclass_fields__"))) {
                    AddOnce(found, py::reinterpret_borrow<py::object>(candidate ? candidate : base));
                    break;
                } else if (!candidate) {
                    candidate = base;
                }
            }
        }
        many = found.size() > 1;
        return found.empty() ? py::object() : found.front();
    }

    // EnumType._find_data_repr_; dataclass set for a data class's repr.
    py::object FindDataRepr(const py::tuple& bases, bool& dataclass) const {
        for (py::handle chain : bases) {
            py::tuple mro = GetAttr(chain, ZEQ_NAME("__mro__"));
            for (py::handle base : mro) {
                if (base.ptr() == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) continue;
                if (IsInstance(base, m_enumType)) return GetAttr(base, ZEQ_NAME("_value_repr_"));
                py::object d = Own(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base.ptr())));
                PyObject* r = PyDict_GetItemWithError(d.ptr(), ZEQ_NAME("__repr__").ptr());
                if (!r) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    continue;
                }
                if (Has(d, ZEQ_NAME("__dataclass_fields__")) && Has(d, ZEQ_NAME("__dataclass_params__"))) {
                    dataclass = true;
                    return py::object();
                }
                return py::reinterpret_borrow<py::object>(r);
            }
        }
        return py::none();
    }

    static void AddOnce(std::vector<py::object>& v, const py::object& t) {
        for (const py::object& x : v)
            if (x.is(t)) return;
        v.push_back(t);
    }
    static bool InBases(const py::tuple& bases, const py::object& cls) {
        for (py::handle b : bases)
            if (b.is(cls)) return true;
        return false;
    }
    static bool SubclassOf(py::handle derived, const py::object& cls) {
        const int r = PyObject_IsSubclass(derived.ptr(), cls.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    static bool Has(const py::object& dict, py::handle key) {
        const int r = PyDict_Contains(dict.ptr(), key.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    static bool OwnHas(py::handle type, py::handle key) {
        if (!PyType_Check(type.ptr())) return false;
        return Has(Own(PyType_GetDict(reinterpret_cast<PyTypeObject*>(type.ptr()))), key);
    }
    static void Put(const py::dict& d, py::handle key, const py::object& v) {
        if (PyDict_SetItem(d.ptr(), key.ptr(), v.ptr()) < 0) throw py::error_already_set();
    }
    // type.__setattr__ (or __delattr__ for a null value): what the
    // metaclass's own does for a name that is no member's.
    static void SetOnType(const py::object& cls, py::handle n, py::handle v) {
        if (PyType_Type.tp_setattro(cls.ptr(), n.ptr(), v.ptr()) < 0) throw py::error_already_set();
    }

    py::object m_mod, m_enumType, m_enum, m_flag, m_reprEnum;
};


// The entry of the table that the library of commontypes publishes for the
// libraries without this code (capi/commontypes.hpp, filled there).
inline PyObject* BuildEnumEntry(PyObject* meta, PyObject* name, PyObject* bases, PyObject* ns, PyObject* kwds,
                                Py_ssize_t n, const char* const* names, PyObject* const* values) noexcept {
    return Guard([&]() -> py::object {
        if (!PyUnicode_Check(name) || !PyTuple_Check(bases) || !PyDict_Check(kwds))
            throw py::type_error("enumeration class: name, bases or keywords of the wrong type");
        py::object m = py::reinterpret_borrow<py::object>(meta);
        py::tuple b = py::reinterpret_borrow<py::tuple>(bases);
        py::object body = py::reinterpret_borrow<py::object>(ns);
        py::dict k = py::reinterpret_borrow<py::dict>(kwds);
        py::object cls = EnumClassMaker::Make(m, py::str(name).cast<std::string>(), b, body, k);
        if (!cls) cls = m(py::reinterpret_borrow<py::object>(name), b, body, **k);
        if (n > 0) {
            EnumMembers table;
            table.Reserve(static_cast<std::size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (values[i]) table.Add(names[i], py::reinterpret_borrow<py::object>(values[i]));
                else table.Auto(names[i]);
            }
            table.InstallInto(cls);
        }
        return cls;
    });
}

// cls.name = value for an enumeration class, as the enumeration metaclass's
// __setattr__ does (a member's name is refused with its AttributeError),
// without running that method in Python for each name. A metaclass that
// replaces __setattr__ is called as usual.
inline void SetOnEnumClass(py::handle cls, const char* name, py::handle value) {
    py::str key = py::reinterpret_steal<py::str>(PyUnicode_InternFromString(name));
    if (!key) throw py::error_already_set();
    PyObject* enumMod = PyImport_GetModule(ZEQ_NAME("enum").ptr());
    if (!enumMod && PyErr_Occurred()) throw py::error_already_set();
    py::object mod = py::reinterpret_steal<py::object>(enumMod);
    bool plain = false;
    if (mod) {
        py::object enumType = mod.attr("EnumType");
        py::object own = py::reinterpret_steal<py::object>(
            _PyType_LookupRef(Py_TYPE(cls.ptr()), ZEQ_NAME("__setattr__").ptr()));
        py::object enums = py::reinterpret_steal<py::object>(
            _PyType_LookupRef(reinterpret_cast<PyTypeObject*>(enumType.ptr()), ZEQ_NAME("__setattr__").ptr()));
        plain = own && own.is(enums);
    }
    if (!plain) {
        if (PyObject_SetAttr(cls.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        return;
    }
    py::object dict = py::reinterpret_steal<py::object>(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.ptr())));
    if (!dict) throw py::error_already_set();
    PyObject* map = nullptr;
    if (PyDict_GetItemRef(dict.ptr(), ZEQ_NAME("_member_map_").ptr(), &map) < 0) throw py::error_already_set();
    py::object members = py::reinterpret_steal<py::object>(map);
    if (members) {
        const int in = PySequence_Contains(members.ptr(), key.ptr());
        if (in < 0) throw py::error_already_set();
        if (in) {
            PyErr_Format(PyExc_AttributeError, "cannot reassign member %R", key.ptr());
            throw py::error_already_set();
        }
    }
    if (PyType_Type.tp_setattro(cls.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// The members that ClassBuilder held back from an enumeration's body.
inline void InstallEnumMembersInto(const py::object& cls,
                                   const std::vector<std::pair<std::string, py::object>>& members) {
    EnumMembers table;
    table.Reserve(members.size());
    for (const auto& [name, value] : members) {
        if (value) table.Add(name, value);
        else table.Auto(name);
    }
    table.InstallInto(cls);
}

// The innermost decorator of BuildEnum: a plain function of the interpreter bound to
// the members (a capsule of their address: it lives only during the call of
// BuildEnum), not a function of the binding library, whose function
// machinery a module would otherwise carry for this one call.
inline PyObject* InstallEnumMembers(PyObject* self, PyObject* cls) noexcept {
    return Guard([self, cls]() -> py::object {
        auto* members = static_cast<const EnumMembers*>(PyCapsule_GetPointer(self, nullptr));
        if (!members) throw py::error_already_set();
        py::object c = py::reinterpret_borrow<py::object>(cls);
        members->InstallInto(c);
        return c;
    });
}
inline PyMethodDef kInstallEnumMembers{"InstallEnumMembers", &InstallEnumMembers, METH_O, nullptr};

// Creates the enumeration of b with the members given (b holds no members,
// only the class's other attributes), applies the decorators and binds it,
// as b.Build does. The members are installed by the innermost decorator, so
// that the others see the complete class.
inline py::object BuildEnum(ClassBuilder& b, const EnumMembers& members,
                            std::initializer_list<py::handle> decorators = {}) {
    PyObject* raw = PyCapsule_New(const_cast<EnumMembers*>(&members), nullptr, nullptr);
    if (!raw) throw py::error_already_set();
    py::object bound = py::reinterpret_steal<py::object>(raw);
    PyObject* fn = PyCFunction_New(&kInstallEnumMembers, bound.ptr());
    if (!fn) throw py::error_already_set();
    py::object install = py::reinterpret_steal<py::object>(fn);
    const py::handle* d = decorators.begin();
    switch (decorators.size()) {
    case 0: return b.Build({install});
    case 1: return b.Build({install, d[0]});
    case 2: return b.Build({install, d[0], d[1]});
    default: throw std::invalid_argument("BuildEnum: at most two decorators");
    }
}

}  // namespace zeqkit
