# API gateway: the implementation-class registry and the factories.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexag._rfwg.apigatea ${_S}/_vexag/_rfwg/apigatea.cpp)
zeqkit_add_module(zeqkitrte._vexag._rfwg.apigate ${_S}/_vexag/_rfwg/apigate.cpp)
