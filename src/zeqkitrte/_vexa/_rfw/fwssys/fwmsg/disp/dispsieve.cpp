// Dispatch filters: which messages a receiver accepts.
//
// So far the module declares the filter class with its seven fields and the
// check result of its constructor; the construction, queries and factories
// come with the dispatch registry.
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::StdAttr;

PYBIND11_MODULE(dispsieve, m, py::mod_gil_not_used()) {
    m.doc() = "Dispatch filters.";
    const py::object slotsBase = zeqkit::ImportFrom(m, "_rfw.fwssys.fwcore.types.commontypes2", "_AbsSlotsObject");
    {
        ClassBuilder b(m, "_EDFCtorErrID", py::make_tuple(StdAttr("enum", "IntEnum")));
        b.Attr("eNone", py::int_(0));
        for (const char* n : {"eBadMsgType", "eBadMsgChannel", "eInvalidParams", "eBadInternalMsgFilter",
                              "eBadDefaultDispatchFilter", "eCodingMismatchBroadcastDispatchFilter"})
            b.Auto(n);
        b.Build({StdAttr("enum", "unique")});
    }
    {
        ClassBuilder b(m, "_DispatchFilter", py::make_tuple(slotsBase));
        b.Slots({"__c", "__l", "__s", "__r", "__ch", "__t", "__bD"});
        b.Build();
    }
}
