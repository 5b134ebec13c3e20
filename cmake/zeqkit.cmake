# zeqkit_add_module(<dotted.module.path> <sources>...)
# Builds one extension module of the package into the package tree at its
# dotted path. The library exports exactly one dynamic symbol, PyInit_<name>,
# and links against no other module of the package. A module whose sources
# use pybind11 gets the shared precompiled header when ZEQKIT_PCH is on.
set(ZEQKIT_ALL_MODULES "" CACHE INTERNAL "")

# Generated sources every module may include (catalogue tables, the text
# table): they are made first, so that
# no module waits for them at the end of a build.
add_custom_target(zeqkit_tables)

# A checking build of the lock order (include/zeqkit/lock.hpp): every thread
# keeps the ranks of the locks it holds, and a take out of order ends the
# process with the names of both locks. For test runs (tools/lockranks.sh);
# a little slower on every lock operation.
option(ZEQKIT_LOCK_RANKS "Check the lock order at run time (debugging)" OFF)

# What every unit of the modules is compiled with. An ignored result of a
# lock's take ([[nodiscard]]) is an error, not a warning.
set(ZEQKIT_CXX_OPTIONS -Wall -Wextra -Werror=unused-result -fvisibility=hidden)
# Thread-local reads through TLS descriptors: a module loaded with dlopen
# then reaches its thread-local data without a call of __tls_get_addr per
# read, and where the loader placed that data in the static block the read
# is a single load. Initial-exec is no choice for modules that are loaded
# late: the package's libraries would exhaust the loader's spare static room.
# The module's own thread-locals are reached local-dynamic: a function asks
# for the module's block once and finds each of its variables at a fixed
# offset in it, instead of one descriptor call per variable and read.
list(APPEND ZEQKIT_CXX_OPTIONS -ftls-model=local-dynamic)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-mtls-dialect=gnu2 ZEQKIT_HAVE_TLS_GNU2)
  if(ZEQKIT_HAVE_TLS_GNU2)
    list(APPEND ZEQKIT_CXX_OPTIONS -mtls-dialect=gnu2)
  endif()
endif()
# The binding library's scoped GIL guards as the interpreter's own calls
# (PyGILState_Ensure / PyEval_SaveThread): the free-threaded interpreter has
# no GIL to track, and the library's thread-state bookkeeping would make the
# clean-up of every one of its exception objects reach its shared state,
# which a module written on the C API then carries for nothing (see
# include/zeqkit/extmodule.hpp). The same for every module: the library's
# shared state has the same layout either way.
set(ZEQKIT_CXX_DEFINITIONS PYBIND11_SIMPLE_GIL_MANAGEMENT)
if(ZEQKIT_LOCK_RANKS)
  list(APPEND ZEQKIT_CXX_DEFINITIONS ZEQKIT_LOCK_RANKS=1)
endif()

# Code size. Every unit puts each function and datum in a section of its own
# and the link drops the ones nothing uses (the symbol table stays, for the
# profiler; there is no debug information in a release build). The modules on the paths that run per
# message, per log line, per cycle or per lock operation (ZEQKIT_HOT_MODULES,
# by last name) keep the speed-optimised build; every other module is built
# for size (-Os): most of their code is pybind11's and runs at load or on
# cold calls. Measured on this tree: the text of a cold module shrinks by
# about 40 %, loading the package maps correspondingly fewer pages.
# The hot modules are built with -O2 rather than the release default -O3:
# 3-7 % less text each (vectorised and unrolled copies of cold loops); the
# message and log line benchmarks (bench_queue, bench_logging) showed no
# loss beyond the noise. Identical code folding was measured and left out:
# gold's --icf=safe trims 1.7 % of the text, but gold puts the thread-local
# statics of pybind11 into the dynamic symbol table in spite of the version
# script, and lld's fold saves a fifth of that. Measured on eight cold
# modules and left out too: -fno-semantic-interposition,
# -fvisibility-inlines-hidden and -Wl,-O1 change no byte (every symbol is
# hidden already); -Oz trims 0.5 % of the text; -fno-plt drops the PLT but
# makes every call site longer (text +1.1 %, mapped code -0.3 %); packing the
# read-only data into the code segment (-z noseparate-code) saves about
# 1 MiB of resident pages but maps the tables executable. Measured on four
# modules (two hot, two cold) and left out as well: -flto trims 2.9 % of the
# text and lld's --icf=all 0.9 %; link-time optimisation moves the code
# generation into the link, which the compiler cache does not keep, and lld
# cannot read the compiler's link-time objects. What each module carried
# again, and now does not, is the binding library's error text (see
# zeqkit_errortext below) and, in the modules built for size, std::string's
# members (include/zeqkit/stdstring.hpp, included first into their units).
# Measured over the whole package: 13.1 MB of text became 10.9 MB; per
# message the instruction count did not change.
option(ZEQKIT_SIZE_BUILD "Build the modules off the hot paths for size" ON)
set(ZEQKIT_HOT_MODULES
  vlogport logport logline logitem rdoutlets rlogport logconsts alogadmin logadmin logadmindata
  lockresb lockres lockresg waitlimit tasktools
  dispsieve dispdirectory svcdisp msg msgconsts coremessagehdr corepayload coremessage
  xmsgheadimpl xmsgobjimpl xmsgctlimpl corequeue apigated
  runnablecore corethread coretask clienttask clienttaskagent clienttaskconn clienttaskrbl taskstatus
  coreapiconn _apireq
  CACHE STRING "Modules (last names) built for speed when ZEQKIT_SIZE_BUILD is on")
if(ZEQKIT_SIZE_BUILD)
  list(APPEND ZEQKIT_CXX_OPTIONS -ffunction-sections -fdata-sections)
endif()

# Relative relocations packed (DT_RELR) where linker and C library know
# them: the tables of pointers in the modules (text tables, method tables)
# then need a few bits per pointer instead of 24 bytes, and the loader reads
# that much less (the relocation data of all modules shrinks by about 0.6 MB).
include(CheckLinkerFlag)

# Code locality. A run executes about a quarter of the modules' code, spread
# over nearly all of it; the kernel maps a library's file pages in blocks of
# 64 KiB around each page touched, so nearly all the code became resident.
# Linked with lld, the functions that a run executes (cmake/hotorder.txt,
# written by tools/hotorder.py from profiles of a messaging run and of an
# idle framework) come first in each library's code, side by side, and the
# cold rest follows. (Starting the code on a 64 KiB boundary as well was
# measured: 0.2 MiB more resident code, not less.) The configure step splits the list into one
# ordering file per module (build/hotorder/<name>.txt, rewritten only when
# its content changes). The list needs the per-function sections of the size
# build. A name that no longer exists is skipped and a new function goes with
# the cold rest: a stale list costs locality, never the build. The listed
# functions then lie in a code segment of their own, a page apart from the
# rest (tools/hotorder.py --script, before each link): the kernel's blocks
# stop at the end of a mapping, so the last block of the executed code no
# longer brings in the cold code after it (package code resident in an idle
# framework 8.8 -> 6.6 MiB). Without lld the modules link as before, in the
# order of their units.
option(ZEQKIT_LINK_ORDER "Link the code a run executes side by side (needs ld.lld)" ON)
set(ZEQKIT_LINK_ORDER_FILE "${CMAKE_SOURCE_DIR}/cmake/hotorder.txt")
set(ZEQKIT_LINKER_OPTIONS "")
set(ZEQKIT_RELR_OBJECTS "")
unset(ZEQKIT_RELR_OPTION)
unset(ZEQKIT_LINK_ORDER_DIR)
if(ZEQKIT_LLD AND NOT EXISTS "${ZEQKIT_LLD}")
  # The linker found at an earlier configure is gone: look again.
  unset(ZEQKIT_LLD CACHE)
  unset(ZEQKIT_HAVE_LLD CACHE)
  unset(ZEQKIT_HAVE_LLD_RELR CACHE)
  unset(ZEQKIT_HAVE_LLD_RELR_MARK CACHE)
endif()
if(ZEQKIT_LINK_ORDER AND ZEQKIT_SIZE_BUILD AND EXISTS "${ZEQKIT_LINK_ORDER_FILE}")
  find_program(ZEQKIT_LLD NAMES ld.lld)
  if(ZEQKIT_LLD)
    check_linker_flag(CXX "-fuse-ld=lld" ZEQKIT_HAVE_LLD)
  endif()
endif()
if(ZEQKIT_LINK_ORDER AND ZEQKIT_SIZE_BUILD AND ZEQKIT_HAVE_LLD AND EXISTS "${ZEQKIT_LINK_ORDER_FILE}")
  # The code segment padded to whole pages in the file, as the default
  # linker does: no page of tables is mapped executable beside the code.
  # (The layout script, cmake/codelayout.ld or the one made from it for a
  # module, is given per module.)
  set(ZEQKIT_LINKER_OPTIONS -fuse-ld=lld -Wl,-z,separate-code)
  set(ZEQKIT_LINK_ORDER_DIR "${CMAKE_BINARY_DIR}/hotorder")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${ZEQKIT_LINK_ORDER_FILE}" "${CMAKE_SOURCE_DIR}/tools/hotorder.py")
  execute_process(COMMAND "${ZEQKIT_PYTHON}" "${CMAKE_SOURCE_DIR}/tools/hotorder.py" --split
      "${ZEQKIT_LINK_ORDER_FILE}" "${ZEQKIT_LINK_ORDER_DIR}"
    RESULT_VARIABLE _split_rc)
  if(NOT _split_rc EQUAL 0)
    message(WARNING "tools/hotorder.py could not split ${ZEQKIT_LINK_ORDER_FILE}: the modules link unordered")
    unset(ZEQKIT_LINK_ORDER_DIR)
  endif()
  # Packed relative relocations only where lld also records the C
  # library's version that tells the loader about them (lld 15 and later):
  # without that record the loader refuses the library.
  check_linker_flag(CXX "-fuse-ld=lld;-Wl,--fatal-warnings;-Wl,-z,pack-relative-relocs" ZEQKIT_HAVE_LLD_RELR)
  if(ZEQKIT_HAVE_LLD_RELR)
    set(ZEQKIT_RELR_OPTION -Wl,-z,pack-relative-relocs)
  else()
    # lld 14 packs them on request but records no version: a reference to
    # the version's own symbol (cmake/relrmark.cpp) makes it record it,
    # where the C library defines that symbol.
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=lld -Wl,--pack-dyn-relocs=relr)
    check_cxx_source_compiles([[
extern "C" char GLIBC_ABI_DT_RELR;
char* volatile mark = &GLIBC_ABI_DT_RELR;
int main() { return mark == nullptr; }
]] ZEQKIT_HAVE_LLD_RELR_MARK)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    if(ZEQKIT_HAVE_LLD_RELR_MARK)
      # The mark is a root of the dead-section removal: nothing uses it.
      set(ZEQKIT_RELR_OPTION -Wl,--pack-dyn-relocs=relr -Wl,--undefined=zeqkit_relr_mark)
      add_library(zeqkit_relrmark OBJECT "${CMAKE_SOURCE_DIR}/cmake/relrmark.cpp")
      set_target_properties(zeqkit_relrmark PROPERTIES POSITION_INDEPENDENT_CODE ON)
      set(ZEQKIT_RELR_OBJECTS $<TARGET_OBJECTS:zeqkit_relrmark>)
    endif()
  endif()
else()
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" ZEQKIT_HAVE_RELR)
  if(ZEQKIT_HAVE_RELR)
    set(ZEQKIT_RELR_OPTION -Wl,-z,pack-relative-relocs)
  endif()
endif()

# The shared precompiled header (include/zeqkit/pch.hpp) of the modules built
# on pybind11: built once by this target, reused by every such module. Its
# compile options must stay those of the modules. Off by default: on a clean
# 8-core build of the same 51 modules it took 146 s with the header against
# 103 s without (every unit then loads the large header image, and all of
# them wait for it to be built first).
option(ZEQKIT_PCH "Share one precompiled header among the pybind11 modules" OFF)
if(ZEQKIT_PCH)
  add_library(zeqkit_pch OBJECT "${CMAKE_SOURCE_DIR}/cmake/zeqkit_pch.cpp")
  target_include_directories(zeqkit_pch PRIVATE
    "${CMAKE_SOURCE_DIR}/include" "${ZEQKIT_PYBIND11_INCLUDE}" "${ZEQKIT_PY_INCLUDE}")
  target_compile_options(zeqkit_pch PRIVATE ${ZEQKIT_CXX_OPTIONS})
  target_compile_definitions(zeqkit_pch PRIVATE ${ZEQKIT_CXX_DEFINITIONS})
  set_target_properties(zeqkit_pch PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_precompile_headers(zeqkit_pch PRIVATE "${CMAKE_SOURCE_DIR}/include/zeqkit/pch.hpp")
endif()

# Linked into every module: the C API's attribute access by C string goes by
# interned names (src/support/attrnames.cpp, include/zeqkit/names.hpp), so
# that such look-ups hit the interpreter's type attribute cache instead of
# taking its interpreter-wide type lock; imports by C string of a short
# module name go by the full name.
# The short import roots those imports know are the package initialiser's
# alias table (_ALIASES of src/zeqkitrte/__init__.py), the one list of them:
# its entries become the table rows of <zeqkit/shortroots.hpp> in the build
# tree (rewritten only when they change).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/zeqkitrte/__init__.py")
include("${CMAKE_SOURCE_DIR}/cmake/aliases.cmake")
zeqkit_alias_rows("${CMAKE_SOURCE_DIR}/src/zeqkitrte/__init__.py" _roots)
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/zeqkit/shortroots.hpp" CONTENT
  "// Generated from _ALIASES of src/zeqkitrte/__init__.py by cmake/zeqkit.cmake:\n// the entries of a table {short root + dot, full name + dot}.\n@_roots@" @ONLY)
add_library(zeqkit_attrnames OBJECT "${CMAKE_SOURCE_DIR}/src/support/attrnames.cpp")
target_include_directories(zeqkit_attrnames PRIVATE
  "${CMAKE_SOURCE_DIR}/include" "${ZEQKIT_PYBIND11_INCLUDE}" "${ZEQKIT_PY_INCLUDE}" "${CMAKE_BINARY_DIR}/generated")
# Built as the hot modules are (-O2): the inline functions of the binding
# library that it defines too are taken from it by every module's link, so
# at the release default (-O3) each module carried their larger copies.
target_compile_options(zeqkit_attrnames PRIVATE ${ZEQKIT_CXX_OPTIONS} -O2
  -include "${CMAKE_SOURCE_DIR}/include/zeqkit/stdstring.hpp")
target_compile_definitions(zeqkit_attrnames PRIVATE ${ZEQKIT_CXX_DEFINITIONS})
set_target_properties(zeqkit_attrnames PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Linked into every module too: one compact definition of the text of a
# fetched interpreter error in place of the binding library's inline one,
# which each module would otherwise carry again (src/support/errortext.cpp).
# Built for size: it runs only when such a text is asked for.
add_library(zeqkit_errortext OBJECT "${CMAKE_SOURCE_DIR}/src/support/errortext.cpp")
target_include_directories(zeqkit_errortext PRIVATE
  "${CMAKE_SOURCE_DIR}/include" "${ZEQKIT_PYBIND11_INCLUDE}" "${ZEQKIT_PY_INCLUDE}")
target_compile_options(zeqkit_errortext PRIVATE ${ZEQKIT_CXX_OPTIONS} -Os
  -include "${CMAKE_SOURCE_DIR}/include/zeqkit/stdstring.hpp")
target_compile_definitions(zeqkit_errortext PRIVATE ${ZEQKIT_CXX_DEFINITIONS})
set_target_properties(zeqkit_errortext PROPERTIES POSITION_INDEPENDENT_CODE ON)
set(ZEQKIT_ATTRNAMES_WRAP
  -Wl,--wrap=PyObject_GetAttrString -Wl,--wrap=PyObject_SetAttrString -Wl,--wrap=PyObject_HasAttrString
  -Wl,--wrap=PyImport_ImportModule)
# The start-up code the compiler links into every library refers, weakly, to
# the profiler's hook and the transactional-memory clone tables; nothing in
# the process defines them, so the loader looked each up through every
# library of its scope, in vain, for every module it loaded. Defined here as
# absent (null, as the failed look-up gave): the library binds them itself.
# Only lld keeps such a symbol absolute in a shared library: the default
# linker makes it relative to the library's base, and the start-up code
# then calls into the library's first page. Without lld the look-ups stay.
set(ZEQKIT_WEAK_NULL_OPTIONS)
if("-fuse-ld=lld" IN_LIST ZEQKIT_LINKER_OPTIONS)
  set(ZEQKIT_WEAK_NULL_OPTIONS
    -Wl,--defsym=__gmon_start__=0 -Wl,--defsym=_ITM_registerTMCloneTable=0
    -Wl,--defsym=_ITM_deregisterTMCloneTable=0)
endif()

# The sources of a module are compiled as one unit by default: every unit
# that includes pybind11 spends most of its time on the library itself (the
# header, and its own functions compiled again in each unit), so a module of
# seven sources compiled as one costs less than a quarter of seven units.
# The sources of one module then share one unit: names of their anonymous
# namespaces and file-local macros must differ between them. Off: each source
# is a unit of its own (a faster rebuild after editing one of them).
option(ZEQKIT_UNITY "Compile the sources of each module as one unit" ON)

function(zeqkit_add_module dotted)
  string(REPLACE "." ";" _parts "${dotted}")
  list(GET _parts -1 _name)
  list(REMOVE_AT _parts -1)
  string(REPLACE ";" "/" _subdir "${_parts}")
  _zeqkit_module_library("${dotted}" "${_name}" "${_subdir}" "${_name}" ${ARGN})
endfunction()

# zeqkit_add_package_module(<dotted.package.path> <sources>...)
# Builds the initialiser of a package as an extension module: the library is
# the package directory's __init__ and exports PyInit_<last name>.
function(zeqkit_add_package_module dotted)
  string(REPLACE "." ";" _parts "${dotted}")
  list(GET _parts -1 _name)
  string(REPLACE ";" "/" _subdir "${_parts}")
  _zeqkit_module_library("${dotted}" "${_name}" "${_subdir}" "__init__" ${ARGN})
endfunction()

function(_zeqkit_module_library dotted _name _subdir _file)
  string(REPLACE "." "_" _target "${dotted}")
  add_library(${_target} MODULE ${ARGN} $<TARGET_OBJECTS:zeqkit_attrnames> $<TARGET_OBJECTS:zeqkit_errortext>
    ${ZEQKIT_RELR_OBJECTS})
  target_include_directories(${_target} PRIVATE
    "${CMAKE_SOURCE_DIR}/include" "${ZEQKIT_PYBIND11_INCLUDE}" "${ZEQKIT_PY_INCLUDE}")
  target_compile_options(${_target} PRIVATE ${ZEQKIT_CXX_OPTIONS})
  target_compile_definitions(${_target} PRIVATE ${ZEQKIT_CXX_DEFINITIONS})
  set(_vs "${CMAKE_BINARY_DIR}/exports/${_name}.map")
  # Written only when its content changes: a new time stamp alone would make
  # every module relink after each configure.
  file(CONFIGURE OUTPUT "${_vs}"
    CONTENT "{\n  global: PyInit_${_name};\n  local: *;\n};\n" @ONLY)
  target_link_options(${_target} PRIVATE "-Wl,--version-script=${_vs}" -Wl,--as-needed ${ZEQKIT_ATTRNAMES_WRAP}
    ${ZEQKIT_WEAK_NULL_OPTIONS})
  if(ZEQKIT_RELR_OPTION)
    target_link_options(${_target} PRIVATE ${ZEQKIT_RELR_OPTION})
  endif()
  set(_link_depends "${_vs}")
  if(ZEQKIT_LINKER_OPTIONS)
    target_link_options(${_target} PRIVATE ${ZEQKIT_LINKER_OPTIONS})
    list(APPEND _link_depends "${CMAKE_SOURCE_DIR}/cmake/codelayout.ld")
    set(_order "${ZEQKIT_LINK_ORDER_DIR}/${_name}.txt")
    if(ZEQKIT_LINK_ORDER_DIR AND EXISTS "${_order}")
      target_link_options(${_target} PRIVATE "-Wl,--symbol-ordering-file=${_order}" -Wl,--no-warn-symbol-ordering)
      list(APPEND _link_depends "${_order}")
      # The layout with the executed code in a segment of its own, made
      # from the module's objects just before each link (the code sections
      # of the ordered functions are known only then), in place of the base
      # layout.
      set(_layout "${ZEQKIT_LINK_ORDER_DIR}/${_name}.ld")
      add_custom_command(TARGET ${_target} PRE_LINK
        COMMAND "${ZEQKIT_PYTHON}" "${CMAKE_SOURCE_DIR}/tools/hotorder.py" --script
          "${CMAKE_SOURCE_DIR}/cmake/codelayout.ld" "${_order}" "${_layout}"
          "$<JOIN:$<TARGET_OBJECTS:${_target}>,;>" "$<JOIN:$<TARGET_OBJECTS:zeqkit_attrnames>,;>"
          "$<JOIN:$<TARGET_OBJECTS:zeqkit_errortext>,;>"
        COMMAND_EXPAND_LISTS VERBATIM)
      target_link_options(${_target} PRIVATE "-Wl,-T,${_layout}")
    else()
      target_link_options(${_target} PRIVATE "-Wl,-T,${CMAKE_SOURCE_DIR}/cmake/codelayout.ld")
    endif()
  endif()
  if(ZEQKIT_SIZE_BUILD)
    target_link_options(${_target} PRIVATE -Wl,--gc-sections)
    if(_name IN_LIST ZEQKIT_HOT_MODULES)
      target_compile_options(${_target} PRIVATE -O2)
    else()
      target_compile_options(${_target} PRIVATE -Os -include "${CMAKE_SOURCE_DIR}/include/zeqkit/stdstring.hpp")
    endif()
  endif()
  set_target_properties(${_target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${_file}" SUFFIX "${ZEQKIT_EXT_SUFFIX}"
    LIBRARY_OUTPUT_DIRECTORY "${ZEQKIT_PKG_DIR}/${_subdir}"
    LINK_DEPENDS "${_link_depends}")
  add_dependencies(${_target} zeqkit_python_files zeqkit_tables)
  if(ZEQKIT_UNITY)
    set(_units ${ARGN})
    list(FILTER _units INCLUDE REGEX "\\.cpp$")
    list(LENGTH _units _nunits)
    if(_nunits GREATER 1)
      set_target_properties(${_target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    endif()
  endif()
  # A module written on pybind11 reuses the shared precompiled header.
  foreach(_src IN LISTS ARGN)
    if(NOT ZEQKIT_PCH)
      break()
    endif()
    if(_src MATCHES "\\.cpp$" AND EXISTS "${_src}")
      file(STRINGS "${_src}" _uses REGEX "pybind11|PYBIND11" LIMIT_COUNT 1)
      if(_uses)
        target_precompile_headers(${_target} REUSE_FROM zeqkit_pch)
        break()
      endif()
    endif()
  endforeach()
  set(ZEQKIT_ALL_MODULES "${ZEQKIT_ALL_MODULES};${dotted}" CACHE INTERNAL "")
endfunction()

# zeqkit_add_table(<dotted.module.path> <name> <table.tsv>)
# Turns a catalogue table (lines NAME<TAB>value, in definition order) into the
# generated header <zeqkit/tables/<name>.hpp> in the build tree, which holds it
# as the static array zeqkit::tables::<name>::kEntries, and lets the module of
# the dotted path include it. Call it after zeqkit_add_module of that module.
function(zeqkit_add_table dotted name tsv)
  string(REPLACE "." "_" _target "${dotted}")
  set(_dir "${CMAKE_BINARY_DIR}/generated")
  set(_out "${_dir}/zeqkit/tables/${name}.hpp")
  add_custom_command(OUTPUT "${_out}"
    COMMAND "${ZEQKIT_PYTHON}" "${CMAKE_SOURCE_DIR}/tools/gen_table.py" "${tsv}" "${_out}" "${name}"
    DEPENDS "${tsv}" "${CMAKE_SOURCE_DIR}/tools/gen_table.py"
    COMMENT "Generating table ${name}" VERBATIM)
  target_sources(${_target} PRIVATE "${_out}")
  target_include_directories(${_target} PRIVATE "${_dir}")
  zeqkit_generate_first(table_${name} "${_out}")
endfunction()

# zeqkit_generate_first(<name> <outputs>...)
# Makes generated files (outputs of custom commands of this directory) part
# of the sources that are made before any module compiles.
function(zeqkit_generate_first name)
  add_custom_target(zeqkit_gen_${name} DEPENDS ${ARGN})
  add_dependencies(zeqkit_tables zeqkit_gen_${name})
endfunction()
