# Task-manager facade.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.taskadmin
  ${_S}/_vexa/_rfw/fwssys/fwcore/ipc/tsk/taskadmin.cpp)
