// The helper's own configuration: one plain listener on 127.0.0.1:29786 and no TLS material.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Network/HttpServer/HttpRequest.h"
#include "Common/Network/HttpServer/HttpResponse.h"
#include "Common/Network/HttpServer/HttpServer.h"
#include "tests/Common/Network/HttpServer/HttpServerFixture.h"
#include "tests/support/CaptureLogger.h"

using namespace http_server_fixture;

// No other thread runs io here, so the server's side of the exchange makes progress only inside
// the client's own calls.
TEST(HttpServerPort29786, HelpersConfigurationListensOnThePlainPortAndReadsNoFile) {
    CaptureLogger log;
    boost::asio::io_context io;
    HttpServerConfig config;
    config.httpPorts.push_back(29786);
    // Starts at -1 so that the check below proves the constructor wrote 0 itself.
    ResultCode result = -1;
    auto server = std::make_shared<HttpServer>(config, io, result);
    ASSERT_EQ(result, 0);
    server->routeMgr.get("/health", [](std::shared_ptr<HttpRequest>& request) {
        request->respond(std::make_shared<HttpResponse>(200U));
    });
    ASSERT_EQ(server->start(), 0);
    EXPECT_EQ(server->boundPorts(), std::vector<std::uint16_t>{29786});
    // Compared whole, and before the first request: answering a request may add lines of its own,
    // such as the route's resolution.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"I HttpServer::start: Listening on http://127.0.0.1:29786"});

    Client client(io);
    ASSERT_TRUE(client.connect(29786));
    ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(client.readToClose());
    EXPECT_EQ(client.received(), kClose11);

    // A second server on the same port is refused while the first listens.
    auto second = std::make_shared<HttpServer>(config, io, result);
    // Constructing second opened no port; binding happens in start(), so this is where the clash
    // with the first listener shows.
    EXPECT_EQ(second->start(), HttpServerResult::kAcceptorBindFailed);
    server->stop();
    second.reset();
    server.reset();
}
