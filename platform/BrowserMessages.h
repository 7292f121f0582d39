#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Browser commands and results exchanged with the agent. Payloads are UTF-8 JSON objects:
//   operation: {"browserCmd": <signed 32-bit integer>, "url": "<text>"}   ("url" may be absent)
//   result:    {"result": <code>, "cookieValue": "<token>"}   (cookieValue only when set)

enum WebHelperResult : std::int32_t {
    WEB_HELPER_RESULT_READY = 0,
    WEB_HELPER_RESULT_BROWSER_OPENED = -2,
    WEB_HELPER_RESULT_SSO_TOKEN = -3,
    WEB_HELPER_RESULT_FAILED = -5,
    WEB_HELPER_RESULT_EMPTY_TOKEN = -10,
};

enum BrowserCommand : std::int32_t {
    BROWSER_CMD_OPEN = 0,
    BROWSER_CMD_START_SERVER_AND_OPEN = -1,
    BROWSER_CMD_TERMINATE = -2,
    BROWSER_CMD_REPORT_READY = -3,
};

class IBrowserOperationV2 {
public:
    virtual ~IBrowserOperationV2() = default;
    virtual std::int32_t GetBrowserCmd() const = 0;
    virtual const std::string& GetURL() const = 0;
};

class CBrowserOperation : public IBrowserOperationV2 {
public:
    CBrowserOperation() = default;
    explicit CBrowserOperation(const IBrowserOperationV2& other);
    CBrowserOperation(std::int32_t command, std::string url);
    ~CBrowserOperation() override = default;

    // False for text that is not JSON, not an object, lacks an integer "browserCmd" in the signed
    // 32-bit range, or has a non-string "url". Other members are ignored. "browserCmd" must be
    // written as a JSON integer: 1.0 or 1e3 are refused. On false the object keeps its values.
    bool Deserialize(const std::string& payload);
    // The payload that Deserialize reads (used by the agent side and the tests); "url" is left
    // out when the URL is empty.
    std::string Serialize() const;

    std::int32_t GetBrowserCmd() const override { return command; }
    const std::string& GetURL() const override { return url; }

private:
    std::int32_t command = 0;
    std::string url;
};

class CBrowserResult {
public:
    explicit CBrowserResult(std::int32_t result);
    virtual ~CBrowserResult() = default;

    // Writes the JSON payload into out. False when the cookie value is not valid UTF-8: the
    // token is never altered to make it fit, and out is left as it was.
    virtual bool Serialize(std::string& out) const;
    // Reads a payload written by Serialize (used by the agent side and the tests): an integer
    // "result" in the signed 32-bit range and, when present, a string "cookieValue".
    static std::optional<CBrowserResult> Parse(const std::string& payload);

    void SetCookieValue(const std::string& value) { cookieValue = value; }
    void SetResult(std::int32_t value) { result = value; }
    std::int32_t GetResult() const { return result; }
    const std::optional<std::string>& GetCookieValue() const { return cookieValue; }

private:
    std::int32_t result;
    std::optional<std::string> cookieValue;
};
