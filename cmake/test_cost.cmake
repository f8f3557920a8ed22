# Read by ctest after the tests are listed: the seconds each test takes on a
# sanitized build run on two cores, as COST, so that a parallel run starts
# the longest first and the short ones fill the end. A test missing from the
# table takes its program's usual figure: the end-to-end programs' tests
# start before the unit tests. Once a run has written
# Testing/Temporary/CTestCostData.txt, ctest orders by its own figures.
# The long tests that keep a core busy all along (the client, the server or
# both) count as two of the run's slots (`make test` runs two slots a core):
# two of them share two cores, not four, so none runs at a quarter speed
# towards its time-out.
set(velk_e2e_cost 2)
set(velk_costs
  MemoryLimitE2E.FailedAllocationFreesWhatTheCommandBuilt 34
  MemoryLimitE2E.FailedAllocationLeavesTheReplicaAndTheFileAlike 39
  ClientBounds.WhatAClientKeepsOrBuildsStaysBounded 31
  SentinelCommands.ForgedHellosAndUnreadableLines 29
  MemoryLimitE2E.GrowthNoArgumentPaysForIsAdmittedAgainstTheLimit 22
  MemoryLimitE2E.LargeFreesGoBackToTheSystem 21
  "Links/SentinelFailover.KillOfTheMasterPromotesAReplica/Plain  # GetParam() = false" 20
  "Links/SentinelFailover.KillOfTheMasterPromotesAReplica/Tls  # GetParam() = true" 20
  SaveCutModel.SnapshotHoldsTheKeyspaceAtItsCut 13
  ScriptSecurityE2E.LibraryCallsKeepTheirArgumentsAcrossCallbacks 28
  Robust.RandomProgramsEndInResultOrError 10
  MemoryLimitE2E.AWriterIsServedWhileAnUnlinkedSetIsFreed 20
  OutOfMemoryE2E.SeededFaultsLoseNoAcknowledgedWrite 30
  # A quarter of what a run on a loaded machine took.
  HostileE2E.OneCommandCannotBuildAReplyWithoutBound 50
  HostileE2E.ClientThatNeverReadsIsClosedAtTheOutputCeiling 18
  FileNames.AStartWithANameThatCannotBeAPlainFileIsRefusedAndMovesNothing 20
  ScriptSecurityE2E.ScriptAllocationsCountAgainstTheBudget 20
  HostileE2E.MemoryLimitIsCheckedAgainstACurrentFigure 20
  MemoryLimitE2E.FailedFirstAddLeavesNoEmptyKey 18
  HostileE2E.ManyPatternsOfOneClient 16
  MemoryLimitE2E.EvictionInsideACommandSparesTheKeysItHolds 16
  MemoryLimitE2E.WritesGrowingPastTheirArgumentsKeepTheLimit 15
)

set(velk_core_bound
  MemoryLimitE2E.FailedAllocationFreesWhatTheCommandBuilt
  ClientBounds.WhatAClientKeepsOrBuildsStaysBounded
  MemoryLimitE2E.FailedAllocationLeavesTheReplicaAndTheFileAlike
)

get_cmake_property(velk_vars VARIABLES)
list(FILTER velk_vars INCLUDE REGEX "^test_.*_TESTS$")
foreach(v IN LISTS velk_vars)
  set(default 0)
  if(v MATCHES "^test_e2e")
    set(default ${velk_e2e_cost})
  endif()
  foreach(t IN LISTS ${v})
    set(cost ${default})
    list(FIND velk_costs "${t}" at)
    if(at GREATER -1)
      math(EXPR at "${at} + 1")
      list(GET velk_costs ${at} cost)
    endif()
    if(cost GREATER 0)
      set_tests_properties("${t}" PROPERTIES COST ${cost})
    endif()
    list(FIND velk_core_bound "${t}" at)
    if(at GREATER -1)
      set_tests_properties("${t}" PROPERTIES PROCESSORS 2)
    endif()
  endforeach()
endforeach()
