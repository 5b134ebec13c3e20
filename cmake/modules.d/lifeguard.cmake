# Lifecycle guard: owner of the lifecycle state and of the lifecycle monitor
# thread.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifeguard
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lifeguard.cpp
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lifeguard_monitor.cpp)
