# Cross build for Windows x86-64 with Debian's mingw-w64 (posix threads, for std::thread). The
# libraries come from the private prefix that scripts/windows-deps builds; tests run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(DEFINED ENV{ZELK_WINDOWS_PREFIX})
  set(ZELK_WINDOWS_PREFIX "$ENV{ZELK_WINDOWS_PREFIX}")
else()
  set(ZELK_WINDOWS_PREFIX "$ENV{HOME}/.cache/zelk-windows-prefix")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${ZELK_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR "${ZELK_WINDOWS_PREFIX}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
# pkg-config must see the prefix's .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${ZELK_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained executable: no libstdc++ or winpthread DLLs to ship beside each test.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Under wine, through the script that keeps Wine's loader errors in sight.
cmake_path(SET CMAKE_CROSSCOMPILING_EMULATOR NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${ZELK_WINDOWS_PREFIX}/include")
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${ZELK_WINDOWS_PREFIX}/include")
