// Linked into every module where lld before version 15 packs the relative
// relocations (DT_RELR): the loader accepts such a library only when it
// names the C library's version for them (GLIBC_ABI_DT_RELR) among the
// versions it needs. The default linker and later lld record that version
// themselves; this reference to the version's own symbol makes lld 14
// record it.
extern "C" char GLIBC_ABI_DT_RELR;
extern "C" __attribute__((used)) char* const zeqkit_relr_mark = &GLIBC_ABI_DT_RELR;
