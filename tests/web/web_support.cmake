# The frame's test helpers: the runtime, request builders, the log capture,
# LiveServer, curl and RawClient; shared with the API tests (defined once).
if(NOT TARGET kestrune_test_web_support)
  add_library(kestrune_test_web_support STATIC ${CMAKE_SOURCE_DIR}/tests/web/web_fixture.cpp
                                               ${CMAKE_SOURCE_DIR}/tests/web/live_server.cpp)
  target_include_directories(kestrune_test_web_support PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(kestrune_test_web_support PUBLIC kestrune_web kestrune_log)
endif()
