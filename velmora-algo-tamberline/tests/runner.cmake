velmora_add_gtest(velmora-tamberline-runner-tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/runner_cli_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_descriptor_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_machine_identity_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_validate_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  LIBS velmora-algo-tamberline)
if(TARGET velmora-tamberline-runner-tests)
  # Where the example configuration file is.
  target_compile_definitions(velmora-tamberline-runner-tests PRIVATE
    VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

# The whole executable, with and without the stand-in driver.
velmora_add_gtest(velmora-tamberline-miner-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runner_miner_test.cpp
  LIBS velmora-cpu-driver-harness)
add_dependencies(velmora-tamberline-miner-tests ulminer-tamberline velmora-cpu-driver)
target_compile_definitions(velmora-tamberline-miner-tests PRIVATE
  VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# The worker loop and the reporter on the calling thread, with a scripted device and a virtual
# clock.
velmora_add_gtest(velmora-tamberline-runner-loop-tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/runner_gpu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_reporter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_monitor_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_self_test_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_watchdog_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_controls_test.cpp
  LIBS velmora-algo-tamberline)

# The run's threads with fakes, and the Ctrl-C facility (each case in a child process).
velmora_add_gtest(velmora-tamberline-runner-thread-tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/runner_mining_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_stop_signals_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_reload_test.cpp
  LIBS velmora-algo-tamberline velmora-cpu-driver-harness velmora-testpool-protocol
  LABELS concurrent)

# The built miner against an in-process test pool, on GPUs of the stand-in driver.
velmora_add_gtest(velmora-tamberline-e2e-tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/e2e_mining_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/e2e_status_api_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/e2e_health_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/e2e_console_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/e2e_control_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/e2e_support.cpp
  LIBS velmora-testpool-protocol velmora-tamberline-protocol velmora-nvml-stand-in-harness
    Threads::Threads
  LABELS concurrent)
if(TARGET velmora-tamberline-e2e-tests)
  add_dependencies(velmora-tamberline-e2e-tests ulminer-tamberline velmora-cpu-driver
    velmora-nvml-stand-in)
  # The checkout whose commit the miner must report.
  target_compile_definitions(velmora-tamberline-e2e-tests PRIVATE
    VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

# The worker with the real scanner on the stand-in driver, which each child process loads from
# the library path.
velmora_add_gtest(velmora-tamberline-runner-standin-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runner_gpu_standin_test.cpp
  LIBS velmora-algo-tamberline velmora-cpu-driver-harness
  LABELS concurrent)
if(TARGET velmora-tamberline-runner-standin-tests)
  set_property(TEST velmora-tamberline-runner-standin-tests APPEND PROPERTY ENVIRONMENT
    "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:velmora-cpu-driver>")
  add_dependencies(velmora-tamberline-runner-standin-tests velmora-cpu-driver)
endif()
