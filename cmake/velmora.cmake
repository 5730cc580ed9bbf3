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

# velmora_stand_in_library(TARGET NAME FOLDER CORE SOURCES src... [WITHOUT function...]
#                          [DEFINES macro...] [INCLUDES dir...])
# A CPU stand-in for a vendor library: <build>/FOLDER/libNAME.so.1 (soname libNAME.so.1, as the
# real one) from SOURCES and the static library CORE. WITHOUT hides exported functions through a
# version script (an older or trimmed library); DEFINES compiles the sources with macros, e.g.
# one that leaves a function out entirely.
function(velmora_stand_in_library target name folder core)
  cmake_parse_arguments(ARG "" "" "SOURCES;WITHOUT;DEFINES;INCLUDES" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${core})
  target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
  target_compile_definitions(${target} PRIVATE ${ARG_DEFINES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name} PREFIX lib SUFFIX .so.1
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${folder}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  velmora_warnings(${target})
  if(ARG_WITHOUT)
    list(JOIN ARG_WITHOUT "; " hidden)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
    file(WRITE ${script} "{\n  local: ${hidden};\n};\n")
    target_link_options(${target} PRIVATE -Wl,--version-script=${script})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  endif()
endfunction()
