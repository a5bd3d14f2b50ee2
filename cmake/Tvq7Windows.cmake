# Kernel drivers for both builds, and the Windows cross-build's kernel flags.
#
#   tvq7_add_kernel_driver(NAME SOURCES ... [LIBS ...] [IMPORTS usbd ks portcls] [STATIC_LIBRARY])
#     Windows: NAME.sys, a native image entered at DriverEntry, importing from
#              ntoskrnl.exe and hal.dll plus the IMPORTS.
#     Linux:   NAME.so, a MODULE the PnP stand-in loads, linked to the stand-in
#              libraries that play ntoskrnl/hal and the IMPORTS; with
#              STATIC_LIBRARY also NAME_static (the same code as a static
#              library, for tests that hand DriverEntry to the stand-in).
#
#   tvq7_add_kernel_library(NAME SOURCES ... [LIBS ...] [IMPORTS ...])
#     Driver code shared between images or unit-tested on its own: a static
#     library with the kernel flags, against the real DDK on Windows and the
#     stand-in on Linux.
#
# On Windows tvq7_kernel_code also carries the DDK include directory and the
# defines the DDK headers expect, so every target that links it compiles as
# kernel code against the real headers.

# Stand-in targets that play each kernel image on Linux: the library, and the
# headers alone to fall back on while the library is not there yet.
set(TVQ7_STANDIN_ntoskrnl tvq7_wdm)
set(TVQ7_STANDIN_HEADERS_ntoskrnl tvq7_kernel_headers)
set(TVQ7_STANDIN_hal tvq7_wdm)
set(TVQ7_STANDIN_HEADERS_hal tvq7_kernel_headers)
set(TVQ7_STANDIN_usbd tvq7_usb)
set(TVQ7_STANDIN_HEADERS_usbd tvq7_usb_headers)
set(TVQ7_STANDIN_ks tvq7_portcls)
set(TVQ7_STANDIN_HEADERS_ks tvq7_portcls_headers)
set(TVQ7_STANDIN_portcls tvq7_portcls)
set(TVQ7_STANDIN_HEADERS_portcls tvq7_portcls_headers)

set(TVQ7_KERNEL_IMPORTS_ALWAYS ntoskrnl hal)
set(TVQ7_KERNEL_IMPORTS_KNOWN ntoskrnl hal usbd ks portcls)

if(TVQ7_WINDOWS)
  if(NOT DEFINED TVQ7_MINGW_DDK_INCLUDE_DIR)
    message(FATAL_ERROR "the windows build needs cmake/mingw-w64-x86_64.cmake as its toolchain file")
  endif()

  # Every translation unit of the Windows build sees the clash fixes first.
  set(TVQ7_COMPAT_MINGW_HEADER ${CMAKE_CURRENT_LIST_DIR}/../platform/compat/include/tvq7_compat_mingw.h)
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-include${TVQ7_COMPAT_MINGW_HEADER}>)

  # Our few wrappers of DDK headers come first (platform/compat/windows/include).
  target_include_directories(tvq7_kernel_code SYSTEM INTERFACE
    ${CMAKE_CURRENT_LIST_DIR}/../platform/compat/windows/include
    ${TVQ7_MINGW_DDK_INCLUDE_DIR})
  target_compile_definitions(tvq7_kernel_code INTERFACE
    TVQ7_KERNEL_MODE _KERNEL_MODE _AMD64_
    _WIN32_WINNT=0x0A00 NTDDI_VERSION=0x0A000000 WINVER=0x0A00)
  target_compile_options(tvq7_kernel_code INTERFACE
    # No C++ runtime behind the image: no guarded statics, no libstdc++ calls.
    $<$<COMPILE_LANGUAGE:CXX>:-fno-threadsafe-statics -fcheck-new>
    -fno-stack-protector -fno-strict-aliasing -mno-red-zone
    # The DDK reads gs:[small offset] (KeGetCurrentThread); GCC 12 would take
    # that for a null-page access.
    --param=min-pagesize=0)
  target_link_libraries(tvq7_kernel_code INTERFACE tvq7_compat)

  # Native image: no C runtime, entered at DriverEntry, relocatable, NX.
  set(TVQ7_SYS_LINK_OPTIONS
    -nostdlib -nostartfiles
    -Wl,--subsystem,native:6.1
    -Wl,--entry,DriverEntry
    -Wl,--image-base,0x140000000
    -Wl,--file-alignment,0x200
    -Wl,--section-alignment,0x1000
    -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va -Wl,--wdmdriver
    -Wl,--disable-auto-import -Wl,--disable-runtime-pseudo-reloc
    -Wl,--no-insert-timestamp
    -Wl,--gc-sections)

  find_package(Python3 COMPONENTS Interpreter QUIET)
endif()

# Libraries (targets or files) that stand for the named kernel images. On
# Linux <out>_COMPLETE tells whether every image has its stand-in library
# (rather than its headers only).
function(tvq7_kernel_import_libs out)
  set(libs)
  set(complete TRUE)
  foreach(image IN LISTS TVQ7_KERNEL_IMPORTS_ALWAYS ARGN)
    if(NOT image IN_LIST TVQ7_KERNEL_IMPORTS_KNOWN)
      message(FATAL_ERROR "unknown kernel image '${image}' (known: ${TVQ7_KERNEL_IMPORTS_KNOWN})")
    endif()
    if(TVQ7_WINDOWS)
      if(image STREQUAL "portcls")
        list(APPEND libs tvq7_portcls_import)  # our own, see platform/compat
      else()
        list(APPEND libs ${TVQ7_MINGW_LIB_DIR}/lib${image}.a)
      endif()
    elseif(TARGET ${TVQ7_STANDIN_${image}})
      list(APPEND libs ${TVQ7_STANDIN_${image}})
    else()
      set(complete FALSE)
      if(TARGET ${TVQ7_STANDIN_HEADERS_${image}})
        list(APPEND libs ${TVQ7_STANDIN_HEADERS_${image}})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES libs)
  set(${out} ${libs} PARENT_SCOPE)
  set(${out}_COMPLETE ${complete} PARENT_SCOPE)
endfunction()

function(tvq7_add_kernel_library name)
  cmake_parse_arguments(K "" "" "SOURCES;LIBS;IMPORTS" ${ARGN})
  add_library(${name} STATIC ${K_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  tvq7_kernel_import_libs(platform ${K_IMPORTS})
  # On Windows the import libraries follow the library on the image's link
  # line, so the static libraries find what they import.
  target_link_libraries(${name} PUBLIC ${K_LIBS} ${platform} tvq7_kernel_code tvq7_compat
                        PRIVATE tvq7_warnings)
endfunction()

function(tvq7_add_kernel_driver name)
  cmake_parse_arguments(K "STATIC_LIBRARY" "" "SOURCES;LIBS;IMPORTS" ${ARGN})
  tvq7_kernel_import_libs(platform ${K_IMPORTS})

  if(TVQ7_WINDOWS)
    add_executable(${name} ${K_SOURCES})
    set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".sys")
    # ksguid: the kernel-streaming GUIDs as data (the WDK gets them from
    # __uuidof); libgcc: compiler helpers such as the stack probe.
    target_link_libraries(${name} PRIVATE ${K_LIBS} tvq7_kernel_code tvq7_compat tvq7_warnings
                          tvq7_kcrt ${platform} ${TVQ7_MINGW_LIB_DIR}/libksguid.a gcc)
    target_link_options(${name} PRIVATE ${TVQ7_SYS_LINK_OPTIONS})
    if(Python3_Interpreter_FOUND)
      add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pe_checksum.py $<TARGET_FILE:${name}>
        VERBATIM)
    endif()
    return()
  endif()

  add_library(${name} MODULE ${K_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "")
  target_link_libraries(${name} PRIVATE ${K_LIBS} ${platform} tvq7_kernel_code tvq7_compat
                        tvq7_warnings)
  # With the whole stand-in linked, a routine it lacks (or declares with
  # another signature) fails the link instead of the load. Sanitizer runtimes
  # live in the executables, so those builds leave it to the loader.
  if(platform_COMPLETE AND NOT TVQ7_SANITIZE AND NOT TVQ7_FUZZ)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  if(K_STATIC_LIBRARY)
    tvq7_add_kernel_library(${name}_static SOURCES ${K_SOURCES} LIBS ${K_LIBS} IMPORTS ${K_IMPORTS})
  endif()
endfunction()
