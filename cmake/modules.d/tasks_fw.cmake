# Framework task and thread: task-operation pre-check, thread profile,
# task profile, abstract framework task, framework task and thread.
set(_T "${CMAKE_SOURCE_DIR}/src/zeqkitrte/_vexa/_rfw/fwssys/fwcore/ipc/tsk")
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.ataskact ${_T}/ataskact.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.corethreadprf ${_T}/corethreadprf.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.coretaskprf ${_T}/coretaskprf.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.acoretask ${_T}/acoretask.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.corethread ${_T}/corethread.cpp
  ${_T}/corethread_xtask.cpp ${_T}/corethread_xrun.cpp ${_T}/corethread_xcease.cpp ${_T}/taskops.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.coretask ${_T}/coretask.cpp ${_T}/taskops.cpp)
