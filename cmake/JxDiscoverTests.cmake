# cmake -P script run after a test program is linked: lists its cases and writes one CTest test per case.
# Unlike GoogleTest's own discovery it sets no output pattern that turns a case into "skipped": only the exit
# code counts (77 is a skip the test main allows, anything else non-zero a failure).
#
# Input: EXECUTABLE, PREFIX (of every test name), OUTPUT (the file of tests), WORKING_DIRECTORY,
# ENVIRONMENT (a list, separated by "|"), TIMEOUT (seconds, optional), LABELS (optional).

execute_process(
  COMMAND "${EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()

string(REPLACE "|" ";" environment "${ENVIRONMENT}")
set(script "")
set(count 0)
# A ";" can only be in a parameter's printed value, which is dropped below; it would split the line.
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Parameter values follow a "#"; names never hold one.
  string(REGEX REPLACE " *#.*" "" line "${line}")
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)$")
    set(case "${suite}.${CMAKE_MATCH_1}")
    set(name "${PREFIX}${case}")
    string(APPEND script "add_test([==[${name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${case}]==])\n")
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
                         " SKIP_RETURN_CODE 77 ENVIRONMENT [==[${environment}]==]")
    if(TIMEOUT)
      string(APPEND script " TIMEOUT ${TIMEOUT}")
    endif()
    if(LABELS)
      string(APPEND script " LABELS [==[${LABELS}]==]")
    endif()
    if(case MATCHES "(^|\\.)DISABLED_")
      string(APPEND script " DISABLED TRUE")
    endif()
    string(APPEND script ")\n")
    math(EXPR count "${count} + 1")
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "${EXECUTABLE}: unexpected line in the list of tests: '${line}'")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} has no test cases")
endif()
file(WRITE "${OUTPUT}" "${script}")
