# Helpers that keep every package's CMakeLists.txt to a few lines.
#
#   quorvin_package(<target> SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...])
#     One static library per package directory; its tests (name_test.cpp files) become one
#     executable <target>_test run by ctest. Tests find fixtures through QUORVIN_TESTDATA.
#
#   quorvin_fuzz(<name> SOURCE <file> DEPS ... CORPUS <dir>)
#     A LLVMFuzzerTestOneInput target, named *_fuzz. Normal builds link it with a replay driver
#     that ctest runs over the seed corpus; -DQUORVIN_FUZZ=ON (clang) links it with libFuzzer
#     instead and writes <name>.corpus beside it, naming the seed corpus for scripts/fuzz-run.sh.
#
#   quorvin_add_test(<name> <executable target> [ARGS ...])
#     A ctest test that runs a GoogleTest executable through scripts/testrun.py, which keeps a
#     test's leftover processes from holding up the run, prints a hung test's stacks, and writes
#     test-results/<name>.json (counts, skipped tests and their reasons) for scripts/testreport.py.
#
#   quorvin_bench(<name> SOURCES ... DEPS ...)
#     A Google Benchmark executable, built with -DQUORVIN_BENCH=ON and never run by ctest.

function(quorvin_add_test name exe)
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/testrun.py
           --results ${PROJECT_BINARY_DIR}/test-results/${name}.json $<TARGET_FILE:${exe}> ${ARGN})
endfunction()

function(quorvin_package target)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(${target} STATIC ${P_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${target} PUBLIC ${P_DEPS})
  if(P_TESTS AND QUORVIN_TESTS)
    add_executable(${target}_test ${P_TESTS})
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_test PRIVATE
      QUORVIN_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    quorvin_add_test(${target} ${target}_test)
    quorvin_test_pch(${target}_test)
  endif()
endfunction()

# Every test includes GoogleTest and GoogleMock; parsing them once for all tests saves a good
# third of a cold build. The header is built by quorvin_test_pch, whose flags all tests share.
function(quorvin_test_pch target)
  if(NOT TARGET quorvin_test_pch)
    add_library(quorvin_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
    target_link_libraries(quorvin_test_pch PUBLIC GTest::gmock)
    target_precompile_headers(quorvin_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM quorvin_test_pch)
endfunction()

function(quorvin_fuzz name)
  cmake_parse_arguments(P "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  if(NOT name MATCHES "_fuzz$")
    message(FATAL_ERROR "fuzz target ${name}: the name must end in _fuzz")
  endif()
  # Outside the fuzz configuration a fuzz target is a test (its corpus replayed).
  if(NOT QUORVIN_FUZZ AND NOT QUORVIN_TESTS)
    return()
  endif()
  add_executable(${name} ${P_SOURCE})
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  if(QUORVIN_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus ${P_CORPUS})
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay.cpp)
    # Not a GoogleTest executable: no results file.
    add_test(NAME ${name}_corpus COMMAND ${PROJECT_SOURCE_DIR}/scripts/testrun.py $<TARGET_FILE:${name}> ${P_CORPUS})
  endif()
endfunction()

function(quorvin_bench name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QUORVIN_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY QUORVIN_BENCHES ${name})
endfunction()

# Adds every immediate subdirectory that has a CMakeLists.txt, so a new package only needs its own.
macro(quorvin_subdirectories)
  file(GLOB _qv_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _qv_children)
  foreach(_qv_child ${_qv_children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_qv_child}/CMakeLists.txt)
      add_subdirectory(${_qv_child})
    endif()
  endforeach()
endmacro()
