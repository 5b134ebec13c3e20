# Lifecycle failures: the failure view the lifecycle's failure records and
# the failure registry share.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwerrh.lifefrcview
  ${_S}/_vexa/_rfw/fwssys/fwerrh/lifefrcview.cpp)
