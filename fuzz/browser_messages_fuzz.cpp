// Reads every input as a browser operation payload, as a browser result payload and as a token:
//
// - CBrowserOperation::Deserialize either fails and leaves the object as it was, or gives a command
//   and a URL (valid UTF-8) that serialise and deserialise again to themselves.
// - CBrowserResult::Serialize of a result carrying the input as its cookie value succeeds exactly
//   when the input is well-formed UTF-8 (checked here by the byte ranges of the Unicode
//   standard's table of well-formed sequences); on failure the output is untouched, on success
//   Parse gives back the code and the token unchanged. Without a cookie value it always succeeds.
// - A payload that CBrowserResult::Parse accepts serialises, and parses again to the same result.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "platform/BrowserMessages.h"

namespace {

// Well-formed UTF-8 by the ranges of each byte position.
bool WellFormedUtf8(const std::string& text) {
    std::size_t i = 0;
    const auto at = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    while (i < text.size()) {
        const unsigned char b0 = at(i);
        std::size_t length = 0;
        unsigned lo = 0x80;
        unsigned hi = 0xBF;
        if (b0 <= 0x7F) {
            length = 1;
        } else if (in(b0, 0xC2, 0xDF)) {
            length = 2;
        } else if (b0 == 0xE0) {
            length = 3;
            lo = 0xA0;
        } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
            length = 3;
        } else if (b0 == 0xED) {
            length = 3;
            hi = 0x9F;
        } else if (b0 == 0xF0) {
            length = 4;
            lo = 0x90;
        } else if (in(b0, 0xF1, 0xF3)) {
            length = 4;
        } else if (b0 == 0xF4) {
            length = 4;
            hi = 0x8F;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if (!in(at(i + k), k == 1 ? lo : 0x80, k == 1 ? hi : 0xBF)) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

void CheckOperation(const std::string& payload) {
    CBrowserOperation operation(7, "kept");
    if (!operation.Deserialize(payload)) {
        Require(operation.GetBrowserCmd() == 7 && operation.GetURL() == "kept",
                "a failed Deserialize keeps the object's values");
        return;
    }
    Require(WellFormedUtf8(operation.GetURL()), "a deserialised URL is valid UTF-8");
    const CBrowserOperation copy(operation);
    CBrowserOperation again;
    Require(again.Deserialize(copy.Serialize()), "a deserialised operation serialises readably");
    Require(
        again.GetBrowserCmd() == operation.GetBrowserCmd() && again.GetURL() == operation.GetURL(),
        "Deserialize(Serialize(operation)) gives the operation");
}

void CheckToken(const std::string& token, std::int32_t code) {
    CBrowserResult result(code);
    result.SetCookieValue(token);
    std::string out = "untouched";
    const bool serialised = result.Serialize(out);
    Require(serialised == WellFormedUtf8(token),
            "Serialize succeeds exactly when the token is valid UTF-8");
    if (!serialised) {
        Require(out == "untouched", "a failed Serialize leaves the output as it was");
    } else {
        const auto parsed = CBrowserResult::Parse(out);
        Require(parsed.has_value() && parsed->GetResult() == code &&
                    parsed->GetCookieValue().has_value() && *parsed->GetCookieValue() == token,
                "Parse(Serialize(result)) gives the code and the token unchanged");
    }

    const CBrowserResult plain(code);
    std::string plainOut;
    Require(plain.Serialize(plainOut), "a result without a cookie value always serialises");
    const auto plainParsed = CBrowserResult::Parse(plainOut);
    Require(plainParsed.has_value() && plainParsed->GetResult() == code &&
                !plainParsed->GetCookieValue().has_value(),
            "a result without a cookie value parses back without one");
}

void CheckResultPayload(const std::string& payload) {
    const auto parsed = CBrowserResult::Parse(payload);
    if (!parsed) {
        return;
    }
    std::string out;
    Require(parsed->Serialize(out), "a parsed result serialises");
    const auto again = CBrowserResult::Parse(out);
    Require(again.has_value() && again->GetResult() == parsed->GetResult() &&
                again->GetCookieValue() == parsed->GetCookieValue(),
            "Parse(Serialize(Parse(payload))) gives the parsed result");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    CheckOperation(input);
    CheckResultPayload(input);
    // The code is taken from the first bytes, so that every value of the range gets a turn.
    std::uint32_t bits = static_cast<std::uint32_t>(size);
    if (size >= 4) {
        std::memcpy(&bits, data, 4);
    }
    CheckToken(input, static_cast<std::int32_t>(bits));
    return 0;
}
