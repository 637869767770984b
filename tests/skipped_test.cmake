# A test this machine cannot run is registered all the same, as one that
# prints why and shows as skipped in ctest's summary, so that a missing tool
# never makes a test vanish unseen; configuring says why too, since ctest
# shows no output of a skipped test.
function(quilter_skipped_test name reason)
  message(NOTICE "Test ${name} will be skipped: ${reason}")
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "skipped: ${reason}")
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "^skipped: ")
endfunction()
