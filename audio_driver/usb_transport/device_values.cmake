# Device registry values and the activity gate (kernel code of the audio driver).
tvq7_add_kernel_library(tvq7audio_devvalues
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_values.cpp
          ${CMAKE_CURRENT_LIST_DIR}/activity_gate.cpp)
target_include_directories(tvq7audio_devvalues PUBLIC ${CMAKE_CURRENT_LIST_DIR})

if(TVQ7_WINDOWS)
  return()
endif()

# The tests need the whole kernel stand-in (I/O manager and registry included).
if(TARGET tvq7_wdm)
  tvq7_add_test(device_values_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/device_values_test.cpp
    LIBS tvq7audio_devvalues tvq7_wdm)
  tvq7_add_test(activity_gate_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/activity_gate_test.cpp
    LIBS tvq7audio_devvalues tvq7_wdm)
endif()
