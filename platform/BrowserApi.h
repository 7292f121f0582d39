#pragma once

#include <string>

#include "platform/ResultCode.h"

// Opens url in the user's default browser. The first three arguments are accepted for the
// interface's sake and not used here (the helper passes false and two empty strings).
//
// The command is $BROWSER when set and non-empty, split at spaces into program and arguments; a
// word that is exactly "%s" is replaced by the URL, otherwise the URL is appended as the last
// argument. Otherwise "xdg-open URL". The program is started directly (posix_spawnp, no shell),
// with standard input from /dev/null and no descriptor of this process but standard output and
// error. Only absolute http and https URLs without control characters are launched: anything else
// returns RuntimeResult::kLaunchRefused without starting a process.
//
// Returns within about one second: a program that cannot be started, or that exits with a
// non-zero status within that time, is RuntimeResult::kLaunchFailed; one that exits with 0 or is
// still running is a success. Every child is reaped, also one that outlives the call.
ResultCode BrowserApiLaunchDefault(bool useEmbedded, const std::wstring& profile,
                                   const std::string& arguments, const std::string& url);
