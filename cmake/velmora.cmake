# Warnings for our own targets only, never for the dependencies.
function(velmora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()

# velmora_add_gtest(NAME SOURCES a.cpp ... LIBS lib ... [LABELS concurrent ...])
# One gtest executable registered as one CTest test. The label "concurrent" marks the
# tests that the ThreadSanitizer build runs.
function(velmora_add_gtest name)
  if(NOT VELMORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  velmora_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    LABELS "${ARG_LABELS}"
    ENVIRONMENT "VELMORA_CPU_DRIVER_DIR=$<TARGET_FILE_DIR:velmora-cpu-driver>;VELMORA_HEALTH_LIBRARY_DIR=$<TARGET_FILE_DIR:velmora-nvml-stand-in>;VELMORA_MINER=$<TARGET_FILE:ulminer-tamberline>")
endfunction()

# velmora_add_fuzzer(NAME SOURCES a.cpp ... LIBS lib ...)
# A libFuzzer target, built only in the clang fuzz configuration (VELMORA_FUZZ). Its binary
# lands in <build>/fuzz/NAME.
function(velmora_add_fuzzer name)
  if(NOT VELMORA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  velmora_warnings(${name})
endfunction()
