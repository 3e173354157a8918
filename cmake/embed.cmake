# zelno_embed(TARGET NAMESPACE HEADER NAME=FILE...): a library TARGET that
# holds the files as byte strings, looked up by NAME through
# NAMESPACE::Embedded(), which HEADER declares (see embed_resources.py).
# Files from npm are made by the target npm_modules first.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(zelno_embed target namespace header)
  set(_deps)
  foreach(spec IN LISTS ARGN)
    string(REGEX REPLACE "^[^=]*=" "" _file ${spec})
    list(APPEND _deps ${_file})
  endforeach()
  set(_cpp ${CMAKE_CURRENT_BINARY_DIR}/${target}_data.cpp)
  add_custom_command(
    OUTPUT ${_cpp}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/embed_resources.py
            --namespace ${namespace} --header ${header} ${_cpp} ${ARGN}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/embed_resources.py ${_deps}
    COMMENT "Embedding ${target}"
    VERBATIM)
  add_library(${target} ${_cpp})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  add_dependencies(${target} npm_modules)
endfunction()
