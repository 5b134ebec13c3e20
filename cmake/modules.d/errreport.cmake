# Task error handling: the error-log report processor and the die exception.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwerrh.coreerrhrp
  ${_S}/_vexa/_rfw/fwssys/fwerrh/coreerrhrp.cpp)
