// Framework thread, the XTask execution (see corethread_xtask.hpp): the
// driver's cease phases. In a coordinated shutdown a task's run ends in its
// cease mode; the driver then moves its cease record through prepare
// ceasing, enter ceasing (with the tear-down once the pre-shutdown gate has
// opened) and ending cease, pausing between the passes (detached) and
// counting alive on the record, until the task is deceased. Names of the
// record and of the cease state are interned once.
#include "corethread_xtask.hpp"

namespace ctxt {

int Driver::CeaseState(Ref& st) {
    const int inv = Is(o.invalid);
    if (inv < 0) return -1;
    if (inv) {
        st = Ref(Py_NewRef(Py_None));
        return 0;
    }
    st = Ref(o.ceaseState.Get(o.self));
    return st ? 0 : -1;
}
PyObject* Driver::Record() { return o.ceaseTLB.Get(o.self); }

// The mark of the lifecycle change signal, taken before a cease pass looks
// at its record.
int Driver::MarkCease() {
    ceaseMark = Ref(PyObject_CallNoArgs(xrefs->lcMark));
    return ceaseMark ? 0 : -1;
}

// The pause of a cease pass (detached): ms at most, ending once a lifecycle
// change (a gate opened, the coordinated shutdown stopped) has been
// signalled since the mark; the next pass's mark is taken after it.
int Driver::CeasePause(PyObject* ms) {
    if (!ceaseMark && MarkCease() < 0) return -1;
    PyObject* args[2] = {ms, ceaseMark.get()};
    Ref sl(PyObject_Vectorcall(xrefs->pauseLc, args, 1, xrefs->kwMark));
    if (!sl) return -1;
    return MarkCease();
}

namespace {

// Whether the cease state st (None when there is none) answers its query q.
int CeaseStateIs(PyObject* st, py::handle q) { return st == Py_None ? 0 : AttrTruth(st, q); }

// The cyclic pause of the cease passes, from the timing card.
PyObject* CeaseTimespan(Ops& o) {
    Ref card(o.xCard.Get(o.self));
    if (!card) return nullptr;
    if (card.get() == Py_None) return Py_NewRef(xrefs->twenty);
    return PyObject_GetAttr(card.get(), ZEQ_NAME("cyclicCeaseTimespanMS").ptr());
}

// The record's steps: the hop to the next cease state, the update with the
// ending flag, the alive count.
int HopCeaseState(PyObject* rec, bool ending) {
    Ref r(PyObject_CallMethodOneArg(rec, ZEQ_NAME("HopToNextCeaseState").ptr(), ending ? Py_True : Py_False));
    return r ? 0 : -1;
}
int UpdateCeaseEnding(PyObject* rec) {
    Ref r(PyObject_CallMethodOneArg(rec, ZEQ_NAME("UpdateCeaseState").ptr(), Py_True));
    return r ? 0 : -1;
}
int CountCeaseAlive(PyObject* rec) {
    Ref r(PyObject_CallMethodNoArgs(rec, ZEQ_NAME("IncrementCeaseAliveCounter").ptr()));
    return r ? 0 : -1;
}

}  // namespace

// The entry of prepare and enter ceasing: 1 goes on with the record in
// rec; 0 returns (not in cease mode, no record, or entered in another cease
// state: reported, and the record updated with the ending flag); -1 error.
int Driver::PhaseEntry(py::handle ownState, const char* code, Ref& rec) {
    if (MarkCease() < 0) return -1;
    const int cm = Is(o.ceaseMode);
    if (cm <= 0) return cm;
    rec = Ref(Record());
    if (!rec) return -1;
    if (rec.get() == Py_None) return 0;
    Ref st;
    if (CeaseState(st) < 0) return -1;
    const int own = CeaseStateIs(st.get(), ownState);
    if (own < 0) return -1;
    if (own) return 1;
    xrefs->report.Aside(true, code, xrefs->vlogport);
    return UpdateCeaseEnding(rec.get());
}

// Prepare ceasing: waits for the ceasing gate (while the coordinated
// shutdown runs), counting alive on the record at each pass.
int Driver::PrepareCeasing() {
    Ref rec;
    const int go = PhaseEntry(ZEQ_NAME("_isPrepareCeasing"), "VFE_00233", rec);
    if (go <= 0) return go;
    const int en = AttrTruth(rec.get(), ZEQ_NAME("_isCsdsEnabled"));
    if (en < 0) return -1;
    while (en) {
        rec = Ref(Record());
        if (!rec) return -1;
        if (rec.get() == Py_None) return 0;
        if (CountCeaseAlive(rec.get()) < 0 || CeasePause(xrefs->twenty) < 0) return -1;
        rec = Ref(Record());
        if (!rec) return -1;
        if (rec.get() == Py_None) return 0;
        const int running = AttrTruth(rec.get(), ZEQ_NAME("_isCsdsRunning"));
        if (running < 0) return -1;
        if (!running) {
            if (UpdateCeaseEnding(rec.get()) < 0) return -1;
            break;
        }
        const int gate = AttrTruth(rec.get(), ZEQ_NAME("_isCeasingGateOpened"));
        if (gate < 0) return -1;
        if (gate) break;
    }
    const int ab = Is(o.aborting);
    if (ab < 0) return -1;
    return HopCeaseState(rec.get(), ab == 1);
}

// Enter ceasing: waits for the pre-shutdown gate, tears down, waits for the
// shutdown gate.
int Driver::EnterCeasing() {
    Ref rec;
    const int go = PhaseEntry(ZEQ_NAME("_isEnterCeasing"), "VFE_00234", rec);
    if (go <= 0) return go;
    int ab = Is(o.aborting);
    if (ab < 0 || HopCeaseState(rec.get(), ab == 1) < 0) return -1;
    Ref pause(CeaseTimespan(o));
    if (!pause) return -1;
    bool tornDown = false;
    int ceasing = AttrTruth(rec.get(), ZEQ_NAME("_isCeasing"));
    if (ceasing < 0) return -1;
    // Not ceasing when the loop is entered (coordinated shutdown not
    // running): as the loop's own pass does, the record is updated with the
    // ending flag, so that the closing hop ends deceased.
    if (!ceasing && UpdateCeaseEnding(rec.get()) < 0) return -1;
    while (ceasing) {
        if (CountCeaseAlive(rec.get()) < 0 || CeasePause(pause.get()) < 0) return -1;
        const int inv = Is(o.invalid);
        if (inv < 0) return -1;
        if (inv) break;
        Ref cur(Record());
        if (!cur) return -1;
        if (cur.get() == Py_None) break;
        rec = std::move(cur);
        ceasing = AttrTruth(rec.get(), ZEQ_NAME("_isCeasing"));
        if (ceasing < 0) return -1;
        if (!ceasing) {
            if (UpdateCeaseEnding(rec.get()) < 0) return -1;
            break;
        }
        if (!tornDown) {
            const int pre = AttrTruth(rec.get(), ZEQ_NAME("_isPreShutdownGateOpened"));
            if (pre < 0) return -1;
            if (pre) {
                ceaseTeardownDue = false;
                Ref lf(Call0(o.hasLcFailure.get()));
                int skip = TruthOf(lf.get());
                if (skip == 0) skip = Is(o.aborting);
                if (skip < 0) return -1;
                if (!skip) Guarded([&] { return Teardown(true); });
                ab = Is(o.aborting);
                if (ab < 0 || HopCeaseState(rec.get(), ab == 1) < 0) return -1;
                tornDown = true;
                continue;
            }
        }
        const int sg = AttrTruth(rec.get(), ZEQ_NAME("_isShutdownGateOpened"));
        if (sg < 0) return -1;
        if (sg) break;
    }
    Ref last(Record());
    if (!last) return -1;
    if (last.get() == Py_None) return 0;
    ab = Is(o.aborting);
    if (ab < 0) return -1;
    return HopCeaseState(last.get(), ab == 1);
}

// Ending cease: waits while the coordinated shutdown runs, until its
// shutdown gate opens or it reaches its shutdown phase.
int Driver::EndCease() {
    if (MarkCease() < 0) return -1;
    const int cm = Is(o.ceaseMode);
    if (cm <= 0) return cm;
    Ref rec(Record());
    if (!rec) return -1;
    if (rec.get() == Py_None) return 0;
    const int ending = AttrTruth(rec.get(), ZEQ_NAME("_isEndingCease"));
    if (ending < 0) return -1;
    if (!ending) {
        xrefs->report.Aside(true, "VFE_00235", xrefs->vlogport);
        const int dead = AttrTruth(rec.get(), ZEQ_NAME("_isDeceased"));
        if (dead != 0) return dead < 0 ? -1 : 0;
        if (UpdateCeaseEnding(rec.get()) < 0) return -1;
    }
    Ref pause(CeaseTimespan(o));
    if (!pause) return -1;
    while (true) {
        const int running = AttrTruth(rec.get(), ZEQ_NAME("_isCsdsRunning"));
        if (running < 0) return -1;
        if (!running) break;
        const int gate = AttrTruth(rec.get(), ZEQ_NAME("_isCsdsShutdownGateOpened"));
        if (gate < 0) return -1;
        if (gate) break;
        if (CountCeaseAlive(rec.get()) < 0 || CeasePause(pause.get()) < 0) return -1;
        const int inv = Is(o.invalid);
        if (inv < 0) return -1;
        if (inv) break;
        const int reached = AttrTruth(rec.get(), ZEQ_NAME("_isShutdownPhaseReached"));
        if (reached < 0) return -1;
        if (reached) break;
    }
    Ref last(Record());
    if (!last) return -1;
    if (last.get() == Py_None) return 0;
    return HopCeaseState(last.get(), true);
}

// The tear-down left to the pre-shutdown gate when the cease phases ended
// without that gate: the coordinated shutdown stopped running before the
// task came to it (a task that got no processor time while the coordinator
// walked the gates). The task ended its run as a stopped one does, so the
// tear-down runs now, unless the task is aborting, invalid, or a lifecycle
// failure is recorded (the cases that skip it at the gate too).
int Driver::LateCeaseTeardown() {
    if (!ceaseTeardownDue) return 0;
    ceaseTeardownDue = false;
    const int inv = Is(o.invalid);
    if (inv != 0) return inv < 0 ? -1 : 0;
    const int ab = Is(o.aborting);
    if (ab != 0) return ab < 0 ? -1 : 0;
    Ref lf(Call0(o.hasLcFailure.get()));
    const int failed = TruthOf(lf.get());
    if (failed != 0) return failed < 0 ? -1 : 0;
    return Teardown(true);
}

// The cease phases of a coordinated shutdown, in their order: prepare
// ceasing, enter ceasing, ending cease, each run when the cease state is
// there; the task ends deceased (reported otherwise).
int Driver::RunCeasePhases() {
    const int inv = Is(o.invalid);
    if (inv != 0) return inv < 0 ? -1 : 0;
    const int cm = Is(o.ceaseMode);
    if (cm <= 0) return cm;
    Ref st;
    if (CeaseState(st) < 0) return -1;
    int t = CeaseStateIs(st.get(), ZEQ_NAME("_isPrepareCeasing"));
    if (t < 0) return -1;
    if (t) {
        if (PrepareCeasing() < 0 || CeaseState(st) < 0) return -1;
    }
    t = CeaseStateIs(st.get(), ZEQ_NAME("_isEnterCeasing"));
    if (t < 0) return -1;
    if (t) {
        if (EnterCeasing() < 0 || CeaseState(st) < 0) return -1;
    }
    t = CeaseStateIs(st.get(), ZEQ_NAME("_isEndingCease"));
    if (t < 0) return -1;
    if (t) {
        if (EndCease() < 0 || CeaseState(st) < 0) return -1;
    }
    t = CeaseStateIs(st.get(), ZEQ_NAME("_isDeceased"));
    if (t < 0) return -1;
    if (!t) xrefs->report.Aside(true, "VFE_00232", xrefs->vlogport);
    return 0;
}

}  // namespace ctxt
