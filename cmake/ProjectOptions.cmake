# Settings shared by the project's targets.
#
#   project_options   INTERFACE, reaches everything that links the project's libraries: the
#                     include root, the Boost definitions and the sanitizer flavour of the build
#                     (a sanitizer must be in every object and in the link).
#   project_warnings  INTERFACE, linked PRIVATE to every target of the project (see
#                     project_link_private_settings below), so nothing that uses the libraries
#                     inherits the warning set.
#   project_hardening INTERFACE, linked PRIVATE the same way: the hardening a Debian build has.

include(CheckPIESupported)

add_library(project_options INTERFACE)
# The whole tree is one include root: "platform/AppLog.h", "Common/Network/HttpUtility.h", ...
# The generated folder holds ProjectVersion.h.
target_include_directories(project_options INTERFACE ${PROJECT_SOURCE_DIR}
                                                     ${PROJECT_BINARY_DIR}/generated)
# Asio without its deprecated interfaces, so nothing of ours can come to rely on them.
target_compile_definitions(project_options INTERFACE BOOST_ASIO_NO_DEPRECATED)
configure_file(${PROJECT_SOURCE_DIR}/cmake/ProjectVersion.h.in
               ${PROJECT_BINARY_DIR}/generated/ProjectVersion.h @ONLY)

set(_gnu $<CXX_COMPILER_ID:GNU>)
set(_clang $<CXX_COMPILER_ID:Clang>)
if(SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # The sanitizer instrumentation makes g++ 12 report maybe-uninitialized inside libstdc++'s
  # std::regex and std::function, which the optimised build does not; the check stays on there.
  target_compile_options(project_options INTERFACE $<${_gnu}:-Wno-maybe-uninitialized>)
elseif(SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
  # g++ warns that TSan does not model Asio's standalone fences; Asio's hand-over of handlers
  # between threads goes through mutexes, which TSan does see. clang has no such warning.
  target_compile_options(project_options INTERFACE $<${_gnu}:-Wno-tsan>)
elseif(NOT SANITIZE STREQUAL "")
  message(FATAL_ERROR "SANITIZE must be empty, address or thread, not '${SANITIZE}'")
endif()
if(_san)
  target_compile_options(project_options INTERFACE ${_san})
  target_link_options(project_options INTERFACE ${_san})
endif()

add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>)

# Hardening as Debian builds its packages (dpkg-buildflags' "hardening=+all" minus CET): PIE,
# stack protector, stack-clash protection, _FORTIFY_SOURCE=2 (optimised configurations only:
# glibc needs optimisation for it and warns otherwise), full RELRO and immediate binding. Off in the sanitizer and fuzz
# builds, whose run-time libraries intercept the same functions.
option(ENABLE_HARDENING "Build with Debian's hardening flags (not with SANITIZE or BUILD_FUZZERS)" ON)
add_library(project_hardening INTERFACE)
if(ENABLE_HARDENING AND SANITIZE STREQUAL "" AND NOT BUILD_FUZZERS)
  if(NOT DEFINED CMAKE_POSITION_INDEPENDENT_CODE)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  endif()
  check_pie_supported(LANGUAGES C CXX)
  # -fstack-clash-protection only for ELF: mingw-w64's g++ 12 fails on it with an internal
  # compiler error (SEH unwind data), and Windows probes the stack's guard page itself.
  target_compile_options(project_hardening INTERFACE
    -fstack-protector-strong $<$<NOT:$<BOOL:${WIN32}>>:-fstack-clash-protection>
    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  # ELF only: a Windows executable has no relocation read-only segment or lazy binding to turn
  # off (the mingw-w64 linker marks it for ASLR and DEP by default).
  if(NOT WIN32)
    target_link_options(project_hardening INTERFACE LINKER:-z,relro LINKER:-z,now)
  else()
    # mingw-w64 keeps the stack protector's and _FORTIFY_SOURCE's run-time in libssp (linked
    # statically like the rest).
    target_link_options(project_hardening INTERFACE -fstack-protector-strong)
    target_link_libraries(project_hardening INTERFACE ssp)
  endif()
endif()

# The shipped binaries name no folder of the machine that built them: the source and build folders
# become fixed names in the debug information, __FILE__ and assertion texts, so that builds in two
# folders give the same bits and the same Build ID. gdb finds the sources again with
# "set substitute-path" (docs/troubleshooting.md). The sanitizer, fuzz and Debug builds keep the
# real paths, which their reports and debuggers show.
set(EBH_MAPPED_SOURCE_DIR "/usr/src/external-browser-helper")
if(SANITIZE STREQUAL "" AND NOT BUILD_FUZZERS)
  # The build folder's map comes last: it wins for a build folder inside the source folder.
  target_compile_options(project_options INTERFACE
    "$<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<NOT:$<CONFIG:Debug>>>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=${EBH_MAPPED_SOURCE_DIR};-ffile-prefix-map=${PROJECT_BINARY_DIR}=${EBH_MAPPED_SOURCE_DIR}/build>")
endif()

# project_link_private_settings(<dir>): links project_warnings and project_hardening PRIVATE to
# every library and executable defined in <dir> and its subfolders. Called once after the tree is
# added, so a target added anywhere later gets the same settings without a line of its own.
function(project_link_private_settings dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    if(_type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_link_libraries(${_target} PRIVATE project_warnings project_hardening)
    endif()
    # Every Windows program embeds the application manifest (UTF-8 as its ANSI code page).
    if(WIN32 AND _type STREQUAL "EXECUTABLE" AND ZADOVIDIZ_RESOURCE)
      target_sources(${_target} PRIVATE ${ZADOVIDIZ_RESOURCE})
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_subdir IN LISTS _subdirs)
    project_link_private_settings(${_subdir})
  endforeach()
endfunction()
