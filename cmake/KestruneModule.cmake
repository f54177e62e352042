# Unity batches: the sources of every module and test target are compiled a
# few at a time, each batch one translation unit that includes its files, so
# the headers they share are parsed once per batch instead of once per file.
# Batches are formed when the folder's CMakeLists.txt has been read, so
# properties set after kestrune_module/kestrune_test still count. A file is
# compiled on its own when it has SKIP_UNITY_BUILD_INCLUSION or a per-file
# COMPILE_OPTIONS, COMPILE_DEFINITIONS or INCLUDE_DIRECTORIES property:
#   set_source_files_properties(file.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# The batch files include their sources by relative path, so the same batch
# in another checkout is the same text and ccache shares it.
#
# A precompiled header only pays when several translation units use it:
# building it costs more than parsing its headers once. Targets left with
# fewer than KESTRUNE_PCH_MIN_UNITS units after batching drop theirs.
option(KESTRUNE_UNITY "Compile modules and tests in unity batches" ON)
set(KESTRUNE_UNITY_BATCH_SIZE 16 CACHE STRING "Most sources per unity batch")
set(KESTRUNE_PCH_MIN_UNITS 3 CACHE STRING "Fewest translation units for which a target keeps its precompiled header")

# Called for every module and test target: batches its sources and decides
# about its precompiled header once the folder's CMakeLists.txt is read.
function(kestrune_unity target)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _kestrune_finish_target [[${target}]])")
endfunction()

function(_kestrune_finish_target target)
  get_target_property(sources ${target} SOURCES)
  set(batchable "")
  set(alone 0)
  foreach(src IN LISTS sources)
    get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT path MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    get_source_file_property(header_only "${path}" HEADER_FILE_ONLY)
    if(header_only)
      continue()
    endif()
    string(FIND "${path}" "${CMAKE_SOURCE_DIR}/" in_source)
    string(FIND "${path}" "${CMAKE_BINARY_DIR}/" in_build)
    set(own_unit FALSE)
    if(NOT KESTRUNE_UNITY OR NOT in_source EQUAL 0 OR in_build EQUAL 0)
      set(own_unit TRUE)
    endif()
    foreach(property SKIP_UNITY_BUILD_INCLUSION GENERATED
                     COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value "${path}" ${property})
      if(value)
        set(own_unit TRUE)
      endif()
    endforeach()
    if(own_unit)
      math(EXPR alone "${alone} + 1")
    else()
      list(APPEND batchable "${path}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES batchable)
  list(SORT batchable)

  set(dir "${CMAKE_CURRENT_BINARY_DIR}/unity")
  # As few batches as the size allows, of even sizes: 17 files make batches
  # of 9 and 8, not 16 and 1.
  list(LENGTH batchable count)
  set(per_batch ${count})
  if(count GREATER 0)
    math(EXPR batches "(${count} + ${KESTRUNE_UNITY_BATCH_SIZE} - 1) / ${KESTRUNE_UNITY_BATCH_SIZE}")
    math(EXPR per_batch "(${count} + ${batches} - 1) / ${batches}")
  endif()
  set(batch 0)
  set(in_batch 0)
  set(text "")
  set(batch_files "")
  foreach(path IN LISTS batchable)
    if(in_batch EQUAL 0)
      set(text "// Unity batch ${batch} of ${target} (cmake/KestruneModule.cmake). Files that\n// clash here: see \"Unity batches\" in docs/architecture.md.\n")
    endif()
    file(RELATIVE_PATH rel "${dir}" "${path}")
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL per_batch)
      list(APPEND batch_files "${dir}/${target}_${batch}.cpp")
      _kestrune_write_if_changed("${dir}/${target}_${batch}.cpp" "${text}")
      math(EXPR batch "${batch} + 1")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    list(APPEND batch_files "${dir}/${target}_${batch}.cpp")
    _kestrune_write_if_changed("${dir}/${target}_${batch}.cpp" "${text}")
  endif()
  if(batch_files)
    # A tree built before the batches (or with other ones) keeps the objects
    # of the files now batched; remove them so it does not hold both.
    foreach(path IN LISTS batchable)
      file(RELATIVE_PATH rel "${CMAKE_CURRENT_SOURCE_DIR}" "${path}")
      if(NOT rel MATCHES "^\\.\\./")
        set(object "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/${rel}.o")
        file(REMOVE "${object}" "${object}.d")
      endif()
    endforeach()
    set_source_files_properties(${batchable} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${batch_files})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # Within a batch the sources are included files, which g++ treats as
      # headers: it would warn about every coroutine frame that holds a type
      # from the file's anonymous namespace.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()

  list(LENGTH batch_files units)
  math(EXPR units "${units} + ${alone}")
  if(units LESS KESTRUNE_PCH_MIN_UNITS)
    set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS "")
    file(REMOVE "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/cmake_pch.hxx.gch")
  endif()
endfunction()

# Rewrites FILE only when its text changes, so a new configure run does not
# rebuild batches whose sources stayed the same.
function(_kestrune_write_if_changed file text)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${text}")
endfunction()

# kestrune_module(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Declares the static library kestrune_<NAME> for the module folder src/<NAME>.
# Headers are included as "<module>/<file>.h" from the src/ root.
function(kestrune_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(kestrune_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kestrune_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(kestrune_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  kestrune_unity(kestrune_${name})
endfunction()

# kestrune_test(NAME SOURCES ... DEPS ...)
# One GoogleTest executable; its cases are registered with CTest one by one.
function(kestrune_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  include(${CMAKE_SOURCE_DIR}/tests/test_paths.cmake)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kestrune_test_paths GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/pch.h)
  if(KESTRUNE_SANITIZE)
    # The sanitized test code is compiled without debug information (about
    # 14% less compile time): a failed assertion names its file and line by
    # itself, UBSan reports carry their own source locations, and ASan's
    # stack traces name every function, with lines where the code was compiled
    # in a product library.
    target_compile_options(${name} PRIVATE -g0)
  endif()
  kestrune_unity(${name})
  _kestrune_register_suites(${name})
endfunction()

# CTest entries of up to four test suites of the executable each (named
# TARGET/SuiteA:SuiteB:..., all their cases in one process); an executable
# whose cases run the built program (it depends on `kestrune`) gets one entry
# per suite, as those suites are long, and a run without timings of its own
# (a fresh tree) starts them first, so that no long one is left for the end.
# The suites are listed by the executable itself when ctest starts, and again
# only after it (or how the entries are formed) changed. With
# KESTRUNE_OPTIMIZED_BINARY set (scripts/test sets it), the suites of an
# executable that runs the program get second entries, four to an entry,
# optimized/TARGET/SuiteA:... (label "optimized"), whose cases run that
# program instead of the one built in this tree: what users run is tested
# too.
function(_kestrune_register_suites target)
  set(runs_program "$<IN_LIST:kestrune,$<TARGET_PROPERTY:${target},MANUALLY_ADDED_DEPENDENCIES>>")
  set(group "$<IF:${runs_program},1,4>")
  set(cost "$<IF:${runs_program},100,0>")
  set(optimized "$<${runs_program}:${KESTRUNE_OPTIMIZED_BINARY}>")
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(exe [==[$<TARGET_FILE:${target}>]==])
set(tests_file [==[${tests_file}]==])
if(NOT EXISTS \"\${exe}\")
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
  return()
endif()
if(NOT EXISTS \"\${tests_file}\" OR \"\${exe}\" IS_NEWER_THAN \"\${tests_file}\"
   OR \"\${CMAKE_CURRENT_LIST_FILE}\" IS_NEWER_THAN \"\${tests_file}\"
   OR [==[${CMAKE_SOURCE_DIR}/cmake/ListTestSuites.cmake]==] IS_NEWER_THAN \"\${tests_file}\")
  execute_process(COMMAND [==[${CMAKE_COMMAND}]==] -DEXE=\${exe} -DTARGET=${target} -DGROUP=${group} -DCOST=${cost}
                          [==[-DOPTIMIZED=${optimized}]==]
                          [==[-DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}]==] -DTESTS_FILE=\${tests_file}
                          -P [==[${CMAKE_SOURCE_DIR}/cmake/ListTestSuites.cmake]==]
                  RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    add_test(${target}_NOT_LISTED ${target}_NOT_LISTED)
    return()
  endif()
endif()
include(\"\${tests_file}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# kestrune_bench(NAME SOURCES ... DEPS ...)
function(kestrune_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
