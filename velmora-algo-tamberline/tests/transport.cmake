# Transport module tests. The connection tests run a test pool on loopback (ws and wss).
velmora_add_gtest(transport_endpoints_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_endpoints_test.cpp
  LIBS velmora-tamberline-transport)
velmora_add_gtest(transport_url_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_url_test.cpp
  LIBS velmora-tamberline-transport)
velmora_add_gtest(transport_connection_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_connection_test.cpp
  LIBS velmora-tamberline-transport velmora-testpool
  LABELS concurrent)
