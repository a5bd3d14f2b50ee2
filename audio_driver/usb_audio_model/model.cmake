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
# GUIDs are initialised from the kernel-streaming STATIC_ value lists, which
# clang wants braced per member (after the warning flags, hence per source).
set(TVQ7AUDIO_MODEL_CLANG_GUIDS $<$<CXX_COMPILER_ID:Clang>:-Wno-missing-braces>)
get_target_property(tvq7audio_model_sources tvq7audio_model SOURCES)
set_source_files_properties(${tvq7audio_model_sources} PROPERTIES COMPILE_OPTIONS "${TVQ7AUDIO_MODEL_CLANG_GUIDS}")

if(TVQ7_WINDOWS)
  return()
endif()

# Test support: a scripted device node for descriptor-driven tests and the fuzzer.
if(TARGET tvq7_wdm AND TARGET tvq7_usb AND TARGET tvq7_descriptors)
  add_library(tvq7audio_model_testsupport STATIC
    ${CMAKE_CURRENT_LIST_DIR}/tests/fake_usb_bus.cpp)
  target_include_directories(tvq7audio_model_testsupport PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)
  target_link_libraries(tvq7audio_model_testsupport PUBLIC tvq7audio_model tvq7_wdm tvq7_usb tvq7_descriptors
                        PRIVATE tvq7_warnings)

  tvq7_add_test(model_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/model_test_util.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/model_descriptors_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/model_clock_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/model_formats_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/model_robustness_test.cpp
    LIBS tvq7audio_model_testsupport)
  # Transfers answered by the scripted node: the transfer routines too.
  if(TARGET model_test AND TARGET tvq7audio_iso)
    target_link_libraries(model_test PRIVATE tvq7audio_iso)
  endif()
endif()

# `tvq7sim describe` against expected JSON (the tool is built in tools/).
if(TARGET tvq7audio_fnhost AND TARGET tvq7_descriptors AND NOT "tools" IN_LIST TVQ7_SKIP_FOLDERS
   AND EXISTS ${CMAKE_SOURCE_DIR}/tools/tvq7sim/cmd_describe.cpp)
  tvq7_add_test(describe_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/describe_test.cpp
    LIBS tvq7_descriptors)
  target_compile_definitions(describe_test PRIVATE
    TVQ7SIM_PATH="$<TARGET_FILE:tvq7sim>"
    TVQ7_GOLDEN="${CMAKE_CURRENT_LIST_DIR}/tests/describe_golden"
    TVQ7_FIXTURES="${CMAKE_SOURCE_DIR}/hardware/fixtures"
    TVQ7_TEST_DATA="${CMAKE_SOURCE_DIR}/hardware/tests/data")
  add_dependencies(describe_test tvq7sim)
endif()

# libFuzzer target over arbitrary descriptor sets (fuzz build only).
if(TVQ7_FUZZ AND TARGET tvq7audio_model_testsupport)
  add_executable(fuzz_descriptors ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_descriptors.cpp)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_descriptors.cpp
    PROPERTIES COMPILE_OPTIONS "${TVQ7AUDIO_MODEL_CLANG_GUIDS}")
  target_link_libraries(fuzz_descriptors PRIVATE tvq7audio_model_testsupport tvq7_warnings)
  target_link_options(fuzz_descriptors PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_all fuzz_descriptors)
endif()
