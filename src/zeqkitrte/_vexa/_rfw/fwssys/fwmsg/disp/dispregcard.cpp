// The dispatch registry (see dispdirectory.cpp): the match of a message
// header against a registration's filter, the registration card
// (_DispatchRegCard) and the registry of registrations (_DispatchRegistry).
#include "dispdirectory.hpp"
#include <zeqkit/smallvec.hpp>
#include <zeqkit/threadcopy.hpp>

namespace dispdir {

// =================================================================== matching

// A message header as the match reads it, resolved once per message.
struct Header {
    bool ok = false;  // an _ICoreMessageHeader that is valid
    bool fw = false;
    Ref type, channel, sender, receiver;
    zeqkit::MaybeRef cluster, label;  // borrowed where the header's table lends a kept member
    bool dcCluster = false, dcLabel = false, dcReceiver = false;
    bool broadcast = false, fwBroadcast = false, globalBroadcast = false;
};

bool IsDontCareID(PyObject* v, int member) { return v == Member(member) || v == refs->dontCare; }

// Whether a header class finds the interface's own three don't-care tests
// (none overridden or replaced): a few loads for a class remembered by its
// version tag, one look-up each in the interpreter's type cache otherwise
// (a miss there takes the interpreter-wide type lock).
bool InterfaceDontCareTests(PyTypeObject* type) { return refs->dcTests.KeptAll(type); }

// 0, or -1 with an error set.
int ResolveHeader(PyObject* h, Header& r) {
    const zeqkit::capi::CoreMessageHdrApi* hdr = refs->hdr.Get();
    if (!hdr) return -1;
    if (Py_TYPE(h) == hdr->headerType) {
        if (!hdr->IsValid(h)) return 0;
        r.fw = true;
        r.type = Ref(hdr->Field(h, hf::kType));
        r.channel = Ref(hdr->Field(h, hf::kChannel));
        r.sender = Ref(hdr->Field(h, hf::kSender));
        r.cluster = zeqkit::MaybeRef(Ref(hdr->Field(h, hf::kCluster)));
        r.label = zeqkit::MaybeRef(Ref(hdr->Field(h, hf::kLabel)));
        r.receiver = Ref(hdr->Field(h, hf::kReceiver));
        if (!r.type || !r.channel || !r.sender || !r.cluster || !r.label || !r.receiver) return -1;
        const int bits = hdr->BroadcastBits(h);
        if (!hdr->IsValid(h)) return 0;  // cleaned up meanwhile
        r.dcCluster = IsDontCareID(r.cluster.get(), mid::kCDontCare);
        r.dcLabel = IsDontCareID(r.label.get(), mid::kLDontCare);
        r.dcReceiver = IsDontCareID(r.receiver.get(), mid::kPDontCare);
        r.broadcast = bits != 0;
        r.fwBroadcast = (bits & zeqkit::capi::kHdrFwBroadcast) != 0;
        r.globalBroadcast = (bits & zeqkit::capi::kHdrGlobalBroadcast) != 0;
        r.ok = true;
        return 0;
    }
    // An API header that keeps its own properties: its reads at once from
    // the framework header it holds (not a framework header, valid).
    int b = -1;
    const zeqkit::capi::XMsgHeadImplApi* xhdr = refs->xhdr.Get();
    if (xhdr && Py_TYPE(h) == xhdr->headerType) {
        zeqkit::capi::XMsgHeaderFields f;
        const int got = xhdr->MatchFields(h, &f);
        if (got < 0 || got == 0) return got;
        if (got == 1) {
            r.sender = Ref(f.sender);
            const auto id = [&](PyObject* v, int bit) {
                return f.kept & bit ? zeqkit::MaybeRef::Borrowed(v) : zeqkit::MaybeRef(Ref(v));
            };
            r.cluster = id(f.cluster, zeqkit::capi::kKeptCluster);
            r.label = id(f.label, zeqkit::capi::kKeptLabel);
            r.receiver = Ref(f.receiver);
            b = f.broadcast;
        }
    }
    if (b < 0) {
        int v = PyObject_IsInstance(h, refs->hdrIface);
        if (v <= 0) return v;
        if ((v = ZEQ_TRUTH(h, "isValid")) <= 0) return v;
        if ((v = ZEQ_TRUTH(h, "isFwMsgHeader")) < 0) return -1;
        r.fw = v == 1;
        if (r.fw) {
            r.type = Ref(ZEQ_ATTR(h, "typeID"));
            r.channel = Ref(ZEQ_ATTR(h, "channelID"));
            if (!r.type || !r.channel) return -1;
        }
        r.sender = Ref(ZEQ_ATTR(h, "senderID"));
        r.cluster = zeqkit::MaybeRef(Ref(ZEQ_ATTR(h, "clusterID")));
        r.label = zeqkit::MaybeRef(Ref(ZEQ_ATTR(h, "labelID")));
        r.receiver = Ref(ZEQ_ATTR(h, "receiverID"));
        if (!r.sender || !r.cluster || !r.label || !r.receiver) return -1;
    }
    int v, c, l, rc;
    if (InterfaceDontCareTests(Py_TYPE(h))) {
        // The interface's tests answer from the identifiers just read (the
        // header was valid): the enumeration's don't-care member, or
        // EXmsgPredefinedID.DontCare.
        c = IsDontCareID(r.cluster.get(), mid::kCDontCare);
        l = IsDontCareID(r.label.get(), mid::kLDontCare);
        rc = IsDontCareID(r.receiver.get(), mid::kPDontCare);
    } else if ((c = ZEQ_TRUTH(h, "isDontCareCluster")) < 0 || (l = ZEQ_TRUTH(h, "isDontCareLabel")) < 0 ||
               (rc = ZEQ_TRUTH(h, "isDontCareReceiver")) < 0) {
        return -1;
    }
    if (b < 0 && (b = ZEQ_TRUTH(h, "isBroadcastMsg")) < 0) return -1;
    r.dcCluster = c;
    r.dcLabel = l;
    r.dcReceiver = rc;
    r.broadcast = b;
    if (r.broadcast && r.fw) {
        if ((v = ZEQ_TRUTH(h, "isFwBroadcastMsg")) < 0) return -1;
        r.fwBroadcast = v;
        if ((v = ZEQ_TRUTH(h, "isGlobalBroadcastMsg")) < 0) return -1;
        r.globalBroadcast = v;
    }
    r.ok = true;
    return 0;
}

// What the match reads of a card: the filter's fields (by sievefield) and
// classification, and the target's agent. Held strongly.
struct CardView {
    Ref filter, target, agent;
    Ref f[sf::kDefault];
    unsigned kinds = 0;
    Ref callback;  // None for an agent target
    Ref cbHold, keyHold;
    CbIdentity cb;
    bool hasCallback = false;
};

// The filter's classification through its properties (a derived filter).
unsigned KindsByProperties(PyObject* flt) {
    static const std::pair<const char*, unsigned> props[] = {
        {"isDontCareType", sk::kDontCareType},       {"isDontCareChanel", sk::kDontCareChannel},
        {"isDontCareCluster", sk::kDontCareCluster}, {"isDontCareLabel", sk::kDontCareLabel},
        {"isDontCareSender", sk::kDontCareSender},   {"isDontCareReceiver", sk::kDontCareReceiver},
        {"isBroadcastFilter", sk::kBroadcast}};
    unsigned k = 0;
    for (const auto& [name, bit] : props) {
        Ref v(PyObject_GetAttrString(flt, name));
        if (!v) throw py::error_already_set();
        const int t = PyObject_IsTrue(v.get());
        if (t < 0) throw py::error_already_set();
        if (t) k |= bit;
    }
    return k;
}

// Fills a view of a card; false when the card holds no filter or target.
// Throws on an interpreter error.
bool ViewCard(PyObject* card, CardView& v) {
    v.filter = Ref(refs->cF.GetOrNone(card));
    v.target = Ref(refs->cT.GetOrNone(card));
    if (!v.filter || !v.target) throw py::error_already_set();
    if (v.filter.get() == Py_None || v.target.get() == Py_None) return false;
    PyObject* flt = v.filter.get();
    const bool exact = Py_TYPE(flt) == refs->sieve->filterType;
    static const char* const names[sf::kDefault] = {"clusterID", "labelID", "senderID", "receiverID", "channelID",
                                                    "typeID"};
    for (int i = 0; i < sf::kDefault; ++i) {
        v.f[i] = Ref(exact ? refs->sieve->Field(flt, i) : PyObject_GetAttrString(flt, names[i]));
        if (!v.f[i]) throw py::error_already_set();
    }
    v.kinds = exact ? refs->sieve->Kinds(flt) : KindsByProperties(flt);
    v.agent = Ref(refs->tA.GetOrNone(v.target.get()));
    if (!v.agent) throw py::error_already_set();
    v.cb = TargetIdentity(v.target.get(), v.cbHold, v.keyHold);
    v.callback = Ref(refs->tC.GetOrNone(v.target.get()));
    if (!v.callback) throw py::error_already_set();
    v.hasCallback = v.callback.get() != Py_None;
    return true;
}

// Whether a filter (through its view) still holds its fields.
bool FilterValid(const CardView& v) {
    PyObject* flt = v.filter.get();
    if (Py_TYPE(flt) == refs->sieve->filterType) return refs->sieve->IsValid(flt) == 1;
    SendForget();
    const int t = ZEQ_TRUTH(flt, "isValid");
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

bool Eq(PyObject* a, PyObject* b) {
    const int r = IdEq(a, b);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
bool InCluster(PyObject* clr, PyObject* lbl) {
    SendForget();  // the label's check may be its class's own
    const int r = IsMember(clr, lbl, false, false);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
bool Truth(int r) {
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The match of one card (its view) against a resolved header; the card's
// own validity (its filter) is asked first. Throws on an interpreter error.
bool Match(const CardView& v, const Header& h) {
    if (!FilterValid(v)) return false;
    if (!h.ok) return false;
    const unsigned k = v.kinds;
    if (h.fw) {
        if (!(k & sk::kDontCareType) && !Eq(v.f[sf::kType].get(), h.type.get())) return false;
        if (!(k & sk::kDontCareChannel) && !Eq(v.f[sf::kChannel].get(), h.channel.get())) return false;
    }
    if (!(k & sk::kDontCareSender) && !Eq(v.f[sf::kSender].get(), h.sender.get())) return false;
    if (!h.dcCluster && !(k & sk::kDontCareCluster) && !Eq(v.f[sf::kCluster].get(), h.cluster.get())) return false;
    if (!h.dcLabel && !(k & sk::kDontCareLabel) && !Eq(v.f[sf::kLabel].get(), h.label.get())) return false;
    if (!(k & sk::kDontCareCluster) && !h.dcLabel && !InCluster(v.f[sf::kCluster].get(), h.label.get())) return false;
    if (!h.dcCluster && !(k & sk::kDontCareLabel) && !InCluster(h.cluster.get(), v.f[sf::kLabel].get())) return false;
    if (h.broadcast) {
        if (k & sk::kBroadcast) {
            CodeOnlyFatal("VFE_00527");
            return false;
        }
        PyObject* agent = v.agent.get();
        if (agent == Py_None) return false;
        SendForget();  // the agent's members may be its class's own
        bool chosen;
        if (h.globalBroadcast) {
            chosen = true;
        } else if (h.fwBroadcast) {
            chosen = Truth(ZEQ_TRUTH(agent, "_isFwAgent"));
        } else {
            chosen = Truth(ZEQ_TRUTH(agent, "_isXTaskAgent"));
        }
        if (chosen) {
            Ref tid(ZEQ_ATTR(agent, "_agentTaskID"));
            if (!tid) throw py::error_already_set();
            if (Eq(tid.get(), h.sender.get())) return refs->selfBroadcast;
        }
        return chosen;
    }
    if (h.dcReceiver) return refs->anonymous;
    return (k & sk::kDontCareReceiver) || Eq(v.f[sf::kReceiver].get(), h.receiver.get());
}

// =================================================================== card

bool CardValid(PyObject* card) {
    PyObject* f = refs->cF.Borrow(card);
    return f && f != Py_None;
}

py::object CardTarget(py::handle card) { return zeqkit::LookUp(card, ZEQ_NAME("_DispatchRegCard__t")); }
py::object CardFilter(py::handle card) { return zeqkit::LookUp(card, ZEQ_NAME("_DispatchRegCard__f")); }

// The identity key of a plain callable a card wraps (mend of the wrapper's
// identity): (__self__, __func__) of a bound method, else (callable,).
py::object CallableKey(const py::object& cb) {
    if (PyMethod_Check(cb.ptr()))
        return py::make_tuple(py::handle(PyMethod_GET_SELF(cb.ptr())), py::handle(PyMethod_GET_FUNCTION(cb.ptr())));
    return py::make_tuple(cb);
}

void CardInit(py::handle self, const py::object& slotsBase, py::object dispSieve_, py::object agent_,
              py::object callback_) {
    if (!zeqkit::LookUp(self, ZEQ_NAME("_DispatchRegCard__f")).is_none()) return;  // a live card stays
    if (refs->cF.Set(self.ptr(), Py_None) < 0 || refs->cT.Set(self.ptr(), Py_None) < 0) throw py::error_already_set();
    slotsBase.attr("__init__")(self);
    auto fail = [&](const char* code) {
        self.attr("CleanUp")();
        if (code) CodeOnlyFatal(code);
    };
    if (!zeqkit::IsInstance(dispSieve_, reinterpret_cast<PyObject*>(refs->sieve->filterType)) ||
        !zeqkit::Truth(dispSieve_.attr("isValid")))
        return fail("VFE_00524");
    if (!zeqkit::IsInstance(agent_, refs->agentCls) || !zeqkit::Truth(agent_.attr("_isOperating")))
        return fail("VFE_00525");
    bool created = false;
    py::object key = py::none();
    if (!callback_.is_none()) {
        py::handle cc(refs->callableCls);
        if (!zeqkit::Truth(cc.attr("IsValidCallableSpec")(callback_))) return fail("VFE_00526");
        if (!zeqkit::IsInstance(callback_, cc)) {
            key = CallableKey(callback_);
            callback_ = cc.attr("CreateInstance")(callback_);
            if (callback_.is_none()) return fail(nullptr);
            created = true;
        }
    }
    if (refs->cF.Set(self.ptr(), dispSieve_.ptr()) < 0) throw py::error_already_set();
    py::object target = py::handle(reinterpret_cast<PyObject*>(refs->targetType))(
        py::arg("agent_") = agent_, py::arg("callback_") = callback_, py::arg("bAutoDestroy_") = py::bool_(created));
    if (created) {
        if (zeqkit::LookUp(target, ZEQ_NAME("_DispatchTarget__a")).is_none()) {
            callback_.attr("CleanUp")();  // refused by the target: the card's own wrapper is let go here
        } else if (refs->tK.Set(target.ptr(), key.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    if (refs->cT.Set(self.ptr(), target.ptr()) < 0) throw py::error_already_set();
}

// Card equality: 1, 0, -1.
int CardEqual(PyObject* self, PyObject* other) {
    if (!PyObject_TypeCheck(other, refs->cardType)) return 0;
    if (!CardValid(self) || !CardValid(other)) return 0;
    Ref f1(refs->cF.GetOrNone(self)), f2(refs->cF.GetOrNone(other));
    Ref t1(refs->cT.GetOrNone(self)), t2(refs->cT.GetOrNone(other));
    if (!f1 || !f2 || !t1 || !t2) return -1;
    const int fe = PyObject_RichCompareBool(f1.get(), f2.get(), Py_EQ);
    if (fe <= 0) return fe;
    return PyObject_RichCompareBool(t1.get(), t2.get(), Py_EQ);
}
// The wrapping sum of the filter's and the target's hash; the identity
// hash of the card when it holds none.
PyObject* CardHash(PyObject* self, PyObject*) {
    Ref f(refs->cF.GetOrNone(self)), t(refs->cT.GetOrNone(self));
    if (!f || !t) return nullptr;
    if (f.get() == Py_None || t.get() == Py_None) return PyLong_FromSsize_t(Py_HashPointer(self));
    const Py_hash_t hf = PyObject_Hash(f.get());
    if (hf == -1 && PyErr_Occurred()) return nullptr;
    const Py_hash_t ht = PyObject_Hash(t.get());
    if (ht == -1 && PyErr_Occurred()) return nullptr;
    const std::uint64_t sum = static_cast<std::uint64_t>(hf) + static_cast<std::uint64_t>(ht);
    return PyLong_FromLongLong(static_cast<long long>(sum));
}
PyObject* CardMatch(PyObject* self, PyObject* hdr) {
    return zeqkit::Guard([&]() -> py::object {
        CardView v;
        if (!ViewCard(self, v)) return py::bool_(false);
        Header h;
        if (ResolveHeader(hdr, h) < 0) throw py::error_already_set();
        return py::bool_(Match(v, h));
    });
}
PyMethodDef kCardMethods[] = {
    {"IsMatchingMsg", CardMatch, METH_O, "Whether the message of the header is for this registration."},
    {"__eq__", zeqkit::EqMethod<CardEqual>, METH_O, "Equal: both valid with equal filters and equal targets."},
    {"__ne__", zeqkit::NeMethod<CardEqual>, METH_O, "The negation of equality."},
    {"__hash__", CardHash, METH_NOARGS, "The wrapping sum of the filter's and the target's hash."},
    {nullptr, nullptr, 0, nullptr},
};

void DefineCard(py::module_& m, const py::object& slotsBase) {
    ClassBuilder b(m, "_DispatchRegCard", py::make_tuple(slotsBase));
    b.Doc("One registration: a dispatch filter bound to a dispatch target.");
    b.Slots({"__f", "__t"});
    b.Attr("__bANONY_ADDR_ENABLED", py::bool_(refs->anonymous));
    b.Attr("__bSELF_BROADCASTING_ENABLED", py::bool_(refs->selfBroadcast));
    b.Method("__init__", [slotsBase](py::handle self, py::object dispSieve_, py::object agent_, py::object callback_) {
        CardInit(self, slotsBase, dispSieve_, agent_, callback_);
    }, py::arg("self"), py::arg("dispSieve_"), py::arg("agent_"), py::arg("callback_") = py::none());
    b.Property("isValid", [](py::handle self) { return CardValid(self.ptr()); });
    b.Property("dispatchFilter", [](py::handle self) { return CardFilter(self); });
    b.Property("dispatchTarget", [](py::handle self) { return CardTarget(self); });
    for (const char* n : {"IsMatchingMsg", "__eq__", "__ne__", "__hash__"}) b.Attr(n, py::none());
    b.Method("_ToString", [](py::handle self) -> py::object {
        py::object f = CardFilter(self);
        if (f.is_none()) return py::none();
        return f.attr("ToString")();
    });
    b.Method("_CleanUp", [](py::handle self) {
        py::object f = CardFilter(self);
        if (f.is_none()) return;
        py::object t = CardTarget(self);
        f.attr("CleanUp")();
        if (!t.is_none()) t.attr("CleanUp")();
        if (refs->cF.Set(self.ptr(), Py_None) < 0 || refs->cT.Set(self.ptr(), Py_None) < 0)
            throw py::error_already_set();
    });
    py::object cls = b.Build();
    refs->cardType = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(cls));
    zeqkit::AddMethods(cls.ptr(), kCardMethods);
    refs->cF.Bind(cls.ptr(), "_DispatchRegCard__f");
    refs->cT.Bind(cls.ptr(), "_DispatchRegCard__t");
    for (const char* n : {"_DispatchRegCard__f", "_DispatchRegCard__t"}) zeqkit::MakeSlotReadOnly(cls.ptr(), n);
}

// =================================================================== registry

// One stored card and what a match reads of it.
struct Entry {
    Py_hash_t key = 0;
    PyObject* card = nullptr;  // strong
    CardView view;
};

// An immutable card map: the cards in map order and the receiver index.
struct CardMap {
    std::vector<Entry> entries;
    std::unordered_map<long long, std::vector<std::uint32_t>> byReceiver;
    std::vector<std::uint32_t> dontCareReceiver;  // filters with a don't-care receiver
    std::vector<std::uint32_t> otherReceiver;     // receivers that are no integer of 64 bits
    ~CardMap() {
        for (Entry& e : entries) Py_XDECREF(e.card);
    }
};
constexpr const char* kCardMapName = "zeqkitrte.dispdirectory.CardMap";

void FreeCardMap(PyObject* cap) { delete static_cast<CardMap*>(PyCapsule_GetPointer(cap, kCardMapName)); }

void Index(CardMap& m) {
    for (std::uint32_t i = 0; i < m.entries.size(); ++i) {
        const CardView& v = m.entries[i].view;
        long long r = 0;
        if (v.kinds & sk::kDontCareReceiver) {
            m.dontCareReceiver.push_back(i);
        } else if (IntValue(v.f[sf::kReceiver].get(), r)) {
            m.byReceiver[r].push_back(i);
        } else {
            m.otherReceiver.push_back(i);
        }
    }
}

// A capsule holding a new card map (the stored cards of from, minus those
// of drop, plus add), or None for an empty map.
py::object Publish(const CardMap* from, const std::vector<PyObject*>& drop, PyObject* add, Py_hash_t addKey) {
    auto m = std::make_unique<CardMap>();
    if (from)
        for (const Entry& e : from->entries) {
            bool dropped = false;
            for (PyObject* d : drop) dropped = dropped || d == e.card;
            if (dropped) continue;
            Entry n;
            n.key = e.key;
            n.card = Py_NewRef(e.card);
            if (!ViewCard(e.card, n.view)) n.view = CardView{};  // cleaned up: kept until the next drop
            m->entries.push_back(std::move(n));
        }
    if (add) {
        Entry n;
        n.key = addKey;
        n.card = Py_NewRef(add);
        ViewCard(add, n.view);
        m->entries.push_back(std::move(n));
    }
    if (m->entries.empty()) return py::none();
    Index(*m);
    PyObject* cap = PyCapsule_New(m.get(), kCardMapName, FreeCardMap);
    if (!cap) throw py::error_already_set();
    void* const map = m.release();  // the capsule's now
    // The map again as the capsule's context: read without comparing names.
    if (PyCapsule_SetContext(cap, map) < 0) {
        Py_DECREF(cap);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(cap);
}

const CardMap* MapOf(PyObject* cap) {
    if (!cap || cap == Py_None) return nullptr;
    // Only this unit stores capsules in the slot (Python cannot write it),
    // each of kCardMapName (its very pointer) with the map as its context.
    if (PyCapsule_GetName(cap) == kCardMapName) return static_cast<const CardMap*>(PyCapsule_GetContext(cap));
    return static_cast<const CardMap*>(PyCapsule_GetPointer(cap, kCardMapName));
}

py::object Mutex(py::handle self) { return zeqkit::LookUp(self, ZEQ_NAME("_DispatchRegistry__ma")); }
py::object CurrentMap(py::handle self) { return zeqkit::LookUp(self, ZEQ_NAME("_DispatchRegistry__t")); }
// The card map as each sending thread last read it (the per-message look-up
// takes no lock, no reference and no write that other senders share); every
// store of a registry's map bumps the copies' generation after it.
struct MapCopyTag;
using MapCopies = zeqkit::ThreadCopy<MapCopyTag>;
void StoreMap(py::handle self, PyObject* m) {
    if (refs->rT.Set(self.ptr(), m) < 0) throw py::error_already_set();
    MapCopies::Changed();
}
void SetMap(py::handle self, const py::object& m) { StoreMap(self, m.ptr()); }

// The target's validity through the references of the view (no reference
// taken per query): the target must still hold the view's agent (a pointer
// comparison; a cleaned-up target holds None), then the agent and the
// callback are asked.
bool EntryTargetValid(const Entry& e, zeqkit::capi::SendState* send = nullptr) {
    const CardView& v = e.view;
    if (!v.target || refs->tA.Borrow(v.target.get()) != v.agent.get()) return false;
    // An agent target's check is its agent's alone.
    PyObject* const agent = v.agent.get();
    const int r = agent != Py_None && v.callback.get() == Py_None ? AgentOperating(agent, send)
                                                                   : CheckTarget(agent, v.callback.get(), false, send);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The stored card equal to probe among those of key, or null.
PyObject* FindEqual(const CardMap* m, Py_hash_t key, PyObject* probe) {
    if (!m) return nullptr;
    for (const Entry& e : m->entries) {
        if (e.key != key) continue;
        const int eq = PyObject_RichCompareBool(e.card, probe, Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return e.card;
    }
    return nullptr;
}

py::object NewCard(py::object dispSieve_, py::object dispAgent_, py::object callback_) {
    py::object card = py::handle(reinterpret_cast<PyObject*>(refs->cardType))(dispSieve_, dispAgent_, callback_);
    if (!CardValid(card.ptr())) {
        card.attr("CleanUp")();
        return py::none();
    }
    return card;
}

// A registration change: the card of the arguments is built (False when it
// is not valid) and hashed before the mutex is taken; body(card, key, map)
// then runs under the registry's mutex with the current card map. The card
// is cleaned up when the mutex refuses (the registry was cleaned up).
template <typename Body>
bool WithCard(py::handle self, py::object dispSieve_, py::object dispAgent_, py::object callback_, Body&& body) {
    py::object mtx = Mutex(self);
    if (mtx.is_none()) return false;
    py::object card = NewCard(dispSieve_, dispAgent_, callback_);
    if (card.is_none()) return false;
    const Py_hash_t key = PyObject_Hash(card.ptr());
    if (key == -1 && PyErr_Occurred()) throw py::error_already_set();
    return zeqkit::UnderMutex(refs->lockApi, mtx, [&]() -> bool {
        py::object cur = CurrentMap(self);
        return body(card, key, MapOf(cur.ptr()));
    }, [&]() -> bool {
        card.attr("CleanUp")();
        return false;
    });
}

// Stores the card unless an equal one is stored (True either way).
bool Insert(py::handle self, py::object dispSieve_, py::object dispAgent_, py::object callback_) {
    return WithCard(self, dispSieve_, dispAgent_, callback_, [&](py::object& card, Py_hash_t key, const CardMap* m) {
        if (FindEqual(m, key, card.ptr())) {
            card.attr("CleanUp")();
            return true;
        }
        SetMap(self, Publish(m, {}, card.ptr(), key));
        if (zeqkit::Truth(refs->share.attr("_IsAutoCreateClusterEnabled")())) {
            py::object f = CardFilter(card);
            py::handle(refs->clusterMapCls)
                .attr("UpdateCluster")(f.attr("clusterID"), f.attr("labelID"), py::arg("bAllowAsListOfLabels_") = false,
                                       py::arg("bIgnoreDontCare_") = true);
        }
        return true;
    });
}

// Whether the withdrawal comes from a receiver that no longer operates (it
// ceases, ends or ended) with a valid filter; throws on an error.
bool FromStoppedAgent(const py::object& dispSieve_, const py::object& dispAgent_) {
    if (!zeqkit::IsInstance(dispAgent_, refs->agentCls) ||
        !zeqkit::IsInstance(dispSieve_, reinterpret_cast<PyObject*>(refs->sieve->filterType)))
        return false;
    const int op = ZEQ_TRUTH(dispAgent_.ptr(), "_isOperating");
    if (op < 0) throw py::error_already_set();
    return op == 0 && zeqkit::Truth(dispSieve_.attr("isValid"));
}

// The withdrawal of a receiver that no longer operates. A probe card would
// refuse it (a card is made for an operating agent only), yet the receiver
// still withdraws what it registered while it ends: its stored card (the same
// agent, an equal filter and the same callback) is removed. True once no such
// card is stored: the dispatcher's cycle may have dropped it already, as the
// target of a receiver that stopped. The filter given is cleaned up, as a
// probe card cleans up its own.
bool EraseOfStoppedAgent(py::handle self, const py::object& dispSieve_, const py::object& dispAgent_,
                         const py::object& callback_) {
    py::object mtx = Mutex(self);
    if (mtx.is_none()) return false;
    // The callback's identity as a probe card's target would hold it.
    py::object key = py::none();
    CbIdentity want;
    if (!callback_.is_none()) {
        if (zeqkit::IsInstance(callback_, py::handle(refs->callableCls))) {
            want = {callback_.ptr(), nullptr};
        } else {
            key = CallableKey(callback_);
            PyObject* k = key.ptr();
            want = {PyTuple_GET_ITEM(k, 0), PyTuple_GET_SIZE(k) > 1 ? PyTuple_GET_ITEM(k, 1) : nullptr};
        }
    }
    return zeqkit::UnderMutex(refs->lockApi, mtx, [&]() -> bool {
        py::object cur = CurrentMap(self);
        const CardMap* m = MapOf(cur.ptr());
        PyObject* found = nullptr;
        for (std::size_t i = 0; m && !found && i < m->entries.size(); ++i) {
            const CardView& v = m->entries[i].view;
            if (!v.target || v.agent.get() != dispAgent_.ptr() || v.hasCallback != !callback_.is_none()) continue;
            if (v.hasCallback && !(v.cb == want)) continue;
            const int eq = PyObject_RichCompareBool(v.filter.get(), dispSieve_.ptr(), Py_EQ);
            if (eq < 0) throw py::error_already_set();
            if (eq) found = m->entries[i].card;
        }
        if (found) {
            py::object stored = py::reinterpret_borrow<py::object>(found);
            SetMap(self, Publish(m, {found}, nullptr, 0));
            stored.attr("CleanUp")();
        }
        dispSieve_.attr("CleanUp")();
        return true;
    }, [&] {
        dispSieve_.attr("CleanUp")();
        return false;
    });
}

// Removes the stored card equal to the probe card of the arguments.
bool Erase(py::handle self, py::object dispSieve_, py::object dispAgent_, py::object callback_) {
    if (FromStoppedAgent(dispSieve_, dispAgent_)) return EraseOfStoppedAgent(self, dispSieve_, dispAgent_, callback_);
    return WithCard(self, dispSieve_, dispAgent_, callback_, [&](py::object& probe, Py_hash_t key, const CardMap* m) {
        PyObject* found = FindEqual(m, key, probe.ptr());
        if (found) {
            py::object stored = py::reinterpret_borrow<py::object>(found);
            SetMap(self, Publish(m, {found}, nullptr, 0));
            stored.attr("CleanUp")();
        }
        probe.attr("CleanUp")();
        return found != nullptr;
    });
}

void Drop(py::handle self) {
    py::object mtx = Mutex(self);
    if (mtx.is_none()) return;
    zeqkit::UnderMutex(refs->lockApi, mtx, [&] {
        py::object cur = CurrentMap(self);
        const CardMap* m = MapOf(cur.ptr());
        if (!m) return;
        std::vector<PyObject*> gone;
        for (const Entry& e : m->entries)
            if (!EntryTargetValid(e)) gone.push_back(e.card);
        if (gone.empty()) return;
        SetMap(self, Publish(m, gone, nullptr, 0));
        for (PyObject* c : gone) py::handle(c).attr("CleanUp")();  // cur keeps them alive
    }, [] {});
}

// The list the look-up answers (None for no target), made at its size.
using Picked = zeqkit::SmallVec<const Entry*, 8>;
py::object TargetList(const Picked& picked) {
    if (picked.size() == 0) return py::none();
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(picked.size()));
    if (!out) throw py::error_already_set();
    for (std::size_t i = 0; i < picked.size(); ++i)
        PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), Py_NewRef(picked[i]->view.target.get()));
    return py::reinterpret_steal<py::object>(out);
}

// The look-up of one message's targets (no registry lock): their list, in
// the order the look-up answers them (agent targets first), None for none.
// With one given, exactly one target is answered as *one instead (and an
// empty object): borrowed from the sending thread's copy of the map, whose
// lease is handed out in *pin. Within a dispatch (send), *checked answers
// for such a pick as the table's TargetsSent does.
py::object LookUpTargets(PyObject* self, PyObject* hdr, zeqkit::capi::DispTargetPick* one = nullptr,
                         zeqkit::capi::DispTargetsPin* pin = nullptr, zeqkit::capi::SendState* send = nullptr,
                         int* checked = nullptr) {
    Picked picked;
    PyObject* ma = refs->rMA.Borrow(self);  // compared only
    if (!ma || ma == Py_None) return py::none();
    MapCopies::Lease cap = MapCopies::Get(
        self,
        [self](PyObject* v) {
            PyObject* cur = refs->rT.Borrow(self);  // compared only
            return (cur ? cur : Py_None) == v;
        },
        [self] { return refs->rT.GetOrNone(self); });
    if (!cap) throw py::error_already_set();
    const CardMap* m = MapOf(cap.get());
    if (!m) return py::none();
    Header h;
    if (ResolveHeader(hdr, h) < 0) throw py::error_already_set();
    if (!h.ok) return py::none();
    // The cards to walk, in map order: all, or the merge of three lists.
    const std::vector<std::uint32_t>* lists[3] = {nullptr, nullptr, nullptr};
    long long r = 0;
    bool all = true;
    if (!h.broadcast) {
        if (h.dcReceiver) {
            if (!refs->anonymous) return py::none();
        } else if (IntValue(h.receiver.get(), r)) {
            all = false;
            auto it = m->byReceiver.find(r);
            lists[0] = it == m->byReceiver.end() ? nullptr : &it->second;
            lists[1] = &m->dontCareReceiver;
            lists[2] = &m->otherReceiver;
        }
    }
    Picked agents, callbacks;
    // The entry whose target was asked last, and the count of ends before.
    const Entry* asked = nullptr;
    unsigned long askedAt = 0;
    const unsigned long& forgets = Forgets();
    auto visit = [&](const Entry& e) {
        if (!e.view.target) return;
        asked = &e;
        askedAt = forgets;
        if (!EntryTargetValid(e, send)) return;
        if (!Match(e.view, h)) return;
        auto& list = e.view.hasCallback ? callbacks : agents;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const Entry* x = list[i];
            if (x->view.target.get() == e.view.target.get() ||
                (x->view.agent.get() == e.view.agent.get() && x->view.cb == e.view.cb))
                return;
        }
        list.push_back(&e);
    };
    if (all) {
        for (const Entry& e : m->entries) visit(e);
    } else if (lists[1]->empty() && lists[2]->empty()) {
        if (lists[0])  // the receiver's own cards alone
            for (std::uint32_t i : *lists[0]) visit(m->entries[i]);
    } else {
        std::size_t pos[3] = {0, 0, 0};
        for (;;) {  // merge the three ascending lists
            int best = -1;
            for (int l = 0; l < 3; ++l)
                if (lists[l] && pos[l] < lists[l]->size() &&
                    (best < 0 || (*lists[l])[pos[l]] < (*lists[best])[pos[best]]))
                    best = l;
            if (best < 0) break;
            visit(m->entries[(*lists[best])[pos[best]++]]);
        }
    }
    // An agent target whose agent also has a callback target is left out.
    const auto shadowed = [&](const Entry* x) {
        for (std::size_t j = 0; j < callbacks.size(); ++j)
            if (callbacks[j]->view.agent.get() == x->view.agent.get()) return true;
        return false;
    };
    // Without callback targets the agent targets are the answer as found.
    if (callbacks.size() != 0) {
        for (std::size_t i = 0; i < agents.size(); ++i)
            if (!shadowed(agents[i])) picked.push_back(agents[i]);
        for (std::size_t j = 0; j < callbacks.size(); ++j) picked.push_back(callbacks[j]);
    }
    const Picked& found = callbacks.size() != 0 ? picked : agents;
    if (one && found.size() == 1) {
// (the one item is set: the compiler cannot tell it from the count)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
        const CardView& v = found[0]->view;
#pragma GCC diagnostic pop
        *one = {v.target.get(), v.agent.get(), v.callback.get()};
        if (checked) *checked = found[0] == asked && !v.hasCallback && forgets == askedAt;
        const MapCopies::Lease::Token t = std::move(cap).Hand();
        *pin = {t.slot, t.entry};
        return py::object();
    }
    return TargetList(found);
}

PyObject* RegGetAllTargets(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* a[1];
    if (!zeqkit::BindArgs("_GetAllDispatchTargets", {"msgHdr_"}, 1, args, nargsf, kwnames, a)) return nullptr;
    return zeqkit::Guard([&] { return LookUpTargets(self, a[0]); });
}

// The table's look-up and the end of a pick (see zeqkit/capi/dispdirectory.hpp).
int TargetsSent(PyObject* reg, PyObject* hdr, zeqkit::capi::DispTargetPick* one, PyObject** targets,
                zeqkit::capi::DispTargetsPin* pin, zeqkit::capi::SendState* send, int* checked) {
    if (Py_TYPE(reg) != refs->registryType) {
        PyErr_SetString(PyExc_TypeError, "not a _DispatchRegistry");
        return -1;
    }
    if (checked) *checked = 0;
    return zeqkit::GuardStatus([&] {
        py::object list = LookUpTargets(reg, hdr, one, pin, send, checked);
        if (!list) return 1;
        *targets = list.release().ptr();
        return 0;
    });
}
int Targets(PyObject* reg, PyObject* hdr, zeqkit::capi::DispTargetPick* one, PyObject** targets,
            zeqkit::capi::DispTargetsPin* pin) {
    return TargetsSent(reg, hdr, one, targets, pin, nullptr, nullptr);
}
void Unpin(const zeqkit::capi::DispTargetsPin* pin) { MapCopies::Lease::Back({pin->slot, pin->entry}); }

PyMethodDef kGetAllTargets = {"_GetAllDispatchTargets", ZEQ_FASTCALL(RegGetAllTargets),
                              METH_FASTCALL | METH_KEYWORDS,
                              "The targets the message of the header is for, agent targets first, or None."};

void DefineRegistry(py::module_& m, const py::object& slotsBase) {
    ClassBuilder b(m, "_DispatchRegistry", py::make_tuple(slotsBase));
    b.Doc("The registrations of message receivers.");
    b.Slots({"__bT", "__ma", "__t"});
    b.Method("__init__", [slotsBase](py::handle self, py::object bTaskRegistry_) {
        if (!Mutex(self).is_none()) return;  // a live registry stays
        if (refs->rBT.Set(self.ptr(), bTaskRegistry_.ptr()) < 0) throw py::error_already_set();
        StoreMap(self, Py_None);
        // The registry's mutex (object lock, rank 2): held by the writers and
        // _regSize for their map work, under which they call the cards,
        // targets, agents, callbacks and the cluster map (its leaf lock only);
        // never taken by the per-message look-up.
        py::object mtx = refs->mutexCls();
        if (refs->rMA.Set(self.ptr(), mtx.ptr()) < 0) throw py::error_already_set();
        slotsBase.attr("__init__")(self);
    }, py::arg("self"), py::arg("bTaskRegistry_") = false);
    b.Property("_isTaskRegistry", [](py::handle self) -> py::object {
        py::object bt = zeqkit::LookUp(self, ZEQ_NAME("_DispatchRegistry__bT"));
        if (Mutex(self).is_none()) return py::bool_(false);
        return bt;
    });
    b.Property("_isCallbackRegistry", [](py::handle self) -> py::object {
        py::object bt = zeqkit::LookUp(self, ZEQ_NAME("_DispatchRegistry__bT"));
        if (Mutex(self).is_none()) return py::bool_(false);
        return py::bool_(!zeqkit::Truth(bt));
    });
    b.Property("_regSize", [](py::handle self) -> py::object {
        py::object mtx = Mutex(self);
        if (mtx.is_none()) return py::int_(0);
        return zeqkit::UnderMutex(refs->lockApi, mtx, [&]() -> py::object {
            const CardMap* cm = MapOf(CurrentMap(self).ptr());
            return py::int_(cm ? cm->entries.size() : 0);
        }, []() -> py::object { return py::int_(0); });
    });
    b.Method("_InsertDispatchFilter", [](py::handle self, py::object dispSieve_, py::object dispAgent_,
                                         py::object callback_) {
        return Insert(self, dispSieve_, dispAgent_, callback_);
    }, py::arg("self"), py::arg("dispSieve_"), py::arg("dispAgent_"), py::arg("callback_") = py::none());
    b.Method("_EraseDispatchFilter", [](py::handle self, py::object dispSieve_, py::object dispAgent_,
                                        py::object callback_) {
        return Erase(self, dispSieve_, dispAgent_, callback_);
    }, py::arg("self"), py::arg("dispSieve_"), py::arg("dispAgent_"), py::arg("callback_") = py::none());
    b.Attr("_GetAllDispatchTargets", py::none());
    b.Method("_DropInvalidTargets", [](py::handle self) { Drop(self); });
    b.Method("_ToString", [](py::handle self) -> py::object {
        if (Mutex(self).is_none()) return py::none();
        return refs->strEmpty;
    });
    b.Method("_CleanUp", [](py::handle self) {
        py::object mtx = Mutex(self);
        if (mtx.is_none()) return;
        auto cleanUp = [&] {
            py::object cur = CurrentMap(self);
            const CardMap* cm = MapOf(cur.ptr());
            if (!cm) {
                MapCopies::Changed();  // the copies of an empty registry are given back too
                return;
            }
            for (const Entry& e : cm->entries) py::handle(e.card).attr("CleanUp")();
            SetMap(self, py::none());
        };
        zeqkit::UnderMutex(refs->lockApi, mtx, cleanUp, cleanUp);
        mtx.attr("CleanUp")();
        if (refs->rMA.Set(self.ptr(), Py_None) < 0 || refs->rBT.Set(self.ptr(), Py_None) < 0)
            throw py::error_already_set();
    });
    py::object cls = b.Build();
    refs->registryType = reinterpret_cast<PyTypeObject*>(zeqkit::Keep(cls));
    refs->rBT.Bind(cls.ptr(), "_DispatchRegistry__bT");
    refs->rMA.Bind(cls.ptr(), "_DispatchRegistry__ma");
    refs->rT.Bind(cls.ptr(), "_DispatchRegistry__t");
    for (const char* n : {"_DispatchRegistry__bT", "_DispatchRegistry__ma", "_DispatchRegistry__t"})
        zeqkit::MakeSlotReadOnly(cls.ptr(), n);
    zeqkit::AddMethod(cls.ptr(), &kGetAllTargets);
    refs->api = {zeqkit::capi::kDispDirectoryApiVersion, refs->registryType, Targets, Unpin, TargetsSent};
    if (zeqkit::PublishApi(m.ptr(), &refs->api, zeqkit::capi::kDispDirectoryApiName) < 0) throw py::error_already_set();
}

}  // namespace dispdir
