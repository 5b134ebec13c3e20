// Text database engine: serves every text of the system by text identifier.
//
// The stored table (module coretextdef) holds one AES-256-GCM enciphered
// entry per identifier. The store (_FwTextDB) is built on the first request
// and keeps the entries enciphered; the engine serves an entry's text once
// it is deciphered and authenticated, on the first request for it. Texts
// the modules take while they load come from the built-in table without
// building the store; the store they imply is built by the next request or
// query of the database, so that importing the package builds none.
//
// Process-wide state of the text database lives in this module only. Creation
// and destruction are serialised by one re-entrant lock; the request path reads an
// immutable snapshot of the published store without taking a lock (a request
// that meets a creation on another thread waits for its end on the lock).
//
// A text request is on the path of every log line and is made from many
// threads at once, so GetText is plain C: the identifier's value comes from a
// table of the identifier members built at load (no attribute look-up), and
// an entry is deciphered and authenticated once, on its first request, and
// its text is kept in the snapshot and served to every later request. A
// text of the table built into the library is interned when it is first
// deciphered (the interpreter's interning is safe from any thread), so that
// threads sharing it touch no reference count (interned strings are
// immortal), and it is kept for the process: a store built again serves it
// without deciphering it again. A plain run asks for a few dozen of the
// table's texts, so none is deciphered at load. An entry that differs from
// the built-in one (a table given at run time) is kept as it is. Nothing
// relies on the identity of texts. GetText is also published to the other
// modules through the capsule table _CAPI.
#include <zeqkit/aesgcm.hpp>
#include <zeqkit/cfunction.hpp>
#include <zeqkit/extmodule.hpp>
#include <zeqkit/capi/textdb.hpp>
#include <zeqkit/capsule.hpp>
#include <zeqkit/fastcall.hpp>
#include <zeqkit/lock.hpp>
#include <zeqkit/names.hpp>
#include <zeqkit/pyclass.hpp>
#include <zeqkit/sharedfn.hpp>
#include <zeqkit/tdb_cipher.hpp>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using zeqkit::ClassBuilder;
using zeqkit::PyMutexGuard;

namespace {

// ------------------------------------------------------------- constants

constexpr std::size_t kBnLen = 8;  // bytes of the nonce base taken from its source
constexpr std::size_t kTagLen = zeqkit::aesgcm::kTagLen;
constexpr std::int64_t kTicksPerUSecond = 1000;
// Names of the root-path search, as UTF-8 hex text decoded on first use.
constexpr const char* kRootDirNameHex = "7a 6571 6b69 7472 7465";  // the package root directory
constexpr const char* kSrcDirNameHex = "73 7263";                  // a source tree's directory
constexpr int kRootDepth = 4;                                      // fwtdb -> _rfw -> _vexa -> root

enum Status : int { eTDBIdle = 0, eTDBCreated = 1, eTDBFailed = 2, eTDBDestroyed = 3 };

// ------------------------------------------------------------ hex decoding

// The value of each character as a hex digit, -1 for any other.
constexpr auto kHexDigits = [] {
    std::array<signed char, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = static_cast<signed char>(c >= '0' && c <= '9'   ? c - '0'
                                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                               : -1);
    return t;
}();
inline int HexDigit(unsigned char c) { return kHexDigits[c]; }
bool IsAsciiSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Hex text to bytes; white space between byte pairs is skipped. Returns
// nullopt for malformed input. The bytes are written into the string's own
// buffer, which is cut to length at the end.
std::optional<std::string> FromHex(std::string_view hex) {
    std::string out(hex.size() / 2, '\0');
    char* w = out.data();
    std::size_t i = 0;
    while (i < hex.size()) {
        if (IsAsciiSpace(static_cast<unsigned char>(hex[i]))) {
            ++i;
            continue;
        }
        if (i + 1 >= hex.size()) return std::nullopt;
        const int hi = HexDigit(static_cast<unsigned char>(hex[i]));
        const int lo = HexDigit(static_cast<unsigned char>(hex[i + 1]));
        if (hi < 0 || lo < 0) return std::nullopt;
        *w++ = static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
    return out;
}

[[noreturn]] void ThrowBadHex() { throw py::value_error("non-hexadecimal number found in hex text of a stored entry"); }

// --------------------------------------------------------------- AES-GCM

// The table's key is fixed: one keyed cipher, built on first use, serves
// every thread (it is immutable).
const zeqkit::aesgcm::Gcm& TableCipher() {
    static const zeqkit::aesgcm::Gcm gcm(zeqkit::tdb::kKey);
    return gcm;
}

// Deciphers data = ciphertext || tag under a 12-byte nonce. Returns nullopt
// when the tag does not verify.
std::optional<std::string> GcmDecrypt(const unsigned char* nonce, std::string_view data) {
    if (data.size() < kTagLen) return std::nullopt;
    const std::size_t n = data.size() - kTagLen;
    std::string out(n, '\0');
    if (!TableCipher().Decrypt(nonce, reinterpret_cast<const unsigned char*>(data.data()), n,
                               reinterpret_cast<unsigned char*>(out.data())))
        return std::nullopt;
    return out;
}

// ------------------------------------------------------- module-wide state

struct Entry {
    // kNotText: the table's entry is no text (reported when the store was
    // built; the identifier has no text, as one without an entry).
    enum Kind : std::uint8_t { kNone, kNotText, kBadHex, kOk } kind = kNone;
    // kOk: the entry is the built-in table's own for its identifier (its
    // bytes are decoded from there when it is first deciphered); otherwise
    // bytes holds ciphertext || tag.
    bool builtIn = false;
    std::string bytes;
};

// What a request needs of a store, fixed when the store is built, and the
// texts deciphered so far (each set once, by the first request that
// deciphers it, and kept as long as the process).
struct Snapshot {
    std::vector<Entry> byValue;    // indexed by identifier value
    std::vector<bool> present;     // the table holds an entry for this value
    bool relMode = true;           // the store's release-mode flag
    std::unique_ptr<std::atomic<PyObject*>[]> texts;  // by identifier value
};

// Identifier member -> value, built at load from the members of
// _ECoreTextID (which live as long as the interpreter); read without a lock.
class MemberValues {
public:
    void Add(PyObject* member, long value) { m_entries.push_back({member, value}); }
    void Seal() {
        std::size_t cap = 16;
        while (cap < 2 * m_entries.size()) cap *= 2;
        m_slots.assign(cap, {nullptr, 0});
        for (const auto& e : m_entries) {
            std::size_t i = Hash(e.first) & (cap - 1);
            while (m_slots[i].first) i = (i + 1) & (cap - 1);
            m_slots[i] = e;
        }
        m_entries.clear();
    }
    // The value of a member; false for anything that is no member.
    bool Find(PyObject* member, long* value) const {
        if (m_slots.empty()) return false;
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t i = Hash(member) & mask;; i = (i + 1) & mask) {
            if (m_slots[i].first == member) {
                *value = m_slots[i].second;
                return true;
            }
            if (!m_slots[i].first) return false;
        }
    }

private:
    static std::size_t Hash(PyObject* p) {
        return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 16);
    }
    std::vector<std::pair<PyObject*, long>> m_entries;
    std::vector<std::pair<PyObject*, long>> m_slots;
};
MemberValues g_memberValues;

struct State {
    // Serialises creation and destruction of the store (rank 2 of the lock
    // order); its holder calls into the interpreter.
    zeqkit::ReentrantLock lock;
    std::atomic<int> status{eTDBIdle};
    std::atomic<bool> engineRelMode{true};
    std::atomic<std::int64_t> firstFetchUs{-1};
    std::atomic<std::int64_t> createUs{-1};
    // Texts of the built-in table were given to loading modules before any
    // store was built: the store they imply is built by the next request or
    // query of the database (CompleteDeferred), from the built-in table
    // (buildFromLoad, guarded by lock, while it is built), as it would have
    // been built at that first text.
    std::atomic<bool> deferred{false};
    bool buildFromLoad = false;
    // Snapshot of the engine's store; null when it has none or it was
    // destroyed. Snapshots are never freed (a process builds one per
    // creation, and creations are rare), so readers need no reference count.
    std::atomic<const Snapshot*> engineSnap{nullptr};
    // Python-side objects, guarded by lock.
    py::object* published = nullptr;  // the published store
    py::object* engineStore = nullptr; // the engine's store (__txtDB)
    py::object* cipherData = nullptr;  // the _CD object
    std::atomic<bool> rootNamesSet{false};
    std::string rootDirName, srcDirName;
    // Interpreter objects fixed at load.
    py::object* textIdCls = nullptr;
    py::object* statusCls = nullptr;
    py::object* getDefines = nullptr;  // the table operation, looked up at load
    py::object* module = nullptr;
};
State tdbState;

std::int64_t NowUs() {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return ns / kTicksPerUSecond;
}

py::object OptTimestamp(std::int64_t v) { return v < 0 ? py::object(py::none()) : py::object(py::int_(v)); }

void TDBPrint(const py::object& msg) { py::module_::import("builtins").attr("print")(msg); }
void TDBPrint(const std::string& msg) { TDBPrint(py::str(msg)); }

py::object StatusMember(int s) { return (*tdbState.statusCls)(s); }

void CompleteDeferred();
// The status as it stands: a query does not wait for a creation running on
// another thread (it may tell idle meanwhile), only for a build owed since
// the load.
py::object StatusNow() {
    CompleteDeferred();
    return StatusMember(tdbState.status.load());
}

bool IsTextId(py::handle obj) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == tdbState.textIdCls->ptr()) return true;
    const int r = PyObject_IsInstance(obj.ptr(), tdbState.textIdCls->ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

long TextIdValue(py::handle id) {
    long known = 0;
    if (g_memberValues.Find(id.ptr(), &known)) return known;
    // The member's value is kept in its _value_ slot; reading it there spares
    // the descriptor call behind "value".
    PyObject* v = PyObject_GetAttr(id.ptr(), ZEQ_NAME("_value_").ptr());
    if (!v) {
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(id).attr("value").cast<long>();
    }
    const long r = PyLong_AsLong(v);
    Py_DECREF(v);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

std::string TypeName(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

// ------------------------------------------------ the built-in table's texts

py::object Decipher(long value, std::string_view cipherText);

// The built-in table: the entries module coretextdef serves, from the same
// generated source, read here without building its mapping.
struct BuiltInEntry {
    long value;
    const char* hex;
};
constexpr BuiltInEntry kBuiltIn[] = {
#include "coretextdef_table.inc"
};

// The built-in table's hex text by identifier value (null: no entry), set
// by the init function before any request can be made, then only read; and
// the texts deciphered from it so far, interned (immortal), each set once by
// the first request that deciphers it and kept for the process.
std::vector<const char*> g_builtInHex;
std::unique_ptr<std::atomic<PyObject*>[]> g_builtInTexts;

// The table operation of module coretextdef as it was at load (kept for the
// process), and whether the built-in table is what it answers: every value
// that of one identifier member, no value twice. While the module's table
// operation is still that one, the store is built from the built-in table
// directly, without the mapping the operation makes (a new one on every
// call, emptied by the store when it is built: nothing else sees it).
PyObject* g_ownDefines = nullptr;
bool g_builtInIsTable = false;

void IndexBuiltInTable(const std::vector<long>& memberValues) {
    bool plain = true;
    for (const BuiltInEntry& e : kBuiltIn) {
        if (e.value < 0) {
            plain = false;
            continue;
        }
        if (g_builtInHex.size() <= static_cast<std::size_t>(e.value)) g_builtInHex.resize(e.value + 1, nullptr);
        if (g_builtInHex[e.value]) plain = false;
        g_builtInHex[e.value] = e.hex;
    }
    for (long v : memberValues)
        if (v < 0 || static_cast<std::size_t>(v) >= g_builtInHex.size() || !g_builtInHex[v]) plain = false;
    std::size_t known = 0;
    for (const char* hex : g_builtInHex) known += hex != nullptr;
    std::vector<long> sorted = memberValues;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    g_builtInIsTable = plain && known == sorted.size();
    g_builtInTexts = std::make_unique<std::atomic<PyObject*>[]>(g_builtInHex.size());
    for (std::size_t v = 0; v < g_builtInHex.size(); ++v) g_builtInTexts[v].store(nullptr, std::memory_order_relaxed);
}

const char* BuiltInHexOf(std::size_t value) { return value < g_builtInHex.size() ? g_builtInHex[value] : nullptr; }

// Whether an entry given as a plain string is the very hex text of the
// built-in table's entry for the value.
bool IsBuiltInHex(std::size_t value, py::handle hex) {
    const char* own = BuiltInHexOf(value);
    if (!own || !PyUnicode_CheckExact(hex.ptr())) return false;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(hex.ptr(), &n);
    if (!s) {
        PyErr_Clear();  // decoded the general way, which reports it
        return false;
    }
    return std::string_view(s, static_cast<std::size_t>(n)) == own;
}

// Whether decoded entry bytes are those of the built-in table's entry for
// the value (the same entry written in another form).
bool IsBuiltInBytes(std::size_t value, const std::string& bytes) {
    const char* own = BuiltInHexOf(value);
    if (!own) return false;
    auto ownBytes = FromHex(own);
    return ownBytes && *ownBytes == bytes;
}

// The text of the built-in table's entry for the value: deciphered and
// interned by the first request, raising (and keeping nothing) when the
// entry does not decipher. Returns a borrowed reference (immortal).
PyObject* BuiltInText(long value) {
    std::atomic<PyObject*>& slot = g_builtInTexts[value];
    if (PyObject* known = slot.load(std::memory_order_acquire)) return known;
    auto bytes = FromHex(g_builtInHex[value]);
    if (!bytes) ThrowBadHex();  // not reached: the table is generated
    PyObject* text = Decipher(value, *bytes).release().ptr();
    PyUnicode_InternInPlace(&text);  // kept for the life of the process
    PyObject* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, text, std::memory_order_acq_rel)) {
        Py_DECREF(text);  // another request was first: its text is served
        return expected;
    }
    return text;  // the slot keeps the reference it was given
}

// ------------------------------------------------------------ cipher data

std::atomic<bool> g_cipherDataBuilt{false};
// Builds the cipher data once. Rank 1 (a creation lock): its holder calls
// _CoreTDbEngine._CD() and stores the result; it takes no other lock of this
// module.
zeqkit::RankedPyMutex g_cdLock{zeqkit::LockRank::kCreation, "cipher data creation lock"};

[[noreturn]] void ThrowAuthError() {
    PyErr_SetString(tdbState.module->attr("_AuthenticationError").ptr(), "the text entry does not authenticate");
    throw py::error_already_set();
}

// The AES-GCM facility, decrypt(nonce, data, associated_data): an interpreter
// type of its own with no constructor (instances are made by _CD only). It
// keeps no state (the key is the table's); the reserved field makes its
// instances refuse pickling, as an object with native state does.
constexpr char kAesGcmName[] = "zeqkitrte._vexa._rfw.fwtdb.coretdbengine._AesGcm";

struct AesGcmObject {
    PyObject_HEAD
    void* reserved;
};

PyTypeObject* g_aesGcmType = nullptr;  // set once at load, read-only after

// The instance a decrypt call is made on (checked by its argument caster).
struct AesGcmSelf {
    py::handle self;
};

}  // namespace

namespace pybind11::detail {
template <>
struct type_caster<AesGcmSelf> {
    PYBIND11_TYPE_CASTER(AesGcmSelf, const_name(kAesGcmName));
    bool load(handle src, bool) {
        if (!src || !g_aesGcmType || !PyObject_TypeCheck(src.ptr(), g_aesGcmType)) return false;
        value.self = src;
        return true;
    }
};
}  // namespace pybind11::detail

namespace {

py::bytes AesGcmDecrypt(AesGcmSelf, py::bytes nonce, py::bytes data, py::object associatedData) {
    if (!associatedData.is_none()) throw py::value_error("associated data is not used by the text table");
    const std::string n = nonce;
    if (n.size() != 12) throw py::value_error("nonce must be 12 bytes");
    auto plain = GcmDecrypt(reinterpret_cast<const unsigned char*>(n.data()), std::string(data));
    if (!plain) ThrowAuthError();
    return py::bytes(*plain);
}

int AesGcmInit(PyObject* self, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "%s: No constructor defined!", Py_TYPE(self)->tp_name);
    return -1;
}

void AesGcmDealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

void DefineAesGcm(py::module_& m) {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("AES-256-GCM cipher keyed with the text table's key.")},
        {Py_tp_init, reinterpret_cast<void*>(&AesGcmInit)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&AesGcmDealloc)},
        {0, nullptr}};
    static PyType_Spec spec = {kAesGcmName, sizeof(AesGcmObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                               slots};
    PyObject* t = PyType_FromModuleAndSpec(m.ptr(), &spec, nullptr);
    if (!t) throw py::error_already_set();
    py::object cls = py::reinterpret_steal<py::object>(t);
    cls.attr("decrypt") = zeqkit::AsMethod(zeqkit::Function("decrypt", &AesGcmDecrypt, py::arg("self"),
                                                            py::arg("nonce"), py::arg("data"),
                                                            py::arg("associated_data")));
    m.attr("_AesGcm") = cls;
    g_aesGcmType = reinterpret_cast<PyTypeObject*>(cls.release().ptr());  // kept for the process
}

py::object NewAesGcm() {
    PyObject* o = g_aesGcmType->tp_alloc(g_aesGcmType, 0);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

struct CipherData {
    py::object cc;
    py::bytes bn;
    std::uint32_t dnb;
};

py::object GetCipherData() {
    PyMutexGuard lock(g_cdLock);
    if (!tdbState.cipherData) {
        py::object cd = tdbState.module->attr("_CoreTDbEngine").attr("_CD")();
        tdbState.cipherData = new py::object(std::move(cd));
        g_cipherDataBuilt.store(true, std::memory_order_release);
    }
    return *tdbState.cipherData;
}

// Deciphers one entry for the identifier value, raising on failure.
py::object Decipher(long value, std::string_view cipherText) {
    const unsigned long long ctr = static_cast<unsigned long long>(zeqkit::tdb::kNonceOffset) +
                                   static_cast<unsigned long long>(value);
    if (value < 0 || ctr > 0xFFFFFFFFull) {
        PyErr_SetString(PyExc_OverflowError, "nonce counter of the text entry out of range");
        throw py::error_already_set();
    }
    unsigned char nonce[12];
    std::copy(zeqkit::tdb::kNonceBaseSource, zeqkit::tdb::kNonceBaseSource + kBnLen, nonce);
    nonce[8] = static_cast<unsigned char>(ctr >> 24);
    nonce[9] = static_cast<unsigned char>(ctr >> 16);
    nonce[10] = static_cast<unsigned char>(ctr >> 8);
    nonce[11] = static_cast<unsigned char>(ctr);
    auto plain = GcmDecrypt(nonce, cipherText);
    if (!plain) ThrowAuthError();
    PyObject* s = PyUnicode_DecodeUTF8(plain->data(), static_cast<Py_ssize_t>(plain->size()), "strict");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// --------------------------------------------------------- the text store

// Creation and destruction run under tdbState.lock; a store operation that
// another one calls while the lock is held takes it again (it is re-entrant).
const Snapshot* g_publishedSnap = nullptr;  // guarded by tdbState.lock

constexpr const char* kAt = "_FwTextDB__at";
constexpr const char* kAm = "_FwTextDB__am";
constexpr const char* kS = "_FwTextDB__s";
constexpr const char* kBR = "_FwTextDB__bR";

bool StoreInvalid(py::handle self) { return self.attr(kAt).is_none(); }

void SetPublished(py::object store) {
    if (tdbState.published) *tdbState.published = std::move(store);
    else tdbState.published = new py::object(std::move(store));
}

py::object Published() { return tdbState.published ? *tdbState.published : py::object(py::none()); }

void StoreDestroy(py::handle self, bool onFailure) {
    zeqkit::ReentrantGuard lock(tdbState.lock);
    if (StoreInvalid(self)) return;
    py::object am = self.attr(kAm);
    if (!am.is_none()) am.attr("clear")();
    self.attr(kAt).attr("clear")();
    self.attr(kAt) = py::none();
    self.attr(kBR) = py::none();
    self.attr(kAm) = py::none();
    SetPublished(py::none());
    g_publishedSnap = nullptr;
    if (tdbState.engineStore && tdbState.engineStore->is(self)) tdbState.engineSnap.store(nullptr);
    if (!onFailure) tdbState.status.store(eTDBDestroyed);
}

// notText: the values whose entry is no text (also listed in am).
const Snapshot* BuildSnapshot(const py::list& at, const py::list& am, const py::list& notText, bool relMode) {
    auto* snap = new Snapshot();
    const std::size_t n = py::len(at);
    snap->byValue.resize(n);
    snap->present.assign(n, true);
    snap->relMode = relMode;
    snap->texts = std::make_unique<std::atomic<PyObject*>[]>(n);
    for (std::size_t v = 0; v < n; ++v) snap->texts[v].store(nullptr, std::memory_order_relaxed);
    for (std::size_t v = 0; v < n; ++v) {
        py::handle e = at[v];
        Entry& out = snap->byValue[v];
        if (e.is_none()) {
            out.kind = Entry::kNone;
        } else if (!py::isinstance<py::str>(e)) {
            out.kind = Entry::kNotText;
        } else if (IsBuiltInHex(v, e)) {
            out.kind = Entry::kOk;
            out.builtIn = true;
            snap->texts[v].store(g_builtInTexts[v].load(std::memory_order_acquire), std::memory_order_relaxed);
        } else if (auto bytes = FromHex(std::string(py::str(e)))) {
            out.kind = Entry::kOk;
            if (IsBuiltInBytes(v, *bytes)) {
                out.builtIn = true;
                snap->texts[v].store(g_builtInTexts[v].load(std::memory_order_acquire), std::memory_order_relaxed);
            } else {
                out.bytes = std::move(*bytes);
            }
        } else {
            out.kind = Entry::kBadHex;
        }
    }
    for (py::handle v : am) {
        const long value = v.cast<long>();
        if (value >= 0 && static_cast<std::size_t>(value) < n) snap->present[value] = false;
    }
    for (py::handle v : notText) snap->byValue[v.cast<std::size_t>()].kind = Entry::kNotText;
    return snap;
}

// The constructor of _FwTextDB.
void StoreInit(py::object self, py::object bRelMode_, py::object bReCreate_) {
    zeqkit::ReentrantGuard lock(tdbState.lock);
    CompleteDeferred();
    self.attr(kS) = py::none();
    self.attr(kAm) = py::none();
    self.attr(kAt) = py::none();
    self.attr(kBR) = py::none();
    const int st = tdbState.status.load();
    if (st == eTDBCreated) {
        TDBPrint("[FwTDB] Violation against singleton of text DB.\n");
        return;
    }
    if (st == eTDBFailed) {
        TDBPrint("[FwTDB] Violation against no-retry of failed attempts to create text DB.\n");
        return;
    }
    if (st == eTDBDestroyed) {
        if (!py::bool_(bReCreate_)) {
            TDBPrint("[FwTDB] Violation against no-recreation after destroy text DB.\n");
            return;
        }
        tdbState.status.store(eTDBIdle);
    }
    py::object defines = tdbState.buildFromLoad ? py::object(py::none())
                                                : py::object(tdbState.module->attr("_GetCoreTextDefines"));
    const bool builtIn = g_builtInIsTable && (tdbState.buildFromLoad || defines.ptr() == g_ownDefines);
    // The mapping the table operation answers; the built-in table's entries
    // are read here without it.
    py::object table = builtIn ? py::object(py::dict()) : defines();
    // A table keyed by identifier members (the built-in one) is placed by
    // the members' values from the table built at load; any other key takes
    // the general way below (its "value", the identifier of that value).
    std::vector<std::pair<long, PyObject*>> byMember;
    std::vector<py::object> builtInEntries;  // owns the entries byMember borrows
    if (builtIn) {
        builtInEntries.reserve(std::size(kBuiltIn));
        byMember.reserve(std::size(kBuiltIn));
        for (std::size_t v = 0; v < g_builtInHex.size(); ++v) {
            if (!g_builtInHex[v]) continue;
            builtInEntries.emplace_back(py::str(g_builtInHex[v]));
            byMember.emplace_back(static_cast<long>(v), builtInEntries.back().ptr());
        }
    }
    const bool allMembers = builtIn || (PyDict_CheckExact(table.ptr()) && [&] {
        byMember.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(table.ptr())));
        Py_ssize_t pos = 0;
        PyObject *k, *e;
        while (PyDict_Next(table.ptr(), &pos, &k, &e)) {
            long v = 0;
            if (!g_memberValues.Find(k, &v)) return false;
            byMember.emplace_back(v, e);
        }
        return true;
    }());
    py::list keys;
    if (allMembers) {
        std::sort(byMember.begin(), byMember.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [v, e] : byMember) keys.append(py::int_(v));
    } else {
        for (py::handle k : table) keys.append(py::reinterpret_borrow<py::object>(k).attr("value"));
        keys.attr("sort")();
    }
    py::list am;
    // Entries are placed at the position of their identifier's value, so that
    // every identifier finds its own entry even where the values have gaps.
    py::list at;
    const std::size_t nKeys = py::len(keys);
    if (nKeys) {
        const long maxValue = py::reinterpret_borrow<py::object>(keys[nKeys - 1]).cast<long>();
        for (long i = 0; i <= maxValue; ++i) at.append(py::none());
        if (allMembers) {
            for (const auto& [v, e] : byMember) at[py::int_(v)] = py::reinterpret_borrow<py::object>(e);
        } else {
            for (py::handle v : keys) at[v] = table[(*tdbState.textIdCls)(v)];
        }
    }
    byMember.clear();  // borrowed from the table, which is cleared below
    builtInEntries.clear();
    self.attr(kAt) = at;
    self.attr(kS) = py::int_(nKeys);
    self.attr(kBR) = bRelMode_;
    py::set keySet(keys);
    for (py::handle item : tdbState.textIdCls->attr("__members__").attr("values")()) {
        long known = 0;
        py::object value = g_memberValues.Find(item.ptr(), &known)
                               ? py::object(py::int_(known))
                               : py::reinterpret_borrow<py::object>(item).attr("value");
        if (!keySet.contains(value)) am.append(value);
    }
    self.attr(kAm) = am;
    keys.attr("clear")();
    table.attr("clear")();
    if (at[0].is_none()) {  // raises IndexError for an empty table
        StoreDestroy(self, false);
        tdbState.status.store(eTDBFailed);
        TDBPrint("[FwTDB] Unexpected fatal error while trying to create text DB.\n");
        return;
    }
    // An entry that is no text gives its identifier no text: it is listed
    // as missing, so that the availability query and the request agree, and
    // reported once, here.
    py::list notText;
    for (std::size_t v = 0; v < py::len(at); ++v) {
        py::handle e = at[v];
        if (py::isinstance<py::str>(e) || (e.is_none() && !keySet.contains(py::int_(v)))) continue;
        notText.append(py::int_(v));
        am.append(py::int_(v));
        TDBPrint("[FwTDB] Text entry of id " +
                 std::string(py::str((*tdbState.textIdCls)(py::int_(v)).attr("compactName"))) +
                 " is no text: " + TypeName(e) + "\n");
    }
    g_publishedSnap = BuildSnapshot(at, am, notText, py::bool_(bRelMode_));
    tdbState.status.store(eTDBCreated);
    SetPublished(self);
}

py::object StoreCreateDB(py::object bRelMode_, py::object bReCreate_) {
    zeqkit::ReentrantGuard lock(tdbState.lock);
    CompleteDeferred();
    tdbState.module->attr("_FwTextDB")(bRelMode_, py::arg("bReCreate_") = bReCreate_);
    if (tdbState.status.load() != eTDBCreated) TDBPrint("[FwTDB] Failed to create text DB.\n");
    return Published();
}

void StoreDestroyDB() {
    zeqkit::ReentrantGuard lock(tdbState.lock);
    CompleteDeferred();
    py::object p = Published();
    if (!p.is_none()) p.attr("_Destroy")(false);
}

bool StoreIsAvailable(py::handle self, py::handle fwTxtID_) {
    if (StoreInvalid(self)) return false;
    if (!IsTextId(fwTxtID_)) return false;
    py::object am = self.attr(kAm);
    if (am.is_none()) return false;
    return !am.contains(py::reinterpret_borrow<py::object>(fwTxtID_).attr("value"));
}

py::object StoreGetText(py::handle self, py::handle fwTxtID_) {
    if (StoreInvalid(self)) return py::none();
    py::object at = self.attr(kAt);
    if (StoreIsAvailable(self, fwTxtID_)) return at[py::reinterpret_borrow<py::object>(fwTxtID_).attr("value")];
    if (!IsTextId(fwTxtID_)) {
        TDBPrint("[FwTDB] Invalid fw text id object: " + TypeName(fwTxtID_) + "\n");
        if (!py::bool_(self.attr(kBR))) return py::none();
        return at[py::int_(0)];
    }
    // An identifier without entry: reported, and answered with no entry
    // rather than with the entry of another identifier.
    TDBPrint("[FwTDB] Missing text for passed in id: " +
             std::string(py::str(py::reinterpret_borrow<py::object>(fwTxtID_).attr("compactName"))) + "\n");
    return py::none();
}

// ------------------------------------------------------------- the engine

void EnsureCipherData() {
    if (!g_cipherDataBuilt.load(std::memory_order_acquire)) GetCipherData();
}

py::tuple RootAbsPath() {
    py::object osPath = py::module_::import("os.path");
    if (!tdbState.rootNamesSet.load()) {
        zeqkit::ReentrantGuard lock(tdbState.lock);
        if (!tdbState.rootNamesSet.load()) {
            tdbState.rootDirName = *FromHex(kRootDirNameHex);
            tdbState.srcDirName = *FromHex(kSrcDirNameHex);
            tdbState.rootNamesSet.store(true);
        }
    }
    py::object path = osPath.attr("normpath")(tdbState.module->attr("__file__"));
    for (int i = 0; i < kRootDepth; ++i) path = osPath.attr("dirname")(path);
    const std::string candidate = py::str(path);
    if (!py::bool_(osPath.attr("exists")(path))) {
        TDBPrint("Non-existing zeq root path: " + candidate + "\n");
        return py::make_tuple(py::none(), py::none());
    }
    const std::string last = py::str(osPath.attr("basename")(path));
    if (last != tdbState.rootDirName) {
        TDBPrint("Unexpected path while trying to identify zeq root path: " + candidate + "  vs. " + tdbState.rootDirName + "\n");
        return py::make_tuple(py::none(), py::none());
    }
    const std::string parent = py::str(osPath.attr("basename")(osPath.attr("dirname")(path)));
    return py::make_tuple(path, py::bool_(parent != tdbState.srcDirName));
}

bool EngineCreateDB(py::object bRelMode_, py::object bReCreate_) {
    zeqkit::ReentrantGuard lock(tdbState.lock);
    CompleteDeferred();
    const int st = tdbState.status.load();
    if (st == eTDBCreated) return true;
    if (st == eTDBFailed) return false;
    if (st == eTDBDestroyed && !py::bool_(bReCreate_)) return false;
    tdbState.engineRelMode.store(py::bool_(bRelMode_));
    py::object store = StoreCreateDB(bRelMode_, bReCreate_);
    if (tdbState.engineStore) *tdbState.engineStore = store;
    else tdbState.engineStore = new py::object(store);
    tdbState.engineSnap.store(store.is_none() ? nullptr : g_publishedSnap);
    tdbState.createUs.store(NowUs());
    return !store.is_none();
}

void EngineDestroyDB() {
    zeqkit::ReentrantGuard lock(tdbState.lock);
    CompleteDeferred();
    if (!tdbState.engineStore || tdbState.engineStore->is_none()) return;
    *tdbState.engineStore = py::none();
    tdbState.engineSnap.store(nullptr);
    StoreDestroyDB();
}

py::object EngineStore() {
    zeqkit::ReentrantGuard lock(tdbState.lock);
    CompleteDeferred();
    return tdbState.engineStore ? *tdbState.engineStore : py::object(py::none());
}

// Builds the store the texts given at load imply, once, before anything else
// reads or changes the database.
// The build stays owed until it has ended: a query on another thread meanwhile
// waits for it on the lock (and then finds the store), the build's own nested
// queries go on, and a build that raised is owed still.
void CompleteDeferred() {
    if (!tdbState.deferred.load(std::memory_order_acquire)) return;
    zeqkit::ReentrantGuard lock(tdbState.lock);
    if (tdbState.buildFromLoad || !tdbState.deferred.load(std::memory_order_acquire)) return;
    if (tdbState.status.load() != eTDBIdle) {
        tdbState.deferred.store(false, std::memory_order_release);
        return;
    }
    tdbState.buildFromLoad = true;
    struct Reset {
        ~Reset() { tdbState.buildFromLoad = false; }
    } reset;
    py::tuple root = RootAbsPath();
    EngineCreateDB(root[1], py::bool_(false));
    tdbState.deferred.store(false, std::memory_order_release);
}

py::object BadResult(bool relMode) { return relMode ? py::object(py::str("")) : py::object(py::none()); }

py::object GetText(py::handle fwTxtID_) {
    std::int64_t unset = -1;
    if (tdbState.firstFetchUs.load(std::memory_order_relaxed) < 0) tdbState.firstFetchUs.compare_exchange_strong(unset, NowUs());
    const bool relMode = tdbState.engineRelMode.load(std::memory_order_relaxed);
    if (tdbState.status.load(std::memory_order_acquire) == eTDBIdle) CompleteDeferred();
    if (tdbState.status.load(std::memory_order_acquire) == eTDBIdle) {
        py::tuple root = RootAbsPath();
        if (!EngineCreateDB(root[1], py::bool_(false))) return BadResult(relMode);
    }
    if (tdbState.status.load(std::memory_order_acquire) != eTDBCreated) return BadResult(relMode);
    const Snapshot* snap = tdbState.engineSnap.load(std::memory_order_acquire);
    if (!snap) {
        // The store is created before the engine holds it: a creation on
        // another thread may be between the two. The request waits for it to
        // end (it holds the lock throughout) and reads again.
        zeqkit::ReentrantGuard lock(tdbState.lock);
        if (tdbState.status.load() != eTDBCreated) return BadResult(relMode);
        snap = tdbState.engineSnap.load(std::memory_order_acquire);
        if (!snap) return BadResult(relMode);
    }

    long value = 0;
    if (IsTextId(fwTxtID_)) {
        value = TextIdValue(fwTxtID_);
        if (value < 0 || static_cast<std::size_t>(value) >= snap->byValue.size() || !snap->present[value]) {
            const bool reported = value >= 0 && static_cast<std::size_t>(value) < snap->byValue.size() &&
                                  snap->byValue[value].kind == Entry::kNotText;
            if (!reported)
                TDBPrint("[FwTDB] Missing text for passed in id: " +
                         std::string(py::str(py::reinterpret_borrow<py::object>(fwTxtID_).attr("compactName"))) + "\n");
            return BadResult(relMode);
        }
    } else {
        TDBPrint("[FwTDB] Invalid fw text id object: " + TypeName(fwTxtID_) + "\n");
        if (!snap->relMode || snap->byValue.empty()) return BadResult(relMode);
        value = 0;  // served with the entry of eInvalidText
    }
    const Entry& e = snap->byValue[value];
    switch (e.kind) {
        case Entry::kNone: return BadResult(relMode);
        case Entry::kNotText: return BadResult(relMode);
        case Entry::kBadHex: EnsureCipherData(); ThrowBadHex();
        case Entry::kOk: break;
    }
    EnsureCipherData();
    std::atomic<PyObject*>& slot = snap->texts[value];
    if (PyObject* known = slot.load(std::memory_order_acquire)) return py::reinterpret_borrow<py::object>(known);
    // Deciphered (and authenticated) once; a failure raises and keeps
    // nothing. Only the built-in table's texts are interned: see the top of
    // this file.
    PyObject* text = e.builtIn ? Py_NewRef(BuiltInText(value)) : Decipher(value, e.bytes).release().ptr();
    PyObject* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, text, std::memory_order_acq_rel)) {
        Py_DECREF(text);  // another request was first: its text is served
        return py::reinterpret_borrow<py::object>(expected);
    }
    return py::reinterpret_borrow<py::object>(text);  // the slot keeps the reference it was given
}

// GetText for the C callers and the interpreter: the text of a known
// identifier already deciphered is served without leaving this function;
// everything else takes the full request above.
PyObject* ApiGetText(PyObject* id) {
    if (tdbState.firstFetchUs.load(std::memory_order_relaxed) >= 0 &&
        tdbState.status.load(std::memory_order_acquire) == eTDBCreated &&
        g_cipherDataBuilt.load(std::memory_order_acquire)) {
        const Snapshot* snap = tdbState.engineSnap.load(std::memory_order_acquire);
        long value = 0;
        if (snap && g_memberValues.Find(id, &value) && value >= 0 &&
            static_cast<std::size_t>(value) < snap->byValue.size() && snap->present[value] &&
            snap->byValue[value].kind == Entry::kOk) {
            if (PyObject* known = snap->texts[value].load(std::memory_order_acquire)) return Py_NewRef(known);
        }
    }
    return zeqkit::Guard([id] { return GetText(id); });
}

PyObject* MethGetText(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (PyVectorcall_NARGS(nargsf) == 1 && !kwnames) a[0] = args[0];
    else if (!zeqkit::BindArgs("GetText", {"fwTxtID_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return ApiGetText(a[0]);
}

const PyMethodDef kGetTextDef = {"GetText", ZEQ_FASTCALL(MethGetText), METH_FASTCALL | METH_KEYWORDS,
                                 "GetText(fwTxtID_): the text of a text identifier."};

// The class's own GetText (what the class attribute gives before anyone
// replaces it), and the class's version tag at which GetText was last seen
// to be that one. The interpreter gives a class a new tag whenever one of
// its attributes (or a base's) changes, so an equal tag proves GetText
// unchanged without a look-up. Set once at load; the tag is atomic.
PyTypeObject* g_engineCls = nullptr;
PyObject* g_ownGetText = nullptr;
std::atomic<unsigned int> g_ownTag{0};

// GetText for the other modules' native calls: the class's own GetText, or
// the one that replaced it on the class.
// The GetText that replaced the class's own (a new reference), or null:
// with an error set when the look-up failed, without one while the class's
// own is in place.
PyObject* ReplacedGetText() {
    const unsigned int tag = std::atomic_ref<unsigned int>(g_engineCls->tp_version_tag).load(std::memory_order_acquire);
    if (tag != 0 && tag == g_ownTag.load(std::memory_order_relaxed)) return nullptr;
    PyObject* current = PyObject_GetAttr(reinterpret_cast<PyObject*>(g_engineCls), ZEQ_NAME("GetText").ptr());
    if (!current || current != g_ownGetText) return current;
    Py_DECREF(current);
    g_ownTag.store(tag, std::memory_order_relaxed);  // the tag read before the look-up: a change since gives a new one
    return nullptr;
}

PyObject* TableGetText(PyObject* id) {
    zeqkit::Ref other(ReplacedGetText());
    if (other) return PyObject_CallOneArg(other.get(), id);
    return PyErr_Occurred() ? nullptr : ApiGetText(id);
}

// A text a module fetches while it loads. Before the store is built, with
// the class's own GetText and the table operation loaded with the module in
// place, the text is the built-in table's entry for the identifier, which
// is what the store, once built, serves: it is given at once, and the store
// is built by the next request or query (CompleteDeferred), so that loading
// the modules does not build it. Otherwise as TableGetText.
PyObject* TableGetTextAtLoad(PyObject* id) {
    long value = 0;
    if (tdbState.status.load(std::memory_order_acquire) != eTDBIdle || !g_builtInIsTable ||
        !g_memberValues.Find(id, &value) || !BuiltInHexOf(static_cast<std::size_t>(value)))
        return TableGetText(id);
    zeqkit::Ref other(ReplacedGetText());
    if (other) return PyObject_CallOneArg(other.get(), id);
    if (PyErr_Occurred()) return nullptr;
    zeqkit::Ref defines(PyObject_GetAttr(tdbState.module->ptr(), ZEQ_NAME("_GetCoreTextDefines").ptr()));
    if (!defines) return nullptr;
    if (defines.get() != g_ownDefines) return ApiGetText(id);
    return zeqkit::Guard([value] {
        PyObject* text = Py_NewRef(BuiltInText(value));
        std::int64_t unset = -1;
        tdbState.firstFetchUs.compare_exchange_strong(unset, NowUs());
        tdbState.deferred.store(true, std::memory_order_release);
        return text;
    });
}

zeqkit::capi::TextDbApi g_api{};

py::object HexDecode(py::handle fwTxtID_, py::handle hexTxt_) {
    if (!py::isinstance<py::str>(hexTxt_)) return py::none();
    EnsureCipherData();
    auto bytes = FromHex(std::string(py::str(hexTxt_)));
    if (!bytes) ThrowBadHex();
    return Decipher(TextIdValue(fwTxtID_), *bytes);
}

// ------------------------------------------------------- module definition

void DefineClasses(py::module_& m) {
    py::object fwIntEnum = py::module_::import("_rfw.fwssys.fwcore.types.commontypes").attr("_FwIntEnum");
    m.attr("_TDBPrint") = zeqkit::Function("_TDBPrint", [](py::object msg_) { TDBPrint(msg_); },
                                           py::arg("msg_"));
    {
        ClassBuilder b(m, "_ETextDBCreateStatus", py::make_tuple(fwIntEnum));
        b.Attr("eTDBIdle", 0).Attr("eTDBCreated", 1).Attr("eTDBFailed", 2).Attr("eTDBDestroyed", 3);
        const zeqkit::ClassHandle cls = b.handle();
        for (const char* name : {"eTDBIdle", "eTDBCreated", "eTDBFailed", "eTDBDestroyed"}) {
            const std::string prop = std::string("is") + (name + 1);
            b.Property(prop, [cls, name](py::handle self) { return self.is(cls.attr(name)); });
        }
        tdbState.statusCls = new py::object(b.Build({py::module_::import("enum").attr("unique")}));
    }
    {
        ClassBuilder b(m, "_FwTextDB", py::tuple());
        b.Slots({"_FwTextDB__s", "_FwTextDB__am", "_FwTextDB__at", "_FwTextDB__bR"});
        b.Method("__init__", &StoreInit, py::arg("self"), py::arg("bRelMode_") = true, py::arg("bReCreate_") = false);
        b.Static("_CreateDB", &StoreCreateDB, py::arg("bRelMode_") = true, py::arg("bReCreate_") = false);
        b.Static("_DestroyDB", &StoreDestroyDB);
        b.Static("_GetCreateStatus", &StatusNow);
        b.Method("_IsFwTextAvailable", &StoreIsAvailable, py::arg("self"), py::arg("fwTxtID_"));
        b.Method("_GetFwText", &StoreGetText, py::arg("self"), py::arg("fwTxtID_"));
        b.Method("_Destroy", [](py::handle self, py::object onFailure_) { StoreDestroy(self, py::bool_(onFailure_)); },
                 py::arg("self"), py::arg("onFailure_") = false);
        b.Property("_fwTextList", [](py::handle self) { return self.attr(kAt); });
        b.Property("_dbSize", [](py::handle self) -> py::object {
            if (StoreInvalid(self)) return py::int_(0);
            return self.attr(kS);
        });
        b.Property("__isInvalid", [](py::handle self) { return StoreInvalid(self); });
        b.Build();
    }
    DefineAesGcm(m);
    py::object cdCls;
    {
        ClassBuilder b(m, "_CD", py::tuple());
        b.Slots({"_CD__cc", "_CD__bn", "_CD__dnb"});
        b.Method("__init__", [](py::handle self) {
            self.attr("_CD__cc") = NewAesGcm();
            self.attr("_CD__bn") = py::bytes(reinterpret_cast<const char*>(zeqkit::tdb::kNonceBaseSource), kBnLen);
            self.attr("_CD__dnb") = py::int_(zeqkit::tdb::kNonceOffset);
        });
        b.Property("_cc", [](py::handle self) { return self.attr("_CD__cc"); });
        b.Property("_bn", [](py::handle self) { return self.attr("_CD__bn"); });
        b.Property("_dnb", [](py::handle self) { return self.attr("_CD__dnb"); });
        cdCls = b.Build();
        py::delattr(m, "_CD");
    }
    {
        ClassBuilder b(m, "_CoreTDbEngine", py::tuple());
        b.Slots({});
        b.Attr("_CD", cdCls);
        b.EmptyInit();
        PyObject* getText = zeqkit::NewSharedStaticMethod(m.ptr(), kGetTextDef);
        if (!getText) throw py::error_already_set();
        b.Attr("GetText", py::reinterpret_steal<py::object>(getText));
        b.Static("IsTextAvailable", [](py::object fwTxtID_) -> py::object {
            py::object store = EngineStore();
            if (store.is_none()) return py::bool_(false);
            return store.attr("_IsFwTextAvailable")(fwTxtID_);
        }, py::arg("fwTxtID_"));
        b.Static("GetCreateStatus", &StatusNow);
        b.Static("_CreateDB", &EngineCreateDB, py::arg("bRelMode_") = true, py::arg("bReCreate_") = false);
        b.Static("_DestroyDB", &EngineDestroyDB);
        b.Static("_GetDBTimestamps", []() {
            CompleteDeferred();
            return py::make_tuple(OptTimestamp(tdbState.firstFetchUs.load()), OptTimestamp(tdbState.createUs.load()));
        });
        b.Static("_GetZeqkitRootAbsPath", &RootAbsPath);
        b.Static("__GetCurTicksUS", []() { return NowUs(); });
        b.Static("_GCD", &GetCipherData);
        b.Static("_HexDecode", &HexDecode, py::arg("fwTxtID_"), py::arg("hexTxt_"));
        py::object engine = b.Build();
        cdCls.attr("__qualname__") = "_CoreTDbEngine._CD";
        g_engineCls = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(engine));  // kept for the life of the process
        g_ownGetText = zeqkit::Keep(engine.attr("GetText"));
    }
}

}  // namespace

ZEQKIT_MODULE(coretdbengine, m) {
    m.doc() = "Text database engine: every text of the system, by text identifier.";
    tdbState.module = new py::object(py::reinterpret_borrow<py::object>(m));
    m.attr("_CommonDefines") = py::module_::import("_rfw.fwssys.fwcore.types.commontypes").attr("_CommonDefines");
    tdbState.textIdCls = new py::object(py::module_::import("_rfw.fwtdb.coretextid").attr("_ECoreTextID"));
    m.attr("_ECoreTextID") = *tdbState.textIdCls;
    std::vector<long> memberValues;
    for (py::handle member : *tdbState.textIdCls) {
        const long value = py::reinterpret_borrow<py::object>(member).attr("_value_").cast<long>();
        g_memberValues.Add(member.ptr(), value);
        memberValues.push_back(value);
    }
    g_memberValues.Seal();
    {
        py::object defines = py::module_::import("_rfw.fwtdb.coretextdef").attr("_GetCoreTextDefines");
        m.attr("_GetCoreTextDefines") = defines;
        g_ownDefines = zeqkit::Keep(defines);  // kept for the life of the process
    }
    {
        // (bound into the module by the builder)
        zeqkit::ClassBuilder b(m, "_AuthenticationError", py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_ValueError)));
        b.Doc("A stored text entry does not authenticate under its identifier.");
        b.Build();
    }
    DefineClasses(m);
    IndexBuiltInTable(memberValues);
    g_api.version = zeqkit::capi::kTextDbApiVersion;
    g_api.GetText = TableGetText;
    g_api.GetTextAtLoad = TableGetTextAtLoad;
    if (zeqkit::PublishApi(m.ptr(), &g_api, zeqkit::capi::kTextDbApiName) < 0) throw py::error_already_set();
}
