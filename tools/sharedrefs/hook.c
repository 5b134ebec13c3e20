/* Counts the reference-count releases of objects another thread owns
 * (_Py_DecRefShared: an atomic read-modify-write on a cache line other
 * threads write too), by caller and by the object's type. Preloaded into the
 * free-threaded interpreter:
 *
 *   gcc -O2 -shared -fPIC -o /tmp/sharedrefs.so tools/sharedrefs/hook.c -ldl
 *   SHAREDREFS_OUT=/tmp/out.txt LD_PRELOAD=/tmp/sharedrefs.so python3.13t script.py
 *   python3 tools/sharedrefs/resolve.py build/pkg /tmp/out.txt MESSAGES
 *
 * Only calls through the interpreter's exported symbol are seen (our
 * libraries' Py_DECREF); the interpreter's own inlined releases are not.
 * Lines: count, type name, symbol (when exported), library, offset. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The free-threaded object header: ob_tid, padding, mutex, gc bits,
 * ob_ref_local, ob_ref_shared, then ob_type; tp_name follows ob_size. */
enum { kTypeOffset = 24, kNameOffset = 40, kSlots = 4096 };

static struct {
    void* caller;
    const char* type;
    long n;
} table[kSlots];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static void (*real)(void*) = 0;

void _Py_DecRefShared(void* o) {
    if (!real) real = (void (*)(void*))dlsym(RTLD_NEXT, "_Py_DecRefShared");
    void* caller = __builtin_return_address(0);
    const char* type = *(const char**)(*(char**)((char*)o + kTypeOffset) + kNameOffset);
    pthread_mutex_lock(&lock);
    unsigned long h = ((unsigned long)caller ^ (unsigned long)type) % kSlots;
    while (table[h].caller && !(table[h].caller == caller && table[h].type == type)) h = (h + 1) % kSlots;
    table[h].caller = caller;
    table[h].type = type;
    table[h].n++;
    pthread_mutex_unlock(&lock);
    real(o);
}

__attribute__((destructor)) static void Dump(void) {
    const char* path = getenv("SHAREDREFS_OUT");
    FILE* f = fopen(path ? path : "sharedrefs.txt", "w");
    if (!f) return;
    for (int i = 0; i < kSlots; i++) {
        if (!table[i].caller) continue;
        Dl_info d;
        const char *sym = "?", *lib = "?";
        unsigned long off = 0;
        if (dladdr(table[i].caller, &d)) {
            if (d.dli_sname) sym = d.dli_sname;
            if (d.dli_fname) lib = strrchr(d.dli_fname, '/') ? strrchr(d.dli_fname, '/') + 1 : d.dli_fname;
            off = (unsigned long)((char*)table[i].caller - (char*)d.dli_fbase);
        }
        fprintf(f, "%ld\t%s\t%s\t%s\t%lx\n", table[i].n, table[i].type, sym, lib, off);
    }
    fclose(f);
}
