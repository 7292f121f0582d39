# Per-file settings for a compiler's false findings; included once the tree's targets exist.

# g++ 12 and later report a false -Wrestrict inside libstdc++'s std::string code at -O3
# (char_traits::copy inlined into basic_string::_M_replace, GCC bug 105329: an impossible size
# on a path that cannot run). The route code's string building reaches it, and so does the
# test that builds paths with `"..." + std::string`. The warning is turned off for g++ and for
# those files only; every other file keeps it.
set(_gnu_restrict_false_positive
    "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_GREATER_EQUAL:$<CXX_COMPILER_VERSION>,12>>:-Wno-restrict>")
foreach(_pair
        "http_server|Common/Network/HttpServer/HttpServerRoute.cpp"
        "http_server_HttpServerRoute_threads|tests/Common/Network/HttpServer/HttpServerRoute_threads_test.cpp")
  string(REPLACE "|" ";" _pair "${_pair}")
  list(GET _pair 0 _target)
  list(GET _pair 1 _file)
  if(TARGET ${_target})
    set_property(SOURCE ${PROJECT_SOURCE_DIR}/${_file} TARGET_DIRECTORY ${_target}
                 APPEND PROPERTY COMPILE_OPTIONS ${_gnu_restrict_false_positive})
  endif()
endforeach()
