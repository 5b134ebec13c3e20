// Waits that end on a file descriptor: the end of a child process (the
// sentinel of a multiprocessing process object: its read end becomes
// readable, or hangs up, the moment the child exits) and a wake-up one
// thread posts to another that waits on such descriptors.
//
//   OwnedFd          a descriptor closed with its owner (move-only)
//   DupFd(fd)        a close-on-exec duplicate: the waiter owns its copy, so
//                    the owner of the original (a process object closed on
//                    another thread) can never close it under the wait, and
//                    a reused number is never waited on
//   WaitReadable     until one of the descriptors is ready, bounded
//   WaitAllReadable  until every one is ready, bounded
//   WakeFd           an event descriptor: Post() makes it ready, Drain()
//                    takes the posts back
//
// The waits detach from the interpreter. With Signals::kHandle on the main
// thread they wake every kSignalStep, run the signal handlers attached and
// end with the exception one of them raises (Acq::kInterrupted), as the
// waits of lock.hpp do; with Signals::kDefer an interrupted poll goes on to
// its bound and the handlers run once the caller is attached again. An
// invalid (negative) descriptor never becomes ready for WaitReadable and is
// not waited for by WaitAllReadable; one the kernel reports as closed or in
// error counts as ready. A wait without limit polls in steps of 1 s (on the
// main thread with kHandle, of kSignalStep), each ending at once on the
// event.
//
// Linux (ppoll, eventfd). Shared by several modules; keeps no state of its
// own.
#pragma once

#include <zeqkit/lock.hpp>

#include <Python.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

namespace zeqkit {

class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : m_fd(fd) {}
    OwnedFd(OwnedFd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    OwnedFd& operator=(OwnedFd&& o) noexcept {
        if (this != &o) {
            Reset();
            m_fd = o.m_fd;
            o.m_fd = -1;
        }
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { Reset(); }

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    void Reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// A close-on-exec duplicate of fd; invalid for a negative fd or a failed dup.
inline OwnedFd DupFd(int fd) {
    if (fd < 0) return OwnedFd();
    int d;
    do {
        d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    } while (d < 0 && errno == EINTR);
    return OwnedFd(d);
}

namespace detail {

inline bool PollReady(short revents) { return (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0; }

// One poll of fds (ready marks set), detached, until ready or wakeAt.
// Answers the number ready, 0 at wakeAt, -1 interrupted by a signal.
inline int PollOnce(std::vector<pollfd>& fds, Clock::time_point wakeAt) {
    const auto left = wakeAt - Clock::now();
    const long long ns = left.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() : 0;
    timespec ts{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    int r;
    int err = 0;
    Py_BEGIN_ALLOW_THREADS
    r = ::ppoll(fds.data(), static_cast<nfds_t>(fds.size()), &ts, nullptr);
    if (r < 0) err = errno;
    Py_END_ALLOW_THREADS
    if (r < 0 && err == EINTR) return -1;
    if (r < 0) {
        // A failed poll counts as ready: no wait hangs on a descriptor the
        // kernel refuses.
        for (auto& f : fds) f.revents = POLLERR;
        return static_cast<int>(fds.size());
    }
    return r;
}

}  // namespace detail

// Until one of fds is ready, at most ns (< 0 without limit, 0 one look).
// kOk with *ready (when given) set to the index of a ready descriptor;
// kTimedOut at the bound; kInterrupted with the handler's exception set.
// Called attached.
[[nodiscard]] inline Acq WaitReadable(const int* fds, std::size_t n, long long ns, Signals signals,
                                      std::size_t* ready = nullptr) {
    std::vector<pollfd> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = pollfd{fds[i], POLLIN, 0};
    const bool limited = ns >= 0;
    const auto until = limited ? Deadline(ns) : Clock::time_point::max();
    const bool stepped = signals == Signals::kHandle && _PyOS_IsMainThread();
    for (;;) {
        auto wakeAt = until;
        if (stepped || !limited) {
            const auto step = Clock::now() + (stepped ? kSignalStep : std::chrono::milliseconds(1000));
            if (step < wakeAt) wakeAt = step;
        }
        const int r = detail::PollOnce(p, wakeAt);
        if (r > 0) {
            for (std::size_t i = 0; i < n; ++i) {
                if (detail::PollReady(p[i].revents)) {
                    if (ready) *ready = i;
                    return Acq::kOk;
                }
            }
        }
        if (r < 0 || wakeAt != until) {
            if (stepped && PyErr_CheckSignals() < 0) return Acq::kInterrupted;
            if (Clock::now() < until) continue;
        }
        return Acq::kTimedOut;
    }
}

// Until every one of fds is ready, at most ns: kOk when all are, else as
// WaitReadable (the descriptors found ready are not waited on again).
[[nodiscard]] inline Acq WaitAllReadable(std::vector<int> fds, long long ns, Signals signals) {
    const auto until = ns >= 0 ? Deadline(ns) : Clock::time_point::max();
    for (;;) {
        std::vector<int> open;
        for (int fd : fds)
            if (fd >= 0) open.push_back(fd);
        if (open.empty()) return Acq::kOk;
        const auto left = until - Clock::now();
        long long leftNs = until == Clock::time_point::max()
                               ? -1
                               : std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
        std::size_t i = 0;
        const Acq a = WaitReadable(open.data(), open.size(), leftNs, signals, &i);
        if (a != Acq::kOk) return a;
        for (int& fd : fds)
            if (fd == open[i]) fd = -1;
    }
}

// An event descriptor for waking a thread that waits on descriptors.
class WakeFd {
public:
    WakeFd() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    int Get() const { return m_fd.Get(); }
    void Post() const {
        const std::uint64_t one = 1;
        if (m_fd.Valid()) {
            [[maybe_unused]] const auto r = ::write(m_fd.Get(), &one, sizeof one);
        }
    }
    void Drain() const {
        std::uint64_t v;
        if (m_fd.Valid()) {
            [[maybe_unused]] const auto r = ::read(m_fd.Get(), &v, sizeof v);
        }
    }
    // A forked child: its copy of the parent's descriptor (the same event)
    // is closed, and it gets an event of its own.
    void RenewInChild() { m_fd = OwnedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

private:
    OwnedFd m_fd;
};

}  // namespace zeqkit
