# Lifecycle proxy: the task-facing entry to the lifecycle (framework main
# task control, operation modes, shutdown requests, queries).
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifeproxy
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lifeproxy.cpp
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lifeproxy_mode.cpp
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lifeproxy_main.cpp
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lifeproxy_build.cpp)
