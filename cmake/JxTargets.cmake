# Helpers that keep each folder's CMakeLists.txt to a line or two.

set(JX_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(JX_WERROR)
  list(APPEND JX_WARNINGS -Werror)
endif()
if(JX_FUZZ_BUILD)
  # clang 14 cannot emit -fsanitize=function checks in coroutines ("difference across sections").
  set(JX_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined)
endif()

# jx_library(<folder> [DEPS ...] [EXCLUDE files...]): the static library jx_<folder> of every .cpp in the
# current folder tree.
function(jx_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  set(target jx_${folder})
  if(NOT sources)
    # A folder whose code has not arrived yet still gives its name to those that link it.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${JX_WARNINGS} ${JX_FUZZ_FLAGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  if(JX_FUZZ_FLAGS)
    target_link_options(${target} INTERFACE -fsanitize=address,undefined)
  endif()
endfunction()

# jx_test_folder([DEPS ...] [SUPPORT sources...] [DEFINITIONS ...]): one test program per *Test.cpp file of the current folder, each case its own process.
function(jx_test_folder)
  cmake_parse_arguments(ARG "" "" "DEPS;SUPPORT;DEFINITIONS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix ${folder})
  foreach(test_source ${tests})
    get_filename_component(name ${test_source} NAME_WE)
    set(target test_${prefix}_${name})
    add_executable(${target} ${test_source} ${ARG_SUPPORT})
    target_compile_options(${target} PRIVATE ${JX_WARNINGS})
    target_link_libraries(${target} PRIVATE jx_test_support ${ARG_DEPS} GTest::gtest GTest::gmock)
    target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
    gtest_discover_tests(${target}
      TEST_PREFIX "${folder}/"
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES ENVIRONMENT "JX_TEST_RUNNER=1;JX_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      DISCOVERY_TIMEOUT 30)
  endforeach()
endfunction()

# jx_fuzzer(<name> SOURCES ... DEPS ... [SECONDS n]): a libFuzzer target. The clang tree builds it;
# the main tree runs it for a bounded time as the test fuzz/<name>. Seeds live in fuzz/corpus/<name>.
function(jx_fuzzer name)
  cmake_parse_arguments(ARG "" "SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  if(JX_FUZZ_BUILD)
    add_executable(fuzz_${name} ${ARG_SOURCES})
    target_compile_options(fuzz_${name} PRIVATE ${JX_WARNINGS} ${JX_FUZZ_FLAGS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
    add_dependencies(jx_fuzzers fuzz_${name})
  elseif(JX_FUZZ_TREE)
    add_test(NAME fuzz/${name}
      COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-fuzzer ${JX_FUZZ_TREE}/fuzz/fuzz_${name} ${ARG_SECONDS}
              ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    set_tests_properties(fuzz/${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "JX_TEST_RUNNER=1")
  endif()
endfunction()
