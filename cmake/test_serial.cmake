# Read by ctest after the end-to-end tests are listed. Tests that keep a
# CPU busy in the server and measure how soon it answers run alone, so the
# other tests of a parallel run do not stretch their deadlines. The cluster
# failovers run six servers and wait on their timeouts: they count as two.
foreach(t IN LISTS test_e2e_TESTS)
  if(t MATCHES "^(ScriptSecurityE2E\\.Long|SlowScripts\\.|MemoryLimitE2E\\.AWriterIsServed)")
    set_tests_properties("${t}" PROPERTIES RUN_SERIAL TRUE)
  elseif(t MATCHES "^ClusterFailover\\.")
    set_tests_properties("${t}" PROPERTIES PROCESSORS 2)
  endif()
endforeach()
