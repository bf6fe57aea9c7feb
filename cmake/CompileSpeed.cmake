# Cheaper compilation: the project's C++ targets read the large standard and third-party headers
# from a precompiled header instead of parsing them again for each source file. Two host targets
# build it once per tree, one with the libraries' flags and one with the test code's (-Og,
# GoogleTest), and every other target reuses the one whose flags it shares; the compiler refuses
# a header built with other flags (-Winvalid-pch), an error under MORVELA_WERROR.
# MORVELA_PCH is ON (every target), TESTS (test code only) or OFF. GCC maps its much larger header
# in full for every translation unit: for a batch of library sources at -O2 that costs more than
# parsing the headers it needs, while test code, which spends most of its time in the front end
# (GoogleTest and the libraries' headers), still gains. So GCC defaults to TESTS, clang to ON.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(_morvela_pch_default ON)
else()
  set(_morvela_pch_default TESTS)
endif()
set(MORVELA_PCH ${_morvela_pch_default} CACHE STRING
    "Precompile the large standard and third-party headers: ON, TESTS (test code only) or OFF")
set_property(CACHE MORVELA_PCH PROPERTY STRINGS ON TESTS OFF)
if(MORVELA_PCH STREQUAL "TESTS")
  set(_morvela_pch_hosts morvela_pch_test)
elseif(MORVELA_PCH)
  set(_morvela_pch_hosts morvela_pch morvela_pch_test)
  # The library code that fuzz targets link carries coverage instrumentation, which clang
  # records in a precompiled header: that code needs a header of its own.
  if(MORVELA_FUZZ)
    list(APPEND _morvela_pch_hosts morvela_pch_fuzz)
  endif()
else()
  set(_morvela_pch_hosts)
endif()

# Unity builds: the C++ sources of every compiled target (libraries, tests, benchmarks, tools)
# compile in batches, each batch one translation unit that includes its sources, so the headers
# they share are parsed and their inline code compiled once per batch instead of once per source.
# It helps GCC most, where the precompiled header does not pay. Names at file scope (anonymous
# namespaces, static functions, macros) must then differ between the sources of a target: two
# helpers of one name either clash or, worse, overload each other. A source that cannot share a
# batch sets the property SKIP_UNITY_BUILD_INCLUSION; a target whose sources cannot yet share
# batches goes on MORVELA_UNITY_EXCLUDE. The batch files include their sources by paths relative
# to the top of the source and build trees, so that the compiler cache matches them in every clone.
option(MORVELA_UNITY "Compile the sources of every target in batches (unity builds)" ON)
set(MORVELA_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")
# A batch that would hold more source than this (in bytes) is split, so that the largest sources
# (generated records) compile in parallel instead of in one long translation unit at the end of
# a build; 0 batches by count alone.
set(MORVELA_UNITY_BYTES 262144 CACHE STRING "Source bytes per unity batch (0: no limit)")
# Targets whose sources compile one by one, each with the reason (none today).
set(MORVELA_UNITY_EXCLUDE)

if(MORVELA_PCH)
  # A compiler cache stores results of compilations that read a precompiled header only when
  # told to ignore what it cannot see through one (macros, time stamps of the fresh header). So
  # that a clone elsewhere on the machine hits the same entries, it hashes the checksum that
  # cmake/pch-sum writes beside each header instead of the header, whose bytes name the clone's
  # path under clang.
  foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache$")
      set(CMAKE_${lang}_COMPILER_LAUNCHER
          env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
          CCACHE_PCH_EXTSUM=true ${CMAKE_${lang}_COMPILER_LAUNCHER})
      set(_morvela_pch_launcher_${lang} ${CMAKE_CURRENT_LIST_DIR}/pch-sum ${PROJECT_SOURCE_DIR}
          ${CMAKE_${lang}_COMPILER_LAUNCHER})
    endif()
  endforeach()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Without a time stamp in the header the cache can match it by content.
    target_compile_options(morvela_options INTERFACE
      $<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>)
    # Sources name the header with the driver's -include, which takes the precompiled one beside
    # it as GCC's does; the cache makes that path relative to the clone, not one behind -Xclang.
    set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include <PCH_HEADER>)
  endif()
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  foreach(host IN LISTS _morvela_pch_hosts)
    add_library(${host} STATIC ${CMAKE_CURRENT_LIST_DIR}/pch/host.cc)
    target_link_libraries(${host} PRIVATE fmt::fmt nlohmann_json::nlohmann_json morvela_options)
    foreach(lang C CXX)
      if(DEFINED _morvela_pch_launcher_${lang})
        set_target_properties(${host} PROPERTIES
          ${lang}_COMPILER_LAUNCHER "${_morvela_pch_launcher_${lang}}")
      endif()
    endforeach()
  endforeach()
  foreach(host morvela_pch morvela_pch_fuzz)
    if(TARGET ${host})
      target_precompile_headers(${host} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:${CMAKE_CURRENT_LIST_DIR}/pch/library.h>)
    endif()
  endforeach()
  if(TARGET morvela_pch_fuzz)
    set_target_properties(morvela_pch_fuzz PROPERTIES MORVELA_FUZZ_COVERAGE ON)
  endif()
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
    morvela_linked_targets(${target} libs)
    foreach(lib IN LISTS libs)
      _morvela_has_options(${lib} sub)
      if(sub)
        set(result ON)
        break()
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

# _morvela_unity_groups(key out): splits the sources members_<key> of the calling function, in
# their order, into batches of at most MORVELA_UNITY_BATCH sources and, past the first source of
# a batch, at most MORVELA_UNITY_BYTES bytes of source (bytes_<key>); sets out to the names of
# variables in the caller's scope that hold the batches.
macro(_morvela_unity_groups key out)
  set(${out})
  set(_cur)
  set(_curbytes 0)
  set(_g 0)
  list(LENGTH members_${key} _n)
  if(_n GREATER 0)
    math(EXPR _last "${_n} - 1")
    foreach(_i RANGE ${_last})
      list(GET members_${key} ${_i} _rel)
      list(GET bytes_${key} ${_i} _b)
      list(LENGTH _cur _c)
      math(EXPR _sum "${_curbytes} + ${_b}")
      if(_c GREATER_EQUAL MORVELA_UNITY_BATCH OR
         (_c GREATER 0 AND MORVELA_UNITY_BYTES GREATER 0 AND _sum GREATER MORVELA_UNITY_BYTES))
        set(_group_${key}_${_g} ${_cur})
        list(APPEND ${out} _group_${key}_${_g})
        math(EXPR _g "${_g} + 1")
        set(_cur)
        set(_sum ${_b})
      endif()
      list(APPEND _cur ${_rel})
      set(_curbytes ${_sum})
    endforeach()
    set(_group_${key}_${_g} ${_cur})
    list(APPEND ${out} _group_${key}_${_g})
  endif()
endmacro()

# _morvela_unity(target): replaces the C++ sources of target by batches of them. Sources with
# their own compile options share a batch only with sources that have the same ones; sources with
# other per-source settings compile alone.
function(_morvela_unity target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(srcdir ${target} SOURCE_DIR)
  get_target_property(bindir ${target} BINARY_DIR)
  set(kept)
  set(keys)
  set(members)
  set(generated_members)
  foreach(src IN LISTS sources)
    set(alone OFF)
    # protoc writes the same file-local tables into every source it generates.
    if(src MATCHES "^\\$<" OR NOT src MATCHES "\\.(cc|cpp|cxx)$" OR src MATCHES "\\.pb\\.cc$")
      set(alone ON)
    else()
      # A relative name is relative to the target's folder, not to the one this function runs in,
      # and a generated source named relatively lies in the build folder.
      if(IS_ABSOLUTE ${src})
        set(path ${src})
      elseif(EXISTS ${srcdir}/${src})
        set(path ${srcdir}/${src})
      else()
        set(path ${bindir}/${src})
      endif()
      foreach(prop SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY COMPILE_DEFINITIONS COMPILE_FLAGS
                   INCLUDE_DIRECTORIES)
        get_source_file_property(value ${path} DIRECTORY ${srcdir} ${prop})
        if(value)
          set(alone ON)
        endif()
      endforeach()
    endif()
    if(alone)
      list(APPEND kept ${src})
      continue()
    endif()
    get_source_file_property(generated ${path} DIRECTORY ${srcdir} GENERATED)
    # Both tops are on every target's include path (the top-level CMakeLists.txt).
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${path} NORMALIZE in_build)
    if(in_build)
      file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${path})
    else()
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
    endif()
    get_source_file_property(options ${path} DIRECTORY ${srcdir} COMPILE_OPTIONS)
    if(NOT options)
      set(options "")
    endif()
    string(MD5 key "${options}")
    if(NOT key IN_LIST keys)
      list(APPEND keys ${key})
      set(options_${key} "${options}")
      set(members_${key})
      set(bytes_${key})
    endif()
    list(APPEND members_${key} ${rel})
    # A generated source does not exist yet when the batches are formed: its generator gives an
    # estimate of its size instead.
    get_source_file_property(bytes ${path} DIRECTORY ${srcdir} MORVELA_UNITY_BYTES)
    if(NOT bytes)
      set(bytes 0)
      if(EXISTS ${path} AND NOT generated)
        file(SIZE ${path} bytes)
      endif()
    endif()
    list(APPEND bytes_${key} ${bytes})
    list(APPEND members ${src})
    if(generated)
      list(APPEND generated_members ${path})
    endif()
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()
  # A generated source stays in the target, so that the command that writes it still runs before
  # the batch that includes it compiles.
  foreach(src IN LISTS generated_members)
    list(APPEND kept ${src})
    set_source_files_properties(${src} DIRECTORY ${srcdir} PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
  set(batches)
  set(k 0)
  foreach(key IN LISTS keys)
    _morvela_unity_groups(${key} groups)
    foreach(g IN LISTS groups)
      set(group ${${g}})
      set(content "// Written by CMake: one unity batch of ${target}.\n")
      foreach(rel IN LISTS group)
        string(APPEND content "#include \"${rel}\"\n")
      endforeach()
      set(batch ${bindir}/${target}_unity/batch_${k}.cc)
      math(EXPR k "${k} + 1")
      # Written only when it changes, so a new configure rebuilds nothing.
      file(CONFIGURE OUTPUT ${batch} CONTENT "${content}" @ONLY)
      if(options_${key})
        set_source_files_properties(${batch} DIRECTORY ${srcdir}
                                    PROPERTIES COMPILE_OPTIONS "${options_${key}}")
      endif()
      list(APPEND batches ${batch})
    endforeach()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
endfunction()

# _morvela_compiled_targets(out): every target of the project that compiles C++ sources of its own.
function(_morvela_compiled_targets out)
  _morvela_collect_targets(${CMAKE_SOURCE_DIR} targets)
  set(result)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR target MATCHES "^morvela_pch(_test|_fuzz)?$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    if(sources MATCHES "\\.(cc|cpp|cxx)(;|$)")
      list(APPEND result ${target})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# morvela_compile_speed(): applies the settings above to every compiled target of the project;
# called once, after every folder has been added. A target opts out of the precompiled header
# with the property MORVELA_NO_PCH.
function(morvela_compile_speed)
  _morvela_compiled_targets(targets)
  foreach(target IN LISTS targets)
    if(MORVELA_PCH)
      _morvela_pch(${target})
    endif()
    if(MORVELA_UNITY AND NOT target IN_LIST MORVELA_UNITY_EXCLUDE)
      _morvela_unity(${target})
    endif()
  endforeach()
endfunction()

# _morvela_pch(target): target reads the precompiled header whose flags it shares, if any.
function(_morvela_pch target)
  get_target_property(optout ${target} MORVELA_NO_PCH)
  if(optout)
    return()
  endif()
  _morvela_has_options(${target} opts)
  if(NOT opts)
    return()
  endif()
  get_target_property(test ${target} MORVELA_TEST_CODE)
  get_target_property(target_coverage ${target} MORVELA_FUZZ_COVERAGE)
  if(test)
    target_precompile_headers(${target} REUSE_FROM morvela_pch_test)
    # Test code that does not link GoogleTest itself reads it through the header.
    target_compile_definitions(${target} PRIVATE GTEST_HAS_PTHREAD=1)
  elseif(TARGET morvela_pch_fuzz AND target_coverage)
    target_precompile_headers(${target} REUSE_FROM morvela_pch_fuzz)
  elseif(TARGET morvela_pch)
    target_precompile_headers(${target} REUSE_FROM morvela_pch)
  else()
    return()
  endif()
  # The header was built with libfmt's shared-library definition; a target that does not link
  # libfmt itself still reads libfmt's headers through it.
  target_compile_definitions(${target} PRIVATE FMT_SHARED)
endfunction()
