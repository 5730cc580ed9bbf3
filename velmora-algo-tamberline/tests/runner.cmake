velmora_add_gtest(velmora-tamberline-runner-tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/runner_cli_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_descriptor_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_machine_identity_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_validate_test.cpp
  LIBS velmora-algo-tamberline)

# The whole executable, with and without the stand-in driver.
velmora_add_gtest(velmora-tamberline-miner-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runner_miner_test.cpp
  LIBS velmora-cpu-driver-harness)
add_dependencies(velmora-tamberline-miner-tests ulminer-tamberline velmora-cpu-driver)
