# Callback-based tasks: the callback sets and the agent base of callback
# tasks with its read-only profile view.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmt.xcbentry
  ${_S}/_vexa/_rfw/fwssys/fwmt/xcbentry.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmt.api.rctaskdelegate
  ${_S}/_vexa/_rfw/fwssys/fwmt/api/rctaskdelegate.cpp)
