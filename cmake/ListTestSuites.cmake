# Run by CTest when it starts (see kestrune_test in KestruneModule.cmake):
# lists the test suites of one GoogleTest executable and writes an add_test
# for each suite into TESTS_FILE, which the caller then includes. Every case
# of a suite runs in one process: a start of a sanitized test program costs
# far more than most cases (docs/architecture.md, "Test runs").
#
# Variables: EXE, TARGET, WORKDIR, TESTS_FILE.
execute_process(COMMAND "${EXE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKDIR}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}):\n${listing}\n${errors}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  # Suites start in the first column and end with a dot ("Suite.",
  # "Prefix/Suite.", "Suite/0.  # TypeParam = ..."); cases are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    set(name "${TARGET}/${suite}")
    string(APPEND script
      "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] ENVIRONMENT KESTRUNE_TEST=1)\n")
  endif()
endforeach()
file(WRITE "${TESTS_FILE}" "${script}")
