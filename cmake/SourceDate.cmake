# The one date of a build, so that two builds of the same source make the same package:
#
#   1. SOURCE_DATE_EPOCH from the environment (the reproducible-builds convention), else
#   2. EBH_RELEASE_DATE, the release-date setting (seconds since 1970, or any date that date(1)
#      reads, such as "Wed, 23 Dec 2026 12:00:00 +0000"), else
#   3. the date of the last commit, when the source is a git checkout, else
#   4. EBH_VERSION_DATE, the day this version was released (a source tree without .git).
#
# Sets EBH_SOURCE_DATE_EPOCH (seconds) and EBH_SOURCE_DATE_RFC5322 (the Debian changelog's form).
# cpack gets the same date through the project's CPack options file (cmake/Packaging.cmake).

set(EBH_RELEASE_DATE "" CACHE STRING
    "Release date of this build (seconds since 1970 or a date(1) date); empty: the last commit's")
set(EBH_VERSION_DATE "2026-12-23 12:00:00 +0000")

function(_ebh_epoch_of text out)
  if(text MATCHES "^[0-9]+$")
    set(${out} ${text} PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND date -u -d "${text}" +%s
                  OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _status ERROR_QUIET)
  if(NOT _status EQUAL 0 OR NOT _epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "EBH_RELEASE_DATE: '${text}' is no date that date(1) reads")
  endif()
  set(${out} ${_epoch} PARENT_SCOPE)
endfunction()

if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds, not '$ENV{SOURCE_DATE_EPOCH}'")
  endif()
  set(EBH_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  set(_from "SOURCE_DATE_EPOCH")
elseif(NOT EBH_RELEASE_DATE STREQUAL "")
  _ebh_epoch_of("${EBH_RELEASE_DATE}" EBH_SOURCE_DATE_EPOCH)
  set(_from "EBH_RELEASE_DATE")
else()
  find_package(Git QUIET)
  set(_commit "")
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _status ERROR_QUIET)
    # Only the project's own checkout: a tree without .git inside another checkout is no commit.
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --show-toplevel
                    OUTPUT_VARIABLE _top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT _status EQUAL 0 OR NOT _commit MATCHES "^[0-9]+$" OR NOT _top)
      set(_commit "")
    else()
      get_filename_component(_top "${_top}" REALPATH)
      get_filename_component(_here "${PROJECT_SOURCE_DIR}" REALPATH)
      if(NOT _top STREQUAL _here)
        set(_commit "")
      endif()
    endif()
  endif()
  if(_commit)
    set(EBH_SOURCE_DATE_EPOCH ${_commit})
    set(_from "the last commit")
    # A new commit configures again, so the date follows it.
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --absolute-git-dir
                    OUTPUT_VARIABLE _git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_git_dir AND EXISTS "${_git_dir}/logs/HEAD")
      set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                   "${_git_dir}/logs/HEAD")
    endif()
  else()
    _ebh_epoch_of("${EBH_VERSION_DATE}" EBH_SOURCE_DATE_EPOCH)
    set(_from "the release of ${PROJECT_VERSION} (no git checkout)")
  endif()
endif()

# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set: set for the call only.
set(_saved "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${EBH_SOURCE_DATE_EPOCH})
string(TIMESTAMP EBH_SOURCE_DATE_RFC5322 "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP EBH_SOURCE_DATE_DAY "%Y-%m-%d" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_saved}")
message(STATUS "Build date: ${EBH_SOURCE_DATE_RFC5322}, from ${_from}")
