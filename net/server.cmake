# The HTTP/1.1 and HTTP/2 server, route table, requests and streams.
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
target_sources(net PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/router.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/answer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http2.cpp)
target_link_libraries(net PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto)
target_link_libraries(net PRIVATE PkgConfig::NGHTTP2)

zelno_test(net_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_test.cpp ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/proxy_protocol_test.cpp
  LIBS net OpenSSL::Crypto)
