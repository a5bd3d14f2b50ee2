# The USB device layer (kernel code shared by the audio driver's model and transport).
tvq7_add_kernel_library(tvq7audio_usbcl
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usbcl.cpp
  IMPORTS usbd)
target_include_directories(tvq7audio_usbcl PUBLIC ${CMAKE_CURRENT_LIST_DIR})

if(TVQ7_WINDOWS)
  return()
endif()

# A minimal function driver that hands the device stack of a plugged simulated
# device's audio control or MIDI function to tests and tools (stand-in code,
# not driver code).
if(TARGET tvq7_usb AND TARGET tvq7_hardware)
  add_library(tvq7audio_fnhost STATIC ${CMAKE_CURRENT_LIST_DIR}/sim/function_host.cpp)
  target_include_directories(tvq7audio_fnhost PUBLIC ${CMAKE_CURRENT_LIST_DIR}/sim)
  target_link_libraries(tvq7audio_fnhost PUBLIC tvq7_usb tvq7_wdm tvq7_hardware PRIVATE tvq7_warnings)

  tvq7_add_test(usbcl_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/usbcl_test.cpp
    LIBS tvq7audio_usbcl tvq7audio_fnhost)
endif()
