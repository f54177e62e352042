# Run by CTest when it starts (see kestrune_test in KestruneModule.cmake):
# lists the test suites of one GoogleTest executable and writes an add_test
# for each group of GROUP suites into TESTS_FILE, which the caller then
# includes. Every case of a group runs in one process: a start of a sanitized
# test program costs far more than most cases (docs/architecture.md, "Test
# runs").
#
# Variables: EXE, TARGET, WORKDIR, TESTS_FILE, GROUP (suites per entry),
# COST (how early ctest starts the entries before it has timed them),
# OPTIMIZED (when set, the path of an optimized `kestrune`: the suites get
# second entries, four to an entry, optimized/TARGET/..., whose cases run
# that program).
execute_process(COMMAND "${EXE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKDIR}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}):\n${listing}\n${errors}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  # Suites start in the first column and end with a dot ("Suite.",
  # "Prefix/Suite.", "Suite/0.  # TypeParam = ..."); cases are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
# GROUP suites per entry (in the order the executable lists them), named
# TARGET/SuiteA:SuiteB:... after the filter it runs.
if(NOT GROUP OR GROUP LESS 1)
  set(GROUP 1)
endif()
if(NOT COST)
  set(COST 0)
endif()
# Appends to `script` an entry per group of `size` suites, named
# PREFIX + TARGET/SuiteA:SuiteB:..., with PROPERTIES after the working folder.
function(add_suite_groups size prefix properties)
  list(LENGTH suites count)
  set(index 0)
  while(index LESS count)
    set(names "")
    set(filter "")
    set(taken 0)
    while(taken LESS size AND index LESS count)
      list(GET suites ${index} suite)
      list(APPEND names "${suite}")
      list(APPEND filter "${suite}.*")
      math(EXPR taken "${taken} + 1")
      math(EXPR index "${index} + 1")
    endwhile()
    list(JOIN names ":" joined)
    list(JOIN filter ":" joined_filter)
    set(name "${prefix}${TARGET}/${joined}")
    string(APPEND script
      "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${joined_filter}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] ${properties})\n")
  endwhile()
  set(script "${script}" PARENT_SCOPE)
endfunction()

set(script "")
add_suite_groups(${GROUP} "" "ENVIRONMENT KESTRUNE_TEST=1 COST ${COST}")
if(OPTIMIZED)
  # The same cases against the optimized program, in entries of their own
  # named after the build they test. Its starts are cheap, so the suites go
  # four to an entry: each entry is one more start of the sanitized test
  # program.
  add_suite_groups(4 "optimized/"
    "ENVIRONMENT [==[KESTRUNE_TEST=1;KESTRUNE_TEST_BINARY=${OPTIMIZED}]==] LABELS optimized COST ${COST}")
endif()
file(WRITE "${TESTS_FILE}" "${script}")
