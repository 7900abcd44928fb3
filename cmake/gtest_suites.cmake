# Run after a GoogleTest program is built (cmake -P): lists its suites and
# writes OUTPUT, a ctest file that runs the program once a suite, so a suite of
# small tests costs one process start (a sanitized start is about a tenth of a
# second) instead of one a test. Suites named *Ports bind the fixed sign-in
# ports and hold the signin_ports lock: never two at a time. LARGE_SUITES
# (a list) take two -j slots each. The program ends with 77 when nothing
# failed and a test skipped (apps/cli/tests/unit/main.cpp): the suite reads as
# skipped, while a failure beside a skip still fails it.
#
# Inputs: TEST_EXECUTABLE, OUTPUT, LABEL, LARGE_SUITES.
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST) in a script
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result
  TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}")
endif()

set(script "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite line is "Suite." or "Prefix/Suite.", maybe with "  # TypeParam = ..."
  # after it; its tests follow, indented.
  if(NOT line MATCHES "^([^ #]+)\\.( .*)?$")
    continue()
  endif()
  set(suite "${CMAKE_MATCH_1}")
  string(APPEND script
         "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n")
  set(properties "LABELS ${LABEL} SKIP_RETURN_CODE 77")
  if(suite MATCHES "Ports$")
    string(APPEND properties " RESOURCE_LOCK signin_ports")
  endif()
  if(suite IN_LIST LARGE_SUITES)
    string(APPEND properties " PROCESSORS 2")
  endif()
  string(APPEND script "set_tests_properties([==[${suite}]==] PROPERTIES ${properties})\n")
endforeach()
file(WRITE "${OUTPUT}" "${script}")
