# Child processes, front-end side: the process agent and the multiprocessing
# utilities.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmp.api.xprocdelegate
  ${_S}/_vexa/_rfw/fwssys/fwmp/api/xprocdelegate.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmp.api.xmptoolsimpl
  ${_S}/_vexa/_rfw/fwssys/fwmp/api/xmptoolsimpl.cpp)
