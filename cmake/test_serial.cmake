# Read by ctest after the end-to-end tests are listed: tests that keep a
# CPU busy in the server and measure how soon it answers run alone, so the
# other tests of a parallel run do not stretch their deadlines.
foreach(t IN LISTS test_e2e_TESTS)
  if(t MATCHES "^(ScriptSecurityE2E\\.Long|SlowScripts\\.|EvictionE2E\\.NoEviction)")
    set_tests_properties("${t}" PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
