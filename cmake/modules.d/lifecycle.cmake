# Lifecycle: definitions, time-limit barriers, proxy client.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifedefines
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lifedefines.cpp
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lifedefines_ifs.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lcmn.lifemontlb
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lcmn/lifemontlb.cpp
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lcmn/lifemontlb_records.cpp
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lcmn/lifemontlb_cease.cpp
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lcmn/lifemontlb_monitor.cpp)
# The lifecycle manager (after the guard, the proxy, the dependency manager
# and the API connector base it builds on).
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifemgr
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lifemgr.cpp
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lifemgr_join.cpp
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lifemgr_start.cpp)
