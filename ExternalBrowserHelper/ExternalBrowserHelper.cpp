// The external-browser sign-on helper. The VPN agent starts it with one argument, the port of its
// local JSON IPC channel; the helper serves http://127.0.0.1:29786 (and [::1]:29786) until the
// agent tells it to end.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Common/Base/DescriptorLimit.h"
#include "Common/Base/StringConv.h"
#include "Common/Log/LogCalls.h"
#include "Common/Network/HttpServer/HttpServerConfig.h"
#include "ExternalBrowserHelper/AgentPort.h"
#include "ExternalBrowserHelper/ExternalBrowserSSOController.h"
#include "ExternalBrowserHelper/LogNames.h"
#include "ProjectVersion.h"
#include "platform/ExceptionHandler.h"

namespace {

// Logs an exception that nobody catches before the process ends.
CExceptionHandlerEx g_exceptionHandler;

constexpr std::uint16_t kLocalServerPort = 29786;
// The helper's routes take no body; this leaves room for a client that sends a small one anyway
// and keeps what one connection can make the helper hold small.
constexpr std::uint64_t kRequestBodyLimit = 1024;

constexpr const char* kHelp =
    "usage: ExternalBrowserHelper AGENT-PORT\n"
    "       ExternalBrowserHelper --help | --version\n"
    "\n"
    "The VPN agent's external-browser sign-on helper. The agent starts it inside the user's\n"
    "desktop session with one argument, AGENT-PORT: the TCP port of the agent's JSON IPC channel\n"
    "on 127.0.0.1. The helper registers there, serves http://127.0.0.1:29786 and\n"
    "http://[::1]:29786, opens the default browser on the login URL the agent sends, and hands\n"
    "the sign-on token to the agent.\n"
    "\n"
    "Environment:\n"
    "  TSM_LOG_VERBOSE   set and not \"0\": verbose log lines too\n"
    "  BROWSER           the browser: a \":\"-separated list of commands, tried in turn until\n"
    "                    one starts and does not fail within a second; each is split at blanks\n"
    "                    (no quoting), \"%s\" in a word becomes the URL and \"%%\" a \"%\", and\n"
    "                    without \"%s\" the URL is appended. Unset or empty: the first of\n"
    "                    xdg-open, gio open, sensible-browser, x-www-browser on PATH\n"
    "  PATH              where the browser commands are looked up\n"
    "  DISPLAY, WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_*\n"
    "                    passed on to the browser command: xdg-open and the browser need the\n"
    "                    user's desktop session to open a window there\n"
    "\n"
    "The log goes to standard error. The sign-on token never appears in it.\n"
    "\n"
    "Exit status:\n"
    "  0     the agent told the helper to end (command -2), or the channel to the agent ended\n"
    "        (closed, a frame over 1 MiB, a send that failed)\n"
    "  255   wrong number of arguments, the agent could not be reached or its end of the\n"
    "        channel belongs to another user, or port 29786 could not be served at start\n"
    "  134   an unexpected internal error (logged, then abort)\n"
    "  1     --help or --version could not write its text\n";

// --help and --version, the only command lines that neither connect nor log. Returns true when
// the command line was one of them and has been answered.
bool AnswerInformationRequest(int argc, char* argv[]) {
    if (argc != 2) {
        return false;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::fputs("ExternalBrowserHelper " EBH_PROJECT_VERSION "\n", stdout);
        return true;
    }
    if (std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, stdout);
        return true;
    }
    return false;
}

// The local server's settings: the fixed port on both loopback addresses, for this user only.
HttpServerConfig LocalServerConfig() {
    HttpServerConfig config;
    config.httpPorts.push_back(kLocalServerPort);
    // Browsers try ::1 first for "localhost": left free, another user could listen there and
    // receive the callback with the token. Passed over where the machine has no IPv6 loopback.
    config.additionalAddresses = {"::1"};
    // Only the helper's own user may deliver a token: another user's browser or program must not
    // reach this user's agent through the fixed port.
    config.sameUserPeersOnly = true;
    // Only the names a browser uses for this server: a page on another name that resolves to
    // 127.0.0.1 (DNS rebinding) is refused with 421.
    const std::string port = std::to_string(kLocalServerPort);
    config.allowedHosts = {"127.0.0.1:" + port, "[::1]:" + port, "localhost:" + port,
                           "localhost.:" + port};
    config.bodyLimit = kRequestBodyLimit;
    // A burst of connections (any local program can make one) would otherwise leave the helper at
    // its largest size for the rest of its life.
    config.releaseMemoryAfterBursts = true;
    return config;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (AnswerInformationRequest(argc, argv)) {
        return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
    }
    // A desktop session often starts programs with a soft limit of 1024 descriptors.
    RaiseDescriptorLimit();
    long logResult = 0;
    CAppLog log(logResult, "tsm_webhelper", nullptr);

    if (argc != 2) {
        LOG_ERROR(HelperLogName::kMain, "Fatal: unexpected number of arguments: %i", argc);
        std::exit(-1);
    }
    // Windows without the manifest's UTF-8 code page (before Windows 10 1903): the text of the
    // channel, the URLs and the token are UTF-8 all the same, and are converted as such.
    if (const unsigned codePage = NarrowCodePageIfNotUtf8()) {
        LOG_INFO(HelperLogName::kMain,
                 "The system's code page for narrow text is %u, not UTF-8: text is "
                 "converted as UTF-8",
                 codePage);
    }
    const std::uint16_t ipcPort = AgentPortOfArgument(argv[1]);

    const HttpServerConfig config = LocalServerConfig();

    ResultCode result = 0;
    int exitCode = 0;
    {
        ExternalBrowserSSOController controller(config, ipcPort, result);
        if (result != 0) {
            LOG_RETURN_CODE(HelperLogName::kMain, HelperLogName::kControllerConstructor, result);
            return -1;
        }
        LOG_INFO(HelperLogName::kMain,
                 "Tesmaro External Web Browser Helper started with command line of '%s'", argv[1]);
        result = controller.run();
        if (result != 0) {
            LOG_RETURN_CODE(HelperLogName::kMain, HelperLogName::kRun, result);
            exitCode = -1;
        }
        LOG_INFO(HelperLogName::kMain, "Tesmaro External Web Browser Helper exiting [%d]",
                 exitCode);
    }
    return exitCode;
}
