option(VU_TEST_PER_CASE "Register each GoogleTest test as a CTest test of its own (ctest -R Suite.Name)"
       OFF)

# vu_add_test(NAME sources...): one GoogleTest program, linked with the module internals and the
# runtime (the tests run the module inside a real host), registered with CTest as one test that
# runs the program once: a CTest test is a process, and starting the program again for each of
# its tests costs more than the tests. The program prints only its failed tests, each by name,
# and its summary (--gtest_brief=1), so that a failure's output names the tests that failed. With
# VU_TEST_PER_CASE each of its tests is a CTest test of its own instead.
function(vu_add_test name)
  if(NOT VU_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE vu_test_support vu_module vu_runtime GTest::gtest GTest::gmock)
  if(VU_TEST_PER_CASE)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "VU_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "VU_SOURCE_DIR=${CMAKE_SOURCE_DIR}" LABELS unit)
  endif()
endfunction()
