// The external-browser sign-on helper. The VPN agent starts it with one argument, the port of its
// local JSON IPC channel; the helper serves http://127.0.0.1:29786 until the agent tells it to end.

#include <cstdint>
#include <cstdlib>

#include "Common/Network/HttpServer/HttpServerConfig.h"
#include "ExternalBrowserHelper/ExternalBrowserSSOController.h"
#include "platform/AppLog.h"
#include "platform/DescriptorLimit.h"
#include "platform/ExceptionHandler.h"

namespace {

// Logs an exception that nobody catches before the process ends.
CExceptionHandlerEx g_exceptionHandler;

constexpr std::uint16_t kLocalServerPort = 29786;

}  // namespace

int main(int argc, char* argv[]) {
    // A desktop session often starts programs with a soft limit of 1024 descriptors.
    RaiseDescriptorLimit();
    long logResult = 0;
    CAppLog log(logResult, "tsm_webhelper", nullptr);

    if (argc != 2) {
        LOG_ERROR("main", "Fatal: unexpected number of arguments: %i", argc);
        std::exit(-1);
    }
    // The agent's port: the low 16 bits of atoi, as the agent has always passed it.
    const auto ipcPort = static_cast<std::uint16_t>(std::atoi(argv[1]));

    HttpServerConfig config;
    config.httpPorts.push_back(kLocalServerPort);

    ResultCode result = 0;
    int exitCode = 0;
    {
        ExternalBrowserSSOController controller(config, ipcPort, result);
        if (result != 0) {
            LOG_RETURN_CODE("main", "ExternalBrowserSSOController::ExternalBrowserSSOController",
                            result);
            return -1;
        }
        LOG_INFO("main", "Tesmaro External Web Browser Helper started with command line of '%s'",
                 argv[1]);
        result = controller.run();
        if (result != 0) {
            LOG_RETURN_CODE("main", "ExternalBrowserSSOController::run", result);
            exitCode = -1;
        }
        LOG_INFO("main", "Tesmaro External Web Browser Helper exiting [%d]", exitCode);
    }
    return exitCode;
}
