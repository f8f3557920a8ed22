# velk_package(<dir under src> [RECURSE] [DEPS <packages>...] [LIBS <targets>...])
# Builds src/<dir>/*.cpp into the static library velk_<dir with _>, and
# tests/<dir>/*_test.cpp into the test program test_<dir with _>. RECURSE takes
# the sources and tests of the subfolders too (one library split by concern).
function(velk_target_name dir out)
  string(REPLACE "/" "_" n "${dir}")
  set(${out} "velk_${n}" PARENT_SCOPE)
endfunction()

# velk_layer_closure(<dir> <out>): the packages (or engine folders) <dir>
# declared it uses, and theirs.
function(velk_layer_closure dir out)
  get_property(direct GLOBAL PROPERTY VELK_LAYER_DEPS_${dir})
  set(all "")
  foreach(d IN LISTS direct)
    velk_layer_closure("${d}" sub)
    list(APPEND all "${d}" ${sub})
  endforeach()
  list(REMOVE_DUPLICATES all)
  set(${out} "${all}" PARENT_SCOPE)
endfunction()

# velk_layer_check(<target> <dir> <files>...): before <target> builds, fails
# when one of <files> includes a package or engine folder that <dir> did not
# declare (directly or through its dependencies). One scan per library,
# rerun only when one of its files changes.
function(velk_layer_check target dir)
  velk_layer_closure("${dir}" allowed)
  list(JOIN allowed "," allowed_arg)
  set(list_file ${CMAKE_BINARY_DIR}/layers/${target}.files)
  set(stamp ${CMAKE_BINARY_DIR}/layers/${target}.ok)
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${ARGN}")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSELF=${dir} -DALLOWED=${allowed_arg} -DSOURCES=${list_file}
            -DSTAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/layer_check.cmake
    DEPENDS ${ARGN} ${list_file} ${CMAKE_SOURCE_DIR}/cmake/layer_check.cmake
    COMMENT "Checking the includes of ${dir}" VERBATIM)
  add_custom_target(${target}_layers DEPENDS ${stamp})
  add_dependencies(${target} ${target}_layers)
endfunction()

# velk_door_check(<target> <files>...): before the engine folder library
# <target> builds, fails when one of <files> goes round the write door
# (cmake/door_check.cmake). Rerun only when one of its files changes.
function(velk_door_check target)
  set(list_file ${CMAKE_BINARY_DIR}/layers/${target}.door.files)
  set(stamp ${CMAKE_BINARY_DIR}/layers/${target}.door.ok)
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${ARGN}")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR}/src/engine/ -DSOURCES=${list_file} -DSTAMP=${stamp}
            -P ${CMAKE_SOURCE_DIR}/cmake/door_check.cmake
    DEPENDS ${ARGN} ${list_file} ${CMAKE_SOURCE_DIR}/cmake/door_check.cmake
    COMMENT "Checking the writes of ${target} go through the door" VERBATIM)
  add_custom_target(${target}_door DEPENDS ${stamp})
  add_dependencies(${target} ${target}_door)
endfunction()

# velk_unity(<target> <sources>...): with VELK_UNITY, <target> compiles its
# sources in batches of VELK_UNITY_BATCH. A source listed in VELK_UNITY_ALONE
# (paths under the source dir) keeps its own translation unit: its file-local
# names clash with another file of the same library.
function(velk_unity target)
  if(NOT VELK_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELK_UNITY_BATCH})
  foreach(f IN LISTS ARGN)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
    if(rel IN_LIST VELK_UNITY_ALONE)
      set_source_files_properties(${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# velk_lib_pch(<target>): with VELK_PCH, the library <target> takes the
# standard headers from velk_std_pch's precompiled header (one built with
# other optimization flags sets DISABLE_PRECOMPILE_HEADERS: the header would
# not be used).
function(velk_lib_pch target)
  if(VELK_PCH)
    target_precompile_headers(${target} REUSE_FROM velk_std_pch)
  endif()
endfunction()

# velk_test_pch(<target> [<support library>]): with VELK_TEST_PCH, <target>
# uses the precompiled header of the test support library it links
# (velk_testsupport unless named).
function(velk_test_pch target)
  set(from velk_testsupport)
  if(ARGC GREATER 1)
    set(from ${ARGV1})
  endif()
  if(VELK_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()

# velk_tests(<dir> <glob> <library>): tests/<dir>/*_test.cpp (with <glob>
# GLOB_RECURSE, of the subfolders too) as the test program test_<dir with _>.
function(velk_tests dir glob lib)
  if(NOT VELK_TESTS)
    return()
  endif()
  foreach(g IN LISTS VELK_TEST_GROUPS)
    if(dir MATCHES "^${g}/")
      return()  # built into the group's one program by velk_test_group
    endif()
  endforeach()
  file(${glob} tsrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*_test.cpp)
  if(tsrcs)
    velk_target_name("${dir}" name)
    string(REPLACE "velk_" "test_" tname "${name}")
    add_executable(${tname} ${tsrcs})
    velk_unity(${tname} ${tsrcs})
    velk_test_pch(${tname})
    target_link_libraries(${tname} PRIVATE ${lib} velk_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${tname} PRIVATE VELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    gtest_discover_tests(${tname} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# velk_test_group(<dir> <packages>...): the tests of every package under
# tests/<dir>/ as one program test_<dir>, linked with those packages; each
# package in VELK_TEST_GROUPS then builds no test program of its own.
function(velk_test_group dir)
  set(libs "")
  foreach(d IN LISTS ARGN)
    velk_target_name("${d}" dn)
    list(APPEND libs ${dn})
  endforeach()
  set(VELK_TEST_GROUPS "")
  velk_tests("${dir}" GLOB_RECURSE "${libs}")
endfunction()

function(velk_package dir)
  cmake_parse_arguments(P "RECURSE" "" "DEPS;LIBS" ${ARGN})
  set(glob GLOB)
  if(P_RECURSE)
    set(glob GLOB_RECURSE)
  endif()
  velk_target_name("${dir}" name)
  set(deps "")
  foreach(d IN LISTS P_DEPS)
    velk_target_name("${d}" dn)
    list(APPEND deps ${dn})
  endforeach()
  set_property(GLOBAL PROPERTY VELK_LAYER_DEPS_${dir} ${P_DEPS})
  file(${glob} srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    velk_unity(${name} ${srcs})
    velk_lib_pch(${name})
    target_link_libraries(${name} PUBLIC velk_common ${deps} ${P_LIBS})
    file(${glob} hdrs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.h)
    velk_layer_check(${name} "${dir}" ${srcs} ${hdrs})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE velk_common ${deps} ${P_LIBS})
  endif()
  velk_tests("${dir}" ${glob} ${name})
endfunction()

# velk_engine_folder(<folder> [DEPS <engine folders>...]): src/engine/<folder>
# as the static library velk_engine_<folder>, which may include only itself,
# the folders it declares (and theirs) and the packages the engine uses
# (velk_engine_packages, declared before the first folder).
function(velk_engine_folder folder)
  cmake_parse_arguments(P "" "" "DEPS" ${ARGN})
  set(dir engine/${folder})
  set(deps "")
  set(layer_deps "")
  foreach(d IN LISTS P_DEPS)
    list(APPEND deps velk_engine_${d})
    list(APPEND layer_deps engine/${d})
  endforeach()
  if(NOT P_DEPS)
    set(layer_deps engine_packages)  # the bottom floor: the packages it uses
  endif()
  set_property(GLOBAL PROPERTY VELK_LAYER_DEPS_${dir} ${layer_deps})
  set_property(GLOBAL APPEND PROPERTY VELK_ENGINE_FOLDERS ${folder})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp)
  file(GLOB hdrs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.h)
  add_library(velk_engine_${folder} STATIC ${srcs})
  velk_unity(velk_engine_${folder} ${srcs})
  velk_lib_pch(velk_engine_${folder})
  target_link_libraries(velk_engine_${folder} PUBLIC velk_common velk_engine_packages)
  if(VELK_LAYER_CHECK)
    # Strict order: a folder's library links only the folders below it, so a
    # call into a folder above fails the link too.
    target_link_libraries(velk_engine_${folder} PUBLIC ${deps})
    velk_layer_check(velk_engine_${folder} "${dir}" ${srcs} ${hdrs})
    velk_door_check(velk_engine_${folder} ${srcs} ${hdrs})
  endif()
endfunction()

# velk_engine(<top folder>): velk_engine, the whole engine for programs and
# tests; tests/engine/** is its one test program.
function(velk_engine top)
  get_property(folders GLOBAL PROPERTY VELK_ENGINE_FOLDERS)
  add_library(velk_engine INTERFACE)
  if(VELK_LAYER_CHECK)
    # The top folder assembles the rest (the command table, the start-up
    # order, the upward calls): every object of it is linked.
    target_link_libraries(velk_engine INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,velk_engine_${top}>")
  else()
    set(libs "")
    foreach(f IN LISTS folders)
      list(APPEND libs velk_engine_${f})
    endforeach()
    list(JOIN libs "," group)
    target_link_libraries(velk_engine INTERFACE "$<LINK_GROUP:RESCAN,${group}>")
  endif()
  velk_tests(engine GLOB_RECURSE velk_engine)
endfunction()
