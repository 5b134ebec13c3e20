# Message model: the message package, the identifiers with their
# validators and the message cluster, the message and header interfaces, the
# framework message header, the payload and the framework message.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_package_module(zeqkitrte._vexa._rfw.fwssys.fwmsg.msg
  ${_S}/_vexa/_rfw/fwssys/fwmsg/msg/__init__.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmsg.msg.msgconsts
  ${_S}/_vexa/_rfw/fwssys/fwmsg/msg/msgconsts.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmsg.msg.ifcoremessage
  ${_S}/_vexa/_rfw/fwssys/fwmsg/msg/ifcoremessage.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmsg.msg.coremessagehdr
  ${_S}/_vexa/_rfw/fwssys/fwmsg/msg/coremessagehdr.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmsg.msg.corepayload
  ${_S}/_vexa/_rfw/fwssys/fwmsg/msg/corepayload.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmsg.msg.coremessage
  ${_S}/_vexa/_rfw/fwssys/fwmsg/msg/coremessage.cpp)
