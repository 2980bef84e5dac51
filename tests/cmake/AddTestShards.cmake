# Run after a test program is built (cmake -P): lists its test cases and
# writes the CTest file that runs them in shards of at most CASES_PER_PROCESS
# cases, each shard one process (GoogleTest's own sharding: case i runs in
# shard i modulo the shard count, so the slow cases of one suite spread over
# the shards).
#
# Variables: TEST_EXECUTABLE, TEST_NAME, CASES_PER_PROCESS, LABEL, TIMEOUT
# (the limit of one case: a shard's is that times its number of cases), COST,
# CTEST_FILE, WORKING_DIRECTORY.
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE listing_error RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Listing the cases of ${TEST_EXECUTABLE} failed (${rc}):\n${listing}${listing_error}")
endif()
string(REGEX MATCHALL "\n  [^ \n][^\n]*" cases "\n${listing}")
list(LENGTH cases count)
if(count EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} lists no test case:\n${listing}")
endif()
math(EXPR shards "(${count} + ${CASES_PER_PROCESS} - 1) / ${CASES_PER_PROCESS}")
math(EXPR last "${shards} - 1")
set(text "# ${count} cases of ${TEST_NAME} in ${shards} shards; generated after the build.\n")
foreach(i RANGE ${last})
  math(EXPR n "${i} + 1")
  math(EXPR shard_cases "(${count} - ${i} + ${shards} - 1) / ${shards}")
  math(EXPR shard_timeout "${TIMEOUT} * ${shard_cases}")
  set(name "${TEST_NAME}[${n}/${shards}]")
  string(APPEND text
    "add_test([=[${name}]=] \"${TEST_EXECUTABLE}\")\n"
    "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY \"${WORKING_DIRECTORY}\""
    " ENVIRONMENT \"GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}\""
    " LABELS ${LABEL} TIMEOUT ${shard_timeout} COST ${COST})\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${text}")
