# Task identity and state: the task emblem, the status holder, the task error
# and the callable wrapper they and later subsystems use.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.base.corecallable
  ${_S}/_vexa/_rfw/fwssys/fwcore/base/corecallable.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.taskstatus
  ${_S}/_vexa/_rfw/fwssys/fwcore/ipc/tsk/taskstatus.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.taskemblem
  ${_S}/_vexa/_rfw/fwssys/fwcore/ipc/tsk/taskemblem.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.coretaskerror
  ${_S}/_vexa/_rfw/fwssys/fwcore/ipc/tsk/coretaskerror.cpp)
