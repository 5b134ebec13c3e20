// Linked into every module (see cmake/zeqkit.cmake): one compact definition
// of the text the binding library gives a fetched interpreter error (the
// what() of its error_already_set and its internal error_string()), in place
// of the library's inline one, which every module would otherwise carry
// again: about 15 KB of code per module, built from dozens of inlined string
// operations. The two functions below are defined under the assembler names
// of the library's own; a strong definition wins over the inline (weak)
// copies of the other units, and the link's section collection drops those.
// The text is the library's, byte for byte: the value's str() as UTF-8 with
// backslash escapes, its __notes__, the frames of the traceback from the
// innermost out, and the stand-ins when one of these cannot be had.
//
// This unit sees the class layout only (pybind11/pytypes.h): nothing here may use the library's own error formatting, or
// its inline copy would land in this unit beside the definition under the
// same name. tests/test_errortext.py checks that each module holds the
// compact definition and that the text is unchanged.
#include <pybind11/pytypes.h>

#include <string>

namespace zeqkit::errortext {

using Fetched = pybind11::detail::error_fetch_and_normalize;

std::string FormatValueAndTrace(const Fetched* self)
    __asm__("_ZNK8pybind116detail25error_fetch_and_normalize22format_value_and_traceB5cxx11Ev");
std::string ErrorString() __asm__("_ZN8pybind116detail12error_stringB5cxx11Ev");

namespace {

using pybind11::object;
using pybind11::reinterpret_steal;

// Appends the UTF-8 text of the str object s with backslash escapes for
// what UTF-8 cannot hold. 0 when done; 1 when the encoding failed, 2 when
// the bytes could not be read (the interpreter error set in both cases).
int AppendUtf8(std::string& out, PyObject* s) {
    auto bytes = reinterpret_steal<object>(PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace"));
    if (!bytes) {
        return 1;
    }
    char* buffer = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &buffer, &length) == -1) {
        return 2;
    }
    out.append(buffer, static_cast<std::size_t>(length));
    return 0;
}

// text, the decimal index (when index >= 0), "]: " (when index >= 0) and the
// text of the error now set (which fetches and clears it).
void AppendFailure(std::string& out, const char* text, Py_ssize_t index) {
    out += text;
    if (index >= 0) {
        out += std::to_string(index);
        out += "]: ";
    }
    out += ErrorString();
}

// The file name and function name of a code object (always str objects),
// read as the library's cast to std::string reads them, failure included.
std::string Utf8Of(PyObject* s) {
    Py_ssize_t size = -1;
    const char* buffer = PyUnicode_AsUTF8AndSize(s, &size);
    if (!buffer) {
        PyErr_Clear();
        throw pybind11::cast_error("Unable to cast Python instance of type <class 'str'> to C++ type '?' "
                                   "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)");
    }
    return std::string(buffer, static_cast<std::size_t>(size));
}

std::string Format(PyObject* value, PyObject* trace) {
    std::string result;
    std::string message_error_string;
    if (value) {
        constexpr const char* kUnavailable = "<MESSAGE UNAVAILABLE DUE TO ANOTHER EXCEPTION>";
        auto value_str = reinterpret_steal<object>(PyObject_Str(value));
        if (!value_str || AppendUtf8(result, value_str.ptr()) != 0) {
            message_error_string = ErrorString();
            result = kUnavailable;
        }
        auto notes = reinterpret_steal<object>(PyObject_GetAttrString(value, "__notes__"));
        if (!notes) {
            PyErr_Clear();
        } else {
            Py_ssize_t len_notes = PyList_Size(notes.ptr());
            if (len_notes < 0) {
                AppendFailure(result, "\nFAILURE obtaining len(__notes__): ", -1);
            } else {
                result += "\n__notes__ (len=";
                result += std::to_string(len_notes);
                result += "):";
                for (Py_ssize_t i = 0; i < len_notes; i++) {
                    std::size_t mark = result.size();
                    result += '\n';
                    int failed = AppendUtf8(result, PyList_GET_ITEM(notes.ptr(), i));
                    if (failed != 0) {
                        result.resize(mark);
                        AppendFailure(result,
                                      failed == 1 ? "\nFAILURE obtaining __notes__[" : "\nFAILURE formatting __notes__[",
                                      i);
                    }
                }
            }
        }
    } else {
        result = "<MESSAGE UNAVAILABLE>";
    }
    if (result.empty()) {
        result = "<EMPTY MESSAGE>";
    }

    bool have_trace = false;
    if (trace) {
        auto* tb = reinterpret_cast<PyTracebackObject*>(trace);
        while (tb->tb_next) {
            tb = tb->tb_next;
        }
        PyFrameObject* frame = tb->tb_frame;
        Py_XINCREF(frame);
        result += "\n\nAt:\n";
        while (frame) {
            PyCodeObject* f_code = PyFrame_GetCode(frame);
            int lineno = PyFrame_GetLineNumber(frame);
            result += "  ";
            result += Utf8Of(f_code->co_filename);
            result += '(';
            result += std::to_string(lineno);
            result += "): ";
            result += Utf8Of(f_code->co_name);
            result += '\n';
            Py_DECREF(f_code);
            PyFrameObject* b_frame = PyFrame_GetBack(frame);
            Py_DECREF(frame);
            frame = b_frame;
        }
        have_trace = true;
    }

    if (!message_error_string.empty()) {
        if (!have_trace) {
            result += '\n';
        }
        result += "\nMESSAGE UNAVAILABLE DUE TO EXCEPTION: ";
        result += message_error_string;
    }
    return result;
}

}  // namespace

std::string FormatValueAndTrace(const Fetched* self) {
    return Format(self->m_value.ptr(), self->m_trace.ptr());
}

// The text of the error now set, which it fetches and clears: the type's
// name, a hint when the value has __notes__, then the value and trace.
std::string ErrorString() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    auto held_type = reinterpret_steal<object>(type);
    auto held_value = reinterpret_steal<object>(value);
    auto held_trace = reinterpret_steal<object>(trace);
    if (!type) {
        pybind11::pybind11_fail("Internal error: pybind11::detail::error_string called while "
                                "Python error indicator not set.");
    }
    const char* name = pybind11::detail::obj_class_name(type);
    if (name == nullptr) {
        pybind11::pybind11_fail("Internal error: pybind11::detail::error_string failed to obtain the name "
                                "of the original active exception type.");
    }
    std::string text = name;
    const int has_notes = PyObject_HasAttrString(value, "__notes__");
    if (has_notes == 1) {
        text += "[WITH __notes__]";
    } else if (has_notes == -1) {
        PyErr_Clear();
    }
    text += ": ";
    text += Format(value, trace);
    return text;
}

}  // namespace zeqkit::errortext
