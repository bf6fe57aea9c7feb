# Cheaper compilation: the C++ targets of the folders in MORVELA_PCH_DIRS read the large standard
# and third-party headers from a precompiled header instead of parsing them again for each source
# file. Two host targets build it once per tree, one with the libraries' flags and one with the
# test code's (-Og, GoogleTest), and every other target reuses the one whose flags it shares; the
# compiler refuses a header built with other flags (-Winvalid-pch), an error under MORVELA_WERROR.
# GCC gains little from it: it maps its much larger header in full for every source, which costs
# a small test source more than parsing the headers it needs. So the default is on for clang only.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  option(MORVELA_PCH "Precompile the large standard and third-party headers" ON)
else()
  option(MORVELA_PCH "Precompile the large standard and third-party headers" OFF)
endif()
# The folders whose targets read it, relative to the top of the source tree: the chain and the
# contract machine spend the most time in those headers. Another folder joins once its targets
# compile with the header in both trees.
set(MORVELA_PCH_DIRS wuzo_chain)

if(MORVELA_PCH)
  # A compiler cache stores results of compilations that read a precompiled header only when
  # told to ignore what it cannot see through one (macros, time stamps of the fresh header).
  foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache$")
      set(CMAKE_${lang}_COMPILER_LAUNCHER
          env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
          ${CMAKE_${lang}_COMPILER_LAUNCHER})
    endif()
  endforeach()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Without a time stamp in the header the cache can match it by content.
    target_compile_options(morvela_options INTERFACE
      $<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>)
  endif()
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  foreach(host morvela_pch morvela_pch_test)
    add_library(${host} STATIC ${CMAKE_CURRENT_LIST_DIR}/pch/host.cc)
    target_link_libraries(${host} PRIVATE fmt::fmt nlohmann_json::nlohmann_json morvela_options)
  endforeach()
  target_precompile_headers(morvela_pch PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${CMAKE_CURRENT_LIST_DIR}/pch/library.h>)
  set_target_properties(morvela_pch_test PROPERTIES MORVELA_TEST_CODE ON)
  target_link_libraries(morvela_pch_test PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(morvela_pch_test PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${CMAKE_CURRENT_LIST_DIR}/pch/test.h>)
endif()

# _morvela_has_options(target out): whether target compiles with morvela_options, directly or
# through the usage requirements of what it links. Targets with other flags (the protoc plugin)
# cannot read the shared header.
function(_morvela_has_options target out)
  get_property(known GLOBAL PROPERTY _morvela_opts_${target} SET)
  if(known)
    get_property(result GLOBAL PROPERTY _morvela_opts_${target})
    set(${out} ${result} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY _morvela_opts_${target} OFF)
  set(result OFF)
  if(target STREQUAL "morvela_options")
    set(result ON)
  else()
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
    foreach(lib IN LISTS libs)
      if(NOT lib MATCHES "^\\$<" AND TARGET ${lib})
        get_target_property(imported ${lib} IMPORTED)
        if(NOT imported)
          _morvela_has_options(${lib} sub)
          if(sub)
            set(result ON)
            break()
          endif()
        endif()
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY _morvela_opts_${target} ${result})
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# _morvela_collect_targets(dir out): the build-system targets of dir and of its sub-folders.
function(_morvela_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _morvela_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# morvela_compile_speed(): applies the settings above to every compiled target of those folders;
# called once, after every folder has been added. A target opts out with the property
# MORVELA_NO_PCH.
function(morvela_compile_speed)
  if(NOT MORVELA_PCH)
    return()
  endif()
  set(targets)
  foreach(dir IN LISTS MORVELA_PCH_DIRS)
    _morvela_collect_targets(${CMAKE_SOURCE_DIR}/${dir} more)
    list(APPEND targets ${more})
  endforeach()
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR target MATCHES "^morvela_pch(_test)?$")
      continue()
    endif()
    get_target_property(optout ${target} MORVELA_NO_PCH)
    get_target_property(sources ${target} SOURCES)
    if(optout OR NOT sources MATCHES "\\.(cc|cpp|cxx)(;|$)")
      continue()
    endif()
    _morvela_has_options(${target} opts)
    if(NOT opts)
      continue()
    endif()
    get_target_property(test ${target} MORVELA_TEST_CODE)
    if(test)
      target_precompile_headers(${target} REUSE_FROM morvela_pch_test)
      # Test code that does not link GoogleTest itself reads it through the header.
      target_compile_definitions(${target} PRIVATE GTEST_HAS_PTHREAD=1)
    else()
      target_precompile_headers(${target} REUSE_FROM morvela_pch)
    endif()
    # The header was built with libfmt's shared-library definition; a target that does not link
    # libfmt itself still reads libfmt's headers through it.
    target_compile_definitions(${target} PRIVATE FMT_SHARED)
  endforeach()
endfunction()
