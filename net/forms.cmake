# Query strings, cookies, media types, URL-encoded and multipart forms.
target_sources(net PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cookie.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/form.cpp
  ${CMAKE_CURRENT_LIST_DIR}/multipart.cpp)

zelno_test(net_forms_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/url_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cookie_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mime_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/form_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/multipart_test.cpp
  LIBS net)

# libFuzzer targets, built only in a clang configuration made for them
# (make fuzz).
option(ZELNO_FUZZ "build the libFuzzer targets of the form parsers (clang only)" OFF)
if(ZELNO_FUZZ)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/fuzz ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
endif()
