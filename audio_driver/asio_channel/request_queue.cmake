# The channel's request queue and write thread (kernel code of the audio driver).
tvq7_add_kernel_library(tvq7audio_request_queue SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_queue.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/asio_transfer.cpp
                        LIBS tvq7audio_ring)
target_include_directories(tvq7audio_request_queue PUBLIC ${CMAKE_CURRENT_LIST_DIR})

if(TVQ7_WINDOWS)
  return()
endif()

if(TARGET tvq7_wdm)
  tvq7_add_test(request_queue_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/request_queue_test.cpp
                        ${CMAKE_CURRENT_LIST_DIR}/tests/asio_transfer_test.cpp
                LIBS tvq7audio_request_queue tvq7_wdm)
endif()
