# Shared build settings and helpers for every target of the project.
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

add_library(morvela_options INTERFACE)
target_compile_options(morvela_options INTERFACE -Wall -Wextra -Wpedantic)
if(MORVELA_WERROR)
  target_compile_options(morvela_options INTERFACE -Werror)
endif()
if(MORVELA_SANITIZE)
  target_compile_options(morvela_options INTERFACE -fsanitize=address,undefined
                                                   -fno-sanitize-recover=undefined
                                                   -fno-omit-frame-pointer)
  target_link_options(morvela_options INTERFACE -fsanitize=address,undefined)
endif()
if(MORVELA_FUZZ)
  # A finding of undefined behaviour ends the run, so that the fuzz suite fails on it.
  target_compile_options(morvela_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                                   -fno-sanitize-recover=undefined
                                                   -fno-omit-frame-pointer)
  target_link_options(morvela_options INTERFACE -fsanitize=address,undefined)
  add_custom_target(fuzzers)
endif()
target_link_libraries(morvela_options INTERFACE Threads::Threads)

# Where the test services (MariaDB, Redis, the MongoDB-compatible server) live while ctest runs.
set(MORVELA_SERVICES_DIR ${CMAKE_BINARY_DIR}/services)

# morvela_test(name src... LIBS lib... [SERVICES]): a GoogleTest binary registered with ctest.
# SERVICES makes the test depend on the fixture that starts the servers; every test learns where
# they are from MORVELA_SERVICES_DIR/env (see platform/testenv).
function(morvela_test name)
  cmake_parse_arguments(T "SERVICES" "" "LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                                        morvela_options)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "MORVELA_SERVICES_DIR=${MORVELA_SERVICES_DIR};MORVELA_SOURCE_DIR=${CMAKE_SOURCE_DIR};MORVELA_BINARY_DIR=${CMAKE_BINARY_DIR}"
    TIMEOUT 900)
  if(T_SERVICES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED services)
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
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
  target_link_libraries(${name} PRIVATE ${F_LIBS} morvela_options)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${name}_corpus)
  set(args -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -print_final_stats=1)
  if(EXISTS ${corpus})
    list(APPEND args ${corpus})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${args})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
