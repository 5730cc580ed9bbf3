velmora_add_gtest(velmora-tamberline-rig-hub-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rig_hub_test.cpp
  LIBS velmora-tamberline-rig)
velmora_add_gtest(velmora-tamberline-rig-hub-concurrent-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rig_hub_concurrent_test.cpp
  LIBS velmora-tamberline-rig
  LABELS concurrent)
