# kiv_library(NAME DIR DEPS...) builds one static library from every .cpp below DIR
# except *_test.cpp, and one test binary from the *_test.cpp files beside them.
# New files are picked up without editing CMake (CONFIGURE_DEPENDS).

# Every file includes core/errors.hpp and so parses nlohmann json, and most parse fmt and a dozen
# standard headers: seconds per file before a line of our own is compiled. Each library and each
# test binary precompiles them once. The list holds only headers that do not change while we
# work; a header of our own here would rebuild the target on every edit to it.
# Build with -DKIV_PCH=OFF to check that every file still includes what it uses.
option(KIV_PCH "Precompile the common standard and third-party headers per target" ON)
set(KIV_PCH_HEADERS
  <algorithm> <array> <cstddef> <cstdint> <expected> <filesystem> <functional> <map> <memory>
  <optional> <set> <string> <string_view> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

# One precompiled header serves every library and program library, one more every test binary:
# a header costs ~8 CPU-s to precompile, as much as it saves a unity batch, and most targets are one
# to three batches. Each is built by a target of its own that compiles nothing else, so that no
# compile waits for another target's link. GCC checks that a precompiled header fits the file's
# flags (-Winvalid-pch, an error here).
function(kiv_pch_owner owner)
  set(src "${CMAKE_BINARY_DIR}/${owner}.cpp")
  file(WRITE "${src}" "// compiles only the precompiled header\n")
  add_library(${owner} STATIC "${src}")
  target_link_libraries(${owner} PRIVATE ${ARGN})
  kiv_warnings(${owner})
endfunction()

function(kiv_precompile_headers target)
  if(NOT KIV_PCH)
    return()
  endif()
  if(NOT TARGET kiv_pch)
    kiv_pch_owner(kiv_pch fmt::fmt nlohmann_json::nlohmann_json)
    target_precompile_headers(kiv_pch PRIVATE ${KIV_PCH_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM kiv_pch)
endfunction()

function(kiv_test_precompile_headers target)
  if(NOT KIV_PCH)
    return()
  endif()
  if(NOT TARGET kiv_test_pch)
    kiv_pch_owner(kiv_test_pch fmt::fmt nlohmann_json::nlohmann_json GTest::gtest)
    kiv_test_warnings(kiv_test_pch)
    kiv_test_optimisation(kiv_test_pch)
    target_precompile_headers(kiv_test_pch PRIVATE ${KIV_PCH_HEADERS} <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM kiv_test_pch)
endfunction()

# With the headers precompiled, GCC 12 reports false out-of-bounds copies inside std::string code
# inlined into test bodies (known GCC 12 faults); the libraries keep these warnings.
function(kiv_test_warnings target)
  if(KIV_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
endfunction()

# Unity builds compile a target's files in batches, one compiler run a batch: every header, the
# precompiled ones included, is read and its inline code generated once a batch instead of once a
# file. About half the compile time of a whole tree; scripts/test.sh builds this way. Off by
# default, so that an edit recompiles one file. Files of one target therefore share one scope:
# file-local names must not collide within a target.
option(KIV_UNITY "Compile each target's files in batches" OFF)
# 32 files a batch compile about 8% faster than 16 (header code is generated once for twice the
# files); scripts/test.sh builds the sanitizer tree in batches of 64, an eighth faster again, at under
# 2 GB a compiler run.
set(KIV_UNITY_BATCH 32 CACHE STRING "Files in one unity batch")

function(kiv_unity target)
  if(KIV_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KIV_UNITY_BATCH})
    # A batch includes its files, so GCC takes a class defined in one of them for a header's and
    # warns of its file-local members; in a single file that is no fault.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Each test binary runs as a few CTest tests, each a shard of its cases in one process: a process
# per case would pay the binary's start (most of a second under the sanitizers) a thousand times.
# -DKIV_TEST_PER_CASE=ON registers every case apart instead, to run or list them one by one.
option(KIV_TEST_PER_CASE "Register every test case as a CTest test of its own" OFF)
set(KIV_TEST_SHARDS 4 CACHE STRING "CTest tests a test binary is split into")

# Kill loops (cases of test suites named "...Crash", each a child process per step of a writer) and long
# differential runs against a reference implementation (suites named "...Differential") take seconds to tens
# of seconds each: every such case is a CTest test of its own, so that CTest spreads them over the cores
# beside the shards, and no shard carries one. The reader below finds them in the binary's sources, whatever
# macro defines them: TEST and TEST_F (the entry runs Suite.Case), TEST_P (every instance,
# */Suite.Case/*), TYPED_TEST (Suite/*.Case) and TYPED_TEST_P (*/Suite/*.Case).
#
# CTest starts the entries of highest COST first (until a run has recorded their times in the build
# folder): the long ones start at once, so that on two cores the short ones fill the gaps at the end
# instead of a long one running alone. SHARDS gives a binary more shards than KIV_TEST_SHARDS and COST
# its shards' cost; the long cases cost more than any shard.
#
# Shards split a binary's cases by count (gtest deals them out in turn), so one case that takes many times the
# others' time makes its shard the longest entry of the binary. APART names such cases (Suite.Case): each runs
# as an entry of its own beside the shards, as the long cases do (kiv_gtest_apart_environment gives one the
# environment it runs in).
#
# One more entry per binary, <binary>_cases, holds the others to the binary's cases: each case it lists runs
# in exactly one entry, or that entry fails naming the cases that run in none or in two
# (cmake/check_gtest_entries.cmake, one listing of the cases).
function(kiv_add_gtest target)
  cmake_parse_arguments(ARG "" "SHARDS;COST" "APART" ${ARGN})
  set(shards ${KIV_TEST_SHARDS})
  if(ARG_SHARDS)
    set(shards ${ARG_SHARDS})
  endif()
  set(shard_cost 0)
  if(ARG_COST)
    set(shard_cost ${ARG_COST})
  endif()
  if(KIV_TEST_PER_CASE)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    return()
  endif()
  set(macros "TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P")
  get_target_property(sources ${target} SOURCES)
  # Suite.Case and the gtest filter of its entry, side by side.
  set(long_cases)
  set(long_filters)
  foreach(src IN LISTS sources)
    file(STRINGS "${src}" lines REGEX "^(${macros})\\([A-Za-z0-9_]*(Crash|Differential), *[A-Za-z0-9_]+\\)")
    file(STRINGS "${src}" openings REGEX "^(${macros})\\([A-Za-z0-9_]*(Crash|Differential)[^A-Za-z0-9_]")
    list(LENGTH lines named)
    list(LENGTH openings opened)
    if(NOT named EQUAL opened)
      # A case this reader cannot name would run in no shard and no test of its own.
      message(FATAL_ERROR "${src}: write each long case's TEST_F(...Crash, Case) or TEST(...Differential, Case) on one line")
    endif()
    if(lines)
      # An edit of the file may add or rename a case: it reconfigures. A case in a file that held none
      # before is found at the next configure.
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${src}")
    endif()
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^(${macros})\\(([A-Za-z0-9_]*(Crash|Differential)), *([A-Za-z0-9_]+)\\).*"
                           "\\1;\\2;\\4" parts "${line}")
      list(GET parts 0 macro)
      list(GET parts 1 suite)
      list(GET parts 2 name)
      if(macro STREQUAL "TEST_P")
        set(case_filter "*/${suite}.${name}/*")
      elseif(macro STREQUAL "TYPED_TEST")
        set(case_filter "${suite}/*.${name}")
      elseif(macro STREQUAL "TYPED_TEST_P")
        set(case_filter "*/${suite}/*.${name}")
      else()
        set(case_filter "${suite}.${name}")
      endif()
      if(NOT "${suite}.${name}" IN_LIST long_cases)
        list(APPEND long_cases "${suite}.${name}")
        list(APPEND long_filters "${case_filter}")
      endif()
    endforeach()
  endforeach()
  set(filter)
  if(long_cases OR ARG_APART)
    set(filter "--gtest_filter=-*Crash.*:*Differential.*")
  endif()
  foreach(case IN LISTS ARG_APART)
    string(APPEND filter ":${case}")
    list(APPEND long_cases ${case})
    list(APPEND long_filters ${case})
  endforeach()
  math(EXPR last "${shards} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${target}_${shard} COMMAND ${target} --gtest_brief=1 ${filter})
    set_tests_properties(${target}_${shard} PROPERTIES TIMEOUT 900 COST ${shard_cost}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}")
  endforeach()
  # The shards together run the cases of their one filter.
  string(REPLACE "--gtest_filter=" "" shards_filter "${filter}")
  if(shards_filter STREQUAL "")
    set(shards_filter "*")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY KIV_GTEST_ENTRIES "${target}_0..${last} ${shards_filter}")
  foreach(case case_filter IN ZIP_LISTS long_cases long_filters)
    add_test(NAME ${target}_${case} COMMAND ${target} --gtest_brief=1 "--gtest_filter=${case_filter}")
    set_property(TARGET ${target} APPEND PROPERTY KIV_GTEST_ENTRIES "${target}_${case} ${case_filter}")
    # A name that matches no case (one renamed) would run nothing and pass.
    set_tests_properties(${target}_${case} PROPERTIES TIMEOUT 900 COST 30
      FAIL_REGULAR_EXPRESSION " 0 tests from 0 test suites ran")
    # scripts/kill-loops-under-load.sh runs the kill loops beside a busy load.
    if(case MATCHES "Crash\\.")
      set_tests_properties(${target}_${case} PROPERTIES LABELS kill_loop)
    endif()
  endforeach()
  # Written when the build is generated, so that it holds every entry registered for the binary by then.
  set(entries "${CMAKE_CURRENT_BINARY_DIR}/${target}_entries.txt")
  file(GENERATE OUTPUT "${entries}" CONTENT "$<JOIN:$<TARGET_PROPERTY:${target},KIV_GTEST_ENTRIES>,\n>\n")
  add_test(NAME ${target}_cases
           COMMAND "${CMAKE_COMMAND}" "-DBINARY=$<TARGET_FILE:${target}>" "-DENTRIES=${entries}"
                   -P "${CMAKE_SOURCE_DIR}/cmake/check_gtest_entries.cmake")
  set_tests_properties(${target}_cases PROPERTIES TIMEOUT 120)
endfunction()

# The environment an APART case of `target` runs in (kiv_add_gtest), such as what a case that skips without it
# needs. Where every case is registered apart, the case found there runs without it (and skips): one more
# entry runs it with it.
function(kiv_gtest_apart_environment target case)
  if(KIV_TEST_PER_CASE)
    add_test(NAME ${target}_${case} COMMAND ${target} --gtest_brief=1 "--gtest_filter=${case}")
  endif()
  set_tests_properties(${target}_${case} PROPERTIES ENVIRONMENT "${ARGN}")
endfunction()

# The test binaries' own files compile below the tree's level: at -O0 in the sanitizer tree (a
# quarter faster than its level), at -O1 in an optimised one (about a third less compile time than
# -O2). Their run time is spent in the libraries, which keep the tree's level.
function(kiv_test_optimisation target)
  if(KIV_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  elseif(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# A test binary's own files: in batches, below the tree's optimisation level, on the tests' precompiled headers.
function(kiv_test_build target)
  kiv_unity(${target})
  kiv_test_optimisation(${target})
  kiv_test_precompile_headers(${target})
  kiv_test_warnings(${target})
endfunction()

function(kiv_warnings target)
  # Designated initialisers leave unnamed members at their defaults on purpose.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(KIV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The checks KIV_SANITIZE_SKIP leaves out of the sanitizer build, put back for one target.
function(kiv_sanitize_fully target)
  if(KIV_SANITIZE AND KIV_SANITIZE_SKIP)
    target_compile_options(${target} PRIVATE -fsanitize=${KIV_SANITIZE_SKIP})
  endif()
endfunction()

# The child modes of a test binary's kill loops (its `*crash_child_test.cpp` files) linked apart, as TESTS_children:
# every killed run starts that program, which holds the library and those modes alone, instead of the whole test
# binary (runtime/testing/crash_runs.hpp). The test binary names it; its link waits for it, its compiles do not.
function(kiv_crash_children tests)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${tests}_children ${ARG_SOURCES})
  target_link_libraries(${tests}_children PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${tests}_children PRIVATE KIV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  kiv_warnings(${tests}_children)
  kiv_test_build(${tests}_children)
  target_compile_definitions(${tests} PRIVATE KIV_CRASH_CHILDREN="$<TARGET_FILE:${tests}_children>")
  set_property(TARGET ${tests} APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:${tests}_children>")
endfunction()

# Splits a target's test files (TEST_SOURCES) into the test binary's (OUT_TESTS) and its kill loops' child modes
# (OUT_CHILDREN).
function(kiv_split_crash_children out_tests out_children)
  set(tests)
  set(children)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "crash_child_test\\.cpp$")
      list(APPEND children ${src})
    else()
      list(APPEND tests ${src})
    endif()
  endforeach()
  set(${out_tests} ${tests} PARENT_SCOPE)
  set(${out_children} ${children} PARENT_SCOPE)
endfunction()

# APART: the test binary's cases that run as entries of their own (kiv_add_gtest).
function(kiv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;APART" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(lib_sources)
  set(test_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$" OR src MATCHES "/testing/")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(NOT lib_sources)
    set(empty "${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp")
    file(WRITE "${empty}" "// no sources yet\n")
    set(lib_sources "${empty}")
  endif()
  add_library(${name} STATIC ${lib_sources})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/libs")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  kiv_warnings(${name})
  kiv_unity(${name})
  kiv_precompile_headers(${name})
  if(name IN_LIST KIV_SANITIZE_FULL)
    kiv_sanitize_fully(${name})
  endif()
  kiv_split_crash_children(test_sources child_sources ${test_sources})
  if(KIV_BUILD_TESTS AND test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE KIV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    kiv_warnings(${name}_tests)
    kiv_test_build(${name}_tests)
    kiv_add_gtest(${name}_tests APART ${ARG_APART})
    if(child_sources)
      kiv_crash_children(${name}_tests SOURCES ${child_sources} LIBRARIES ${name} ${ARG_TEST_DEPS})
    endif()
  endif()
endfunction()
