# The HTTP/1.1 server, route table, requests and streams.
find_package(OpenSSL REQUIRED)
target_sources(net PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/router.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp)
target_link_libraries(net PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto)

zelno_test(net_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_test.cpp ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp
  LIBS net OpenSSL::Crypto)
