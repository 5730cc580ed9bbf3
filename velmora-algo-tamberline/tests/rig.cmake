velmora_add_gtest(velmora-tamberline-rig-hub-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rig_hub_test.cpp
  LIBS velmora-tamberline-rig)
velmora_add_gtest(velmora-tamberline-rig-hub-concurrent-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rig_hub_concurrent_test.cpp
  LIBS velmora-tamberline-rig
  LABELS concurrent)
velmora_add_gtest(velmora-tamberline-rig-messages-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rig_messages_test.cpp
  LIBS velmora-tamberline-rig)
velmora_add_gtest(velmora-tamberline-rig-conversation-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rig_conversation_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rig_line_limiter_test.cpp
  LIBS velmora-tamberline-rig)
velmora_add_gtest(velmora-tamberline-rig-network-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rig_network_test.cpp
  LIBS velmora-tamberline-rig velmora-testpool-protocol
  LABELS concurrent)
