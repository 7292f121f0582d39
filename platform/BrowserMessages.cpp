#include "platform/BrowserMessages.h"

#include <boost/json.hpp>
#include <limits>
#include <utility>

#include "Common/Base/StringConv.h"

namespace {

// The signed 32-bit value of a JSON integer; empty for every other value, a number written with
// a fraction or an exponent (1.0, 1e3) included.
std::optional<std::int32_t> Int32Of(const boost::json::value& value) {
    if (!value.is_int64()) {
        // uint64 holds only integers above the int64 range, far beyond 32 bits.
        return std::nullopt;
    }
    const std::int64_t number = value.get_int64();
    if (number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(number);
}

// The payload's top-level object; empty when the text is not JSON (invalid UTF-8 included) or
// not an object.
std::optional<boost::json::object> ObjectOf(const std::string& payload) {
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(payload, ec);
    if (ec || !value.is_object()) {
        return std::nullopt;
    }
    return std::move(value.get_object());
}

}  // namespace

CBrowserOperation::CBrowserOperation(const IBrowserOperationV2& other)
    : command(other.GetBrowserCmd()), url(other.GetURL()) {}

CBrowserOperation::CBrowserOperation(std::int32_t browserCmd, std::string browseUrl)
    : command(browserCmd), url(std::move(browseUrl)) {}

bool CBrowserOperation::Deserialize(const std::string& payload) {
    const std::optional<boost::json::object> object = ObjectOf(payload);
    if (!object) {
        return false;
    }
    const boost::json::value* commandValue = object->if_contains("browserCmd");
    if (commandValue == nullptr) {
        return false;
    }
    const std::optional<std::int32_t> newCommand = Int32Of(*commandValue);
    if (!newCommand) {
        return false;
    }
    std::string newUrl;
    if (const boost::json::value* urlValue = object->if_contains("url")) {
        if (!urlValue->is_string()) {
            return false;
        }
        newUrl = std::string(urlValue->get_string());
    }
    command = *newCommand;
    url = std::move(newUrl);
    return true;
}

std::string CBrowserOperation::Serialize() const {
    boost::json::object object;
    object["browserCmd"] = command;
    if (!url.empty()) {
        object["url"] = url;
    }
    return boost::json::serialize(object);
}

CBrowserResult::CBrowserResult(std::int32_t code) : result(code) {}

bool CBrowserResult::Serialize(std::string& out) const {
    // The JSON writer would pass invalid bytes through and make the payload unreadable; the token
    // is not ours to repair.
    if (cookieValue && !IsValidUtf8(*cookieValue)) {
        return false;
    }
    boost::json::object object;
    object["result"] = result;
    if (cookieValue) {
        object["cookieValue"] = *cookieValue;
    }
    out = boost::json::serialize(object);
    return true;
}

std::optional<CBrowserResult> CBrowserResult::Parse(const std::string& payload) {
    const std::optional<boost::json::object> object = ObjectOf(payload);
    if (!object) {
        return std::nullopt;
    }
    const boost::json::value* resultValue = object->if_contains("result");
    if (resultValue == nullptr) {
        return std::nullopt;
    }
    const std::optional<std::int32_t> code = Int32Of(*resultValue);
    if (!code) {
        return std::nullopt;
    }
    CBrowserResult parsed(*code);
    if (const boost::json::value* cookie = object->if_contains("cookieValue")) {
        if (!cookie->is_string()) {
            return std::nullopt;
        }
        parsed.SetCookieValue(std::string(cookie->get_string()));
    }
    return parsed;
}
