# nolvane_unit_test(<name> SOURCES a.cpp ... LIBS lib ...)
# One GoogleTest binary per module; each test case is registered with ctest.
include(GoogleTest)
function(nolvane_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()

# nolvane_e2e_test(<name> <script> [LABELS ...])
# A root-only scenario script that builds its own namespaces.
function(nolvane_e2e_test name script)
  cmake_parse_arguments(T "" "TIMEOUT" "LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND bash ${script})
  set_tests_properties(${name} PROPERTIES LABELS "e2e;${T_LABELS}" TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77
    ENVIRONMENT "NOLVANE_BUILD=${CMAKE_BINARY_DIR};NOLVANE_SRC=${CMAKE_SOURCE_DIR}")
endfunction()
