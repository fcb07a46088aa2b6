# Cross build for 64-bit Windows with Debian's mingw-w64 compilers.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DZEMTALLY_WINDOWS_PREFIX=PREFIX ...
#
# PREFIX is the static library prefix that scripts/windows-deps.sh prints (also read from the
# environment variable of the same name). find_package, find_library and pkg_check_modules then
# see that prefix and mingw's own folder, never the host's libraries or pkg-config files.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: the win32 one of GCC 12 has no std::thread or std::mutex.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT ZEMTALLY_WINDOWS_PREFIX AND DEFINED ENV{ZEMTALLY_WINDOWS_PREFIX})
  set(ZEMTALLY_WINDOWS_PREFIX "$ENV{ZEMTALLY_WINDOWS_PREFIX}")
endif()
# try_compile projects read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZEMTALLY_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(ZEMTALLY_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${ZEMTALLY_WINDOWS_PREFIX}")
  list(APPEND CMAKE_PREFIX_PATH "${ZEMTALLY_WINDOWS_PREFIX}")
  set(ENV{PKG_CONFIG_LIBDIR} "${ZEMTALLY_WINDOWS_PREFIX}/lib/pkgconfig:${ZEMTALLY_WINDOWS_PREFIX}/share/pkgconfig")
else()
  # No host .pc file may answer for a Windows library.
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/x86_64-w64-mingw32/lib/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static linking throughout. The prefix holds static archives only (zlib's too) and comes first
# in the search, ahead of mingw's import libraries (libz.dll.a), which would need DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
