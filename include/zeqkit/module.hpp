// The start-up pattern of a module.
//
// Module state is process-wide and set once, while the module is imported:
// everything a module resolves at load (classes and functions of other
// modules, interned names, native tables, its own classes) lives in one
// struct per module, declared at namespace scope as
//
//     struct Refs { py::object EFwErrorCode; ClassHandle AbsObject; ... };
//     zeqkit::ModuleState<Refs> refs;
//
// and filled by the module's init function before anything else runs:
//
//     Refs& r = refs.Create();
//     r.EFwErrorCode = zeqkit::ImportFrom(m, "_rfw.fwssys.fwerrh.coreerrorcodes", "_EFwErrorCode");
//
// The functions of the module read it as refs->EFwErrorCode. The state is
// never destroyed: it holds references to interpreter objects, and no
// destructor of the library may release one after the interpreter has gone.
// It is written only by the init function (the import system runs it once,
// before any function of the module can be called); state that changes
// later is atomic or has a lock of its own, declared next to it.
// Keeps no state of its own.
#pragma once

namespace zeqkit {

template <typename T>
class ModuleState {
public:
    constexpr ModuleState() = default;
    ModuleState(const ModuleState&) = delete;
    ModuleState& operator=(const ModuleState&) = delete;

    // Called once, by the module's init function.
    T& Create() {
        m_p = new T();
        return *m_p;
    }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;  // never freed, see above
};

}  // namespace zeqkit
