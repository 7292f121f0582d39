#pragma once

#include <optional>
#include <string>

// The host reading of the WHATWG URL reader (WhatwgUrl.h): IPv4 numbers in every form the URL
// Standard accepts, IPv6 literals, and domain names brought to their ASCII form by UTS #46
// processing (ICU).
namespace whatwg_url {

// Parses the host of an http(s) URL into its serialised form: an IPv6 literal in brackets, or
// the percent-decoded text as a domain name in its ASCII form, which is read as an IPv4 address
// when its last label is a number. Nothing when the text is no host.
std::optional<std::wstring> ParseHost(const std::wstring& input);

}  // namespace whatwg_url
