# The execution sheet (timing card) of a task.
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.taskxsheet
  ${_S}/_vexa/_rfw/fwssys/fwcore/ipc/tsk/taskxsheet.cpp)
