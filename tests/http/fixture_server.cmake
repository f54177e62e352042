# The loopback fixture server, shared with the tests of the LLM adapters and
# with the benchmarks that need a scripted HTTP peer (defined once).
if(NOT TARGET kestrune_test_fixture_server)
  add_library(kestrune_test_fixture_server STATIC ${CMAKE_SOURCE_DIR}/tests/http/fixture_server.cpp
                                                  ${CMAKE_SOURCE_DIR}/tests/http/tls_server.cpp)
  target_include_directories(kestrune_test_fixture_server PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(kestrune_test_fixture_server PUBLIC fmt::fmt Threads::Threads PRIVATE OpenSSL::SSL OpenSSL::Crypto)
  target_compile_definitions(kestrune_test_fixture_server PRIVATE KESTRUNE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
