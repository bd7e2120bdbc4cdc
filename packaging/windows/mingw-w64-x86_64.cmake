# CMake toolchain for 64-bit Windows with Debian's MinGW-w64 (POSIX threads), statically linked
# so that the programs need no DLL beside them. scripts/windows gives the folders:
#   ORRELIN_WINDOWS_DEPS         OpenSSL and libsodium built for this target
#   ORRELIN_WINDOWS_THIRD_PARTY  GoogleTest built for it, and include/ with the header-only libraries
#                                (CLI11, {fmt}, nlohmann/json) from Debian's packages
#   ORRELIN_WINDOWS_QT           static Qt built for it (the desktop application), with the host's
#                                Qt tools given as QT_HOST_PATH
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${ORRELIN_WINDOWS_DEPS} ${ORRELIN_WINDOWS_THIRD_PARTY} ${ORRELIN_WINDOWS_QT})
set(ORRELIN_WINDOWS_HEADERS ${ORRELIN_WINDOWS_THIRD_PARTY}/include)
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/cmake/CLI11)
set(fmt_DIR ${CMAKE_CURRENT_LIST_DIR}/cmake/fmt)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tried again by every try_compile: the deps folder must reach them too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORRELIN_WINDOWS_DEPS ORRELIN_WINDOWS_THIRD_PARTY ORRELIN_WINDOWS_QT)

set(OPENSSL_ROOT_DIR ${ORRELIN_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS ON)
set(ENV{PKG_CONFIG_LIBDIR} ${ORRELIN_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# The C and C++ runtimes and winpthread inside the program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_C_FLAGS_INIT "-DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00")
# The header-only libraries the tests use (nlohmann/json) come from the same folder.
set(CMAKE_CXX_FLAGS_INIT "-DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 -isystem ${ORRELIN_WINDOWS_HEADERS}")
# The test programs run under Wine, for their discovery as for ctest.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
