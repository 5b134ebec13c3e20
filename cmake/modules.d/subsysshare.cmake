# Subsystem share of the run-time configuration, and the lifecycle-proxy
# records, the lifecycle-proxy client and the fault handler that stand on it.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifeproxydefines
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lifeproxydefines.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifeproxyclient
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lifeproxyclient.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.assys.svcsshare
  ${_S}/_vexa/_rfw/fwssys/assys/svcsshare.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwerrh.pcfaulthandler
  ${_S}/_vexa/_rfw/fwssys/fwerrh/pcfaulthandler.cpp)
