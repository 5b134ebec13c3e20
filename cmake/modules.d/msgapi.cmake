# Messaging API: the header and the message of user messages and the request
# manager behind the send and broadcast calls of user tasks.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl
  ${_S}/_vexa/_rfw/fwssys/fwmsg/apiimpl/xmsgheadimpl.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl
  ${_S}/_vexa/_rfw/fwssys/fwmsg/apiimpl/xmsgobjimpl.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl
  ${_S}/_vexa/_rfw/fwssys/fwmsg/apiimpl/xmsgctlimpl.cpp)
