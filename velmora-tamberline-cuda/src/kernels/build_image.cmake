# Build step of the kernel image, run as `cmake -P` by the custom command in kernels.cmake:
# compiles the entries into one fatbin, writes the per-entry, per-architecture resource report
# from the ptxas statistics, and refuses an image whose kernels use local memory (spills or a
# stack frame would cost far more than any register they save).
#
# Inputs (-D): NVCC, SOURCE, INCLUDE_DIR, ARCHS (comma-separated sm numbers), IMAGE, REPORT.

foreach(input NVCC SOURCE INCLUDE_DIR ARCHS IMAGE REPORT)
  if(NOT DEFINED ${input} OR "${${input}}" STREQUAL "")
    message(FATAL_ERROR "build_image.cmake: ${input} is not set")
  endif()
endforeach()

string(REPLACE "," ";" archs "${ARCHS}")
# Every entry of kernels/entries.cuh: each kind of work balanced, plain and aggressive.
set(entries "")
foreach(variant "" _plain _aggressive)
  foreach(work scan prepared specialized)
    list(APPEND entries velmora_tamberline_${work}${variant})
  endforeach()
endforeach()

# The register cap keeps every entry at 40 or fewer on every architecture (ptxas would take up to
# 64 on some) at no spill; bench/kernel-report compiles with the same code-generation flags.
set(args -fatbin -O3 -maxrregcount=40 -Xptxas -v --compress-mode=none "-I${INCLUDE_DIR}")
foreach(arch IN LISTS archs)
  list(APPEND args -gencode "arch=compute_${arch},code=sm_${arch}")
endforeach()
# PTX for the oldest architecture lets the driver compile for devices newer than the list.
list(APPEND args -gencode "arch=compute_75,code=compute_75")

# The image appears under its real name only once it has passed the checks, so a failed build
# is retried instead of leaving a stale image that looks up to date.
set(partial "${IMAGE}.partial")
file(REMOVE "${IMAGE}" "${partial}")
execute_process(
  COMMAND "${NVCC}" ${args} -o "${partial}" "${SOURCE}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  file(REMOVE "${partial}")
  message(FATAL_ERROR "nvcc failed to build the kernel image (${status}):\n${output}")
endif()

# ptxas -v prints, per entry and architecture:
#   ptxas info    : Compiling entry function 'NAME' for 'sm_NN'
#       S bytes stack frame, T bytes spill stores, L bytes spill loads
#   ptxas info    : Used R registers, ...
string(REPLACE "\n" ";" lines "${output}")
set(entry "")
set(arch "")
foreach(line IN LISTS lines)
  if(line MATCHES "Compiling entry function '([A-Za-z0-9_]+)' for 'sm_([0-9]+a?)'")
    set(entry "${CMAKE_MATCH_1}")
    set(arch "${CMAKE_MATCH_2}")
  elseif(line MATCHES "([0-9]+) bytes stack frame, ([0-9]+) bytes spill stores, ([0-9]+) bytes spill loads")
    set(stack_${entry}_${arch} "${CMAKE_MATCH_1}")
    set(stores_${entry}_${arch} "${CMAKE_MATCH_2}")
    set(loads_${entry}_${arch} "${CMAKE_MATCH_3}")
  elseif(line MATCHES "Used ([0-9]+) registers")
    set(registers_${entry}_${arch} "${CMAKE_MATCH_1}")
  endif()
endforeach()

function(pad text width out)
  string(LENGTH "${text}" length)
  set(padded "${text}")
  while(length LESS width)
    string(APPEND padded " ")
    math(EXPR length "${length} + 1")
  endwhile()
  set(${out} "${padded}" PARENT_SCOPE)
endfunction()

set(report "# Kernel resources: nvcc -O3 -maxrregcount=40, ptxas -v; one row per entry and architecture\n")
pad("entry" 42 column)
string(APPEND report "${column}arch     registers  stack  spill-stores  spill-loads\n")
set(problems "")
foreach(entry IN LISTS entries)
  foreach(arch IN LISTS archs)
    set(registers "${registers_${entry}_${arch}}")
    set(stack "${stack_${entry}_${arch}}")
    set(stores "${stores_${entry}_${arch}}")
    set(loads "${loads_${entry}_${arch}}")
    if(registers STREQUAL "" OR stack STREQUAL "" OR stores STREQUAL "" OR loads STREQUAL "")
      string(APPEND problems "  ${entry} on sm_${arch}: no ptxas statistics found\n")
      continue()
    endif()
    if(NOT stack EQUAL 0 OR NOT stores EQUAL 0 OR NOT loads EQUAL 0)
      string(APPEND problems "  ${entry} on sm_${arch}: ${stack} bytes stack frame, "
                             "${stores} bytes spill stores, ${loads} bytes spill loads\n")
    endif()
    pad("${entry}" 42 c1)
    pad("sm_${arch}" 9 c2)
    pad("${registers}" 11 c3)
    pad("${stack}" 7 c4)
    pad("${stores}" 14 c5)
    string(APPEND report "${c1}${c2}${c3}${c4}${c5}${loads}\n")
  endforeach()
endforeach()
file(WRITE "${REPORT}" "${report}")

if(NOT problems STREQUAL "")
  file(REMOVE "${partial}")
  message(FATAL_ERROR "kernel image rejected: the kernels must not use local memory "
                      "(spills or stack frame):\n${problems}nvcc output:\n${output}")
endif()
file(RENAME "${partial}" "${IMAGE}")
