# kestrune_module(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Declares the static library kestrune_<NAME> for the module folder src/<NAME>.
# Headers are included as "<module>/<file>.h" from the src/ root.
function(kestrune_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(kestrune_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kestrune_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(kestrune_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# kestrune_test(NAME SOURCES ... DEPS ...)
# One GoogleTest executable; its cases are registered with CTest one by one.
function(kestrune_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KESTRUNE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KESTRUNE_BINARY="$<TARGET_FILE:kestrune>")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "KESTRUNE_TEST=1")
endfunction()

# kestrune_bench(NAME SOURCES ... DEPS ...)
function(kestrune_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
