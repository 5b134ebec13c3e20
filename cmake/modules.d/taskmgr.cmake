# Task manager: the implementation behind the task-manager facade.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.taskadminimpl
  ${_S}/_vexa/_rfw/fwssys/fwcore/ipc/tsk/taskadminimpl.cpp
  ${_S}/_vexa/_rfw/fwssys/fwcore/ipc/tsk/taskadminimpl_table.cpp)
