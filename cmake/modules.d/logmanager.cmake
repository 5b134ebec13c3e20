# Log manager: the state record and the log manager.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.logging.logadmindata
  ${_S}/_vexa/_rfw/fwssys/fwcore/logging/logadmindata.cpp
  ${_S}/_vexa/_rfw/fwssys/fwcore/logging/logadmindata_counter.cpp)

# The log manager.
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.logging.logadmin
  ${_S}/_vexa/_rfw/fwssys/fwcore/logging/logadmin.cpp
  ${_S}/_vexa/_rfw/fwssys/fwcore/logging/logadmin_pipeline.cpp
  ${_S}/_vexa/_rfw/fwssys/fwcore/logging/logadmin_ops.cpp)
