# Shared build helpers: {fmt}, GoogleTest, and the qv_library / qv_test / qv_fuzz functions.
include_guard(GLOBAL)

# {fmt} from Debian's libfmt-dev (headers only there). Only its own folder is put on the include
# path so that the cross compilers never see the host's /usr/include.
set(QV_FMT_DIR ${CMAKE_BINARY_DIR}/fmt-include)
if(NOT EXISTS ${QV_FMT_DIR}/fmt/format.h)
  if(NOT EXISTS /usr/include/fmt/format.h)
    message(FATAL_ERROR "{fmt} headers not found: run scripts/setup (libfmt-dev)")
  endif()
  file(COPY /usr/include/fmt DESTINATION ${QV_FMT_DIR})
endif()
# Its compiled part is one library per preset (compiling it into every file that formats, as the
# header-only mode does, about doubled the build's time).
add_library(qv-fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt.cpp)
target_include_directories(qv-fmt SYSTEM PUBLIC ${QV_FMT_DIR})

# GoogleTest from Debian's source package, compiled with this preset's compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

# qv_library(NAME SOURCES ... [DEPS ...]): a static library whose headers live beside
# its sources in src/.
function(qv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC qv-fmt ${A_DEPS})
endfunction()

# The test programs share one precompiled header: GoogleTest, {fmt} and the standard headers
# that nearly every test file includes (parsing them was most of a test file's compile time).
# QV_TEST_COMPILE_OPTIONS: options for the test programs' own files only (linux-i386 gives them
# -Og: their code is checks, and optimising it was nearly half their compile time). Not in
# windows-x64: mingw-w64's g++ 12 linked -Og test files with -O2 libraries into a program that
# crashed in a comparison operator both kinds of file instantiate.
set(QV_TEST_COMPILE_OPTIONS "" CACHE STRING "Compile options of the test programs' own files")
add_library(qv-test-pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
target_link_libraries(qv-test-pch PRIVATE GTest::gtest GTest::gmock qv-fmt)
target_compile_options(qv-test-pch PRIVATE ${QV_TEST_COMPILE_OPTIONS})
target_precompile_headers(qv-test-pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h>
  <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstring> <expected> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
  <thread> <unordered_map> <vector>)

# Every CTest entry of a GoogleTest program runs it through cmake/run-tests, which judges the
# run by the program's own record of its cases (written by the project's test main,
# libs/qv-testing/src/test_main.cpp) as well as by its exit status: an entry that ran no case,
# a case that did not end (a crash, an exit part-way), a program that ended before its last
# case and one that failed outside its cases fail, the cases after a crash still run (the
# program is started again for them), and an entry with skipped cases and no failure ends with
# QV_TEST_SKIP_CODE, so that CTest lists it as not run. The runner starts the program through
# the preset's emulator.
# The system's python3 starts in a tenth of the time of a version manager's shim found first on
# PATH, and the runner starts once per entry. Found once here for every folder.
find_program(QV_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(QV_PYTHON3 python3 NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(QV_TEST_SKIP_CODE 77)
set(QV_TEST_RUNNER ${QV_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/run-tests --skip-code ${QV_TEST_SKIP_CODE}
    --progress-dir ${CMAKE_BINARY_DIR}/Testing/progress)
if(CMAKE_CROSSCOMPILING_EMULATOR MATCHES "wine-run")
  list(APPEND QV_TEST_RUNNER --wine)
endif()
# The runner names every hang itself, before CTest's limit cuts the entry with a bare "Timeout":
# a case (or the stretch before the first case, between two or after the last) that runs for
# longer than QV_TEST_CASE_LIMIT seconds is taken as hung, and an entry is ended at its own time
# limit (QV_TEST_CASE_LIMIT for an entry of one case, QV_TEST_SHARD_LIMIT for a shard); CTest's
# TIMEOUT of the entry lies QV_TEST_LIMIT_MARGIN seconds past that, time for the runner to end
# the program's process group and report.
set(QV_TEST_CASE_LIMIT 600)
set(QV_TEST_SHARD_LIMIT 1200)
set(QV_TEST_LIMIT_MARGIN 60)

# qv_test_runner(OUT TIME_LIMIT [CASE_LIMIT]): the runner's command with those limits (seconds;
# the case limit is QV_TEST_CASE_LIMIT by default).
function(qv_test_runner out time_limit)
  set(case_limit ${QV_TEST_CASE_LIMIT})
  if(ARGC GREATER 2)
    set(case_limit ${ARGV2})
  endif()
  set(${out} ${QV_TEST_RUNNER} --case-limit ${case_limit} --time-limit ${time_limit} PARENT_SCOPE)
endfunction()

# qv_test_entry(TEST TARGET [TIME_LIMIT seconds] [CASE_LIMIT seconds] [ARGS ...]): the CTest entry
# TEST that runs the GoogleTest program TARGET with ARGS through cmake/run-tests (and the
# preset's emulator), with the test run's fixtures (the Wine prefix and display). The time limit
# is QV_TEST_CASE_LIMIT by default (an entry of one case); CTest's TIMEOUT follows from it.
function(qv_test_entry test target)
  cmake_parse_arguments(A "" "TIME_LIMIT;CASE_LIMIT" "" ${ARGN})
  if(NOT A_TIME_LIMIT)
    set(A_TIME_LIMIT ${QV_TEST_CASE_LIMIT})
  endif()
  if(NOT A_CASE_LIMIT)
    set(A_CASE_LIMIT ${QV_TEST_CASE_LIMIT})
  endif()
  qv_test_runner(runner ${A_TIME_LIMIT} ${A_CASE_LIMIT})
  add_test(NAME ${test} COMMAND ${runner} -- ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${target}>
           ${A_UNPARSED_ARGUMENTS})
  math(EXPR timeout "${A_TIME_LIMIT} + ${QV_TEST_LIMIT_MARGIN}")
  set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE ${QV_TEST_SKIP_CODE} TIMEOUT ${timeout})
  if(QV_TEST_FIXTURES)
    set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED "${QV_TEST_FIXTURES}")
  endif()
endfunction()

# qv_test(NAME SOURCES ... [DEPS ...] [SHARDS n] [OWN_PROCESS test ...] [EXCLUDE test ...]
#         [PER_CASE]): a GoogleTest program registered with CTest.
# A process is expensive under qemu-i386 and Wine, and with the sanitizers' start-up natively
# (linux-x64 spent four fifths of its test time starting one process per case), so a program
# runs whole, split into SHARDS processes (by default one per four source files, at most eight)
# through GoogleTest's sharding: CTest names each shard (NAME/1of3), the program's output names
# each case, and a failure's output lists the failed cases by name. OWN_PROCESS names cases
# (GoogleTest filters) that need a fresh process, such as those that own a switch read once per
# process or start this program again, and cases that this build skips (so that CTest names them
# as not run rather than a whole shard): each runs alone, as the entry NAME/<filter>. EXCLUDE names
# cases that the shards leave to entries of their own (registered by the library with the
# environment they need). PER_CASE keeps one process per case for a whole program (the
# synthetic game's runs); QV_TEST_PER_CASE does so for every program (for work on one test).
option(QV_TEST_PER_CASE "Register every test case as its own CTest entry and process" OFF)
function(qv_test name)
  cmake_parse_arguments(A "PER_CASE" "SHARDS" "SOURCES;DEPS;OWN_PROCESS;EXCLUDE" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE qv-test-main GTest::gmock ${A_DEPS})
  target_compile_options(${name} PRIVATE ${QV_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM qv-test-pch)
  # Under Wine the tests find the host's tools as judges through the links that qv-wine-tool
  # makes (libs/qv-testing): building one test program builds them too.
  if(WIN32 AND CMAKE_CROSSCOMPILING_EMULATOR MATCHES "wine-run" AND QV_RUN_TESTS)
    add_dependencies(${name} qv-wine-tool)
  endif()
  if(NOT QV_RUN_TESTS)
    return()
  endif()
  set(environment "QV_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(QV_TEST_PER_CASE OR A_PER_CASE)
    # The runner stands before the emulator in each case's command, and judges the listing of
    # the cases too (a listing that names no case fails the run instead of leaving no entry).
    qv_test_runner(runner ${QV_TEST_CASE_LIMIT})
    math(EXPR timeout "${QV_TEST_CASE_LIMIT} + ${QV_TEST_LIMIT_MARGIN}")
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${runner};--;${CMAKE_CROSSCOMPILING_EMULATOR}")
    set(excluded ${A_EXCLUDE})
    set(filter)
    if(excluded)
      list(JOIN excluded ":" excluded)
      set(filter TEST_FILTER -${excluded})
    endif()
    # (A property's empty value would shift the pairs of names and values that follow it.)
    set(properties ENVIRONMENT "${environment}" SKIP_RETURN_CODE ${QV_TEST_SKIP_CODE} TIMEOUT ${timeout})
    if(QV_TEST_FIXTURES)
      list(APPEND properties FIXTURES_REQUIRED "${QV_TEST_FIXTURES}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${filter} PROPERTIES ${properties})
    return()
  endif()
  set(shards ${A_SHARDS})
  if(NOT shards)
    list(LENGTH A_SOURCES files)
    math(EXPR shards "(${files} + 3) / 4")
    if(shards GREATER 8)
      set(shards 8)
    endif()
  endif()
  set(filter)
  set(excluded ${A_OWN_PROCESS} ${A_EXCLUDE})
  if(excluded)
    list(JOIN excluded ":" excluded)
    set(filter --gtest_filter=-${excluded})
  endif()
  # A shard runs many cases: its time limit is that of a whole program, not of one case (a case
  # alone keeps QV_TEST_CASE_LIMIT).
  foreach(index RANGE 1 ${shards})
    math(EXPR shard "${index} - 1")
    qv_test_entry(${name}/${index}of${shards} ${name} TIME_LIMIT ${QV_TEST_SHARD_LIMIT} ${filter})
    set_tests_properties(${name}/${index}of${shards} PROPERTIES
      ENVIRONMENT "${environment};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}")
  endforeach()
  foreach(pattern IN LISTS A_OWN_PROCESS)
    qv_test_entry(${name}/${pattern} ${name} --gtest_filter=${pattern})
    set_tests_properties(${name}/${pattern} PROPERTIES ENVIRONMENT "${environment}")
  endforeach()
endfunction()

# QV_LIBFUZZER: a build of the portable libraries whose fuzz targets link with clang's
# libFuzzer (coverage-guided, ASan and UBSan), for long runs by hand; see fuzz/build-libfuzzer.
# clang 16 has what libstdc++ 12's <expected> needs but still announces the older concepts
# level, so the level is set here.
option(QV_LIBFUZZER "Fuzz targets link with libFuzzer (configure with clang++-16)" OFF)
if(QV_LIBFUZZER)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -D__cpp_concepts=202002L -Wno-macro-redefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# qv_fuzz(NAME SOURCE file [DEPS ...] [CORPUS dir] [RUNS n]): a fuzz target built with the
# project's own driver. The test runs every file of the corpus and n mutated inputs; the
# same entry point links with libFuzzer for longer runs by hand (QV_LIBFUZZER).
function(qv_fuzz name)
  cmake_parse_arguments(A "" "SOURCE;CORPUS;RUNS" "DEPS" ${ARGN})
  if(NOT A_RUNS)
    set(A_RUNS 2000)
  endif()
  add_executable(${name} ${A_SOURCE})
  target_link_libraries(${name} PRIVATE qv-fuzz-driver ${A_DEPS})
  if(QV_LIBFUZZER)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endif()
  if(QV_RUN_TESTS)
    set(corpus)
    if(A_CORPUS)
      set(corpus ${A_CORPUS})
    endif()
    add_test(NAME ${name} COMMAND ${name} --runs ${A_RUNS} ${corpus})
    if(QV_TEST_FIXTURES)
      set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${QV_TEST_FIXTURES}")
    endif()
  endif()
endfunction()

# qv_split_sources(DIR LIB TESTS FUZZ): every DIR/**/*.cpp sorted into library sources,
# *_test.cpp and *_fuzz.cpp. Files named *_win32.cpp or *_win32_test.cpp talk to Windows
# itself: only the Windows builds compile them.
function(qv_split_sources dir lib_out test_out fuzz_out)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT WIN32)
    list(FILTER all EXCLUDE REGEX "_win32(_test)?\\.cpp$")
  endif()
  set(lib)
  set(tests)
  set(fuzz)
  foreach(f IN LISTS all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz ${f})
    else()
      list(APPEND lib ${f})
    endif()
  endforeach()
  set(${lib_out} ${lib} PARENT_SCOPE)
  set(${test_out} ${tests} PARENT_SCOPE)
  set(${fuzz_out} ${fuzz} PARENT_SCOPE)
endfunction()

# QV_SYSTEM_TESTS_ONLY (windows-x64): the portable logic is tested in the Linux presets; this
# build compiles and runs only the tests of Windows code (*_win32_test.cpp) and those a library
# names as SYSTEM_TESTS: tests of code whose behaviour depends on the system (paths, files,
# threads, clocks). Fuzz targets are left out there too.
option(QV_SYSTEM_TESTS_ONLY "Build only the tests of Windows code and of system-dependent code" OFF)

# qv_tests_and_fuzz(LIB TESTS FUZZ [TEST_DEPS ...] [SYSTEM_TESTS file ...] [OWN_PROCESS test ...]
#                   [EXCLUDE test ...] [SHARDS n]):
# the test program LIB-tests from the test sources, and one fuzz target LIB-fuzz-<module> per
# fuzz source, run on the files of fuzz-corpus/<module>/ beside src/ when that folder exists.
# SYSTEM_TESTS names test files (without folder) that also run in windows-x64.
function(qv_tests_and_fuzz lib)
  cmake_parse_arguments(A "" "SHARDS" "TESTS;FUZZ;TEST_DEPS;SYSTEM_TESTS;OWN_PROCESS;EXCLUDE" ${ARGN})
  if(QV_SYSTEM_TESTS_ONLY)
    set(kept)
    foreach(f IN LISTS A_TESTS)
      get_filename_component(file ${f} NAME)
      if(file MATCHES "_win32_test\\.cpp$" OR file IN_LIST A_SYSTEM_TESTS)
        list(APPEND kept ${f})
      endif()
    endforeach()
    set(A_TESTS ${kept})
    set(A_FUZZ)
  endif()
  if(A_TESTS)
    qv_test(${lib}-tests SOURCES ${A_TESTS} DEPS ${lib} qv-testing ${A_TEST_DEPS} OWN_PROCESS ${A_OWN_PROCESS}
            EXCLUDE ${A_EXCLUDE} SHARDS ${A_SHARDS})
  endif()
  foreach(f IN LISTS A_FUZZ)
    get_filename_component(stem ${f} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" module ${stem})
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz-corpus/${module})
    if(EXISTS ${corpus})
      qv_fuzz(${lib}-fuzz-${module} SOURCE ${f} DEPS ${lib} ${A_TEST_DEPS} CORPUS ${corpus})
    else()
      qv_fuzz(${lib}-fuzz-${module} SOURCE ${f} DEPS ${lib} ${A_TEST_DEPS})
    endif()
  endforeach()
endfunction()

# qv_module(NAME [PORTABLE] [DEPS ...] [TEST_DEPS ...] [SYSTEM_TESTS ...] [OWN_PROCESS ...] [EXCLUDE ...]
#           [SHARDS n]): the
# usual shape of a library folder:
# the sources of src/ make the library, its tests and its fuzz targets. Without PORTABLE the
# library is built only with the guest (QV_GUEST: the runtime and what stands on it).
function(qv_module name)
  cmake_parse_arguments(A "PORTABLE" "SHARDS" "DEPS;TEST_DEPS;SYSTEM_TESTS;OWN_PROCESS;EXCLUDE" ${ARGN})
  if(NOT QV_GUEST AND NOT A_PORTABLE)
    return()
  endif()
  qv_split_sources(${CMAKE_CURRENT_SOURCE_DIR}/src lib_sources test_sources fuzz_sources)
  qv_library(${name} SOURCES ${lib_sources} DEPS ${A_DEPS})
  qv_tests_and_fuzz(${name} TESTS ${test_sources} FUZZ ${fuzz_sources} TEST_DEPS ${A_TEST_DEPS}
    SYSTEM_TESTS ${A_SYSTEM_TESTS} OWN_PROCESS ${A_OWN_PROCESS} EXCLUDE ${A_EXCLUDE} SHARDS ${A_SHARDS})
endfunction()
