# The device count runs in a child process per case: the driver is loaded once per process
# and found through the library path the case chooses.
add_executable(velmora-device-count-probe ${CMAKE_CURRENT_LIST_DIR}/device_count_probe.cpp)
target_link_libraries(velmora-device-count-probe PRIVATE velmora-tamberline-cuda)
velmora_warnings(velmora-device-count-probe)

velmora_add_gtest(velmora-tamberline-cuda-device-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_test.cpp
  LIBS velmora-cpu-driver-harness)
if(TARGET velmora-tamberline-cuda-device-tests)
  target_compile_definitions(velmora-tamberline-cuda-device-tests PRIVATE
    VELMORA_DEVICE_COUNT_PROBE="$<TARGET_FILE:velmora-device-count-probe>"
    VELMORA_PARTIAL_DRIVER_DIR="$<TARGET_FILE_DIR:velmora-cpu-driver-partial>"
    VELMORA_NOLAUNCH_DRIVER_DIR="$<TARGET_FILE_DIR:velmora-cpu-driver-nolaunch>")
  add_dependencies(velmora-tamberline-cuda-device-tests velmora-device-count-probe
    velmora-cpu-driver velmora-cpu-driver-partial velmora-cpu-driver-nolaunch)
endif()

# The scanner against the stand-in, which the process loads from its library path. Each test
# body runs in a child process with its own stand-in settings. The stand-in runs launches on
# several threads, hence the label.
velmora_add_gtest(velmora-tamberline-cuda-scanner-tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/device_scanner_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/device_lifecycle_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/device_test_support.cpp
  LIBS velmora-tamberline-cuda velmora-cpu-driver-harness OpenSSL::Crypto Threads::Threads
  LABELS concurrent)
if(TARGET velmora-tamberline-cuda-scanner-tests)
  target_compile_definitions(velmora-tamberline-cuda-scanner-tests PRIVATE
    VELMORA_NOLAUNCH_DRIVER="$<TARGET_FILE:velmora-cpu-driver-nolaunch>")
  set_property(TEST velmora-tamberline-cuda-scanner-tests APPEND PROPERTY ENVIRONMENT
    "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:velmora-cpu-driver>")
  add_dependencies(velmora-tamberline-cuda-scanner-tests
    velmora-cpu-driver velmora-cpu-driver-nolaunch)
endif()
