# Helpers shared by every module's CMakeLists.txt.
#
#   pelto_module(NAME base SOURCES a.cpp b.cpp DEPS fmt::fmt PUBLIC_DEPS ...)
#     defines the static library pelto_<NAME> with src/ as its include root, so
#     headers are included as "base/error.h".
#   pelto_test(NAME base SOURCES x_test.cpp DEPS pelto_base FIXTURES servers)
#     defines the GoogleTest binary <NAME>_test and registers its cases with CTest; with
#     FIXTURES, every case requires those CTest fixtures (FIXTURES_REQUIRED).

# One precompiled header for the heavy headers nearly every file includes, shared by all
# targets. A precompiled header is only taken by files compiled with the same code
# generation flags and thread macros, so every file of the tree is built with -fPIC and
# -pthread (executables included).
add_compile_options(-fPIC -pthread)
add_link_options(-pthread)
option(PELTO_PCH "Share one precompiled header across targets" ON)
if(PELTO_PCH AND NOT TARGET pelto_pch)
  file(WRITE ${CMAKE_BINARY_DIR}/pelto_pch.cpp "// precompiled header carrier\n")
  add_library(pelto_pch OBJECT ${CMAKE_BINARY_DIR}/pelto_pch.cpp)
  target_link_libraries(pelto_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(pelto_pch PRIVATE
    <nlohmann/json.hpp> <fmt/format.h>
    <expected> <functional> <map> <memory> <mutex> <optional> <string> <string_view> <vector>)
endif()

# Test files are compiled at -Og: they are built far more often than they run long, and
# -Og costs about half of -O2 in compile time. The code under test keeps the build type's
# flags. Tests get a precompiled header of their own, since a header is only taken by
# files built with the flags it was built with; it holds GoogleTest too.
set(PELTO_TEST_OPTIONS -Og)
if(PELTO_PCH AND PELTO_BUILD_TESTS AND NOT TARGET pelto_pch_test)
  file(WRITE ${CMAKE_BINARY_DIR}/pelto_pch_test.cpp "// precompiled header carrier for the tests\n")
  add_library(pelto_pch_test OBJECT ${CMAKE_BINARY_DIR}/pelto_pch_test.cpp)
  target_compile_options(pelto_pch_test PRIVATE ${PELTO_TEST_OPTIONS})
  target_link_libraries(pelto_pch_test PUBLIC fmt::fmt nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
  target_precompile_headers(pelto_pch_test PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp> <fmt/format.h>
    <expected> <functional> <map> <memory> <mutex> <optional> <string> <string_view> <vector>)
endif()

function(pelto_use_pch target)
  if(PELTO_PCH)
    target_precompile_headers(${target} REUSE_FROM pelto_pch)
    # The header's users must see the same library macros it was built with.
    target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  endif()
endfunction()

function(pelto_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(pelto_${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(pelto_${M_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(pelto_${M_NAME} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  pelto_use_pch(pelto_${M_NAME})
endfunction()

function(pelto_test)
  if(NOT PELTO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;TIMEOUT;FIXTURES" "SOURCES;DEPS" ${ARGN})
  add_executable(${T_NAME}_test ${T_SOURCES})
  target_link_libraries(${T_NAME}_test PRIVATE ${T_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_options(${T_NAME}_test PRIVATE ${PELTO_TEST_OPTIONS})
  if(PELTO_PCH)
    target_precompile_headers(${T_NAME}_test REUSE_FROM pelto_pch_test)
    target_link_libraries(${T_NAME}_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  endif()
  target_compile_definitions(${T_NAME}_test PRIVATE
    PELTO_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
    PELTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(fixture_properties "")
  if(T_FIXTURES)
    set(fixture_properties FIXTURES_REQUIRED ${T_FIXTURES})
  endif()
  gtest_discover_tests(${T_NAME}_test
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${fixture_properties}
    DISCOVERY_TIMEOUT 60)
endfunction()
