// The object model, serialiser (_SerDes).
#include "commontypes2_int.hpp"
#include <zeqkit/late.hpp>

namespace ct2 {

//
// Where the bytes come from: SerializeObject, Serialize and SerializeToFile
// pickle objects of this process; DeserializeData, Deserialize, IsNoneDump and
// DeserializeFromFile unpickle only what those produced: the framework's own
// messages and back-log entries and the user data it stored, in memory, and
// the serialiser's own file. Unpickling runs the constructors named in the
// bytes, so no byte string received from outside the process is ever handed
// to these operations.

constexpr const char* kFh = "_SerDes__fh";
constexpr const char* kPath = "_SerDes__filePath";
constexpr const char* kWOpen = "_SerDes__writeOpened";
constexpr const char* kROpen = "_SerDes__readOpened";
constexpr const char* kBin = "_SerDes__binaryFormat";

py::object Protocol() { return refs->SerDes.attr("_SerDes__ppVersion").attr("value"); }

// The failure text of a text identifier: formatted with the text of
// eLogMsg_SerDes_TID_002 and the exception caught.
py::object FailureText(const char* id, py::handle xcp) { return texts.Raw(id).attr("format")(texts.Raw("eLogMsg_SerDes_TID_002"), xcp); }

bool CaughtFailure(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Reports a failed system operation with the exception caught and its
// traceback; the traceback is taken while that exception counts as handled.
// Reports a caught exception of a system operation with its message and the
// formatted traceback of that exception.
void ReportSysExceptionMsg(const char* code, py::object msg, py::error_already_set& e) {
    py::object xcp = e.value();
    py::object lp = LogPort();
    py::object tb;
    {
        zeqkit::HandledExceptionScope handled(xcp.ptr());
        tb = lp.attr("_GetFormattedTraceback")();
    }
    lp.attr("_LogSysExceptionEC")(refs->EFwErrorCode.attr(code), msg, xcp, tb);
}

void ReportSysException(const char* code, const char* textId, py::error_already_set& e) {
    ReportSysExceptionMsg(code, FailureText(textId, e.value()), e);
}

bool IsBytes(py::handle h) { return PyBytes_Check(h.ptr()); }

py::object SerializeObject(py::object obj_, bool userError, bool allowNone) {
    if (obj_.is_none() && !allowNone) {
        refs->reportR.Fatal("FE_00932");
        return py::none();
    }
    py::object xcp;
    try {
        return refs->pickleDumps(obj_, Protocol());
    } catch (py::error_already_set& e) {
        if (!CaughtFailure(e)) throw;
        xcp = e.value();
    }
    py::object lp = LogPort();
    py::object msg = FailureText("eLogMsg_SerDes_TID_003", xcp);
    if (userError) lp.attr("_LogErrorEC")(refs->EFwErrorCode.attr("UE_00111"), msg);
    else lp.attr("_LogFatalEC")(refs->EFwErrorCode.attr("FE_00045"), msg);
    return py::none();
}

py::object DeserializeData(py::object data_, bool userError) {
    if (!IsBytes(data_)) {
        refs->reportR.Fatal("FE_00434");
        return py::none();
    }
    py::object xcp;
    try {
        // data_ is a byte string this process produced with SerializeObject.
        return refs->pickleLoads(data_);
    } catch (py::error_already_set& e) {
        if (!CaughtFailure(e)) throw;
        xcp = e.value();
    }
    py::object lp = LogPort();
    py::object msg = FailureText("eLogMsg_SerDes_TID_004", xcp);
    if (userError) lp.attr("_LogErrorEC")(refs->EFwErrorCode.attr("UE_00112"), msg);
    else lp.attr("_LogFatalEC")(refs->EFwErrorCode.attr("FE_00046"), msg);
    return py::none();
}

bool IsFileOpen(py::handle self, bool writeMode) { return Truth(self.attr(writeMode ? kWOpen : kROpen)); }

bool OpenFile(py::handle self, bool writeMode) {
    py::object path = self.attr(kPath);
    if (path.is_none()) {
        refs->reportR.Fatal("FE_00438");
        return false;
    }
    if (IsFileOpen(self, !writeMode)) {
        py::object me = py::str(self);
        py::object lp = LogPort();
        if (IsFileOpen(self, true))
            lp.attr("_LogImplErrorEC")(refs->EFwErrorCode.attr("FE_00828"), texts.Raw("eLogMsg_SerDes_TID_009").attr("format")(me));
        else
            lp.attr("_LogImplErrorEC")(refs->EFwErrorCode.attr("FE_00829"), texts.Raw("eLogMsg_SerDes_TID_010").attr("format")(me));
        return false;
    }
    if (IsFileOpen(self, writeMode)) return true;
    py::object cd = refs->CommonDefines;
    py::object mode = cd.attr(writeMode ? "_CHAR_SIGN_FILE_MODE_WRITE" : "_CHAR_SIGN_FILE_MODE_READ");
    mode = mode + (Truth(self.attr("isBinaryFormat")) ? cd.attr("_CHAR_SIGN_FILE_MODE_BINARY") : cd.attr("_STR_EMPTY"));
    py::object fh;
    try {
        fh = refs->builtinOpen(path, mode);
    } catch (py::error_already_set& e) {
        if (!CaughtFailure(e)) throw;
        ReportSysExceptionMsg(
            "FE_00010", texts.Raw("eLogMsg_SerDes_TID_011").attr("format")(texts.Raw("eLogMsg_SerDes_TID_002"), py::str(self)), e);
        return false;
    }
    self.attr(kFh) = fh;
    self.attr(writeMode ? kWOpen : kROpen) = true;
    return true;
}

void CloseFile(py::handle self) {
    if (!IsFileOpen(self, true) && !IsFileOpen(self, false)) return;
    py::object fh = self.attr(kFh);
    self.attr(kFh) = py::none();
    self.attr(kWOpen) = false;
    self.attr(kROpen) = false;
    if (!fh.is_none()) fh.attr("close")();
}

void DefineSerDes(py::module_& m) {
    ClassBuilder b(m, "_SerDes", py::make_tuple(refs->AbsObject.get()));
    refs->SerDes = b.handle();
    const auto none = py::none();
    b.Attr("__ppVersion", refs->EPPVersion(zeqkit::kPickleHighestProtocol));
    b.Method("__init__", [](py::handle self, py::object filePath_, py::object) {
        if (ObjInit(self.ptr()) < 0) throw py::error_already_set();
        self.attr(kFh) = py::none();
        self.attr(kPath) = filePath_;
        self.attr(kWOpen) = false;
        self.attr(kROpen) = false;
        self.attr(kBin) = true;  // files are always opened in binary mode
    }, py::arg("self"), py::arg("filePath_") = none, py::arg("binaryFormat_") = true);
    b.Static("IsNoneDump", [](py::object data_) {
        if (!IsBytes(data_)) return false;
        try {
            // data_ is a byte string this process produced with SerializeObject.
            return refs->pickleLoads(data_).is_none();
        } catch (py::error_already_set& e) {
            if (!CaughtFailure(e)) throw;
            return false;
        }
    }, py::arg("data_"));
    b.Static("SerializeObject", [](py::object obj_, py::object bTreatAsUserError_, py::object bAllowNone_) {
        return SerializeObject(obj_, Truth(bTreatAsUserError_), Truth(bAllowNone_));
    }, py::arg("obj_"), py::arg("bTreatAsUserError_") = false, py::arg("bAllowNone_") = false);
    b.Static("DeserializeData", [](py::object data_, py::object bTreatAsUserError_) {
        return DeserializeData(data_, Truth(bTreatAsUserError_));
    }, py::arg("data_"), py::arg("bTreatAsUserError_") = false);
    b.Property("isBinaryFormat", [](py::handle self) { return self.attr(kBin); });
    b.Property("filePath", [](py::handle self) { return self.attr(kPath); });
    b.Method("Serialize", [](py::handle, py::object obj_) -> py::object {
        if (obj_.is_none()) {
            refs->reportR.Fatal("FE_00435");
            return py::none();
        }
        try {
            return refs->pickleDumps(obj_, Protocol());
        } catch (py::error_already_set& e) {
            if (!CaughtFailure(e)) throw;
            ReportSysException("FE_00006", "eLogMsg_SerDes_TID_005", e);
            return py::none();
        }
    }, py::arg("self"), py::arg("obj_"));
    b.Method("Deserialize", [](py::handle, py::object data_) -> py::object {
        if (data_.is_none()) {
            refs->reportR.Fatal("FE_00436");
            return py::none();
        }
        try {
            // data_ is a byte string this process produced with Serialize.
            return refs->pickleLoads(data_);
        } catch (py::error_already_set& e) {
            if (!CaughtFailure(e)) throw;
            ReportSysException("FE_00007", "eLogMsg_SerDes_TID_006", e);
            return py::none();
        }
    }, py::arg("self"), py::arg("data_"));
    b.Method("SerializeToFile", [](py::handle self, py::object obj_, py::object autoCloseFile_) {
        if (obj_.is_none()) {
            refs->reportR.Fatal("FE_00437");
            return false;
        }
        // Missing directories of the path are created. A bare file name has
        // no directory part: it is written to the working directory, and
        // nothing is asked of the base tools (an empty directory name would
        // be reported as a failed creation).
        py::object path = self.attr(kPath);
        if (!path.is_none()) {
            py::object dir = refs->osPathDirname(path);
            if (Truth(dir)) BaseTools().attr("_MkDir")(dir);
        }
        if (!IsFileOpen(self, true) && !OpenFile(self, true)) return false;
        try {
            refs->pickleDump(obj_, self.attr(kFh), Protocol());
        } catch (py::error_already_set& e) {
            if (!CaughtFailure(e)) throw;
            ReportSysException("FE_00008", "eLogMsg_SerDes_TID_007", e);
            self.attr("CloseFile")();
            return false;
        }
        if (Truth(autoCloseFile_)) self.attr("CloseFile")();
        return true;
    }, py::arg("self"), py::arg("obj_"), py::arg("autoCloseFile_") = true);
    b.Method("DeserializeFromFile", [](py::handle self, py::object autoCloseFile_) -> py::object {
        if (!IsFileOpen(self, false) && !OpenFile(self, false)) return py::none();
        py::object result = py::none();
        try {
            // The serialiser's own file, written by SerializeToFile.
            result = refs->pickleLoad(self.attr(kFh));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_EOFError)) {
                if (!CaughtFailure(e)) throw;
                ReportSysException("FE_00009", "eLogMsg_SerDes_TID_008", e);
            }
            result = py::none();
        }
        if (Truth(autoCloseFile_) || result.is_none()) self.attr("CloseFile")();
        return result;
    }, py::arg("self"), py::arg("autoCloseFile_") = true);
    b.Method("CloseFile", [](py::handle self) { CloseFile(self); });
    b.Method("_ToString", [](py::handle self, py::object bPropsOnly_) {
        py::object path = self.attr(kPath);
        py::object bin = self.attr(kBin);
        py::object text = path.is_none() ? texts.Raw("eSerDes_ToString_03").attr("format")(bin)
                                         : texts.Raw("eSerDes_ToString_04").attr("format")(bin, path);
        if (!Truth(bPropsOnly_)) text = texts.Raw("eSerDes_ToString_02").attr("format")(text);
        return text;
    }, py::arg("self"), py::arg("bPropsOnly_") = false);
    b.Method("_CleanUp", [](py::handle self) {
        self.attr("CloseFile")();
        self.attr(kPath) = py::none();
    });
    b.Method("__OpenFile", [](py::handle self, py::object writeMode_) { return OpenFile(self, Truth(writeMode_)); },
             py::arg("self"), py::arg("writeMode_"));
    b.Method("__IsFileOpen", [](py::handle self, py::object writeMode_) { return IsFileOpen(self, Truth(writeMode_)); },
             py::arg("self"), py::arg("writeMode_"));
    b.Build();
}

}  // namespace ct2
