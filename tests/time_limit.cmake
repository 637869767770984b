# Every test has a time limit, so that one that hangs fails, and ctest says
# so ("***Timeout", with the output so far), instead of holding the run past
# CI's. A directory that includes this file gets the limit on every test it
# adds that sets none of its own, whenever it adds it: the limits are set
# once the directory has been read. Tests that GoogleTest finds at build time
# take QUILTER_UNIT_TEST_TIMEOUT through gtest_discover_tests.
#
# Sized for a 2-core machine: there the longest entry, the end-to-end suite
# under ASan (scripts/fuzz), takes about 70 s, and the rest of any build
# under 35 s; entries that take longer (the suite under wine) set their own.
set(QUILTER_TEST_TIMEOUT 300 CACHE STRING "Seconds a test may take before it fails")
set(QUILTER_UNIT_TEST_TIMEOUT 120 CACHE STRING "Seconds a unit test may take before it fails")

function(quilter_limit_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} TIMEOUT limit)
    if(NOT limit)
      set_tests_properties(${test} PROPERTIES TIMEOUT ${QUILTER_TEST_TIMEOUT})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL quilter_limit_tests)

# A test that every other one, discovered ones included, has a limit: a
# new kind of entry without one fails it instead of hanging some day.
function(quilter_check_time_limits)
  add_test(NAME every_test_has_a_time_limit
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/check_time_limits.py
            ${CMAKE_CTEST_COMMAND} ${PROJECT_BINARY_DIR})
endfunction()
