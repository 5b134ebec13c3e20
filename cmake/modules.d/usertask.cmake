# User task: the user task behind a front-end task object and its agent.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmt.utask.clienttask
  ${_S}/_vexa/_rfw/fwssys/fwmt/utask/clienttask.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmt.utask.clienttaskagent
  ${_S}/_vexa/_rfw/fwssys/fwmt/utask/clienttaskagent.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmt.utask.clienttaskconn
  ${_S}/_vexa/_rfw/fwssys/fwmt/utask/clienttaskconn.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmt.utask.clienttaskrbl
  ${_S}/_vexa/_rfw/fwssys/fwmt/utask/clienttaskrbl.cpp)
