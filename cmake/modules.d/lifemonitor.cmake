# Lifecycle monitor: the run-state holder, the monitor and the shutdown
# coordinator.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.lc.liferunstate
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/liferunstate.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lcmn.lifemonimpl
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lcmn/lifemonimpl.cpp
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lcmn/lifemonimpl_classes.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lcmn.lifesdc
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lcmn/lifesdc.cpp)
