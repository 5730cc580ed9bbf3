# The health figures: the temperature limit and bus ids (pure), and the reader against the
# stand-in management library, each case in a child process that loads the stand-in build it
# needs by path. The test process itself has no management library on its library path, so a
# child that loads none stages a machine without one.
velmora_add_gtest(velmora-tamberline-cuda-health-tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/health_limit_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/health_bus_id_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/health_reader_test.cpp
  LIBS velmora-tamberline-cuda velmora-nvml-stand-in-harness)
if(TARGET velmora-tamberline-cuda-health-tests)
  target_compile_definitions(velmora-tamberline-cuda-health-tests PRIVATE
    VELMORA_NVML_STAND_IN="$<TARGET_FILE:velmora-nvml-stand-in>"
    VELMORA_NVML_STAND_IN_PARTIAL="$<TARGET_FILE:velmora-nvml-stand-in-partial>"
    VELMORA_NVML_STAND_IN_NOLOOKUP="$<TARGET_FILE:velmora-nvml-stand-in-nolookup>")
  add_dependencies(velmora-tamberline-cuda-health-tests velmora-nvml-stand-in
    velmora-nvml-stand-in-partial velmora-nvml-stand-in-nolookup)
endif()
