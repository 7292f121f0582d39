#pragma once

// What the browser launch's own files (BrowserApi-posix.cpp, BrowserApi-win32.cpp) share beyond
// BrowserApiLaunchDefault, and what the library's own tests and fuzz targets reach of them. Not
// part of the interface the helper imports.

#include <string>
#include <vector>

#ifndef _WIN32
// The commands BrowserApiLaunchDefault would try for url with this value of $BROWSER, in order,
// each as program and arguments; entries that are never run are left out. Without browser (null
// or empty): empty, the fixed fallback list applies. Linux only: Windows asks the shell.
std::vector<std::vector<std::string>> BrowserApiCommands(const char* browser,
                                                         const std::string& url);
#endif
