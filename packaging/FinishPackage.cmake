# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS).
#
# cpack writes the ar members with the modes of its own temporary files, which follow the umask.
# Each package is therefore unpacked and made again by dpkg-deb, with the modes Debian packages
# have (folders and programs 0755, other files 0644, debug files 0644), owned by root, dated with
# SOURCE_DATE_EPOCH: the same bits whatever the umask. Its md5sums are written again from the
# files (cpack puts its own temporary folder into those of the debug-symbols package). Then the helper's package must depend on
# the libraries it links; an empty Depends means they were not computed, and is an error.
foreach(_package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT _package MATCHES "\\.d?deb$")
    continue()
  endif()
  set(_tree "${_package}.tree")
  file(REMOVE_RECURSE "${_tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${_package}" "${_tree}" RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "${_package}: dpkg-deb --raw-extract failed")
  endif()
  execute_process(COMMAND chmod -R u=rwX,go=rX "${_tree}" RESULT_VARIABLE _status)
  if(_status EQUAL 0 AND IS_DIRECTORY "${_tree}/usr/lib/debug")
    execute_process(COMMAND chmod -R a-x,a+X "${_tree}/usr/lib/debug" RESULT_VARIABLE _status)
  endif()
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "${_package}: chmod failed")
  endif()
  # The debug symbols' documents are the helper's, as debhelper lays them out.
  if(_package MATCHES "\\.ddeb$")
    file(MAKE_DIRECTORY "${_tree}/usr/share/doc")
    file(CREATE_LINK "${CPACK_PACKAGE_NAME}" "${_tree}/usr/share/doc/${CPACK_PACKAGE_NAME}-dbgsym"
         SYMBOLIC)
    execute_process(COMMAND chmod 0755 "${_tree}/usr/share" "${_tree}/usr/share/doc")
  endif()
  file(GLOB_RECURSE _files RELATIVE "${_tree}" "${_tree}/*")
  list(FILTER _files EXCLUDE REGEX "^DEBIAN/")
  list(SORT _files)
  set(_sums "")
  foreach(_file IN LISTS _files)
    if(IS_SYMLINK "${_tree}/${_file}")
      continue()
    endif()
    file(MD5 "${_tree}/${_file}" _sum)
    string(APPEND _sums "${_sum}  ${_file}\n")
  endforeach()
  file(WRITE "${_tree}/DEBIAN/md5sums" "${_sums}")
  file(CHMOD "${_tree}/DEBIAN/md5sums" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(REMOVE "${_package}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${_tree}" "${_package}"
                  OUTPUT_QUIET RESULT_VARIABLE _status)
  file(REMOVE_RECURSE "${_tree}")
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "${_package}: dpkg-deb --build failed")
  endif()
  if(_package MATCHES "\\.deb$")
    execute_process(COMMAND dpkg-deb -f "${_package}" Depends
                    OUTPUT_VARIABLE _depends OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _status)
    if(NOT _status EQUAL 0 OR NOT _depends MATCHES "libc6")
      file(REMOVE "${_package}")
      message(FATAL_ERROR "${_package}: no dependencies were computed (Depends: '${_depends}'); removed")
    endif()
  endif()
endforeach()
