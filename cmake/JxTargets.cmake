# Helpers that keep each folder's CMakeLists.txt to a line or two.

# The label of the tests the clang tree builds (the sanitized cases and the fuzzers): the test command runs the
# others while that tree builds.
set(JX_CLANG_TREE_LABEL clang-tree)

# Every target defined in `directory` and below it.
function(jx_targets_below directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    jx_targets_below(${child} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

set(JX_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(JX_WERROR)
  list(APPEND JX_WARNINGS -Werror)
endif()
if(JX_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a batch gcc takes every file but the first for a header, and a header's class that holds a type of the
  # file's anonymous namespace would be an error; in a source file it is not. (Only gcc knows the option: the file
  # by file build's compile commands stay readable by clang tools.)
  list(APPEND JX_WARNINGS -Wno-subobject-linkage)
endif()
if(JX_FUZZ_BUILD)
  # clang 14 cannot emit -fsanitize=function checks in coroutines ("difference across sections").
  set(JX_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined)
  set(JX_FUZZ_FLAGS -fsanitize=fuzzer-no-link ${JX_SANITIZER_FLAGS})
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

# jx_test_folder([SANITIZE] [DEPS ...] [SUPPORT sources...] [DEFINITIONS ...] [NEEDS targets...]): the test program
# test_<folder> of every *Test.cpp file of the current folder; each case runs as its own process, as the CTest test
# "<folder>/<Suite>.<Case>". NEEDS names programs the cases start. SANITIZE: the clang tree builds the folder's files
# that need no X server (all but *XorgTest.cpp) under ASan and UBSan too, and their cases run as
# "sanitize/<folder>/<Suite>.<Case>".
function(jx_test_folder)
  cmake_parse_arguments(ARG "SANITIZE" "" "DEPS;SUPPORT;DEFINITIONS;NEEDS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name ${folder})
  set(target test_${name})
  set(prefix "${folder}/")
  if(JX_FUZZ_BUILD)
    if(NOT ARG_SANITIZE)
      return()
    endif()
    list(FILTER tests EXCLUDE REGEX "XorgTest\\.cpp$")
    set(prefix "sanitize/${folder}/")
  endif()
  if(NOT tests)
    return()
  endif()
  add_executable(${target} ${tests} ${ARG_SUPPORT})
  target_compile_options(${target} PRIVATE ${JX_WARNINGS})
  if(NOT JX_FUZZ_BUILD)
    # The test files need little optimisation (the libraries they test keep -O2): -O1 compiles a quarter faster.
    target_compile_options(${target} PRIVATE -O1)
  endif()
  target_link_libraries(${target} PRIVATE jx_test_support ${ARG_DEPS} GTest::gtest GTest::gmock)
  target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
  if(ARG_NEEDS)
    add_dependencies(${target} ${ARG_NEEDS})
  endif()
  set(environment "JX_TEST_RUNNER=1|JX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(JX_FUZZ_BUILD)
    add_dependencies(jx_sanitized_tests ${target})
    string(APPEND environment "|ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1|UBSAN_OPTIONS=print_stacktrace=1"
                              "|LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/lsan-suppressions.txt")
  endif()
  set(labels "")
  if(JX_FUZZ_BUILD)
    set(labels ${JX_CLANG_TREE_LABEL})
  endif()
  _jx_discover_tests(${target} "${prefix}" "${environment}" "${labels}")
  if(NOT JX_FUZZ_BUILD AND JX_FUZZ_TREE)
    # The clang tree builds after this tree's tests, so the two builds do not share the cores.
    add_dependencies(jx_fuzz_tree ${target})
    if(ARG_SANITIZE)
      # The compile check leaves to the clang tree what it compiles alone (cmake/JxCompileCheck.cmake).
      set_target_properties(${target} PROPERTIES JX_SANITIZED ON)
      # It writes the list of its cases when it links the program; this tree runs them.
      _jx_include_tests(${JX_FUZZ_TREE}/tests/${folder}/${target}_tests.cmake sanitize/${folder}/NOT_BUILT
                        ${JX_CLANG_TREE_LABEL})
    endif()
  endif()
endfunction()

# jx_test_subfolders([EXCEPT names...]): adds every folder below the current one that has a CMakeLists.txt. The clang
# tree adds only the folders with tests that run under the sanitizers (a jx_test_folder(SANITIZE ...) call in them or
# in a folder below them), as the others may need what it does not build (Qt, the application).
function(jx_test_subfolders)
  cmake_parse_arguments(ARG "" "" "EXCEPT" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    get_filename_component(name ${child} NAME)
    if(NOT IS_DIRECTORY ${child} OR NOT EXISTS ${child}/CMakeLists.txt OR name IN_LIST ARG_EXCEPT)
      continue()
    endif()
    if(JX_FUZZ_BUILD)
      file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${child}/CMakeLists.txt)
      set(sanitized FALSE)
      foreach(list ${lists})
        file(READ ${list} text)
        if(text MATCHES "jx_test_folder\\([ \t\n]*SANITIZE")
          set(sanitized TRUE)
        endif()
      endforeach()
      if(NOT sanitized)
        continue()
      endif()
    endif()
    add_subdirectory(${child})
  endforeach()
endfunction()

# Lists the cases of a test program after each link (cmake/JxDiscoverTests.cmake).
function(_jx_discover_tests target prefix environment labels)
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${tests_file}
    COMMAND ${CMAKE_COMMAND} -D EXECUTABLE=$<TARGET_FILE:${target}> -D PREFIX=${prefix} -D OUTPUT=${tests_file}
            -D WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR} -D "ENVIRONMENT=${environment}" -D "LABELS=${labels}"
            -P ${CMAKE_SOURCE_DIR}/cmake/JxDiscoverTests.cmake
    VERBATIM)
  _jx_include_tests(${tests_file} ${prefix}NOT_BUILT "${labels}")
endfunction()

# CTest reads `tests_file`; while it is missing, the test `missing` (labelled `labels`) fails.
function(_jx_include_tests tests_file missing labels)
  string(MAKE_C_IDENTIFIER ${missing} id)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${id}_include.cmake)
  set(labelled "")
  if(labels)
    set(labelled "  set_tests_properties([==[${missing}]==] PROPERTIES LABELS [==[${labels}]==])\n")
  endif()
  file(WRITE ${include_file}
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test([==[${missing}]==] [==[${tests_file}]==])\n"
    "${labelled}"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# jx_fuzzer(<name> SOURCES ... DEPS ... [SECONDS n]): a libFuzzer target. The clang tree builds it;
# the main tree runs it for a bounded time as the test fuzz/<name>. Seeds live in fuzz/corpus/<name>. The main tree
# also has its sources as an object library left out of `all`, for the compile commands and the compile check.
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
    return()
  endif()
  add_library(fuzz_${name} OBJECT EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_compile_options(fuzz_${name} PRIVATE ${JX_WARNINGS})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  if(JX_FUZZ_TREE)
    # The clang tree compiles each fuzzer's file alone: the compile check need not parse it again.
    set_target_properties(fuzz_${name} PROPERTIES JX_PROVEN_BY_CLANG_TREE ON)
    add_test(NAME fuzz/${name}
      COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-fuzzer ${JX_FUZZ_TREE}/fuzz/fuzz_${name} ${ARG_SECONDS}
              ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    set_tests_properties(fuzz/${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "JX_TEST_RUNNER=1" LABELS
                                                 ${JX_CLANG_TREE_LABEL})
  endif()
endfunction()
