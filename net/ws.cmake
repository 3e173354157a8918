# WebSocket connections and the reverse proxy, on taken-over connections.
target_sources(net PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/websocket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy.cpp)

zelno_test(net_ws_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/websocket_test.cpp ${CMAKE_CURRENT_LIST_DIR}/proxy_test.cpp
  LIBS net OpenSSL::Crypto)

# The keystroke benchmark's servers and client (bench/proxy-keystrokes).
add_executable(proxy_keystrokes_bench ${PROJECT_SOURCE_DIR}/bench/proxy_keystrokes_bench.cpp)
target_link_libraries(proxy_keystrokes_bench PRIVATE net)
set_target_properties(proxy_keystrokes_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
