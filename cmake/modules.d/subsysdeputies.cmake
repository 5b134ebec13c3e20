# Subsystem deputies: the configurations of the logging, IPC and supervisor
# subsystems, the deputy base and the IPC deputy.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.config.svcsyscfg
  ${_S}/_vexa/_rfw/fwssys/fwcore/config/svcsyscfg.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifessysdeputy
  ${_S}/_vexa/_rfw/fwssys/fwcore/lc/lifessysdeputy.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.ssdcomm
  ${_S}/_vexa/_rfw/fwssys/fwcore/ipc/ssdcomm.cpp)
