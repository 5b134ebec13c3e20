# Lifecycle state machine: state flags, transition requests, failure records
# and the lifecycle state object.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifestate
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lifestate.cpp
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lifestate_frc.cpp
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lifestate_state.cpp)
