// Boost.JSON compiled from the sources that its headers carry, so that the fuzz builds link an
// instrumented copy in place of the system's shared library.
#include <boost/json/src.hpp>
