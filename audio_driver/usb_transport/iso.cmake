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

# Streaming tests: the simulated device on the simulated USB stack.
if(TARGET tvq7_hardware AND TARGET tvq7_usb)
  tvq7_add_test(iso_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/iso_rig.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/iso_out_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/iso_in_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/iso_stream_test.cpp
    LIBS tvq7audio_iso tvq7_hardware tvq7_usb)
endif()
