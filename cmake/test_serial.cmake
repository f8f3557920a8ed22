# Read by ctest after the end-to-end tests are listed and test_cost.cmake
# has set their order: the tests that take more than one of the run's slots
# (`make test` runs two slots a core).
# - Tests that keep a CPU busy in the server and measure how soon it answers
#   run alone, so the other tests of a parallel run do not stretch their
#   deadlines.
# - The long tests that keep a core busy all along (the client, the server
#   or both) count as two: two of them share two cores, not four, so none
#   runs at a quarter speed towards its time-out. So do the cluster
#   failovers, which run six servers and wait on their timeouts.
# Both start first, longest first (the tests that run alone before the
# rest): ctest starts a test only when it has all the slots the test takes,
# so one that takes more than one would otherwise wait for the end of the
# run and leave cores idle there.
set(velk_two_slots
  MemoryLimitE2E.FailedAllocationFreesWhatTheCommandBuilt
  ClientBounds.WhatAClientKeepsOrBuildsStaysBounded
  MemoryLimitE2E.FailedAllocationLeavesTheReplicaAndTheFileAlike
)
foreach(t IN LISTS test_e2e_TESTS)
  set(first "")
  list(FIND velk_two_slots "${t}" listed)
  if(t MATCHES "^(ScriptSecurityE2E\\.Long|SlowScripts\\.|MemoryLimitE2E\\.AWriterIsServed)")
    set_tests_properties("${t}" PROPERTIES RUN_SERIAL TRUE)
    set(first 2000)
  elseif(t MATCHES "^ClusterFailover\\." OR listed GREATER -1)
    set_tests_properties("${t}" PROPERTIES PROCESSORS 2)
    set(first 1000)
  endif()
  if(first)
    velk_cost("${t}" cost)
    string(REGEX MATCH "^[0-9]+" cost "${cost}")
    math(EXPR cost "${first} + 0${cost}")
    set_tests_properties("${t}" PROPERTIES COST ${cost})
  endif()
endforeach()
