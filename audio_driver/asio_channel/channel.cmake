# The channel's requests from user mode, end to end (the driver linked in for
# a view of its state).
if(TVQ7_WINDOWS)
  return()
endif()

if(TARGET tvq7_hardware AND TARGET tvq7audio_static AND TARGET tvq7_win32_impl)
  tvq7_add_test(asio_channel_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/channel_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/channel_rig.cpp
    LIBS "$<LINK_LIBRARY:WHOLE_ARCHIVE,tvq7audio_static>" tvq7_hardware tvq7_usb tvq7_portcls tvq7_wdm tvq7_win32
         tvq7_protocol)
  target_compile_definitions(asio_channel_test PRIVATE TVQ7AUDIO_INF="${CMAKE_SOURCE_DIR}/audio_driver/tvq7audio.inf")
endif()
