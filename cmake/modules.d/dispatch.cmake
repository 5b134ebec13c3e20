# Dispatch registry and filters.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmsg.disp.dispsieve
  ${_S}/_vexa/_rfw/fwssys/fwmsg/disp/dispsieve.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmsg.disp.dispdirectory
  ${_S}/_vexa/_rfw/fwssys/fwmsg/disp/dispdirectory.cpp ${_S}/_vexa/_rfw/fwssys/fwmsg/disp/dispregcard.cpp)
