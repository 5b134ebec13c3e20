# Framework services: the service base with its service table, the main
# service base and the main service, the log-redirection service, the timer
# manager's service and the framework timer's hold of it, the process
# manager's service, the framework main task and the dispatcher service.
set(_FWS "${CMAKE_SOURCE_DIR}/src/zeqkitrte/_vexa/_rfw/fwssys/fwcore/ipc/fws")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.abstractsvc ${_FWS}/abstractsvc.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.coretimer ${_FWS}/coretimer.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.svctimeradmin ${_FWS}/svctimeradmin.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.svclogrd ${_FWS}/svclogrd.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.svcmainbase ${_FWS}/svcmainbase.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.svcmain ${_FWS}/svcmain.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.svcprocmgr ${_FWS}/svcprocmgr.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.coremain ${_FWS}/coremain.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.svcdisp ${_FWS}/svcdisp.cpp ${_FWS}/svcdisp_dispatch.cpp)
