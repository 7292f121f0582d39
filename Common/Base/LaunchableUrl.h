#pragma once

#include <string>

// True when url is one the browser launch opens: an absolute http or https URL (by the WHATWG
// reader, Common/Base/WhatwgUrl.h) without control characters (C0 or DEL). The launch refuses
// every other URL, and the helper brings only a launchable URL's host to its ASCII form, so both
// ask this one check.
bool IsLaunchableUrl(const std::string& url);
