# Cross-compiles for Windows x86-64 with MinGW-w64's POSIX thread model.
# FERROWYN_WINDOWS_DEPS is the prefix that scripts/build-windows-deps fills
# (OpenSSL, RE2, pugixml, GoogleTest, and a folder of links to the host's
# header-only Boost and nlohmann::json).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOOLCHAIN_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOOLCHAIN_PREFIX}-windres)
set(FERROWYN_WINDOWS_DEPS "$ENV{FERROWYN_WINDOWS_DEPS}" CACHE PATH "prefix of the Windows dependencies")
set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX} ${FERROWYN_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The test programs run through Wine (ctest, and test discovery at build time).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/wine)
