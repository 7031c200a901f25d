# The fuzz targets need clang's libFuzzer and their own instrumented build of the libraries,
# so a second tree is configured with clang and its targets run as tests of this one.
find_program(JX_CLANGXX clang++)
set(JX_FUZZ_TREE "")
if(NOT JX_FUZZ OR NOT JX_CLANGXX)
  message(STATUS "Fuzzers: off (JX_FUZZ=${JX_FUZZ}, clang++: ${JX_CLANGXX})")
  return()
endif()
include(ExternalProject)
set(JX_FUZZ_TREE ${CMAKE_BINARY_DIR}/fuzz-tree)
ExternalProject_Add(jx_fuzz_tree
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${JX_FUZZ_TREE}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${JX_CLANGXX} -DCMAKE_C_COMPILER=clang
             -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJX_FUZZ_BUILD=ON -DJX_BUILD_TESTS=OFF -DJX_WERROR=${JX_WERROR}
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${JX_FUZZ_TREE} --target jx_fuzzers
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)
