# vu_add_test(NAME sources...): one GoogleTest program, linked with the module internals and the
# runtime (the tests run the module inside a real host), registered with CTest.
function(vu_add_test name)
  if(NOT VU_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE vu_test_support vu_module vu_runtime GTest::gtest GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "VU_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
