// http-echo-server: serves GET /echo/:word and GET /health with the embedded server library, so
// that its answers can be tried with curl or a raw socket. Runs until SIGINT or SIGTERM.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/io_context.hpp>

#include "Common/Base/StopSignals.h"
#include "Common/Log/LogCalls.h"
#include "Common/Network/HttpServer/HttpRequest.h"
#include "Common/Network/HttpServer/HttpResponse.h"
#include "Common/Network/HttpServer/HttpServer.h"
#include "ProjectVersion.h"
#include "platform/URIUtility.h"
#include "tools/shared/RunUntilStopSignal.h"

namespace {

const char* const kUsage =
    "usage: http-echo-server [--port N] [--https-port N --cert FILE --key FILE]\n"
    "\n"
    "Serves on 127.0.0.1:\n"
    "  GET /echo/:word   302 Found, Location: /echoed/<word>[?<query as received>]\n"
    "  GET /health       200 OK\n"
    "  anything else     404 Not Found\n"
    "Every answer has an empty body. Stop it with Ctrl-C.\n"
    "\n"
    "Options:\n"
    "  --port N          plain HTTP port (default 8080; 0 picks a free one)\n"
    "  --https-port N    also serve HTTPS on port N, with\n"
    "  --cert FILE       PEM certificate chain (server certificate first)\n"
    "  --key FILE        PEM private key, unencrypted\n"
    "  --help            this text\n"
    "  --version         print \"http-echo-server <version>\"\n"
    "\n"
    "Try:\n"
    "  curl -i http://127.0.0.1:8080/health\n"
    "  curl -i 'http://127.0.0.1:8080/echo/hello?x=1'\n"
    "  curl -i --http1.0 http://127.0.0.1:8080/nothing\n"
    "  curl -ik https://127.0.0.1:8443/health   (with --https-port 8443 --cert c.pem --key k.pem)\n"
    "  printf 'GET /health HTTP/1.1\\r\\n\\r\\n' | nc 127.0.0.1 8080\n";

// The whole text has to be a decimal number: "80a" fails because rest stops at the "a", and an
// empty text or "-1" fails in from_chars. The type of port sets the range, so "65536" is refused
// as out of range. After a false result port may still have been written ("80a" leaves 80), so
// callers must not use it.
bool ParsePort(const char* text, std::uint16_t& port) {
    const char* end = text + std::strlen(text);
    const auto [rest, error] = std::from_chars(text, end, port);
    return error == std::errc() && rest == end;
}

// 302 to /echoed/<word>, with the request's query appended as received. The word arrives
// decoded, so the whole location is escaped again before it becomes a header value.
void HandleEcho(std::shared_ptr<HttpRequest>& request) {
    std::string location = "/echoed/" + request->pathParams->get<std::string>("word", "");
    // The question mark stays part of the query: the target "/echo/hello?x=1" adds "?x=1" and
    // gives "/echoed/hello?x=1".
    const std::string::size_type query = request->target.find('?');
    // Without a query, query is npos, and substr(npos) would throw std::out_of_range.
    if (query != std::string::npos) {
        location += request->target.substr(query);
    }
    auto response = std::make_shared<HttpResponse>(302U);
    CURIUtility::URIEncodeFullPath(location, response->location);
    request->respond(response);
}

void HandleHealth(std::shared_ptr<HttpRequest>& request) {
    request->respond(std::make_shared<HttpResponse>(200U));
}

struct CommandLine {
    HttpServerConfig config;
    std::uint16_t port = 8080;
    std::uint16_t httpsPort = 0;
    bool https = false;
};

// Takes an option and its value; false when the value is not one it accepts.
bool TakeOption(const std::string& option, const char* value, CommandLine& line) {
    // A number that ParsePort refuses falls through the remaining tests, none of which has the
    // same name, and ends at the final false. An unknown option takes the same way out.
    if (option == "--port" && ParsePort(value, line.port)) {
        return true;
    }
    if (option == "--https-port" && ParsePort(value, line.httpsPort)) {
        // The flag is needed beside the port because httpsPort is 0 both when the option is absent
        // and when 0 was asked for.
        line.https = true;
        return true;
    }
    if (option == "--cert") {
        line.config.certificateFile = value;
        return true;
    }
    if (option == "--key") {
        line.config.privateKeyFile = value;
        return true;
    }
    return false;
}

// Reads the command line into the server's configuration; the exit status when the program ends
// here (help, version, an error).
std::optional<int> ParseCommandLine(int argc, char** argv, CommandLine& line) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Looked up before it is known whether the option takes a value, so it is null for a last
        // argument; --help and --version are handled before that matters.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (option == "--version") {
            std::fputs("http-echo-server " EBH_PROJECT_VERSION "\n", stdout);
            return 0;
        }
        // All options past this point take a value, so an unknown word at the very end of the line
        // is reported here too.
        if (value == nullptr) {
            std::fprintf(stderr, "http-echo-server: %s needs a value\n%s", option.c_str(), kUsage);
            return 2;
        }
        // Steps over the value; the loop's own increment then reaches the next option. With
        // "--port 80 --cert c.pem", i goes from 1 to 2 here and to 3 in the loop.
        ++i;
        if (!TakeOption(option, value, line)) {
            std::fprintf(stderr, "http-echo-server: bad option %s %s\n%s", option.c_str(), value,
                         kUsage);
            return 2;
        }
    }
    // Checked after the loop because the three options may come in any order.
    if (line.https && (line.config.certificateFile.empty() || line.config.privateKeyFile.empty())) {
        std::fprintf(stderr, "http-echo-server: --https-port needs --cert and --key\n");
        return 2;
    }
    // Added after parsing, so a repeated --port replaces the earlier one instead of opening two
    // ports. Plain HTTP is configured even when HTTPS is asked for.
    line.config.httpPorts.push_back(line.port);
    if (line.https) {
        line.config.httpsPorts.push_back(line.httpsPort);
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    if (const std::optional<int> status = ParseCommandLine(argc, argv, line)) {
        return *status;
    }
    const HttpServerConfig& config = line.config;
    const bool https = line.https;

    // Only the thread that runs ioContext takes SIGINT and SIGTERM (the log's thread starts with
    // them blocked), and only until the first: the shutdown goes on however many follow.
    BlockStopSignals();
    long logResult = 0;
    CAppLog log(logResult, "http-echo-server", nullptr);
    boost::asio::io_context ioContext;

    ResultCode result = 0;
    auto server = std::make_shared<HttpServer>(config, ioContext, result);
    server->routeMgr.get("/echo/:word", HandleEcho).get("/health", HandleHealth);
    result = server->start();
    if (result != 0) {
        LOG_RETURN_CODE("main", "HttpServer::start", result);
        return 1;
    }
    const std::vector<std::uint16_t> ports = server->boundPorts();
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const bool secure = https && i == 0;
        std::printf("listening on %s://%s:%u\n", secure ? "https" : "http", config.address.c_str(),
                    static_cast<unsigned>(ports[i]));
    }
    std::fflush(stdout);

    RunUntilStopSignal(ioContext, [&] {
        server->stop();
        server.reset();
        ioContext.stop();
    });
    return 0;
}
