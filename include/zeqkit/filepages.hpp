// Gives back the file pages of the package's libraries that the start
// brought in and an idle framework no longer uses.
//
// Loading and initialising a module executes most of its library once: the
// code that builds its classes and functions, the tables it reads then. The
// kernel maps those pages into the process (in blocks of 64 KiB around each
// page touched) and they stay resident, although an idle framework runs a
// small part of them. DropLibraryPages unmaps, from this process, the pages
// of every segment of the package's libraries that is never written (code,
// constants, unwind data, symbol tables): they are the file's pages, the
// same in every process, and stay in the page cache; a later access maps
// them again with a minor fault. Segments written at load (relocated data,
// made read-only afterwards, and the writable data) keep their pages, and a
// library with relocations in its code is left alone, and so are the pages
// of the program headers. Only whole pages that lie inside a segment are
// given back.
//
// Linux (dl_iterate_phdr, madvise). Shared; keeps no state of its own.
#pragma once

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zeqkit {

struct DroppedPages {
    std::size_t libraries = 0;  // libraries of the package seen
    std::size_t segments = 0;   // segments given back
    std::size_t bytes = 0;      // bytes of those segments
    int failures = 0;           // madvise calls that failed
    int firstErrno = 0;         // errno of the first of them
};

namespace filepages_detail {

// Relocations in the code: its pages are the process's own copies.
inline bool HasTextRelocations(const ElfW(Dyn)* dyn) {
    for (; dyn != nullptr && dyn->d_tag != DT_NULL; ++dyn) {
        if (dyn->d_tag == DT_TEXTREL) return true;
        if (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
    return false;
}

struct Walk {
    const char* mark;
    std::uintptr_t page;
    DroppedPages out;
};

inline int Visit(struct dl_phdr_info* info, std::size_t, void* data) {
    Walk& w = *static_cast<Walk*>(data);
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, w.mark) == nullptr) return 0;
    ++w.out.libraries;
    const ElfW(Dyn)* dyn = nullptr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
            dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        }
    }
    if (HasTextRelocations(dyn)) return 0;
    const auto headers = reinterpret_cast<std::uintptr_t>(info->dlpi_phdr);
    const std::uintptr_t headersEnd = headers + info->dlpi_phnum * sizeof(ElfW(Phdr));
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
        std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        const std::uintptr_t hi = lo + ph.p_filesz;
        // The program headers stay: every walk of the loaded libraries (the
        // unwinder's at each exception) reads them, and a fault there would
        // map a whole block around them again.
        if (headers >= lo && headers < hi) lo = headersEnd;
        const std::uintptr_t first = (lo + w.page - 1) & ~(w.page - 1);
        const std::uintptr_t last = hi & ~(w.page - 1);
        if (last <= first) continue;
        if (madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) != 0) {
            if (w.out.failures++ == 0) w.out.firstErrno = errno;
            continue;
        }
        ++w.out.segments;
        w.out.bytes += last - first;
    }
    return 0;
}

}  // namespace filepages_detail

// Gives back the never-written segments' pages of every loaded library whose
// path holds mark. Runs on any thread, without the interpreter (it touches
// no object); takes the loader's lock for the walk.
inline DroppedPages DropLibraryPages(const char* mark) {
    filepages_detail::Walk w{mark, static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)), {}};
    dl_iterate_phdr(&filepages_detail::Visit, &w);
    return w.out;
}

}  // namespace zeqkit
