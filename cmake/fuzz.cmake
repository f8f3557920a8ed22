# velk_fuzz_target(<name> SOURCES <files>... [LIBS <targets>...])
# tests/fuzz/<name>_fuzz.cpp defines LLVMFuzzerTestOneInput. With VELK_FUZZ
# (clang) it becomes the libFuzzer program fuzz_<name>; in the test build the
# same entry point replays tests/fuzz/corpus/<name>/ as the GoogleTest program
# test_fuzz_<name>, so the corpus runs on g++ with no clang.
function(velk_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(VELK_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  elseif(VELK_TESTS)
    # The replay compiles once; each program names its corpus in a one-line
    # source of its own.
    if(NOT TARGET velk_fuzz_replay)
      add_library(velk_fuzz_replay OBJECT ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
      target_link_libraries(velk_fuzz_replay PUBLIC velk_common GTest::gtest)
    endif()
    set(corpus_src ${CMAKE_CURRENT_BINARY_DIR}/corpus_${name}.cpp)
    file(CONFIGURE OUTPUT ${corpus_src}
      CONTENT "extern const char kFuzzCorpus[] = \"${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name}\";\n")
    add_executable(test_fuzz_${name} ${F_SOURCES} ${corpus_src})
    target_link_libraries(test_fuzz_${name} PRIVATE ${F_LIBS} velk_fuzz_replay GTest::gtest GTest::gtest_main)
    gtest_discover_tests(test_fuzz_${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
