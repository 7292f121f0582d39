# Per-file settings for a compiler's false findings; included once the tree's targets exist.

set(_gnu $<CXX_COMPILER_ID:GNU>)
# g++ 12 and later report a false -Wrestrict inside libstdc++'s std::string code at -O3
# (basic_string::_M_replace, GCC bug 105329), reached from the route code's string building; the
# warning is turned off for that compiler and that file only.
if(TARGET http_server)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/Common/Network/HttpServer/HttpServerRoute.cpp
    TARGET_DIRECTORY http_server
    PROPERTIES COMPILE_OPTIONS $<$<AND:${_gnu},$<VERSION_GREATER_EQUAL:$<CXX_COMPILER_VERSION>,12>>:-Wno-restrict>)
endif()
