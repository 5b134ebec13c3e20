# Task API agents: the task-level logging and error functions of user code
# and the task error record.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmt.api.xlogportbase
  ${_S}/_vexa/_rfw/fwssys/fwmt/api/xlogportbase.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmt.api.xtaskfaultimpl
  ${_S}/_vexa/_rfw/fwssys/fwmt/api/xtaskfaultimpl.cpp)
