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

tvq7_add_test(filter_property_helpers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/filter_property_helpers_test.cpp
  LIBS tvq7audio_filter)

# Tests against the simulated bus and device.
if(TARGET tvq7_hardware AND TARGET tvq7_usb)
  add_library(tvq7audio_filter_test_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/tests/filter_test_support.cpp)
  target_link_libraries(tvq7audio_filter_test_support
    PUBLIC tvq7audio_filter tvq7_hardware tvq7_usb GTest::gtest
    PRIVATE tvq7_warnings)
  target_include_directories(tvq7audio_filter_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)

  tvq7_add_test(filter_build_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/filter_build_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/filter_feature_unit_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/filter_handler_stubs.cpp
    LIBS tvq7audio_filter_test_support)
  tvq7_add_test(volume_cache_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/volume_cache_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/filter_handler_stubs.cpp
    LIBS tvq7audio_filter_test_support)
endif()
