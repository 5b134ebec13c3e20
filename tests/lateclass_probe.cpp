// A small extension module for tests/test_lateclass.py: classes built on
// their first request through the module's table of late names
// (include/zeqkit/late.hpp), each build counted.
//   Plain     a class with a method; its own code reaches it by handle
//   Derived   a class whose base is Plain (its build asks for Plain)
//   Slow      a build that waits a while detached from the interpreter, so
//             that several threads ask while it runs
//   Broken    a build that raises ValueError, or the exception class the
//             module's FAIL_BUILDS holds
//   Recursive a build that asks for its own class
// Broken and Recursive fail only where the module's FAIL_BUILDS is true when
// they are built (help() and inspect read every class of the module).
#include <zeqkit/extmodule.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/pyclass.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

namespace py = pybind11;
using zeqkit::ClassBuilder;

std::atomic<int> g_plain{0}, g_derived{0}, g_slow{0}, g_broken{0}, g_recursive{0};
zeqkit::LateHandle g_plainHandle;

py::object MakePlain(py::module_& m) {
    ++g_plain;
    ClassBuilder b(zeqkit::LateNamespace(m), "Plain", py::tuple());
    b.Doc("A class built on its first request.");
    b.Method("Twice", [](py::handle, int x) { return 2 * x; }, py::arg("self"), py::arg("x"));
    return b.Build();
}

py::object MakeDerived(py::module_& m) {
    ++g_derived;
    ClassBuilder b(zeqkit::LateNamespace(m), "Derived", py::make_tuple(m.attr("Plain")));
    return b.Build();
}

py::object MakeSlow(py::module_& m) {
    ++g_slow;
    Py_BEGIN_ALLOW_THREADS
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Py_END_ALLOW_THREADS
    ClassBuilder b(zeqkit::LateNamespace(m), "Slow", py::tuple());
    return b.Build();
}

bool FailBuilds(py::module_& m) { return py::bool_(m.attr("FAIL_BUILDS")); }

py::object MakeBroken(py::module_& m) {
    ++g_broken;
    if (FailBuilds(m)) {
        py::object kind = m.attr("FAIL_BUILDS");
        if (PyExceptionClass_Check(kind.ptr())) {
            PyErr_SetString(kind.ptr(), "the build of Broken failed");
            throw py::error_already_set();
        }
        throw py::value_error("the build of Broken failed");
    }
    return ClassBuilder(zeqkit::LateNamespace(m), "Broken", py::tuple()).Build();
}

py::object MakeRecursive(py::module_& m) {
    ++g_recursive;
    ClassBuilder b(zeqkit::LateNamespace(m), "Recursive",
                   FailBuilds(m) ? py::make_tuple(m.attr("Recursive")) : py::tuple());
    return b.Build();
}

}  // namespace

ZEQKIT_MODULE(lateclass_probe, m) {
    static constexpr zeqkit::LateName kLate[] = {
        {"Plain", nullptr, nullptr, MakePlain},         {"Derived", nullptr, nullptr, MakeDerived},
        {"Slow", nullptr, nullptr, MakeSlow},           {"Broken", nullptr, nullptr, MakeBroken},
        {"Recursive", nullptr, nullptr, MakeRecursive}, {"json", "json", nullptr, nullptr},
    };
    m.attr("FAIL_BUILDS") = false;
    const zeqkit::LateNamesOf* late = zeqkit::LateNames(m, kLate);
    g_plainHandle = zeqkit::LateHandle(late, "Plain");
    m.def("builds", [] {
        py::dict d;
        d["Plain"] = g_plain.load();
        d["Derived"] = g_derived.load();
        d["Slow"] = g_slow.load();
        d["Broken"] = g_broken.load();
        d["Recursive"] = g_recursive.load();
        return d;
    });
    // What the module's own code gets for Plain.
    m.def("plain_by_handle", [] { return g_plainHandle.get(); });
}
