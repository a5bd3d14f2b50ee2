# Cross-build for 64-bit Windows with Debian's MinGW-w64 (posix thread model).
# Kernel targets add the DDK include directory themselves (cmake/Tvq7Windows.cmake);
# user-mode targets see only the SDK headers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(TVQ7_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TVQ7_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TVQ7_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TVQ7_MINGW_TRIPLE}-windres)
find_program(CMAKE_DLLTOOL ${TVQ7_MINGW_TRIPLE}-dlltool REQUIRED)
find_program(CMAKE_OBJDUMP ${TVQ7_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${TVQ7_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Headers and import libraries of the MinGW-w64 runtime package.
set(TVQ7_MINGW_INCLUDE_DIR /usr/share/mingw-w64/include)
set(TVQ7_MINGW_DDK_INCLUDE_DIR ${TVQ7_MINGW_INCLUDE_DIR}/ddk)
set(TVQ7_MINGW_LIB_DIR /usr/${TVQ7_MINGW_TRIPLE}/lib)

# The windows preset sets this too; a toolchain file alone must be enough.
set(TVQ7_WINDOWS ON CACHE BOOL "Build the deliverables for Windows with MinGW-w64" FORCE)
