# The fuzz targets need clang's libFuzzer and their own instrumented build of the libraries, so a second tree
# is configured with clang (ASan, UBSan); it builds the fuzzers and the unit tests of the folders marked SANITIZE,
# and all of them run as tests of this tree. JX_CLANG_TREE_JOBS bounds its parallel jobs (default: ninja's).
find_program(JX_CLANGXX clang++)
set(JX_FUZZ_TREE "")
if(NOT JX_FUZZ OR NOT JX_CLANGXX)
  message(STATUS "Fuzzers: off (JX_FUZZ=${JX_FUZZ}, clang++: ${JX_CLANGXX})")
  return()
endif()
include(ExternalProject)
set(JX_CLANG_TREE_JOBS "" CACHE STRING "Parallel jobs of the clang tree's build (empty: ninja's default)")
set(jobs "")
if(JX_CLANG_TREE_JOBS)
  set(jobs -j ${JX_CLANG_TREE_JOBS})
endif()
set(JX_FUZZ_TREE ${CMAKE_BINARY_DIR}/fuzz-tree)
ExternalProject_Add(jx_fuzz_tree
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${JX_FUZZ_TREE}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${JX_CLANGXX} -DCMAKE_C_COMPILER=clang
             -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJX_FUZZ_BUILD=ON -DJX_BUILD_TESTS=ON -DJX_WERROR=${JX_WERROR}
             -DJX_UNITY_BUILD=${JX_UNITY_BUILD}
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${JX_FUZZ_TREE} --target jx_fuzzers jx_sanitized_tests ${jobs}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)
