# Message model: the message package, the identifiers with their
# validators, the message and header interfaces and the framework message
# header.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_package_module(zeqkitrte._vexa._rfw.fwssys.fwmsg.msg
  ${_S}/_vexa/_rfw/fwssys/fwmsg/msg/__init__.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmsg.msg.msgconsts
  ${_S}/_vexa/_rfw/fwssys/fwmsg/msg/msgconsts.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmsg.msg.ifcoremessage
  ${_S}/_vexa/_rfw/fwssys/fwmsg/msg/ifcoremessage.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmsg.msg.coremessagehdr
  ${_S}/_vexa/_rfw/fwssys/fwmsg/msg/coremessagehdr.cpp)
