# Message queue.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmsg.disp.corequeue
  ${_S}/_vexa/_rfw/fwssys/fwmsg/disp/corequeue.cpp)
