# The front-end package zeqkitrte.api.
zeqkit_add_module(zeqkitrte.api.cconsts
  ${CMAKE_SOURCE_DIR}/src/zeqkitrte/api/cconsts.cpp)
zeqkit_add_module(zeqkitrte.api.apiports
  ${CMAKE_SOURCE_DIR}/src/zeqkitrte/api/apiports.cpp)
zeqkit_add_module(zeqkitrte.api._apireq
  ${CMAKE_SOURCE_DIR}/src/zeqkitrte/api/_apireq.cpp)
zeqkit_add_module(zeqkitrte.api._fwapi
  ${CMAKE_SOURCE_DIR}/src/zeqkitrte/api/_fwapi.cpp)
