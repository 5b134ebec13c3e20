// The child-process token: a named shared-memory block that a parent
// creates before it starts a child and through which the child hands back
// its exit record (or an exception, or a failure marker in its place); the
// parent reads and removes it once the child has ended.
//
//   _PxsTokenHeader  the fixed-length pickled header at offset 0: _sz is
//                    2^31 plus the payload length L
//   _PxsTokenGuide   the layout and every size of a token; one class-wide
//                    guide per process (_mstr)
//   _FwPxsToken      the block (a SharedMemory): readiness, the parent's
//                    checked read and removal, the child's write
//   _FwPxsTokenMgr   names, sizes, creates and opens tokens; creates the
//                    class-wide guide at injection
//
// Safety of the exchange:
// - A token's name ends in 64 random bits from the operating system's
//   secure source, and the parent creates the block exclusively with
//   owner-only access: another account can neither predict nor pre-create it.
// - The parent never runs the header through the unpickler: the header must
//   equal the guide's initial payload byte for byte except for the 5-byte
//   size field, whose value must lie in 2^31..2^32-1. The block must belong
//   to this process's user and be closed to group and others. Only then is
//   the payload (a pickle by the layout) read.
// - The child stores the payload first and the header last, with a release
//   fence between; the reader fences after the header and confirms the
//   header unchanged after the payload. A reader polling while the child
//   writes sees either the initial header or a payload already complete.
// - The child attaches without registering the block with a resource
//   tracker, so its exit never removes the parent's block.
//
// Nothing here is locked: a token is used by one thread, the guide never
// changes once built, the token manager has no state. The class-wide guide
// is registered by the first unforced construction; one that races with
// another registration is refused (a claim that is never waited for).
#include <zeqkit/cfunction.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/late.hpp>
#include <zeqkit/module.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/text.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::ClassHandle;
using zeqkit::ImportFrom;

namespace {

// Layout constants of a token.
constexpr long long kHeaderOffset = 2147483648LL;    // 2^31: _sz of a header with L = 0
constexpr long long kHeaderMax = 4294967295LL;       // 2^32 - 1: largest _sz
constexpr long kExtraPayload = 512;                  // added to every process payload size
constexpr long long kMaxProcessSData = 2146435072LL; // 2^31 - 2^20
constexpr long kMaxXcpPayload = 9728;                // exception payload while tracking is on
constexpr long kDefaultSData = 10240;                // fallback default supplied-data size
constexpr unsigned char kLong1 = 0x8a;               // pickle opcode of a 1-byte-counted integer
constexpr std::size_t kSizeField = 5;                // bytes of _sz in a header
constexpr int kHeaderReadTries = 64;                 // header re-reads while a writer is storing it

struct Refs {
    py::object dumps, loads;
    // The token class and the SharedMemory operations it replaces: bound by
    // the first read of _FwPxsToken (a child's start), which loads
    // multiprocessing.shared_memory; this module's load does not.
    std::atomic<PyObject*> smInit{nullptr}, smClose{nullptr}, smUnlink{nullptr};
    std::atomic<PyObject*> token{nullptr};
    PyObject* module = nullptr;
    // The token error ids and the exit record: bound by their first use (a
    // child's token); the guide that the finalize step builds needs neither.
    std::atomic<PyObject*> errIds{nullptr}, exitData{nullptr};
    py::object pxsXcp, psXcp, tsXcp;
    py::object fileExists, valueError;
    ClassHandle header, guide;
};
zeqkit::ModuleState<Refs> refs;
zeqkit::TextDb texts;

// Registration of the class-wide guide in progress; a construction that
// finds it claimed is refused, never made to wait.
std::atomic<bool> guideClaim{false};

[[noreturn]] void Raise(PyObject* type, const std::string& msg) {
    PyErr_SetString(type, msg.c_str());
    throw py::error_already_set();
}

// Runs f and answers the exception object of an error of the Exception
// family it raised, or a null object when it ended normally. Anything else
// (KeyboardInterrupt, SystemExit) passes.
template <typename F>
py::object CatchError(F&& f) {
    try {
        f();
        return py::object();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return e.value();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    py::error_already_set err;
    return err.value();
}

long long AsLongLong(py::handle o) {
    const long long v = PyLong_AsLongLong(o.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

std::string BytesOf(py::handle o) {
    if (!PyBytes_Check(o.ptr())) Raise(PyExc_TypeError, "bytes expected");
    return std::string(PyBytes_AS_STRING(o.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(o.ptr())));
}

// A buffer of an object, released on scope exit.
class Buffer {
public:
    Buffer(py::handle o, int flags) {
        if (PyObject_GetBuffer(o.ptr(), &m_view, flags) < 0) throw py::error_already_set();
    }
    ~Buffer() { PyBuffer_Release(&m_view); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    char* data() const { return static_cast<char*>(m_view.buf); }
    std::size_t size() const { return static_cast<std::size_t>(m_view.len); }

private:
    Py_buffer m_view{};
};

py::object Guide() { return refs->guide.attr("_mstr"); }

constexpr const char* kConstsModule = "_rfw.fwssys.fwmp.pxs.pxsconsts";
constexpr const char* kXchgModule = "_rfw.fwssys.fwmp.pxs.pxsxchgdata";
py::object ErrIds() { return zeqkit::LateAttrObj(refs->errIds, kConstsModule, "_EPxsTXErrorID"); }
py::object ExitData() { return zeqkit::LateAttrObj(refs->exitData, kXchgModule, "_ChildProcExitData"); }
py::object ErrId(const char* name) { return ErrIds().attr(name); }
// The value of an error id as a plain integer (the code of an exception).
py::int_ ErrCode(const char* name) {
    PyObject* v = PyNumber_Long(ErrId(name).ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(v);
}

// A second class-wide guide is refused with a bare parent-side exception.
[[noreturn]] void RaiseRefusedGuide() {
    PyErr_SetObject(refs->psXcp.ptr(), refs->psXcp().ptr());
    throw py::error_already_set();
}

py::str Prefix(const py::module_& m) {
    return texts.Str("eLogMsg_PxsException_TID_009").format(m.attr("getpid")());
}

// --------------------------------------------------------------- header

void DefineHeader(py::module_& m) {
    ClassBuilder b(m, "_PxsTokenHeader", py::make_tuple());
    b.Doc("Header of a token: _sz is 2^31 plus the length of the payload behind it.");
    b.Slots({"_sz"});
    b.Method("__init__", [](py::handle self, py::handle sz_) { self.attr("_sz") = sz_; }, py::arg("self"),
             py::arg("sz_"));
    refs->header = b.handle();
    b.Build();
}

// ---------------------------------------------------------------- guide

// The default supplied-data size: the front-end's value when it is a
// positive integer, clamped to the bounds; 10240 otherwise.
py::object DefaultSDataSize(const py::module_& m, py::handle self) {
    py::object v = m.attr("EXmpPredefinedID").attr("DefaultSuppliedDataMaxSize");
    if (!PyLong_Check(v.ptr())) return py::int_(kDefaultSData);
    py::int_ n = py::reinterpret_steal<py::int_>(PyNumber_Long(v.ptr()));
    if (!n) throw py::error_already_set();
    if (!zeqkit::Compare(n, py::int_(0), Py_GT)) return py::int_(kDefaultSData);
    py::object lo = self.attr("_minProcessSDataSize"), hi = self.attr("_maxProcessSDataSize");
    if (zeqkit::Lt(n, lo)) return lo;
    if (zeqkit::Compare(n, hi, Py_GT)) return hi;
    return n;
}

void DefineGuide(py::module_& m) {
    ClassBuilder b(m, "_PxsTokenGuide", py::make_tuple());
    b.Doc("Layout and sizes of a token; fixed once built. One class-wide guide per process (_mstr).");
    const std::string ip = b.Mangle("__ip"), fp = b.Mangle("__fp"), ho = b.Mangle("__ho"),
                      xdps = b.Mangle("__xdps"), d = b.Mangle("__d"), mpsds = b.Mangle("__mpsds"),
                      mxps = b.Mangle("__mxps");
    b.Slots({ip.c_str(), fp.c_str(), ho.c_str(), xdps.c_str(), d.c_str(), mpsds.c_str(), mxps.c_str()});
    b.Attr("_mstr", py::none());
    b.Attr("__DPSDS", py::int_(kDefaultSData));
    const ClassHandle cls = b.handle();
    py::module_ mod = m;

    b.Method(
        "__init__",
        [=](py::handle self, py::handle bXcpTrackingDisabled_, py::handle bForce_) {
            const bool bForce = zeqkit::Truth(bForce_);
            if (!bForce && !cls.attr("_mstr").is_none()) RaiseRefusedGuide();
            // A guide never changes once built, a repeated construction included.
            if (py::hasattr(self, ip.c_str())) return;
            self.attr(ho.c_str()) = py::int_(kHeaderOffset);
            self.attr(mxps.c_str()) = py::int_(zeqkit::Truth(bXcpTrackingDisabled_) ? 0 : kMaxXcpPayload);
            self.attr(xdps.c_str()) = py::int_(kExtraPayload);
            self.attr(mpsds.c_str()) = py::int_(kMaxProcessSData);
            self.attr(fp.c_str()) = refs->dumps(py::none());
            self.attr(ip.c_str()) = refs->dumps(refs->header.get()(py::int_(kHeaderOffset)));
            self.attr(d.c_str()) = DefaultSDataSize(mod, self);
            if (bForce) return;
            bool expected = false;
            bool registered = false;
            if (guideClaim.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
                py::object err = CatchError([&] {
                    if (cls.attr("_mstr").is_none()) {
                        cls.get().attr("_mstr") = self;
                        registered = true;
                    }
                });
                guideClaim.store(false, std::memory_order_release);
                if (err) {
                    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
                    throw py::error_already_set();
                }
            }
            if (!registered) RaiseRefusedGuide();
        },
        py::arg("self"), py::arg("bXcpTrackingDisabled_") = false, py::arg("bForce_") = false);

    auto slot = [](const std::string& n) { return [n](py::handle self) { return self.attr(n.c_str()); }; };
    auto len = [](const std::string& n) {
        return [n](py::handle self) { return py::int_(py::len(self.attr(n.c_str()))); };
    };
    b.Property("_headerOffset", slot(ho));
    b.Property("_headerSize", len(ip));
    b.Property("_initialPayload", slot(ip));
    b.Property("_processFailurePayload", slot(fp));
    b.Property("_minProcessSDataSize", len(fp));
    b.Property("_maxProcessSDataSize", slot(mpsds));
    b.Property("_defaultProcessSDataSize", slot(d));
    b.Property("_maxXcpPayloadSize", slot(mxps));
    b.Property("_isTrackingProcessXcp",
               [mxps](py::handle self) { return zeqkit::Compare(self.attr(mxps.c_str()), py::int_(0), Py_GT); });
    b.Property("_minTokenPldSize", [ip, fp](py::handle self) {
        return py::int_(py::len(self.attr(ip.c_str())) + py::len(self.attr(fp.c_str())));
    });
    b.Property("_maxTokenPldSize", [ip, xdps, mpsds](py::handle self) {
        py::object h = py::int_(py::len(self.attr(ip.c_str())));
        return h + self.attr(xdps.c_str()) + self.attr(mpsds.c_str());
    });
    b.Method(
        "_GetProcessPayloadSize",
        [ip, xdps, d, mxps](py::handle self, py::object maxSDSize_) {
            py::object s = maxSDSize_.is_none() ? self.attr(d.c_str()) : maxSDSize_;
            py::object larger = py::module_::import("builtins").attr("max")(s, self.attr(mxps.c_str()));
            py::object h = py::int_(py::len(self.attr(ip.c_str())));
            return h + self.attr(xdps.c_str()) + larger;
        },
        py::arg("self"), py::arg("maxSDSize_") = py::none());
    refs->guide = cls;
    b.Build();
}

// ---------------------------------------------------------------- token

// The block must belong to this process's user and be closed to group and
// others; throws PermissionError otherwise.
void CheckOwnerOnly(py::handle token) {
    const long long fd = AsLongLong(token.attr("_fd"));
    struct stat st {};
    if (fd < 0 || ::fstat(static_cast<int>(fd), &st) != 0) Raise(PyExc_PermissionError, "token block not inspectable");
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        Raise(PyExc_PermissionError, "token block not owned by this user alone");
}

// Offset of the size field in the guide's initial payload: the one place
// where the integer 2^31 is written as a 5-byte integer. Throws ValueError
// when the initial payload has no such single place.
std::size_t SizeFieldOffset(const std::string& ip) {
    unsigned char pat[2 + kSizeField] = {kLong1, static_cast<unsigned char>(kSizeField)};
    for (std::size_t k = 0; k < kSizeField; ++k) pat[2 + k] = static_cast<unsigned char>((kHeaderOffset >> (8 * k)) & 0xff);
    const std::string p(reinterpret_cast<const char*>(pat), sizeof pat);
    const std::size_t pos = ip.find(p);
    if (pos == std::string::npos || ip.find(p, pos + 1) != std::string::npos)
        Raise(PyExc_ValueError, "initial payload of the guide without a single size field");
    return pos + 2;
}

// The _sz of a header read from a token, checked against the guide's
// layout without unpickling anything. Throws ValueError.
long long ParseHeader(const std::string& hdr, const std::string& ip) {
    const std::size_t off = SizeFieldOffset(ip);
    if (hdr.size() != ip.size() || hdr.compare(0, off, ip, 0, off) != 0 ||
        hdr.compare(off + kSizeField, std::string::npos, ip, off + kSizeField, std::string::npos) != 0)
        Raise(PyExc_ValueError, "token header does not have the layout of the guide");
    long long v = 0;
    for (std::size_t k = 0; k < kSizeField; ++k)
        v |= static_cast<long long>(static_cast<unsigned char>(hdr[off + k])) << (8 * k);
    if (v < kHeaderOffset || v > kHeaderMax) Raise(PyExc_ValueError, "token header announces an invalid size");
    return v;
}

// Copies the header region of a token (H bytes from offset 0); the fence
// orders the reads behind it after the header's.
std::string ReadHeader(py::handle token, std::size_t h) {
    Buffer buf(token.attr("buf"), PyBUF_SIMPLE);
    if (buf.size() < h) Raise(PyExc_IndexError, "token block shorter than its header");
    std::string out(buf.data(), h);
    std::atomic_thread_fence(std::memory_order_acquire);
    return out;
}

// The checked _sz of a token's header.
long long ReadSize(py::handle token, py::handle guide) {
    CheckOwnerOnly(token);
    const std::string ip = BytesOf(guide.attr("_initialPayload"));
    return ParseHeader(ReadHeader(token, ip.size()), ip);
}

py::object Held(const std::atomic<PyObject*>& slot) {
    return py::reinterpret_borrow<py::object>(slot.load(std::memory_order_acquire));
}
py::object TokenClass() { return zeqkit::LateNameOf(refs->token, refs->module, "_FwPxsToken"); }

void CallBase(const py::object& op, py::handle self) {
    try {
        op(self);
    } catch (py::error_already_set&) {
        // every failure of the base operation is swallowed, also those outside Exception
    }
}

// Built by the first read of the module's _FwPxsToken, which stores it
// (late.hpp); ClassBuilder stores it into a stand-in.
py::object MakeToken(py::module_& m) {
    const py::object sharedMemory = m.attr("SharedMemory");
    zeqkit::KeepFirst(refs->smInit, sharedMemory.attr("__init__"));
    zeqkit::KeepFirst(refs->smClose, sharedMemory.attr("close"));
    zeqkit::KeepFirst(refs->smUnlink, sharedMemory.attr("unlink"));
    ClassBuilder b(zeqkit::LateNamespace(m), "_FwPxsToken", py::make_tuple(sharedMemory));
    b.Doc("Named shared-memory block through which a child hands its end result to its parent.");
    const ClassHandle cls = b.handle();
    py::module_ mod = m;
    py::object override = zeqkit::OverrideMarker();

    b.Method(
        "__init__",
        [](py::handle self, py::object name, py::object create, py::object size, py::object track) {
            // A token attached once stays with its block.
            py::object d = self.attr("__dict__");
            if (d.contains("_mmap")) return;
            Held(refs->smInit)(self, py::arg("name") = name, py::arg("create") = create, py::arg("size") = size,
                         py::arg("track") = track);
        },
        py::arg("self"), py::arg("name") = py::none(), py::arg("create") = false, py::arg("size") = 0, py::kw_only(),
        py::arg("track") = true);
    // The public close() and unlink() never release or remove the block.
    for (const char* n : {"close", "unlink"})
        b.Attr(n, override(zeqkit::AsMethod(zeqkit::Function(n, [](py::handle) {}, py::arg("self")))));
    b.Static("_GetTokenGuide", []() { return Guide(); });
    b.Property("_tokenName", [](py::handle self) { return self.attr("name"); });
    b.Method("_Close", [](py::handle self) { CallBase(Held(refs->smClose), self); }, py::arg("self"));

    b.Method(
        "_IsReadyToLoad",
        [](py::handle self) {
            bool announced = false;
            py::object err = CatchError([&] {
                py::object g = Guide();
                announced = ReadSize(self, g) > AsLongLong(g.attr("_headerOffset"));
            });
            if (err) return ErrId("eLowLevelTokenError");
            return announced ? ErrId("eSuccess") : ErrId("eDontCare");
        },
        py::arg("self"));

    b.Method(
        "_ReadUnlink",
        [mod](py::handle self) -> py::object {
            py::object g = Guide();
            py::object sObj = self.attr("size");
            const py::object minSize = g.attr("_minTokenPldSize"), maxSize = g.attr("_maxTokenPldSize");
            const py::str prefix = Prefix(mod);
            auto fail = [&](const char* textId, py::object cause, auto&&... args) -> py::object {
                py::str msg = py::str(prefix + texts.Str(textId).format(std::forward<decltype(args)>(args)...));
                self.attr("_CloseUnlink")();
                if (cause) return refs->psXcp(py::arg("msg_") = msg, py::arg("code_") = ErrCode("eUnlinkRteToken"),
                                              py::arg("xcp_") = cause);
                return refs->psXcp(py::arg("msg_") = msg, py::arg("code_") = ErrCode("eUnlinkRteToken"));
            };
            if (!(zeqkit::Le(minSize, sObj) && zeqkit::Le(sObj, maxSize)))
                return fail("eLogMsg_PxsException_TID_010", py::object(), sObj);
            const long long s = AsLongLong(sObj);
            const std::string ip = BytesOf(g.attr("_initialPayload"));
            const long long h = static_cast<long long>(ip.size());
            const long long ho = AsLongLong(g.attr("_headerOffset"));
            // The header, checked; then the payload behind it, taken only
            // while the header stays the same around it.
            long long l = 0;
            std::string payload;
            for (int attempt = 0;; ++attempt) {
                std::string hdr;
                py::object cause = CatchError([&] {
                    CheckOwnerOnly(self);
                    hdr = ReadHeader(self, ip.size());
                    l = ParseHeader(hdr, ip) - ho;
                });
                if (cause) return fail("eLogMsg_PxsException_TID_011", cause, sObj);
                if (l < 1 || s < h + l) return fail("eLogMsg_PxsException_TID_012", py::object(), sObj, h, l);
                cause = CatchError([&] {
                    Buffer buf(self.attr("buf"), PyBUF_SIMPLE);
                    if (buf.size() < static_cast<std::size_t>(h + l)) Raise(PyExc_IndexError, "token block shorter than its payload");
                    payload.assign(buf.data() + h, static_cast<std::size_t>(l));
                    std::atomic_thread_fence(std::memory_order_acquire);
                });
                if (cause) return fail("eLogMsg_PxsException_TID_013", cause, sObj, h, l);
                std::string again;
                cause = CatchError([&] { again = ReadHeader(self, ip.size()); });
                if (!cause && again == hdr) break;
                if (attempt + 1 == kHeaderReadTries) {
                    cause = refs->valueError("token header changed while it was read");
                    return fail("eLogMsg_PxsException_TID_011", cause, sObj);
                }
            }
            py::object obj;
            py::object cause = CatchError([&] { obj = refs->loads(py::bytes(payload)); });
            if (cause) return fail("eLogMsg_PxsException_TID_013", cause, sObj, h, l);
            self.attr("_CloseUnlink")();
            return obj;
        },
        py::arg("self"));

    b.Method(
        "_CloseUnlink",
        [](py::handle self) {
            CallBase(Held(refs->smClose), self);
            CallBase(Held(refs->smUnlink), self);
        },
        py::arg("self"));

    b.Method(
        "_WriteClose",
        [mod](py::handle self, py::object tknPld_, py::object tkng_, py::object maxSDSize_) -> py::object {
            const py::object g = tkng_;
            auto close = [&] { CallBase(Held(refs->smClose), self); };
            py::object size = self.attr("size");
            if (!zeqkit::IsInstance(tknPld_, ExitData()) ||
                !zeqkit::Compare(size, g.attr("_minTokenPldSize"), Py_GE)) {
                close();
                py::str msg = texts.Str("eLogMsg_PxsException_TID_014")
                                  .format(self.attr("name"), size, g.attr("_minTokenPldSize"));
                return refs->tsXcp(py::arg("msg_") = msg, py::arg("code_") = ErrCode("eWriteRteToken"));
            }
            const py::object capacity = size - g.attr("_headerSize");
            const py::str prefix = Prefix(mod);
            auto text = [&](const char* textId, auto&&... args) {
                return py::str(prefix + texts.Str(textId).format(std::forward<decltype(args)>(args)...));
            };
            auto pending = [&](py::str msg, py::object cause) {
                if (cause)
                    return refs->tsXcp(py::arg("msg_") = msg, py::arg("code_") = ErrCode("eWriteRteToken"),
                                       py::arg("xcp_") = cause, py::arg("maxXPS_") = g.attr("_maxXcpPayloadSize"));
                return refs->tsXcp(py::arg("msg_") = msg, py::arg("code_") = ErrCode("eWriteRteToken"),
                                   py::arg("maxXPS_") = g.attr("_maxXcpPayloadSize"));
            };
            py::object xcp = py::none();
            py::object data;
            // The exit record, or the replacement when it cannot be stored.
            py::object cause = CatchError([&] {
                data = refs->dumps(tknPld_);
                py::int_ l(py::len(data));
                const bool overMax = zeqkit::Compare(l, maxSDSize_, Py_GT);
                if (overMax || zeqkit::Compare(l, capacity, Py_GT)) {
                    xcp = overMax ? pending(text("eLogMsg_PxsException_TID_015", l, maxSDSize_), py::object())
                                  : pending(text("eLogMsg_PxsException_TID_004", l, capacity), py::object());
                }
            });
            if (cause) xcp = pending(text("eLogMsg_PxsException_TID_005"), cause);
            if (!xcp.is_none()) {
                data = zeqkit::Truth(g.attr("_isTrackingProcessXcp")) ? xcp.attr("_Serialize")() : py::none();
                if (data.is_none()) data = g.attr("_processFailurePayload");
            }
            const std::string payload = BytesOf(data);
            py::object header = refs->header.get()(py::object(g.attr("_headerOffset")) + py::int_(payload.size()));
            std::string hd;
            bool wrongLength = false;
            cause = CatchError([&] {
                hd = BytesOf(refs->dumps(header));
                wrongLength = !zeqkit::Eq(py::int_(hd.size()), g.attr("_headerSize"));
            });
            if (cause || wrongLength) {
                if (xcp.is_none())
                    xcp = cause ? pending(text("eLogMsg_PxsException_TID_007", header.attr("_sz")), cause)
                                : pending(text("eLogMsg_PxsException_TID_006", g.attr("_headerSize"), hd.size()),
                                          py::object());
                close();
                return xcp;
            }
            // Payload first, header last: a reader that sees the new header
            // finds the payload complete behind it. Nothing is written when
            // the whole does not fit.
            const std::size_t total = hd.size() + payload.size();
            cause = CatchError([&] {
                Buffer buf(self.attr("buf"), PyBUF_WRITABLE);
                if (total > buf.size() || zeqkit::Compare(py::int_(total), size, Py_GT))
                    Raise(PyExc_ValueError, "header and payload do not fit the token block");
                std::memcpy(buf.data() + hd.size(), payload.data(), payload.size());
                std::atomic_thread_fence(std::memory_order_release);
                std::memcpy(buf.data(), hd.data(), hd.size());
            });
            if (cause)
                xcp = refs->tsXcp(py::arg("msg_") = text("eLogMsg_PxsException_TID_008", total),
                                  py::arg("code_") = ErrCode("eWriteRteToken"), py::arg("xcp_") = cause);
            close();
            return xcp;
        },
        py::arg("self"), py::arg("tknPld_"), py::arg("tkng_"), py::arg("maxSDSize_"));
    return b.Build();
}

// -------------------------------------------------------- token manager

// vexat_<pid>_<uid>__HH_MM_SS__mmm_<16 random hex digits>
py::str TokenName(const py::module_& m, py::handle puid_) {
    py::object now = m.attr("datetime").attr("now")();
    py::object ms = py::int_(AsLongLong(now.attr("microsecond")) / 1000);
    py::str tod = now.attr("strftime")("%H_%M_%S__");
    py::str rnd = m.attr("secrets").attr("token_hex")(8);
    return py::str("vexat_{}_{}__{}{:>03d}_{}").format(m.attr("getpid")(), py::str(puid_), tod, ms, rnd);
}

// Owner-only access on a block just created (creation asks for it already;
// this states it whatever the creation did).
void RestrictToOwner(py::handle token) {
    const long long fd = AsLongLong(token.attr("_fd"));
    if (fd < 0 || ::fchmod(static_cast<int>(fd), S_IRUSR | S_IWUSR) != 0) Raise(PyExc_PermissionError, "token block not restricted");
}

void DefineTokenMgr(py::module_& m) {
    ClassBuilder b(m, "_FwPxsTokenMgr", py::make_tuple());
    b.Doc("Creates and opens child-process tokens; creates the class-wide guide at injection.");
    b.Slots({});
    b.Method("__init__", [](py::handle) {}, py::arg("self"));
    py::module_ mod = m;

    b.Static("IsXcpTrackingDisabled", []() { return Guide().attr("_isTrackingProcessXcp"); });
    b.Static(
        "CheckSuppliedDataSize",
        [](py::object maxSDSize_) -> py::tuple {
            py::object g = Guide();
            py::object s = maxSDSize_.is_none() ? g.attr("_defaultProcessSDataSize") : maxSDSize_;
            py::object lo = g.attr("_minProcessSDataSize"), hi = g.attr("_maxProcessSDataSize");
            if (PyLong_Check(s.ptr()) && zeqkit::Le(lo, s) && zeqkit::Le(s, hi)) return py::make_tuple(s, py::none());
            return py::make_tuple(s, texts.Str("eLogMsg_PxsTokenMgr_TID_005").format(py::str(s), lo, hi));
        },
        py::arg("maxSDSize_") = py::none());
    b.Static(
        "CreateToken",
        [mod](py::handle puid_, py::object maxSDSize_) {
            py::object g = Guide();
            py::object size = g.attr("_GetProcessPayloadSize")(py::arg("maxSDSize_") = maxSDSize_);
            const py::str name = TokenName(mod, puid_);
            py::object token;
            py::object err = CatchError([&] {
                token = TokenClass()(py::arg("name") = name, py::arg("create") = true, py::arg("size") = size);
                RestrictToOwner(token);
                const std::string ip = BytesOf(g.attr("_initialPayload"));
                Buffer buf(token.attr("buf"), PyBUF_WRITABLE);
                if (buf.size() < ip.size()) Raise(PyExc_IndexError, "token block shorter than its header");
                std::memcpy(buf.data(), ip.data(), ip.size());
            });
            if (!err) return token;
            py::str msg = texts.Str("eLogMsg_PxsTokenMgr_TID_001").format(name, py::type::of(err).attr("__name__"), err);
            if (zeqkit::IsInstance(err, refs->fileExists) && !token) {
                msg = py::str(msg + texts.Str("eLogMsg_PxsTokenMgr_TID_002").format(name));
            } else if (token) {
                token.attr("_CloseUnlink")();
            }
            PyErr_SetObject(refs->psXcp.ptr(),
                            refs->psXcp(py::arg("msg_") = msg, py::arg("code_") = ErrCode("eCreateRteToken")).ptr());
            throw py::error_already_set();
        },
        py::arg("puid_"), py::arg("maxSDSize_") = py::none());
    b.Static(
        "OpenToken",
        [](py::object tokeName_) {
            auto raise = [](py::str msg) {
                PyErr_SetObject(refs->tsXcp.ptr(),
                                refs->tsXcp(py::arg("msg_") = msg, py::arg("code_") = ErrCode("eOpenRteToken")).ptr());
                throw py::error_already_set();
            };
            if (!PyUnicode_Check(tokeName_.ptr()) || py::len(tokeName_.attr("strip")()) == 0)
                raise(texts.Str("eLogMsg_PxsTokenMgr_TID_003").format(py::str(tokeName_)));
            py::str name = tokeName_.attr("strip")();
            py::object token;
            // The child never registers the parent's block with a resource
            // tracker: the parent alone removes it.
            py::object err = CatchError([&] {
                token = TokenClass()(py::arg("name") = name, py::arg("track") = false);
            });
            if (err) raise(texts.Str("eLogMsg_PxsTokenMgr_TID_004").format(name, py::type::of(err).attr("__name__"), err));
            return token;
        },
        py::arg("tokeName_"));
    b.Static(
        "_DepInjection",
        [](py::handle dinjCmd_, py::object bXcpTrackingDisabled_) {
            if (zeqkit::Truth(dinjCmd_.attr("isDeInject"))) return true;
            if (!Guide().is_none()) return false;
            try {
                py::object g = refs->guide.get()(py::arg("bXcpTrackingDisabled_") = bXcpTrackingDisabled_);
                if (zeqkit::Truth(g.attr("_isTrackingProcessXcp")))
                    refs->pxsXcp.attr("_DepInjection")(g.attr("_maxXcpPayloadSize"));
                return true;
            } catch (py::error_already_set& e) {
                if (e.matches(refs->psXcp.ptr())) return false;
                throw;
            }
        },
        py::arg("dinjCmd_"), py::arg("bXcpTrackingDisabled_") = false);
    b.Build();
}

}  // namespace

ZEQKIT_MODULE(pxstadmin, m) {
    m.doc() = "The child-process token: size guide, token, token manager.";
    Refs& r = refs.Create();
    py::object pickle = zeqkit::PickleFunctions();
    m.attr("PickleError") = pickle.attr("PickleError");
    r.dumps = pickle.attr("dumps");
    r.loads = pickle.attr("loads");
    ImportFrom(m, "os", "getpid");
    // A token's name and block: answered on first read (the first child).
    r.module = m.ptr();
    static constexpr zeqkit::LateName kLate[] = {
        {"pickle", "pickle", nullptr, nullptr},
        {"datetime", "datetime", "datetime", nullptr},
        {"secrets", "secrets", nullptr, nullptr},
        {"SharedMemory", "multiprocessing.shared_memory", "SharedMemory", nullptr},
        {"_FwPxsToken", nullptr, nullptr, MakeToken},
        {"_EPxsTXErrorID", kConstsModule, "_EPxsTXErrorID", nullptr},
        {"_ChildProcExitData", kXchgModule, "_ChildProcExitData", nullptr},
        zeqkit::kLateOverride,
    };
    zeqkit::LateNames(m, kLate);
    ImportFrom(m, "zeqkitrte.api", "EXmpPredefinedID");

    r.pxsXcp = ImportFrom(m, "_rfw.fwssys.fwmp.pxs.pxsfaults", "_PxsException");
    r.psXcp = ImportFrom(m, "_rfw.fwssys.fwmp.pxs.pxsfaults", "_PxsPSException");
    r.tsXcp = ImportFrom(m, "_rfw.fwssys.fwmp.pxs.pxsfaults", "_PxsTSException");
    ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_CoreTDbEngine");
    ImportFrom(m, "_rfw.fwtdb.coretdbengine", "_ECoreTextID");
    r.fileExists = py::reinterpret_borrow<py::object>(PyExc_FileExistsError);
    r.valueError = py::reinterpret_borrow<py::object>(PyExc_ValueError);

    DefineHeader(m);
    DefineGuide(m);
    DefineTokenMgr(m);
}
