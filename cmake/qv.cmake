# Shared build helpers: {fmt}, GoogleTest, and the qv_library / qv_test / qv_fuzz functions.
include_guard(GLOBAL)

# {fmt}, header-only, from Debian's libfmt-dev. Only its own folder is put on the include
# path so that the cross compilers never see the host's /usr/include.
set(QV_FMT_DIR ${CMAKE_BINARY_DIR}/fmt-include)
if(NOT EXISTS ${QV_FMT_DIR}/fmt/format.h)
  if(NOT EXISTS /usr/include/fmt/format.h)
    message(FATAL_ERROR "{fmt} headers not found: run scripts/setup (libfmt-dev)")
  endif()
  file(COPY /usr/include/fmt DESTINATION ${QV_FMT_DIR})
endif()
add_library(qv-fmt INTERFACE)
target_include_directories(qv-fmt SYSTEM INTERFACE ${QV_FMT_DIR})
target_compile_definitions(qv-fmt INTERFACE FMT_HEADER_ONLY=1)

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

# qv_test(NAME SOURCES ... [DEPS ...]): a GoogleTest program registered with CTest.
function(qv_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${A_DEPS})
  if(QV_RUN_TESTS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "QV_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}" FIXTURES_REQUIRED "${QV_TEST_FIXTURES}")
  endif()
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

# qv_tests_and_fuzz(LIB TESTS FUZZ [TEST_DEPS ...]): the test program LIB-tests from the test
# sources, and one fuzz target LIB-fuzz-<module> per fuzz source, run on the files of
# fuzz-corpus/<module>/ beside src/ when that folder exists.
function(qv_tests_and_fuzz lib)
  cmake_parse_arguments(A "" "" "TESTS;FUZZ;TEST_DEPS" ${ARGN})
  if(A_TESTS)
    qv_test(${lib}-tests SOURCES ${A_TESTS} DEPS ${lib} qv-testing ${A_TEST_DEPS})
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

# qv_module(NAME [PORTABLE] [DEPS ...] [TEST_DEPS ...]): the usual shape of a library folder:
# the sources of src/ make the library, its tests and its fuzz targets. Without PORTABLE the
# library is built only with the guest (QV_GUEST: the runtime and what stands on it).
function(qv_module name)
  cmake_parse_arguments(A "PORTABLE" "" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT QV_GUEST AND NOT A_PORTABLE)
    return()
  endif()
  qv_split_sources(${CMAKE_CURRENT_SOURCE_DIR}/src lib_sources test_sources fuzz_sources)
  qv_library(${name} SOURCES ${lib_sources} DEPS ${A_DEPS})
  qv_tests_and_fuzz(${name} TESTS ${test_sources} FUZZ ${fuzz_sources} TEST_DEPS ${A_TEST_DEPS})
endfunction()
