# API gateway: the implementation-class registry, the factories and the API
# task classes.
set(_S "${CMAKE_SOURCE_DIR}/src/zeqkitrte")

zeqkit_add_module(zeqkitrte._vexag._rfwg.apigatea ${_S}/_vexag/_rfwg/apigatea.cpp)
zeqkit_add_module(zeqkitrte._vexag._rfwg.apigate ${_S}/_vexag/_rfwg/apigate.cpp)
zeqkit_add_module(zeqkitrte._vexag._rfwg.apigatee ${_S}/_vexag/_rfwg/apigatee.cpp)
zeqkit_add_module(zeqkitrte._vexag._rfwg.apigated ${_S}/_vexag/_rfwg/apigated.cpp)
zeqkit_add_module(zeqkitrte._vexag._rfwg.apigatec ${_S}/_vexag/_rfwg/apigatec.cpp)
zeqkit_add_module(zeqkitrte._vexag._rfwg.apigateb ${_S}/_vexag/_rfwg/apigateb.cpp)
