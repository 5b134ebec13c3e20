# Every module of the package, by its full dotted path. Areas added later keep
# their own list in cmake/modules.d/<area>.cmake, included at the end.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

# The owner of the interned names the package's libraries share, loaded
# first by the package initialiser (src/zeqkitrte/__init__.py).
zeqkit_add_module(zeqkitrte._sharednames ${_S}/_sharednames.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.types.commontypes
  ${_S}/_vexa/_rfw/fwssys/fwcore/types/commontypes.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwerrh.coreerrorcodes
  ${_S}/_vexa/_rfw/fwssys/fwerrh/coreerrorcodes.cpp)
zeqkit_add_table(zeqkitrte._vexa._rfw.fwssys.fwerrh.coreerrorcodes errorcodes ${CMAKE_SOURCE_DIR}/data/errorcodes.tsv)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwtdb.coretextid
  ${_S}/_vexa/_rfw/fwtdb/coretextid.cpp)
zeqkit_add_table(zeqkitrte._vexa._rfw.fwtdb.coretextid textids ${CMAKE_SOURCE_DIR}/data/textids.tsv)
include(${CMAKE_SOURCE_DIR}/cmake/textdb.cmake)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.logging.alogadmin
  ${_S}/_vexa/_rfw/fwssys/fwcore/logging/alogadmin.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.logging.vlogport
  ${_S}/_vexa/_rfw/fwssys/fwcore/logging/vlogport.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.logging.logport
  ${_S}/_vexa/_rfw/fwssys/fwcore/logging/logport.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.logging.logconsts
  ${_S}/_vexa/_rfw/fwssys/fwcore/logging/logconsts.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwerrh.logs.zeqexception
  ${_S}/_vexa/_rfw/fwssys/fwerrh/logs/zeqexception.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.logrd.logitem
  ${_S}/_vexa/_rfw/fwssys/fwcore/logrd/logitem.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.logging.logline
  ${_S}/_vexa/_rfw/fwssys/fwcore/logging/logline.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.logrd.rdoutlets
  ${_S}/_vexa/_rfw/fwssys/fwcore/logrd/rdoutlets.cpp
  ${_S}/_vexa/_rfw/fwssys/fwcore/logrd/rdoutlets_sinks.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.logrd.iflogrdservice
  ${_S}/_vexa/_rfw/fwssys/fwcore/logrd/iflogrdservice.cpp)
zeqkit_add_module(zeqkitrte._vexaa._rfwa.corerteconfig
  ${_S}/_vexaa/_rfwa/corerteconfig.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.logrd.logrdcourier
  ${_S}/_vexa/_rfw/fwssys/fwcore/logrd/logrdcourier.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.base.basetools
  ${_S}/_vexa/_rfw/fwssys/fwcore/base/basetools.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.base.sigprobe
  ${_S}/_vexa/_rfw/fwssys/fwcore/base/sigprobe.cpp)
zeqkit_add_module(zeqkitrte._vexapia._rfwpia.rlogport
  ${_S}/_vexapia/_rfwpia/rlogport.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.base.waitlimit
  ${_S}/_vexa/_rfw/fwssys/fwcore/base/waitlimit.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.tasktools
  ${_S}/_vexa/_rfw/fwssys/fwcore/ipc/tsk/tasktools.cpp
  ${_S}/_vexa/_rfw/fwssys/fwcore/ipc/tsk/tasktools_enums.cpp
  ${_S}/_vexa/_rfw/fwssys/fwcore/ipc/tsk/tasktools_guides.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.ipcp.lockresb
  ${_S}/_vexa/_rfw/fwssys/fwcore/ipc/ipcp/lockresb.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.ipcp.lockres
  ${_S}/_vexa/_rfw/fwssys/fwcore/ipc/ipcp/lockres.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwerrh.logs.faultlog
  ${_S}/_vexa/_rfw/fwssys/fwerrh/logs/faultlog.cpp)
set(_T ${_S}/_vexa/_rfw/fwssys/fwcore/types)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.types.commontypes2
  ${_T}/commontypes2.cpp ${_T}/commontypes2_bases.cpp ${_T}/commontypes2_protected.cpp
  ${_T}/commontypes2_profile.cpp ${_T}/commontypes2_atomicint.cpp ${_T}/commontypes2_bitmask.cpp
  ${_T}/commontypes2_serdes.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.ipcp.tcpendpoint
  ${_S}/_vexa/_rfw/fwssys/fwcore/ipc/ipcp/tcpendpoint.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.ipcp.lockresg
  ${_S}/_vexa/_rfw/fwssys/fwcore/ipc/ipcp/lockresg.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.base.timetools
  ${_S}/_vexa/_rfw/fwssys/fwcore/base/timetools.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwerrh.logs.loggedexception
  ${_S}/_vexa/_rfw/fwssys/fwerrh/logs/loggedexception.cpp)

# One list per area, so that areas grow without touching each other's lines.
file(GLOB _zeqkit_module_lists CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/modules.d/*.cmake")
list(SORT _zeqkit_module_lists)
foreach(_list IN LISTS _zeqkit_module_lists)
  include("${_list}")
endforeach()
