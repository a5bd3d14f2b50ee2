# Shared build rules.
#
# Targets:
#   tvq7_warnings   - interface: warnings as errors for project code
#   tvq7_kernel_code- interface: flags for kernel driver code (no exceptions, no RTTI)
#
# Functions:
#   tvq7_add_test(NAME SOURCES ... LIBS ...)  - a GoogleTest executable registered with CTest
#   tvq7_add_benchmark(NAME SOURCES ... LIBS ...)
#   tvq7_add_kernel_driver / tvq7_add_kernel_library - see Tvq7Windows.cmake

add_library(tvq7_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(tvq7_warnings INTERFACE
    -Wall -Wextra -Werror -Wno-unused-parameter
    # Pool tags are four-character constants ('ABSU', which pool tools show as "USBA").
    -Wno-multichar
    # GUIDs are initialised from the kernel-streaming STATIC_ value lists,
    # which clang (unlike GCC) wants braced per member.
    $<$<CXX_COMPILER_ID:Clang>:-Wno-missing-braces>
    # Not on Windows: MinGW's COM interfaces (punknown.h, portcls.h) have
    # public non-virtual destructors, as COM interfaces do; the stand-in's
    # protected ones keep the check on the Linux build.
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<BOOL:${TVQ7_WINDOWS}>>>:-Wnon-virtual-dtor>)
endif()

add_library(tvq7_kernel_code INTERFACE)
target_compile_options(tvq7_kernel_code INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)

if(TVQ7_SANITIZE)
  # No vptr check: kernel code is built without RTTI, which that check needs.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(TVQ7_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(TVQ7_FUZZ)
  # libFuzzer needs the sanitizer coverage instrumentation everywhere.
  add_compile_options(-fsanitize=fuzzer-no-link,address)
  add_link_options(-fsanitize=address)
  # Every fuzz target adds itself: add_dependencies(fuzz_all <target>).
  add_custom_target(fuzz_all)
endif()

function(tvq7_add_test name)
  if(TVQ7_WINDOWS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock tvq7_warnings)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

function(tvq7_add_benchmark name)
  if(TVQ7_WINDOWS OR NOT TVQ7_BENCHMARKS OR NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} benchmark::benchmark tvq7_warnings)
endfunction()

# Kernel drivers on both builds; the Windows build's kernel flags.
include(${CMAKE_CURRENT_LIST_DIR}/Tvq7Windows.cmake)
