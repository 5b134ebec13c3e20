# Every deliverable and every module of our own, by its full dotted path.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.types.commontypes
  ${_S}/_vexa/_rfw/fwssys/fwcore/types/commontypes.cpp)
