# Start-up configuration: the argument parser of the start options, the
# start-up policy, the start options with their table and the start-up
# configuration over policy and options.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.base.coreargparser
  ${_S}/_vexa/_rfw/fwssys/fwcore/base/coreargparser.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.config.corestartuppolicy
  ${_S}/_vexa/_rfw/fwssys/fwcore/config/corestartuppolicy.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.config.svcoptionsimpl
  ${_S}/_vexa/_rfw/fwssys/fwcore/config/svcoptionsimpl.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.config.corestartupconfig
  ${_S}/_vexa/_rfw/fwssys/fwcore/config/corestartupconfig.cpp)
