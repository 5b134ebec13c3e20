# Child processes: the start-method policy and the process connection.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmp.api.mplaunchpolicy
  ${_S}/_vexa/_rfw/fwssys/fwmp/api/mplaunchpolicy.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmp.xproclink
  ${_S}/_vexa/_rfw/fwssys/fwmp/xproclink.cpp)
