# Subsystem deputies and the lifecycle dependency manager: the configurations
# of the logging, IPC and supervisor subsystems, the deputy base, the IPC,
# logging and supervisor deputies, and the dependency manager with the
# framework configuration.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.config.svcsyscfg
  ${_S}/_vexa/_rfw/fwssys/fwcore/config/svcsyscfg.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifessysdeputy
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lifessysdeputy.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.ssdcomm
  ${_S}/_vexa/_rfw/fwssys/fwcore/ipc/ssdcomm.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.logging.ssdlogkeeper
  ${_S}/_vexa/_rfw/fwssys/fwcore/logging/ssdlogkeeper.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ssdoverseer
  ${_S}/_vexa/_rfw/fwssys/fwcore/ssdoverseer.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifedepmgr
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lifedepmgr.cpp)
