# The USB device layer (kernel code shared by the audio driver's model and transport).
tvq7_add_kernel_library(tvq7audio_usbcl
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usbcl.cpp
  IMPORTS usbd)
target_include_directories(tvq7audio_usbcl PUBLIC ${CMAKE_CURRENT_LIST_DIR})

if(TVQ7_WINDOWS)
  return()
endif()

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/usbcl_test.cpp AND TARGET tvq7_hardware)
  tvq7_add_test(usbcl_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/usbcl_test.cpp
    LIBS tvq7audio_usbcl tvq7_hardware)
endif()
