# Boost for the Windows cross build, from the installed Debian headers and nothing else.
#
# Boost::headers  the headers, through a folder that holds only "boost" (EBH_BOOST_INCLUDE_DIR,
#                 set by the toolchain file), as a system include folder
# Boost::system   header-only since Boost 1.69; Asio on Windows needs Winsock (ws2_32, mswsock)
# Boost::json     a static library compiled here from <boost/json/src.hpp>
# Boost::url      a static library compiled here from <boost/url/src.hpp>
# Boost 1.81 has no "header-only" switch for JSON and URL: its headers declare the functions and
# src.hpp defines them, to be included in exactly one translation unit of the program. Each of
# the two libraries below is that one unit, so the rest of the tree links Boost::json and
# Boost::url as on Linux. BOOST_JSON_NO_LIB / BOOST_URL_NO_LIB (BOOST_ALL_NO_LIB) only turn off
# MSVC's automatic linking and change nothing for g++.
if(NOT EBH_BOOST_INCLUDE_DIR OR NOT EXISTS "${EBH_BOOST_INCLUDE_DIR}/boost/version.hpp")
  set(Boost_FOUND FALSE)
  set(Boost_NOT_FOUND_MESSAGE "no Boost headers at '${EBH_BOOST_INCLUDE_DIR}/boost'")
  return()
endif()
include("${CMAKE_CURRENT_LIST_DIR}/BoostConfigVersion.cmake")
set(Boost_VERSION "${PACKAGE_VERSION}")
set(Boost_VERSION_STRING "${PACKAGE_VERSION}")
set(Boost_INCLUDE_DIRS "${EBH_BOOST_INCLUDE_DIR}")

if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${EBH_BOOST_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB")
  add_library(Boost::boost ALIAS Boost::headers)
endif()
if(NOT TARGET Boost::system)
  add_library(Boost::system INTERFACE IMPORTED GLOBAL)
  set_target_properties(Boost::system PROPERTIES
    INTERFACE_LINK_LIBRARIES "Boost::headers;ws2_32;mswsock")
endif()

# One static library per header-only component, built in the folder that called find_package.
function(_ebh_boost_source_library component)
  if(TARGET Boost::${component})
    return()
  endif()
  set(_src "${CMAKE_BINARY_DIR}/boost-header-only/boost_${component}.cpp")
  file(CONFIGURE OUTPUT "${_src}"
       CONTENT "// Generated: the definitions of Boost.${component}, compiled once.\n#include <boost/${component}/src.hpp>\n")
  add_library(ebh_boost_${component} STATIC "${_src}")
  target_link_libraries(ebh_boost_${component} PUBLIC Boost::system ${ARGN})
  add_library(Boost::${component} ALIAS ebh_boost_${component})
endfunction()

foreach(_ebh_c IN LISTS Boost_FIND_COMPONENTS)
  if(_ebh_c STREQUAL "headers" OR _ebh_c STREQUAL "system")
    set(Boost_${_ebh_c}_FOUND TRUE)
  elseif(_ebh_c STREQUAL "json" OR _ebh_c STREQUAL "url")
    _ebh_boost_source_library(${_ebh_c})
    set(Boost_${_ebh_c}_FOUND TRUE)
  else()
    set(Boost_${_ebh_c}_FOUND FALSE)
    if(Boost_FIND_REQUIRED_${_ebh_c})
      set(Boost_FOUND FALSE)
      set(Boost_NOT_FOUND_MESSAGE "Boost.${_ebh_c} has no header-only form in the Windows build")
      return()
    endif()
  endif()
endforeach()
set(Boost_FOUND TRUE)
