# Child-process exchange: error ids, exit record, exceptions and the token.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmp.pxs.pxsconsts
  ${_S}/_vexa/_rfw/fwssys/fwmp/pxs/pxsconsts.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmp.pxs.pxsxchgdata
  ${_S}/_vexa/_rfw/fwssys/fwmp/pxs/pxsxchgdata.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmp.pxs.pxsfaults
  ${_S}/_vexa/_rfw/fwssys/fwmp/pxs/pxsfaults.cpp)
zeqkit_add_module(zeqkitrte._vexa._rfw.fwssys.fwmp.pxs.pxstadmin
  ${_S}/_vexa/_rfw/fwssys/fwmp/pxs/pxstadmin.cpp)
