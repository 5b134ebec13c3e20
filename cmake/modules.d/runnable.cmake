# Runnable core: the abstract runnable, its run driver and API executor.
set(_RBL "${CMAKE_SOURCE_DIR}/src/zeqkitrte/_vexa/_rfw/fwssys/fwcore/ipc/fws/runnablecore")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.runnablecore
  ${_RBL}/module.cpp ${_RBL}/nested.cpp ${_RBL}/executor.cpp ${_RBL}/runnable.cpp ${_RBL}/runnable_life.cpp ${_RBL}/driver.cpp
  ${_RBL}/lcrole.cpp ${_RBL}/boundtask.cpp ${_RBL}/fwxunit.cpp)
