# Task configuration: the task profile core and the configuration
# implementation, the user task's definitions (execution state, mirror) and
# the extended task profile.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmt.api.xtaskconfimpl
  ${_S}/_vexa/_rfw/fwssys/fwmt/api/xtaskconfimpl.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmt.utask.clienttaskdefs
  ${_S}/_vexa/_rfw/fwssys/fwmt/utask/clienttaskdefs.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmt.xtaskconfext
  ${_S}/_vexa/_rfw/fwssys/fwmt/xtaskconfext.cpp)
