# The device count runs in a child process per case: the driver is loaded once per process
# and found through the library path the case chooses.
add_executable(velmora-device-count-probe ${CMAKE_CURRENT_LIST_DIR}/device_count_probe.cpp)
target_link_libraries(velmora-device-count-probe PRIVATE velmora-tamberline-cuda)
velmora_warnings(velmora-device-count-probe)

velmora_add_gtest(velmora-tamberline-cuda-device-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_test.cpp
  LIBS velmora-cpu-driver-harness)
target_compile_definitions(velmora-tamberline-cuda-device-tests PRIVATE
  VELMORA_DEVICE_COUNT_PROBE="$<TARGET_FILE:velmora-device-count-probe>"
  VELMORA_PARTIAL_DRIVER_DIR="$<TARGET_FILE_DIR:velmora-cpu-driver-partial>")
add_dependencies(velmora-tamberline-cuda-device-tests
  velmora-device-count-probe velmora-cpu-driver velmora-cpu-driver-partial)
