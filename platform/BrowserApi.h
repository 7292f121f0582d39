#pragma once

#include <string>

#include "platform/ResultCode.h"

// Opens url in the user's default browser. The first three arguments are accepted for the
// interface's sake and not used here (the helper passes false and two empty strings).
//
// Only absolute http and https URLs without control characters are launched (IsLaunchableUrl,
// Common/Base/LaunchableUrl.h): anything else returns RuntimeResult::kLaunchRefused without
// starting a process.
//
// Windows: ShellExecuteExW with the verb "open" on the URL, after the process's standard handles
// have been made non-inheritable. RuntimeResult::kLaunchFailed when the call fails or when the
// process it started exits with a non-zero code within about one second; success otherwise (a
// browser reached through DDE, or one already running, gives no process to wait for).
//
// Linux: the commands tried are those of $BROWSER when it is set and not empty: a ":"-separated
// list of entries, each split at blanks (spaces and tabs) into program and arguments, without
// quoting. In every word "%s" becomes the URL and "%%" becomes "%"; an entry without "%s" gets the
// URL as its last argument. An entry whose program word is missing or holds "%s" is never run.
// Entries are tried in order until one starts and does not fail within the launch window. Without
// $BROWSER the first of xdg-open, "gio open", sensible-browser and x-www-browser found on PATH is
// run.
//
// Each program runs directly (no shell) in a session of its own (setsid), so that signals to the
// helper's process group miss it; standard input, output and error are /dev/null, so that nobody
// reading the helper's output waits for the browser; no other descriptor of this process is
// inherited; signal dispositions and mask are the defaults; and its descriptor soft limit is the
// one this process was started with (InheritedDescriptorSoftLimit), not the raised one.
//
// Returns within about one second per entry tried: a program that cannot be started, or that
// exits with a non-zero status within that time, has failed; one that exits with 0 or is still
// running is a success. RuntimeResult::kLaunchFailed when no entry succeeded, or
// kChildWaitFailed when the last entry tried started but could not be waited for (this process
// ignores SIGCHLD, for one). Every child is reaped, also one that outlives the call.
ResultCode BrowserApiLaunchDefault(bool useEmbedded, const std::wstring& profile,
                                   const std::string& arguments, const std::string& url);
