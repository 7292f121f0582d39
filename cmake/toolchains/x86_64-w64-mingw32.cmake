# Cross-compiles the tree for 64-bit Windows with Debian's mingw-w64 (posix thread model, so
# std::thread and std::mutex come from winpthread), linking everything statically: the result
# needs no DLL beside it (no libstdc++-6.dll, libgcc_s_seh-1.dll or libwinpthread-1.dll).
#
# The libraries that have no mingw package in Debian (OpenSSL, ICU, GoogleTest) come from the
# dependency folder that scripts/setup-windows.sh builds. Its path, in this order:
#   -DEBH_WINDOWS_DEPS=<dir>, the environment variable EBH_WINDOWS_DEPS, or the folder
#   "current" in /var/cache/external-browser-helper/windows (the last one setup-windows.sh built).
# Boost is the installed Debian package, seen through <deps>/boost/include, a folder that holds
# only a link "boost" to /usr/include/boost: putting /usr/include itself on the include path would
# pull glibc's headers into a Windows build. Boost.System is header-only; JSON and URL are built
# from their header-only sources (<boost/json/src.hpp>, <boost/url/src.hpp>) into the static
# libraries Boost::json and Boost::url by cmake/windows/boost/BoostConfig.cmake, so that the
# project's find_package(Boost ... COMPONENTS system json url) works unchanged.
#
# Usage: cmake -S . -B build/windows -G Ninja \
#          -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_mingw_triple x86_64-w64-mingw32)

# The -posix variants by name: the unsuffixed names are alternatives that may point to -win32.
set(CMAKE_C_COMPILER ${_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw_triple}-windres)
set(CMAKE_AR ${_mingw_triple}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${_mingw_triple}-gcc-ranlib-posix CACHE FILEPATH "Ranlib")

# The dependency folder. The toolchain file is read again for every try_compile, which sees
# only the variables listed in CMAKE_TRY_COMPILE_PLATFORM_VARIABLES, hence the environment
# fallback and the list below.
if(NOT EBH_WINDOWS_DEPS)
  if(DEFINED ENV{EBH_WINDOWS_DEPS} AND NOT "$ENV{EBH_WINDOWS_DEPS}" STREQUAL "")
    set(EBH_WINDOWS_DEPS "$ENV{EBH_WINDOWS_DEPS}")
  else()
    set(EBH_WINDOWS_DEPS /var/cache/external-browser-helper/windows/current)
  endif()
endif()
get_filename_component(EBH_WINDOWS_DEPS "${EBH_WINDOWS_DEPS}" REALPATH)
set(EBH_WINDOWS_DEPS "${EBH_WINDOWS_DEPS}" CACHE PATH
    "Folder of the cross-built OpenSSL, ICU and GoogleTest (scripts/setup-windows.sh)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EBH_WINDOWS_DEPS EBH_WINDOWS_DEPS_BOOTSTRAP)
# setup-windows.sh builds GoogleTest with this file before the folder is complete; it passes
# EBH_WINDOWS_DEPS_BOOTSTRAP=ON to skip the checks.
if(NOT EXISTS "${EBH_WINDOWS_DEPS}/.complete" AND NOT EBH_WINDOWS_DEPS_BOOTSTRAP)
  message(FATAL_ERROR "No Windows dependency folder at ${EBH_WINDOWS_DEPS}: "
                      "run scripts/setup-windows.sh, or set EBH_WINDOWS_DEPS")
endif()

# Search the mingw sysroot and the dependency folder for libraries, headers and packages; run
# programs (perl, python, wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${_mingw_triple} "${EBH_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Static runtime: -static takes libwinpthread.a instead of its import library, and with it the
# static libgcc and libstdc++.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Windows 10 API level (GetTickCount64, inet_pton, SetFileInformationByHandle, ...); UTF-16 "W"
# functions by default; no min/max macros from <windows.h>; ICU linked statically (without this
# its headers declare every function dllimport). Boost's automatic linking is an MSVC feature;
# it is switched off for clarity.
set(_ebh_win_defs "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE -DNOMINMAX -DWIN32_LEAN_AND_MEAN -DU_STATIC_IMPLEMENTATION -DBOOST_ALL_NO_LIB")
set(CMAKE_C_FLAGS_INIT "${_ebh_win_defs}")
set(CMAKE_CXX_FLAGS_INIT "${_ebh_win_defs}")

# The cross-built packages.
set(OPENSSL_ROOT_DIR "${EBH_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ICU_ROOT "${EBH_WINDOWS_DEPS}")
set(GTest_ROOT "${EBH_WINDOWS_DEPS}")
set(Boost_DIR "${CMAKE_CURRENT_LIST_DIR}/../windows/boost" CACHE PATH "Header-only Boost package")
set(EBH_BOOST_INCLUDE_DIR "${EBH_WINDOWS_DEPS}/boost/include")

# Tests run under Wine (ctest and add_custom_command prefix Windows programs with this). The
# caller sets WINEPREFIX and WINEDEBUG.
find_program(EBH_WINE wine)
if(EBH_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${EBH_WINE}")
endif()
