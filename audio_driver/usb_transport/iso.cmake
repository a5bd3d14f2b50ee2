# Isochronous output, input and feedback (kernel code of the audio driver; the
# routines are members of the audio function model).
tvq7_add_kernel_library(tvq7audio_iso
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/iso_out.cpp
          ${CMAKE_CURRENT_LIST_DIR}/iso_in.cpp
  LIBS tvq7audio_model
  IMPORTS usbd ks)
target_include_directories(tvq7audio_iso PUBLIC ${CMAKE_CURRENT_LIST_DIR})

if(TVQ7_WINDOWS)
  return()
endif()

# Tests on the simulated device and USB stack: the layouts, reads and decoding
# one transfer at a time, and the long streaming runs on their own so that
# they can run beside other tests.
if(TARGET tvq7_hardware AND TARGET tvq7_usb)
  # The streaming harness, for the tests and for tvq7sim.
  add_library(tvq7audio_iso_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/sim/iso_harness.cpp)
  target_include_directories(tvq7audio_iso_harness PUBLIC ${CMAKE_CURRENT_LIST_DIR}/sim)
  target_link_libraries(tvq7audio_iso_harness PUBLIC tvq7audio_iso tvq7_hardware tvq7_usb PRIVATE tvq7_warnings)

  add_library(tvq7audio_iso_testsupport STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/iso_rig.cpp)
  target_include_directories(tvq7audio_iso_testsupport PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)
  target_link_libraries(tvq7audio_iso_testsupport PUBLIC tvq7audio_iso_harness GTest::gtest
                        PRIVATE tvq7_warnings)
  tvq7_add_test(iso_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/iso_out_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/iso_in_test.cpp
    LIBS tvq7audio_iso_testsupport)
  tvq7_add_test(iso_stream_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/iso_stream_test.cpp
    LIBS tvq7audio_iso_testsupport)
  tvq7_add_benchmark(bench_iso_duplex
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/bench_iso_duplex.cpp
    LIBS tvq7audio_iso_harness)
endif()
