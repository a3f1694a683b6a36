# Cross-compiles gaspall for 64-bit Windows with MinGW-w64 on Linux:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#   cmake --build build-windows -j
# The Win32-threads variant of the compiler: a thread_local variable then
# takes its storage from Windows' own TLS calls, where the POSIX-threads
# variant's runtime links in the whole winpthreads library (which imports
# SuspendThread, SetThreadContext and OpenProcess). Its C++ runtime has no
# std::mutex, which GoogleTest 1.12 needs for one class; the top
# CMakeLists.txt gives the tests that class (tests/windows/
# gtest_notification.h). Everything is linked statically, so gaspall.exe
# needs no DLL of the compiler's. ctest runs the tests through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-win32)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-win32)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
