# The stored text table: the catalogue data/coretexts.tsv is enciphered at
# build time by tdbcipher (through OpenSSL) into the source of coretextdef,
# and the cipher constants into a header of coretdbengine. The engine
# deciphers with its own AES-GCM (zeqkit/aesgcm.hpp) and links no
# cryptography library.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

set(ZEQKIT_TDB_KEY "b27a0e333bc7e0c194934ab9b1ffc014a2545ec51a0c83b598b4b980c666f5f8"
    CACHE STRING "AES-256 key of the text table (64 hex digits)")
set(ZEQKIT_TDB_NONCE_BASE ""
    CACHE STRING "nonce-base source of the text table (20 hex digits); empty: derived from the catalogue")
set(ZEQKIT_TDB_NONCE_OFFSET "23063"
    CACHE STRING "nonce offset of the text table (offset + largest identifier value < 2^32)")

add_executable(tdbcipher "${CMAKE_SOURCE_DIR}/tools/tdbcipher/tdbcipher.cpp")
target_link_libraries(tdbcipher PRIVATE OpenSSL::Crypto)
target_compile_options(tdbcipher PRIVATE -Wall -Wextra)

set(_tdb_gen "${CMAKE_BINARY_DIR}/generated")
set(_tdb_table "${_tdb_gen}/coretextdef_table.inc")
set(_tdb_cipher "${_tdb_gen}/zeqkit/tdb_cipher.hpp")
add_custom_command(OUTPUT "${_tdb_table}" "${_tdb_cipher}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${_tdb_gen}/zeqkit"
  COMMAND tdbcipher "${CMAKE_SOURCE_DIR}/data/textids.tsv" "${CMAKE_SOURCE_DIR}/data/coretexts.tsv"
          "${ZEQKIT_TDB_KEY}" "${ZEQKIT_TDB_NONCE_BASE}" "${ZEQKIT_TDB_NONCE_OFFSET}"
          "${_tdb_table}" "${_tdb_cipher}"
  DEPENDS tdbcipher "${CMAKE_SOURCE_DIR}/data/textids.tsv" "${CMAKE_SOURCE_DIR}/data/coretexts.tsv"
  COMMENT "Enciphering the text table" VERBATIM)

zeqkit_generate_first(textdb "${_tdb_table}" "${_tdb_cipher}")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwtdb.coretextdef
  ${_S}/_vexa/_rfw/fwtdb/coretextdef.cpp "${_tdb_table}")
target_include_directories(zeqkitrte__vexa__rfw_fwtdb_coretextdef PRIVATE "${_tdb_gen}")

zeqkit_add_module(zeqkitrte._vexa._rfw.fwtdb.coretdbengine
  ${_S}/_vexa/_rfw/fwtdb/coretdbengine.cpp "${_tdb_cipher}")
target_include_directories(zeqkitrte__vexa__rfw_fwtdb_coretdbengine PRIVATE "${_tdb_gen}")
