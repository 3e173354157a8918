find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)

target_sources(net PRIVATE ${CMAKE_CURRENT_LIST_DIR}/client.cpp)
target_link_libraries(net PUBLIC CURL::libcurl)

zelno_test(net_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp LIBS net OpenSSL::SSL OpenSSL::Crypto)
