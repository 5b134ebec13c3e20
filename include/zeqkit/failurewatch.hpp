// Exceptions that escaped a task's code, while their processing runs on the
// task's thread: the wrapping with the formatted traceback, the task's
// exception handler, the log manager's fatal entry and the lifecycle's
// failure record. That takes a while (the first traceback of a run loads
// the traceback modules), and a stop of the framework requested meanwhile
// would take the framework main out of its running state: the log manager
// then finds no proxy information, and the failure would neither be
// recorded nor counted. A stop request therefore waits, bounded, until the
// failures that other threads are processing are through.
//
// The board is one per process, shared by every module that includes this
// header (each is a library of its own): it lives in the interpreter's
// dictionary as a capsule, made by the first user and never freed. Looked up
// on cold paths only (an exception that escaped, a stop request).
#pragma once

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zeqkit {

struct FailureBoard {
    std::atomic<int> count{0};  // entries in busy, read without the mutex
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::thread::id> busy;  // one entry per failure in processing
};

inline constexpr const char* kFailureBoardKey = "zeqkit.failureboard";
inline constexpr const char* kFailureBoardCapsule = "zeqkit.FailureBoard";

// The process's board, made on first use; null only when the interpreter's
// dictionary cannot be reached (no error left set). Called attached.
inline FailureBoard* TheFailureBoard() {
    static std::atomic<FailureBoard*> cached{nullptr};
    if (FailureBoard* b = cached.load(std::memory_order_acquire)) return b;
    PyObject* pending = PyErr_GetRaisedException();
    FailureBoard* found = nullptr;
    PyObject* d = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (d) {
        auto* mine = new FailureBoard();
        PyObject* cap = PyCapsule_New(mine, kFailureBoardCapsule, nullptr);
        PyObject* key = cap ? PyUnicode_InternFromString(kFailureBoardKey) : nullptr;
        PyObject* kept = key ? PyDict_SetDefault(d, key, cap) : nullptr;  // borrowed
        if (kept) found = static_cast<FailureBoard*>(PyCapsule_GetPointer(kept, kFailureBoardCapsule));
        if (found != mine) delete mine;
        Py_XDECREF(key);
        Py_XDECREF(cap);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    if (found) cached.store(found, std::memory_order_release);
    return found;
}

// Failures booked on this thread (BookFailure) that the next guard of this
// thread in this library takes over. Per library and thread.
inline thread_local int t_failuresBooked = 0;

inline void AddBusy(FailureBoard* b) {
    std::lock_guard<std::mutex> g(b->m);
    b->busy.push_back(std::this_thread::get_id());
    b->count.fetch_add(1, std::memory_order_release);
}

// Books a failure at the point where it is met, before the C++ exception
// that carries it to its handler is thrown (a first throw in a process can
// take milliseconds): a stop requested meanwhile waits already. The handler
// must open a FailureInProcessing on the same thread, in the same library,
// which takes the booking over. Keeps any pending exception. Called attached.
inline void BookFailure() {
    FailureBoard* b = TheFailureBoard();
    if (!b) return;
    AddBusy(b);
    ++t_failuresBooked;
}

// Marks the calling thread as processing a failure for the guard's scope
// (or takes over one booked on this thread). Keeps any pending exception as
// it is. Called attached.
class FailureInProcessing {
public:
    FailureInProcessing() : board_(TheFailureBoard()) {
        if (!board_) return;
        if (t_failuresBooked > 0) {
            --t_failuresBooked;
            return;
        }
        std::lock_guard<std::mutex> g(board_->m);
        board_->busy.push_back(std::this_thread::get_id());
        board_->count.fetch_add(1, std::memory_order_release);
    }
    ~FailureInProcessing() {
        if (!board_) return;
        {
            std::lock_guard<std::mutex> g(board_->m);
            auto it = std::find(board_->busy.begin(), board_->busy.end(), std::this_thread::get_id());
            if (it != board_->busy.end()) board_->busy.erase(it);
            board_->count.fetch_sub(1, std::memory_order_release);
        }
        board_->cv.notify_all();
    }
    FailureInProcessing(const FailureInProcessing&) = delete;
    FailureInProcessing& operator=(const FailureInProcessing&) = delete;

private:
    FailureBoard* board_;
};

// Waits until no other thread processes a failure, or maxSec have passed
// (the caller's own failures do not count: a stop requested from within
// one goes on at once). Without any failure in processing it answers at
// once. Waits detached, in short slices between which pending signals are
// run (Ctrl-C gets through). 1 when none is left, 0 when the bound ran out,
// -1 with the error of a signal handler set. Called attached.
inline int WaitFailuresProcessed(double maxSec) {
    FailureBoard* b = TheFailureBoard();
    if (!b || b->count.load(std::memory_order_acquire) == 0) return 1;
    const auto me = std::this_thread::get_id();
    auto othersBusy = [b, me]() {
        return std::any_of(b->busy.begin(), b->busy.end(), [me](std::thread::id t) { return t != me; });
    };
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(maxSec));
    while (true) {
        bool left = false;
        Py_BEGIN_ALLOW_THREADS
        std::unique_lock<std::mutex> g(b->m);
        const Clock::time_point slice = std::min(end, Clock::now() + std::chrono::milliseconds(20));
        left = b->cv.wait_until(g, slice, [&othersBusy]() { return !othersBusy(); });
        Py_END_ALLOW_THREADS
        if (left) return 1;
        if (PyErr_CheckSignals() < 0) return -1;
        if (Clock::now() >= end) return 0;
    }
}

}  // namespace zeqkit
