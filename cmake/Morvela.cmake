# Shared build settings and helpers for every target of the project.
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

# Linking dominates a build whose objects come from the compiler cache: lld links the large test
# binaries several times faster than the default linker (five times for sanitized ones), and thin
# archives only point at the objects instead of copying them. Without lld the build is the same,
# only slower.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld MORVELA_HAVE_LLD)
if(MORVELA_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
# ar writes the symbol index itself, so ranlib would only read every object a second time.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "")
endforeach()

# Shared libraries for the sanitizer tree: there every test binary would otherwise copy the whole
# instrumented code of what it links (about 170 MB each for the chain's tests) and take most of
# the tree's build time to link. Each library is then linked once and each test binary links only
# its own objects. Libraries declared STATIC (they carry GoogleTest, which must exist once per
# process) stay static and are linked into test binaries only. The GCC tree stays static, so that
# its benchmarks measure the code as it is deployed.
option(MORVELA_SHARED "Build the project's libraries as shared libraries" OFF)
if(MORVELA_SHARED)
  set(BUILD_SHARED_LIBS ON)
  # A library's calls to the functions it defines bind to its own copies. Inline functions and
  # templates that test code instantiates too would otherwise bind, for the library's own calls as
  # well, to the test binary's copies, which the sanitizer tree compiles without optimisation.
  # Variables keep one copy per process.
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " -Wl,-Bsymbolic-functions")
  # Test code may call what a library links privately, as it can when the libraries are static:
  # so a shared library's private dependencies are linked into its dependents too, as CMake does
  # for a static one. Done once every folder has declared its targets.
  function(_morvela_link_privates dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type STREQUAL "SHARED_LIBRARY")
        continue()
      endif()
      get_target_property(libs ${target} LINK_LIBRARIES)
      foreach(lib IN LISTS libs)
        if(lib AND NOT lib MATCHES "^::@")
          set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES
                                                        "$<LINK_ONLY:${lib}>")
        endif()
      endforeach()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS subdirs)
      _morvela_link_privates(${sub})
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _morvela_link_privates
                 ${CMAKE_SOURCE_DIR})
endif()

add_library(morvela_options INTERFACE)
target_compile_options(morvela_options INTERFACE -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # libstdc++ 12's std::stable_sort calls its own deprecated get_temporary_buffer, which clang
  # reports at our call sites; the GCC build still reports deprecations in our own code.
  target_compile_options(morvela_options INTERFACE -Wno-deprecated-declarations)
endif()
if(MORVELA_WERROR)
  target_compile_options(morvela_options INTERFACE -Werror)
endif()
if(MORVELA_SHARED)
  # A precompiled header is only read by code compiled as it was: the libraries' one, and so all
  # library code, static libraries and tools included, is position-independent code, while test
  # code stays a position-independent executable like its header.
  target_compile_options(morvela_options INTERFACE
    $<$<NOT:$<BOOL:$<TARGET_PROPERTY:MORVELA_TEST_CODE>>>:-fPIC>)
endif()
# Library code that a fuzz target runs: the targets that morvela_fuzz_coverage() marks, without
# their test code.
string(CONCAT _morvela_fuzzed "$<AND:$<BOOL:$<TARGET_PROPERTY:MORVELA_FUZZ_COVERAGE>>,"
                              "$<NOT:$<BOOL:$<TARGET_PROPERTY:MORVELA_TEST_CODE>>>>")
# The sanitizer tree and the fuzz tree are one clang build: every library and test carries
# AddressSanitizer and UndefinedBehaviorSanitizer (fatal on the first finding), and the fuzz
# targets alone link libFuzzer, so one compilation serves both the suite and the fuzz runs.
if(MORVELA_SANITIZE OR MORVELA_FUZZ)
  target_compile_options(morvela_options INTERFACE -fsanitize=address,undefined
                                                   -fno-sanitize-recover=undefined
                                                   -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Named relative to the build tree's top, where Ninja runs every command, so that the flag
    # reads the same in every clone and the compiler cache is shared between them.
    configure_file(${CMAKE_CURRENT_LIST_DIR}/sanitize-ignore.txt
                   ${CMAKE_BINARY_DIR}/sanitize-ignore.txt COPYONLY)
    target_compile_options(morvela_options INTERFACE -fsanitize-ignorelist=sanitize-ignore.txt)
  endif()
  target_link_options(morvela_options INTERFACE -fsanitize=address,undefined)
  # A sanitized Debug tree optimises lightly (-O1, as AddressSanitizer advises) only the code that
  # the tests and the fuzz runs spend their time in, and compiles the rest at -O0. Sanitized code
  # at -O0 runs about three times slower, but clang takes about three times as long at -O1 for
  # template-heavy code: GoogleTest's and the standard library's templates in the test code, and
  # in the libraries Boost.Beast's composed operations, the generated records and the chain's
  # node. In the fuzz tree the hot code is the code the fuzz targets link (hashes and signatures,
  # the record run time, the stores, compression, the contract machine), which the fuzz runs need
  # fast as well: with the rest at -O0 the tree compiles in two thirds of the processor time, and
  # the suite takes a tenth longer on eight cores. A sanitized tree without fuzz targets optimises
  # every library. Every check stays.
  if(MORVELA_FUZZ)
    set(_morvela_light ${_morvela_fuzzed})
  else()
    set(_morvela_light "$<NOT:$<BOOL:$<TARGET_PROPERTY:MORVELA_TEST_CODE>>>")
  endif()
  target_compile_options(morvela_options INTERFACE
    $<$<CONFIG:Debug>:$<IF:${_morvela_light},-O1,-O0>>)
endif()
if(MORVELA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "MORVELA_FUZZ needs clang (libFuzzer)")
  endif()
  # Coverage instrumentation only, and only for the code a fuzz target links (the targets that
  # morvela_fuzz_coverage() marks): it adds about a tenth to the compile time of every source it
  # instruments and a quarter to its object, and code no fuzz target runs has no use for it. The
  # sanitizer run time provides its hooks for the binaries that do not link libFuzzer. Test code
  # goes without.
  target_compile_options(morvela_options INTERFACE
    $<${_morvela_fuzzed}:-fsanitize=fuzzer-no-link>)
  add_custom_target(fuzzers)
endif()
# The ThreadSanitizer tree, a clang build of its own: scripts/test builds and runs there only the
# tests labelled "tsan".
if(MORVELA_TSAN)
  target_compile_options(morvela_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(morvela_options INTERFACE -fsanitize=thread)
endif()
target_link_libraries(morvela_options INTERFACE Threads::Threads)

# The allocator of the executables that run the node (the program and the benchmarks): jemalloc,
# whose per-thread caches serve the import's many short-lived records from several threads
# without glibc's arena consolidation. The sanitizer trees keep their own allocators; tests link
# the default one.
add_library(morvela_allocator INTERFACE)
if(NOT (MORVELA_SANITIZE OR MORVELA_FUZZ OR MORVELA_TSAN))
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
  target_link_libraries(morvela_allocator INTERFACE PkgConfig::JEMALLOC)
endif()

# Debug information: "full" for a developer's tree, "lines" (file and line only, enough for
# sanitizer reports, profiles and backtraces) where compile time matters more, as in CI.
set(MORVELA_DEBUG_INFO full CACHE STRING "Debug information: full or lines")
if(MORVELA_DEBUG_INFO STREQUAL "lines")
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(morvela_options INTERFACE -gline-tables-only)
  else()
    target_compile_options(morvela_options INTERFACE -g1)
  endif()
elseif(NOT MORVELA_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "MORVELA_DEBUG_INFO must be full or lines, not ${MORVELA_DEBUG_INFO}")
endif()
# In an optimised tree only the libraries need the optimiser: the test code is half of all
# compilation, and at -Og it compiles in half the time while still checking the optimised
# libraries it calls.
target_compile_options(morvela_options INTERFACE
  $<$<AND:$<BOOL:$<TARGET_PROPERTY:MORVELA_TEST_CODE>>,$<NOT:$<CONFIG:Debug>>>:-Og>)

# morvela_linked_targets(target out): the project's own targets that target links, privately or
# as a usage requirement; imported targets and other generator expressions left out.
function(morvela_linked_targets target out)
  get_target_property(type ${target} TYPE)
  set(libs)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(direct ${target} LINK_LIBRARIES)
    if(direct)
      list(APPEND libs ${direct})
    endif()
  endif()
  get_target_property(iface ${target} INTERFACE_LINK_LIBRARIES)
  if(iface)
    list(APPEND libs ${iface})
  endif()
  set(result)
  foreach(lib IN LISTS libs)
    if(lib MATCHES "^\\$<LINK_ONLY:(.*)>$")
      set(lib ${CMAKE_MATCH_1})
    endif()
    if(NOT lib MATCHES "^\\$<" AND TARGET ${lib})
      get_target_property(imported ${lib} IMPORTED)
      if(NOT imported)
        list(APPEND result ${lib})
      endif()
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Where the test services (MariaDB, Redis, the MongoDB-compatible server) live while ctest runs.
set(MORVELA_SERVICES_DIR ${CMAKE_BINARY_DIR}/services)

set(MORVELA_TEST_LOG_LEVEL debug CACHE STRING
    "The engine logger's level in the tests that turn it on: debug, info, warn, error; empty: off")
# morvela_test(name src... LIBS lib... [SERVICES] [OWN_LOG] [SPLIT filter...]): a GoogleTest
# binary registered with ctest. SERVICES makes the test depend on the fixture that starts the
# servers; every test learns where they are from MORVELA_SERVICES_DIR/env (see platform/testenv).
# Where the variable MORVELA_TEST_LOG is on (the chain's and the network's folders set it), the
# test runs with the engine's logger on at the level MORVELA_TEST_LOG_LEVEL, writing into a
# temporary folder (quellnet/engine/testing/test_log.cc), so that every log text it reaches is
# formatted; OWN_LOG leaves out a test that follows the logger's own life from a fresh process.
# SPLIT registers one ctest entry per GoogleTest filter (name/1, name/2, ...) and one, name/rest,
# for every test no filter names. They start first, since they end last, and one at a time, as the
# binary's tests did, beside the other tests.
function(morvela_test name)
  cmake_parse_arguments(T "SERVICES;OWN_LOG" "" "LIBS;LABELS;SPLIT" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES MORVELA_TEST_CODE ON)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                                        morvela_options)
  set(entries ${name})
  if(T_SPLIT)
    set(entries)
    set(k 0)
    foreach(filter IN LISTS T_SPLIT)
      math(EXPR k "${k} + 1")
      add_test(NAME ${name}/${k} COMMAND ${name} --gtest_filter=${filter})
      list(APPEND entries ${name}/${k})
    endforeach()
    list(JOIN T_SPLIT ":" named)
    add_test(NAME ${name}/rest COMMAND ${name} --gtest_filter=*-${named})
    list(APPEND entries ${name}/rest)
    # A filter that selects nothing fails rather than passing with no test run.
    set_tests_properties(${entries} PROPERTIES COST 1000 RESOURCE_LOCK ${name}
      FAIL_REGULAR_EXPRESSION "\\[==========\\] 0 tests from 0 test suites ran")
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set(env MORVELA_NTP_AUTOSTART=0 MORVELA_SERVICES_DIR=${MORVELA_SERVICES_DIR}
          MORVELA_SOURCE_DIR=${CMAKE_SOURCE_DIR} MORVELA_BINARY_DIR=${CMAKE_BINARY_DIR})
  if(MORVELA_TEST_LOG AND MORVELA_TEST_LOG_LEVEL AND NOT T_OWN_LOG)
    list(APPEND env MORVELA_TEST_LOG=${MORVELA_TEST_LOG_LEVEL})
  endif()
  set_tests_properties(${entries} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 900)
  if(T_SERVICES)
    set_tests_properties(${entries} PROPERTIES FIXTURES_REQUIRED services)
  endif()
  if(T_LABELS)
    set_tests_properties(${entries} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt. Targets may name each
# other in any order, so the folders need no fixed order here.
function(morvela_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND
       EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# morvela_fuzz(name src... LIBS lib...): a libFuzzer target, built only with MORVELA_FUZZ (clang),
# and a short ctest run of it labelled "fuzz". Its seed corpus, if any, is the folder
# <name>_corpus beside the source.
function(morvela_fuzz name)
  if(NOT MORVELA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SECONDS" "LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${name} ${F_UNPARSED_ARGUMENTS})
  set_property(GLOBAL APPEND PROPERTY MORVELA_FUZZ_TARGETS ${name})
  target_link_libraries(${name} PRIVATE ${F_LIBS} morvela_options)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${name}_corpus)
  # New inputs go to the first corpus folder, which is the build tree's: the seeds in the source
  # tree are read, never written.
  set(found ${CMAKE_CURRENT_BINARY_DIR}/${name}_found)
  file(MAKE_DIRECTORY ${found})
  set(args -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -print_final_stats=1 ${found})
  if(EXISTS ${corpus})
    list(APPEND args ${corpus})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${args})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# _morvela_mark_coverage(target): target and everything it links, directly or through other
# targets, compile with the fuzz targets' coverage instrumentation, but for a library whose code
# no fuzz target runs, marked with the property MORVELA_NO_FUZZ_COVERAGE.
function(_morvela_mark_coverage target)
  get_property(seen GLOBAL PROPERTY _morvela_cov_${target} SET)
  if(seen)
    return()
  endif()
  set_property(GLOBAL PROPERTY _morvela_cov_${target} ON)
  get_target_property(type ${target} TYPE)
  get_target_property(skip ${target} MORVELA_NO_FUZZ_COVERAGE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT skip)
    set_property(TARGET ${target} PROPERTY MORVELA_FUZZ_COVERAGE ON)
  endif()
  morvela_linked_targets(${target} libs)
  foreach(lib IN LISTS libs)
    _morvela_mark_coverage(${lib})
  endforeach()
endfunction()

# morvela_fuzz_coverage(): marks the fuzz targets and what they link for coverage; called once,
# after every folder has been added.
function(morvela_fuzz_coverage)
  get_property(targets GLOBAL PROPERTY MORVELA_FUZZ_TARGETS)
  foreach(target IN LISTS targets)
    _morvela_mark_coverage(${target})
  endforeach()
endfunction()
