# Every deliverable and every module of our own, by its full dotted path.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.types.commontypes
  ${_S}/_vexa/_rfw/fwssys/fwcore/types/commontypes.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwerrh.coreerrorcodes
  ${_S}/_vexa/_rfw/fwssys/fwerrh/coreerrorcodes.cpp)
zeqkit_add_table(zeqkitrte._vexa._rfw.fwssys.fwerrh.coreerrorcodes errorcodes ${CMAKE_SOURCE_DIR}/data/errorcodes.tsv)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwtdb.coretextid
  ${_S}/_vexa/_rfw/fwtdb/coretextid.cpp)
zeqkit_add_table(zeqkitrte._vexa._rfw.fwtdb.coretextid textids ${CMAKE_SOURCE_DIR}/data/textids.tsv)
include(${CMAKE_SOURCE_DIR}/cmake/textdb.cmake)
