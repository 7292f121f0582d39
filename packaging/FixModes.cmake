# Run by cpack on the staged files before it makes the archives (CPACK_PRE_BUILD_SCRIPTS): folders
# and programs 0755, every other file 0644, as Debian packages have them, whatever the umask of
# the build and of cpack's own folders.
execute_process(COMMAND chmod -R u=rwX,go=rX "${CPACK_TEMPORARY_INSTALL_DIRECTORY}"
                RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "chmod of the staged files failed")
endif()
