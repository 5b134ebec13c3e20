# Log manager: the state record of the log manager.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.logging.logadmindata
  ${_S}/_vexa/_rfw/fwssys/fwcore/logging/logadmindata.cpp)
