# The loopback fixture server, shared with the tests of the LLM adapters and
# with the benchmarks that need a scripted HTTP peer (defined once).
if(NOT TARGET kestrune_test_fixture_server)
  add_library(kestrune_test_fixture_server STATIC ${CMAKE_SOURCE_DIR}/tests/http/fixture_server.cpp
                                                  ${CMAKE_SOURCE_DIR}/tests/http/tls_server.cpp)
  target_include_directories(kestrune_test_fixture_server PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  include(${CMAKE_SOURCE_DIR}/tests/test_paths.cmake)
  target_link_libraries(kestrune_test_fixture_server PUBLIC fmt::fmt Threads::Threads kestrune_test_paths
                        PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endif()
