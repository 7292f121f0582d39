# Compiler settings shared by every target of the project.

add_library(project_options INTERFACE)
target_compile_options(project_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Werror)
# The whole tree is one include root: "platform/AppLog.h", "Common/Network/HttpUtility.h", ...
target_include_directories(project_options INTERFACE ${PROJECT_SOURCE_DIR})
# Asio without its deprecated interfaces, and with the Beast separate-compilation off (header only).
target_compile_definitions(project_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ALLOW_DEPRECATED_HEADERS)

if(SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # The sanitizer instrumentation makes g++ 12 report maybe-uninitialized inside libstdc++'s
  # std::regex and std::function, which the optimised build does not; the check stays on there.
  target_compile_options(project_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
elseif(SANITIZE STREQUAL "thread")
  # g++ warns that TSan does not model Asio's standalone fences; Asio's hand-over of handlers
  # between threads goes through mutexes, which TSan does see.
  set(_san -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
elseif(NOT SANITIZE STREQUAL "")
  message(FATAL_ERROR "SANITIZE must be empty, address or thread, not '${SANITIZE}'")
endif()
if(_san)
  target_compile_options(project_options INTERFACE ${_san})
  target_link_options(project_options INTERFACE ${_san})
endif()
