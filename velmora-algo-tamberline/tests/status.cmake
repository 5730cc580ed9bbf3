# Status module tests. The endpoint tests use real sockets on loopback.
velmora_add_gtest(velmora-tamberline-status-board-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_board_test.cpp
  LIBS velmora-tamberline-status)
velmora_add_gtest(velmora-tamberline-status-board-concurrent-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_board_concurrent_test.cpp
  LIBS velmora-tamberline-status
  LABELS concurrent)
# The Prometheus text is checked by promtool (Debian package prometheus, see scripts/setup).
velmora_add_gtest(velmora-tamberline-status-render-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_render_test.cpp
  LIBS velmora-tamberline-status nlohmann_json::nlohmann_json)
velmora_add_gtest(velmora-tamberline-status-process-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_process_test.cpp
  LIBS velmora-tamberline-status)
velmora_add_gtest(velmora-tamberline-status-listen-address-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_listen_address_test.cpp
  LIBS velmora-tamberline-status)
velmora_add_gtest(velmora-tamberline-status-api-server-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_api_server_test.cpp
  LIBS velmora-tamberline-status
  LABELS concurrent)
velmora_add_gtest(velmora-tamberline-status-control-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_control_test.cpp
  LIBS velmora-tamberline-status nlohmann_json::nlohmann_json
  LABELS concurrent)
