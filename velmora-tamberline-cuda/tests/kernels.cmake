# Tests of the kernel code's host build, the precompute and the embedded kernel image. The bodies
# are compiled once, in the support library, to keep the (unrolled) code out of every test file.
if(VELMORA_BUILD_TESTS)
  add_library(velmora-tamberline-cuda-kernels-test-support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/kernels_test_support.cpp)
  target_include_directories(velmora-tamberline-cuda-kernels-test-support
    PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(velmora-tamberline-cuda-kernels-test-support
    PUBLIC velmora-tamberline-cuda OpenSSL::Crypto Threads::Threads)
  velmora_warnings(velmora-tamberline-cuda-kernels-test-support)
endif()

velmora_add_gtest(velmora-tamberline-cuda-kernels-tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/kernels_sha256_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernels_bodies_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernels_image_test.cpp
  LIBS velmora-tamberline-cuda-kernels-test-support)
if(TARGET velmora-tamberline-cuda-kernels-tests)
  string(REPLACE ";" "," velmora_test_archs "${VELMORA_CUDA_ARCHS}")
  target_compile_definitions(velmora-tamberline-cuda-kernels-tests PRIVATE
    VELMORA_TEST_CUDA_ARCHS="${velmora_test_archs}"
    VELMORA_TEST_KERNEL_RESOURCES="${VELMORA_KERNEL_RESOURCES}")
endif()

velmora_add_gtest(velmora-tamberline-cuda-kernels-concurrent-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernels_bodies_concurrent_test.cpp
  LIBS velmora-tamberline-cuda-kernels-test-support
  LABELS concurrent)

velmora_add_gtest(velmora-tamberline-cuda-precompute-tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/precompute_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernels_block_assembly_test.cpp
  LIBS velmora-tamberline-cuda-kernels-test-support)
