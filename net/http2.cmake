# HTTP/2 through the server, against curl, nghttp and libcurl.
zelno_test(net_http2_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http2_test.cpp
  LIBS net testutil OpenSSL::SSL OpenSSL::Crypto CURL::libcurl)
target_compile_definitions(net_http2_test PRIVATE TESTCA_PY="${PROJECT_SOURCE_DIR}/tests/ca/testca.py")
