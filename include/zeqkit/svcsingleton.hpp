// The singleton of a framework service and the task profile made with it
// (the log-redirection and timer-manager services): created by the first
// _GetInstance that asks for it, withdrawn by the singleton's own clean-up.
//
// Creating may not run under a lock: it builds the service and its task
// profile, and the profile takes a creation lock of its own (rank 1; no
// thread holds two). The first creating caller takes the creation claim
// (zeqkit/creationclaim.hpp) instead; a concurrent first call waits for the
// claim to end (bounded) and answers the singleton made meanwhile. So
// concurrent first calls give one service, and a refused profile leaves
// nothing behind for a later call to trip over.
//
// One per service class, kept in its module's state; keeps no other state.
#pragma once

#include <zeqkit/atomicref.hpp>
#include <zeqkit/creationclaim.hpp>
#include <zeqkit/names.hpp>

#include <Python.h>
#include <pybind11/pybind11.h>

namespace zeqkit {

class ServiceSingleton {
public:
    // How long a concurrent first call waits at most for the claim.
    static constexpr int kClaimWaitSec = 30;

    // The singleton, None when there is none.
    pybind11::object Current() { return Own(m_service.Load()); }
    bool Is(PyObject* o) const { return m_service.Is(o); }
    bool IsSet() const { return m_service.IsSet(); }

    // The singleton; when there is none and create is true, make() builds a
    // service (construction failed when its _rblType is None) and a task
    // profile of profileCls takes it with the rights given. A refused
    // profile: refused() runs (the report), the profile and the service are
    // cleaned up (so the service base releases the service id) and the
    // answer is None.
    template <typename Make, typename Refused>
    pybind11::object Get(bool create, Make&& make, pybind11::handle profileCls, pybind11::handle rights,
                         Refused&& refused) {
        pybind11::object svc = Current();
        if (!svc.is_none() || !create) return svc;
        ClaimHold hold(m_claim, m_claim.Take(kClaimWaitSec));
        if (!hold.taken()) return Current();
        svc = Current();  // made by the caller that held the claim
        if (!svc.is_none()) return svc;
        svc = make();
        if (svc.attr(ZEQ_NAME("_rblType")).is_none()) {
            svc.attr(ZEQ_NAME("CleanUp"))();
            return pybind11::none();
        }
        pybind11::dict attrs;
        attrs[profileCls.attr("_ATTR_KEY_RUNNABLE")] = svc;
        attrs[profileCls.attr("_ATTR_KEY_TASK_RIGHTS")] = rights;
        pybind11::object prf = profileCls(pybind11::arg("tpAttrs_") = attrs);
        const int valid = PyObject_IsTrue(prf.attr(ZEQ_NAME("isValid")).ptr());
        if (valid < 0) throw pybind11::error_already_set();
        if (!valid) {
            refused();
            prf.attr(ZEQ_NAME("CleanUp"))();
            svc.attr(ZEQ_NAME("CleanUp"))();
            return pybind11::none();
        }
        m_profile.Store(prf.ptr());
        m_service.Store(svc.ptr());
        return svc;
    }

    // Withdraws self when it is the singleton and answers its task profile
    // (for the caller to clean up); None for any other object.
    pybind11::object Withdraw(pybind11::handle self) {
        pybind11::object prf = pybind11::none();
        if (!m_service.Is(self.ptr())) return prf;
        PyObject* was = m_service.Exchange(nullptr);
        if (was == self.ptr()) prf = Own(m_profile.Exchange(nullptr));
        Py_XDECREF(was);  // self: the caller still holds it
        return prf;
    }

private:
    static pybind11::object Own(PyObject* p) {
        return p ? pybind11::reinterpret_steal<pybind11::object>(p) : pybind11::none();
    }

    AtomicRef m_service, m_profile;
    CreationClaim m_claim;
};

}  // namespace zeqkit
