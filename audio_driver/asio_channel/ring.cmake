# The channel's byte ring (kernel code of the audio driver).
tvq7_add_kernel_library(tvq7audio_ring SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_ring.cpp)
target_include_directories(tvq7audio_ring PUBLIC ${CMAKE_CURRENT_LIST_DIR})

if(TVQ7_WINDOWS)
  return()
endif()

if(TARGET tvq7_wdm)
  tvq7_add_test(audio_ring_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/audio_ring_test.cpp
                LIBS tvq7audio_ring tvq7_wdm)
endif()
