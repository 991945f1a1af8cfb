# Helpers shared by every module's CMakeLists.txt.
#
#   pelto_module(NAME base SOURCES a.cpp b.cpp DEPS fmt::fmt PUBLIC_DEPS ...)
#     defines the static library pelto_<NAME> with src/ as its include root, so
#     headers are included as "base/error.h".
#   pelto_test(NAME base SOURCES x_test.cpp DEPS pelto_base)
#     defines the GoogleTest binary <NAME>_test and registers its cases with CTest.

function(pelto_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(pelto_${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(pelto_${M_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(pelto_${M_NAME} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  set_target_properties(pelto_${M_NAME} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

function(pelto_test)
  if(NOT PELTO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${T_NAME}_test ${T_SOURCES})
  target_link_libraries(${T_NAME}_test PRIVATE ${T_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${T_NAME}_test PRIVATE
    PELTO_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
    PELTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${T_NAME}_test
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
