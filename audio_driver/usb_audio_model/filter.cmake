# The filter description, feature-unit controls, volume cache and property
# helpers.
tvq7_add_kernel_library(tvq7audio_filter
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/filter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/feature_unit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/volume_cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/property_helpers.cpp
  LIBS tvq7audio_model
  IMPORTS ks portcls)
target_include_directories(tvq7audio_filter PUBLIC ${CMAKE_CURRENT_LIST_DIR})

if(TVQ7_WINDOWS)
  return()
endif()
