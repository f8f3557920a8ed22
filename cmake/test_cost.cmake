# Read by ctest after the tests are listed: the seconds each test took on a
# sanitized build run on two cores (cmake/test_costs.txt, written by
# scripts/test_costs.sh from such a run), as COST, so that a parallel run
# starts the longest first and the short ones fill the end. A test missing
# from the file takes its program's usual figure: the end-to-end programs'
# tests start before the unit tests. Once a run has written
# Testing/Temporary/CTestCostData.txt, ctest orders the tests given no
# figure by its own. test_serial.cmake then moves the tests that take more
# than one slot to the front.
set(velk_e2e_cost 2)
set(velk_cost_names "")
set(velk_cost_values "")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/test_costs.txt velk_cost_lines)
foreach(line IN LISTS velk_cost_lines)
  if(line MATCHES "^([0-9.]+)\t(.+)$")
    list(APPEND velk_cost_values "${CMAKE_MATCH_1}")
    list(APPEND velk_cost_names "${CMAKE_MATCH_2}")
  endif()
endforeach()

# velk_cost(<test> <out>): the whole seconds the file gives <test>, or "".
function(velk_cost t out)
  set(cost "")
  list(FIND velk_cost_names "${t}" at)
  if(at GREATER -1)
    list(GET velk_cost_values ${at} cost)
  endif()
  set(${out} "${cost}" PARENT_SCOPE)
endfunction()

get_cmake_property(velk_vars VARIABLES)
list(FILTER velk_vars INCLUDE REGEX "^test_.*_TESTS$")
foreach(v IN LISTS velk_vars)
  set(default 0)
  if(v MATCHES "^test_e2e")
    set(default ${velk_e2e_cost})
  endif()
  foreach(t IN LISTS ${v})
    velk_cost("${t}" cost)
    if(cost STREQUAL "")
      set(cost ${default})
    endif()
    if(NOT cost EQUAL 0)
      set_tests_properties("${t}" PROPERTIES COST ${cost})
    endif()
  endforeach()
endforeach()
