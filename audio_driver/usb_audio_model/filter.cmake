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

# Handlers for programs that build descriptions without a wave miniport.
add_library(tvq7audio_filter_handlers_none OBJECT ${CMAKE_CURRENT_LIST_DIR}/filter_handlers_none.cpp)
target_link_libraries(tvq7audio_filter_handlers_none PRIVATE tvq7audio_filter tvq7_warnings)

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
    LIBS tvq7audio_filter_test_support tvq7audio_filter_handlers_none)
  tvq7_add_test(volume_cache_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/volume_cache_test.cpp
    LIBS tvq7audio_filter_test_support tvq7audio_filter_handlers_none)
endif()

# tvq7sim describe prints the filter: the 0A14 chains as its connections.
if(EXISTS ${CMAKE_SOURCE_DIR}/tools/tvq7sim/cmd_describe.cpp)
  add_test(NAME filter_describe_0A14 COMMAND tvq7sim describe --model 0A14)
  set_tests_properties(filter_describe_0A14 PROPERTIES PASS_REGULAR_EXPRESSION
    "\"nodes\": \\[
      {\"id\": 0, \"type\": \"ADC\", \"unit\": null},
      {\"id\": 1, \"type\": \"DAC\", \"unit\": null},
      {\"id\": 2, \"type\": \"MUTE\", \"unit\": 5},
      {\"id\": 3, \"type\": \"VOLUME\", \"unit\": 5},
      {\"id\": 4, \"type\": \"MUTE\", \"unit\": 6},
      {\"id\": 5, \"type\": \"VOLUME\", \"unit\": 6}
    \\],
    \"connections\": \\[
      {\"from_node\": -1, \"from_pin\": 2, \"to_node\": 0, \"to_pin\": 1},
      {\"from_node\": 0, \"from_pin\": 0, \"to_node\": 5, \"to_pin\": 1},
      {\"from_node\": 5, \"from_pin\": 0, \"to_node\": 4, \"to_pin\": 1},
      {\"from_node\": 4, \"from_pin\": 0, \"to_node\": -1, \"to_pin\": 3},
      {\"from_node\": -1, \"from_pin\": 0, \"to_node\": 3, \"to_pin\": 1},
      {\"from_node\": 3, \"from_pin\": 0, \"to_node\": 2, \"to_pin\": 1},
      {\"from_node\": 2, \"from_pin\": 0, \"to_node\": 1, \"to_pin\": 1},
      {\"from_node\": 1, \"from_pin\": 0, \"to_node\": -1, \"to_pin\": 1}
    \\]")
endif()
