# The audio function model: descriptors, entities, clocks and streaming formats.
tvq7_add_kernel_library(tvq7audio_model
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/descriptors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/entities.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/formats.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rate_pattern.cpp
  LIBS tvq7audio_usbcl
  IMPORTS usbd ks)
target_include_directories(tvq7audio_model PUBLIC ${CMAKE_CURRENT_LIST_DIR})

if(TVQ7_WINDOWS)
  return()
endif()
