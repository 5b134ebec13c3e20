// Constants of the front-end package: its enumerations (execution commands,
// predefined message ids, data-exchange values, process start methods,
// run-time policies, line endings) and CompoundTUID, the two-part identifier
// of a task or process (the numeric id, and the running number of its kind
// or None).
//
// The module imports nothing of the run-time environment, so that every
// inner module may import it while loading.
#include <zeqkit/enumonepass.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/pyclass.hpp>

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace py = pybind11;
using zeqkit::ClassBuilder;

namespace {

// The enumerations of the front-end: interpreter IntEnum classes, declared
// unique. Apart from CANCEL, no value is 0, so members are true in a truth
// test.
void DefineEnumerations(py::module_& m) {
    const py::object intEnum = zeqkit::StdAttr("enum", "IntEnum");
    const py::object unique = zeqkit::StdAttr("enum", "unique");
    struct Member {
        const char* name;
        long value;
    };
    // Each call builds one enumeration class in m: the members go in first, in the order of the
    // list, and Build comes last. The lambda captures by reference, so it must not outlive this
    // function.
    auto define = [&](const char* name, const char* doc, std::initializer_list<Member> members) {
        ClassBuilder b(m, name, py::make_tuple(intEnum));
        b.Doc(doc);
        for (const Member& mb : members) b.Attr(mb.name, py::int_(mb.value));
        // The unique decorator raises ValueError when two names share a value. Without it, enum
        // would silently turn the second name into an alias of the first.
        b.Build({unique});
    };
    // Only CANCEL is false in a truth test. ABORT, being -1, is as true as CONTINUE, so an answer
    // has to be compared with the members to tell failure from going on.
    define("EExecutionCmdID",
           "What a task's phase answers (SetUpXTask, RunXTask, TearDownXTask, ProcessExternalMessage):\n\n"
           "CONTINUE  go on: the next run cycle, or from the set-up phase to the run phase.\n"
           "STOP      end the task normally: its tear-down phase runs (when enabled), then it is done.\n"
           "CANCEL    end the task as canceled (isCanceled); its tear-down phase runs (when enabled).\n"
           "ABORT     end the task at once as failed (isFailed), without its tear-down phase.",
           {{"ABORT", -1}, {"CANCEL", 0}, {"STOP", 1}, {"CONTINUE", 2}});
    // The three special ids are negative and user ids start at 1, so a label or cluster id that
    // keeps to the minimum can't collide with them.
    define("EXmsgPredefinedID",
           "Predefined ids of messaging:\n\n"
           "DontCare          no label or cluster (the default of SendMessage's msgLabelID_, msgClusterID_).\n"
           "Broadcast         every task with an external queue (see BroadcastMessage).\n"
           "MainTask          the application's main task, as the receiver of SendMessage.\n"
           "MinUserDefinedID  the smallest label or cluster id of your own (1).",
           {{"DontCare", -500}, {"Broadcast", -499}, {"MainTask", -498}, {"MinUserDefinedID", 1}});
    define("EXmpPredefinedID",
           "Values of the data exchange with child processes:\n\n"
           "DefaultSuppliedDataMaxSize  the default size limit of a child's result, in bytes (10240);\n"
           "                            XProcess(maxSuppliedDataSize_=...) sets another.",
           {{"DefaultSuppliedDataMaxSize", 10240}});
    // The numbers belong to this enumeration. multiprocessing itself knows start methods by
    // strings such as 'spawn', so a member has to be translated before it is passed on.
    define("EProcessStartMethodID",
           "Start methods of child processes (XProcess), as multiprocessing names them:\n\n"
           "SystemDefault  the interpreter's default.\n"
           "Spawn          'spawn': a fresh interpreter; the program's start must be guarded by\n"
           "               if __name__ == '__main__'.\n"
           "Fork           'fork': a copy of the process; unsafe once threads run.\n"
           "ForkServer     'forkserver': forked from a clean server process; the framework's default.",
           {{"SystemDefault", 1}, {"Spawn", 2}, {"Fork", 3}, {"ForkServer", 4}});
    // A member is a position, not a mask: eEnableLogRDFileSink (8) stands for the flag 1 << 8 =
    // 256. Combining members directly goes wrong, as eEnableAutoStop | eEnableForcedAutoStop is 1
    // | 2 = 3, the value of eEnableTerminalMode.
    define("ERtePolicyID",
           "Run-time policies for RtePolicyConfigure(), set before StartZeqFW():\n\n"
           "eEnableAutoStop                            JoinZeqFW() stops the framework once no user task runs.\n"
           "eEnableForcedAutoStop                      auto-stop that also ends the tasks still running.\n"
           "eEnableTerminalMode                        the framework runs until StopZeqFW() (no auto-stop).\n"
           "eDisableSubSystemMessaging                 no messaging.\n"
           "eDisableSubSystemMultiProcessing           no child processes.\n"
           "eDisableExceptionTrackingOfChildProcesses  exceptions of child processes are not tracked.\n"
           "eDisableLogRDConsoleSink                   the framework's log is not written to the console.\n"
           "eEnableLogRDFileSink                       the log is also written to a file.\n"
           "eEnableLogRDTcpSink                        the log is also sent to a TCP peer.\n\n"
           "Each value is the bit position of its policy flag.",
           {{"eEnableAutoStop", 1},
            {"eEnableForcedAutoStop", 2},
            {"eEnableTerminalMode", 3},
            {"eDisableSubSystemMessaging", 4},
            {"eDisableSubSystemMultiProcessing", 5},
            {"eDisableExceptionTrackingOfChildProcesses", 6},
            {"eDisableLogRDConsoleSink", 7},
            {"eEnableLogRDFileSink", 8},
            {"eEnableLogRDTcpSink", 9}});
    // NOLE is 1, so it is true in a truth test like the others; code that wants to know whether
    // there is an ending must compare with NOLE.
    define("ELineEnding",
           "Line endings of the TCP log sink (RtePolicyConfigure's fwrdTcpSinkLineEnding_):\n\n"
           "NOLE  none.\nLF    '\\n'.\nCR    '\\r'.\nCRLF  '\\r\\n'.",
           {{"NOLE", 1}, {"LF", 2}, {"CR", 3}, {"CRLF", 4}});
}


// Ordering against an integer goes through the first part; anything else is
// ordered as the tuple it is. Equality and hash stay those of the tuple: an
// identifier equal to a bare integer would have to hash like it.
py::object Order(py::handle self, py::handle other, int op) {
    PyObject* r;
    // The check also accepts subclasses of int, such as bool and IntEnum members. CompoundTUID(7,
    // 2) < 8 becomes 7 < 8. Both <= 7 and >= 7 hold for that identifier, yet == 7 is false,
    // because equality remains the tuple's. The other branch calls the tuple's slot directly:
    // PyObject_RichCompare on self would come back to the methods that call Order and recurse
    // without end.
    if (PyLong_Check(other.ptr()))
        r = PyObject_RichCompare(PyTuple_GET_ITEM(self.ptr(), 0), other.ptr(), op);
    else
        r = PyTuple_Type.tp_richcompare(self.ptr(), other.ptr(), op);
    // Null means that the comparison raised. With equal uids the indexes decide, so (7, None)
    // against (7, 2) raises TypeError for None < 2, while (7, None) against (8, 2) is settled by
    // the uids. For an operand that is no tuple the slot returns NotImplemented, which is not null
    // and is passed on, so the interpreter can try the other operand.
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// As a tuple subclass with inherited equality and hash, CompoundTUID(7, 2) equals the plain tuple
// (7, 2) and finds the same dictionary entry.
void DefineCompoundTUID(py::module_& m) {
    ClassBuilder b(m, "CompoundTUID", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyTuple_Type))));
    b.Doc("CompoundTUID(uid, index): immutable identifier of a task or process: the numeric id\n"
          "and the running number of its kind (None where the kind has none).");
    // Empty slots keep instances free of a dictionary, so no attribute can be added to one. A
    // tuple subclass can't have non-empty slots.
    b.Slots({});
    // The parts must be set in __new__, since a tuple's contents are fixed once it is created.
    // Neither part's type is checked here.
    b.Static(
        "__new__", zeqkit::Documented{"(cls, uid, index, /)", "A new identifier of the numeric id uid and the running number index."},
        [](py::handle cls, py::handle uid, py::handle index) {
            py::tuple parts = py::make_tuple(uid, index);
            // The tuple constructor takes a single iterable, hence the second wrapping: for 7 and
            // 2 the arguments are ((7, 2),). Passing parts itself would count as two arguments and
            // raise TypeError.
            py::tuple args = py::make_tuple(parts);
            // The cast below reads cls as a type object, so anything else has to be turned away
            // first.
            if (!PyType_Check(cls.ptr())) throw py::type_error("CompoundTUID.__new__(X): X is not a type object");
            // Passing cls on, rather than the tuple type, makes a subclass's call return an
            // instance of that subclass.
            PyObject* r = PyTuple_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls.ptr()), args.ptr(), nullptr);
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        },
        py::arg("cls"), py::arg("uid"), py::arg("index"), py::pos_only());
    // PyTuple_GET_ITEM checks no bounds and returns a borrowed reference. The accessors rely on
    // the two parts stored by __new__, and reinterpret_borrow adds the reference the caller will
    // own.
    b.Property("uid", "The numeric id of the task or process (int).", [](py::handle self) { return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(self.ptr(), 0)); });
    b.Property("index", "The running number of its kind (int), or None.", [](py::handle self) { return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(self.ptr(), 1)); });
    // All four orderings are overridden, because an inherited one would be the tuple's and raise
    // TypeError against an integer.
    b.Method("__lt__", zeqkit::Documented{"(self, other, /)", "Whether the identifier is less than other (by uid, then index)."},
             [](py::handle self, py::handle other) { return Order(self, other, Py_LT); });
    b.Method("__le__", zeqkit::Documented{"(self, other, /)", "Whether the identifier is at most other (by uid, then index)."},
             [](py::handle self, py::handle other) { return Order(self, other, Py_LE); });
    b.Method("__gt__", zeqkit::Documented{"(self, other, /)", "Whether the identifier is greater than other (by uid, then index)."},
             [](py::handle self, py::handle other) { return Order(self, other, Py_GT); });
    b.Method("__ge__", zeqkit::Documented{"(self, other, /)", "Whether the identifier is at least other (by uid, then index)."},
             [](py::handle self, py::handle other) { return Order(self, other, Py_GE); });
    // Copies and pickles are rebuilt through the two-part constructor.
    b.Method("__getnewargs__", zeqkit::Documented{"(self, /)", "The arguments that rebuild the identifier: (uid, index)."},
             [](py::handle self) {
        // The inherited tuple version would return the whole tuple as one argument, ((7, 2),),
        // which doesn't fit a constructor that takes uid and index separately.
        return py::make_tuple(py::handle(PyTuple_GET_ITEM(self.ptr(), 0)), py::handle(PyTuple_GET_ITEM(self.ptr(), 1)));
    });
    b.Method("__repr__", zeqkit::Documented{"(self, /)", "The identifier as CompoundTUID(uid, index)."},
             [](py::handle self) {
        // The class name is fixed text, so a subclass shows as CompoundTUID too. A missing index
        // prints as None: CompoundTUID(7, None).
        return py::str("CompoundTUID({!r}, {!r})")
            .format(py::handle(PyTuple_GET_ITEM(self.ptr(), 0)), py::handle(PyTuple_GET_ITEM(self.ptr(), 1)));
    });
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(cconsts, m) {
    m.doc() = "Constants of the front-end package.";
    DefineEnumerations(m);
    DefineCompoundTUID(m);
}
