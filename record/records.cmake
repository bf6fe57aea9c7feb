# morvela_records(target PROTOS a.proto b.proto [DEPS other_record_lib...] [SWITCHES a.proto...])
#
# Turns the .proto files of the current folder into the record library `target`: for each file
# x.proto the record plugin writes x.rec.h and x.rec.cc into the build tree, included as
# "<folder>/x.rec.h" (folder relative to the project root); the C++ namespace mirrors the folder
# (quellnet/protos gives quellnet::protos). DEPS names the record libraries whose schema files
# these import; they must be defined before this call (an earlier folder, or earlier in this
# one). The registered descriptors of the SWITCHES files carry the generator switches in their
# file options. Nothing generated is committed.
find_package(Protobuf REQUIRED)

function(morvela_records target)
  cmake_parse_arguments(R "" "" "PROTOS;DEPS;SWITCHES" ${ARGN})
  file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(params "dir=${dir}")
  set(includes -I${CMAKE_CURRENT_SOURCE_DIR})
  set(depends record_gen)
  set(map)
  foreach(dep IN LISTS R_DEPS)
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "morvela_records(${target}): ${dep} is not defined yet")
    endif()
    get_target_property(depmap ${dep} MORVELA_PROTO_MAP)
    list(APPEND map ${depmap})
  endforeach()
  list(REMOVE_DUPLICATES map)
  foreach(entry IN LISTS map)
    string(REPLACE "=" ";" pair ${entry})
    list(GET pair 0 depfile)
    list(GET pair 1 depdir)
    string(APPEND params ",dep=${depfile}=${depdir}")
    list(APPEND includes -I${CMAKE_SOURCE_DIR}/${depdir})
    list(APPEND depends ${CMAKE_SOURCE_DIR}/${depdir}/${depfile})
  endforeach()
  list(REMOVE_DUPLICATES includes)
  foreach(proto IN LISTS R_SWITCHES)
    string(APPEND params ",switches=${proto}")
  endforeach()

  set(outs)
  set(sources)
  foreach(proto IN LISTS R_PROTOS)
    get_filename_component(stem ${proto} NAME_WE)
    list(APPEND outs ${CMAKE_CURRENT_BINARY_DIR}/${stem}.rec.h ${CMAKE_CURRENT_BINARY_DIR}/${stem}.rec.cc)
    list(APPEND sources ${CMAKE_CURRENT_BINARY_DIR}/${stem}.rec.cc)
    # For the unity batches, formed before the source exists: it comes to some 32 times the size
    # of its schema.
    file(SIZE ${CMAKE_CURRENT_SOURCE_DIR}/${proto} schemaBytes)
    math(EXPR estimate "${schemaBytes} * 32")
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${stem}.rec.cc PROPERTIES
                                MORVELA_UNITY_BYTES ${estimate})
    list(APPEND depends ${CMAKE_CURRENT_SOURCE_DIR}/${proto})
    list(APPEND map "${proto}=${dir}")
  endforeach()

  add_custom_command(
    OUTPUT ${outs}
    COMMAND ${Protobuf_PROTOC_EXECUTABLE} --plugin=protoc-gen-morvela=$<TARGET_FILE:record_gen>
            --morvela_out=${params}:${CMAKE_CURRENT_BINARY_DIR} ${includes} ${R_PROTOS}
    DEPENDS ${depends}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    COMMENT "Generating records of ${dir}: ${R_PROTOS}"
    VERBATIM)
  # Generated code is the costliest to compile and is never stepped through line by line in a
  # debugger: line tables are enough for stacks and profiles, and save a third of its time.
  if(CMAKE_BUILD_TYPE MATCHES "RelWithDebInfo")
    set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS -g1)
  endif()
  add_library(${target} ${sources})
  target_link_libraries(${target} PUBLIC record_runtime ${R_DEPS} morvela_options)
  set_target_properties(${target} PROPERTIES MORVELA_PROTO_MAP "${map}")
endfunction()
