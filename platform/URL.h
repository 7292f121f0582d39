#pragma once

#include <cstdint>
#include <string>

#include "platform/ResultCode.h"

// A URL read by the WHATWG URL Standard's rules for http and https (the reader is
// Common/Base/WhatwgUrl.h, which says what it accepts): its kind and its host.
class URL {
public:
    enum class Kind : std::int32_t { kHttp = 0, kHttps = 1, kOther = 2 };

    // result: 0 when url parsed; RuntimeResult::kUrlParse when it did not (a relative reference
    // included), and then the kind is Kind::kOther and the host empty. Any scheme other than http
    // and https parses with kind Kind::kOther and an empty host.
    URL(ResultCode& result, const std::wstring& url);
    ~URL();

    Kind getKind() const { return kind; }
    // Its serialisation: a name in its ASCII form ("xn--" labels), lower case; IPv4 dotted
    // decimal; IPv6 in brackets.
    std::wstring getHost() const { return host; }

private:
    // The kind comes first, as callers that read it as the object's first value rely on.
    Kind kind = Kind::kOther;
    std::wstring host;
};
