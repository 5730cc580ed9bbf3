# The kernel image: nvcc builds one fatbin from kernels.cu (machine code for VELMORA_CUDA_ARCHS
# plus PTX for compute_75), build_image.cmake checks the ptxas statistics and writes
# kernel-resources.txt, and image.S carries the bytes into the library. Also the precompute,
# which shares the SHA-256 code of the kernels.

find_program(VELMORA_NVCC nvcc PATHS /usr/local/cuda/bin)
if(NOT VELMORA_NVCC)
  message(FATAL_ERROR "nvcc not found on PATH or in /usr/local/cuda/bin: the CUDA toolkit is "
                      "needed to build the kernel image")
endif()

foreach(arch IN LISTS VELMORA_CUDA_ARCHS)
  if(NOT arch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "VELMORA_CUDA_ARCHS: '${arch}' is not an sm_ number (e.g. 86)")
  endif()
endforeach()
# Compute capability 8.6 devices run the specialized kernel by default.
if(NOT "86" IN_LIST VELMORA_CUDA_ARCHS)
  message(FATAL_ERROR "VELMORA_CUDA_ARCHS must include 86: 8.6 devices default to the "
                      "specialized kernel and need its machine code")
endif()

set(velmora_kernels_dir ${CMAKE_CURRENT_LIST_DIR})
set(VELMORA_KERNEL_IMAGE ${CMAKE_CURRENT_BINARY_DIR}/kernels.fatbin)
set(VELMORA_KERNEL_RESOURCES ${CMAKE_CURRENT_BINARY_DIR}/kernel-resources.txt)
string(REPLACE ";" "," velmora_kernel_archs "${VELMORA_CUDA_ARCHS}")

add_custom_command(
  OUTPUT ${VELMORA_KERNEL_IMAGE} ${VELMORA_KERNEL_RESOURCES}
  COMMAND ${CMAKE_COMMAND}
    -DNVCC=${VELMORA_NVCC}
    -DSOURCE=${velmora_kernels_dir}/kernels.cu
    -DINCLUDE_DIR=${velmora_kernels_dir}/..
    -DARCHS=${velmora_kernel_archs}
    -DIMAGE=${VELMORA_KERNEL_IMAGE}
    -DREPORT=${VELMORA_KERNEL_RESOURCES}
    -P ${velmora_kernels_dir}/build_image.cmake
  DEPENDS
    ${velmora_kernels_dir}/kernels.cu
    ${velmora_kernels_dir}/bodies.cuh
    ${velmora_kernels_dir}/blocks.cuh
    ${velmora_kernels_dir}/entries.cuh
    ${velmora_kernels_dir}/portability.cuh
    ${velmora_kernels_dir}/sha256.cuh
    ${velmora_kernels_dir}/build_image.cmake
  COMMENT "Building the kernel image for sm_${velmora_kernel_archs} and compute_75 PTX"
  VERBATIM)

# The assembler does not report .incbin files as dependencies: name the image explicitly.
set_source_files_properties(${velmora_kernels_dir}/image.S PROPERTIES
  COMPILE_DEFINITIONS "VELMORA_KERNEL_IMAGE_PATH=\"${VELMORA_KERNEL_IMAGE}\""
  OBJECT_DEPENDS ${VELMORA_KERNEL_IMAGE})
set_source_files_properties(${VELMORA_KERNEL_IMAGE} ${VELMORA_KERNEL_RESOURCES} PROPERTIES
  HEADER_FILE_ONLY ON GENERATED ON)

target_sources(velmora-tamberline-cuda PRIVATE
  ${velmora_kernels_dir}/image.S
  ${velmora_kernels_dir}/image.cpp
  ${velmora_kernels_dir}/../precompute.cpp
  ${velmora_kernels_dir}/block_assembly.cpp
  ${VELMORA_KERNEL_IMAGE}
  ${VELMORA_KERNEL_RESOURCES})
