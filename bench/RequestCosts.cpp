// The helper's per-request costs for GET /health, piece by piece, each timed over many rounds in
// this one process with the helper's own code: parsing the request, resolving it against both
// routes (the expression of each is compiled at every resolve), the 'I' log line (on the thread
// that logs it, and in CPU time of the whole process, the log's own writer thread included), and
// building and writing the 200; and, per connection, the peer-user check (the owner of the far end
// of an accepted loopback connection, by socket diagnostics and by the /proc tables alone). Prints
// "<figure> <microseconds>" once per run.
// Usage: bench-costs [--runs N] [--rounds N]   (standard error should go to /dev/null: the log
// lines are written there, as the helper writes them)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Common/Base/SocketOwnerInternal.h"
#include "Common/Log/LogCalls.h"
#include "Common/Network/HttpServer/HttpResponse.h"
#include "Common/Network/HttpServer/HttpServerRoute.h"
#include "ProjectVersion.h"

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

// What wrk sends for each request.
const std::string kRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:29786\r\n\r\n";

// Mean microseconds of one call of step over rounds calls.
double MeanMicroseconds(int rounds, const std::function<void()>& step) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        step();
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

// The CPU time that every thread of the process has used so far.
double ProcessCpuMicroseconds() {
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) * 1e6 + static_cast<double>(used.tv_nsec) / 1e3;
}

http::request<http::string_body> Parse() {
    http::request_parser<http::string_body> parser;
    boost::beast::error_code error;
    parser.put(boost::asio::buffer(kRequest), error);
    if (error || !parser.is_done()) {
        std::fprintf(stdout, "# parse failed: %s\n", error.message().c_str());
        std::exit(1);
    }
    return parser.release();
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench-costs [--runs N] [--rounds N]\n"
    "Times the helper's own code per GET /health request, piece by piece, over N rounds\n"
    "(default 20000), N runs (default 5); prints \"<figure> <microseconds>\" once per run.\n"
    "Standard error should go to /dev/null: the log lines are written there.\n";

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("bench-costs " EBH_PROJECT_VERSION "\n", stdout);
        return 0;
    }
    int runs = 5;
    int rounds = 20000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) {
            runs = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::atoi(argv[i + 1]);
        }
    }
    long logResult = 0;
    CAppLog log(logResult, "tsm_webhelper", nullptr);

    const RouteHandler none = [](std::shared_ptr<HttpRequest>&) {};
    const HttpServerRoute tokenRoute(HttpMethod::Get, "/api/sso/:token", none);
    const HttpServerRoute healthRoute(HttpMethod::Get, "/health", none);
    const std::string path = "/health";
    const std::string description = healthRoute.toString();
    const http::request<http::string_body> request = Parse();

    // A loopback connection whose far end is drained between the timed writes.
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket writer(io);
    writer.connect(acceptor.local_endpoint());
    writer.set_option(tcp::no_delay(true));
    tcp::socket reader = acceptor.accept();
    std::vector<char> drain(1 << 16);

    for (int run = 0; run < runs; ++run) {
        std::printf("cost_parse_us %.4f\n", MeanMicroseconds(rounds, [] {
                        const http::request<http::string_body> parsed = Parse();
                        static_cast<void>(parsed);
                    }));
        std::printf("cost_expressions_us %.4f\n", MeanMicroseconds(rounds, [&] {
                        bool matched = false;
                        if (tokenRoute.resolve(path, matched) || matched ||
                            !healthRoute.resolve(path, matched) || !matched) {
                            std::exit(1);
                        }
                    }));
        // The log line as the thread that logs it sees it, and the CPU time of the whole process
        // per line, which includes the log's own thread writing the lines out. Lines are
        // written before the next figure starts (the queue drains in well under its pause).
        const double cpuBefore = ProcessCpuMicroseconds();
        std::printf("cost_log_us %.4f\n", MeanMicroseconds(rounds, [&] {
                        LOG_INFO("HttpServerRouteMgr::resolve", "resolving path=%s to %s",
                                 path.c_str(), description.c_str());
                    }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::printf("cost_log_cpu_us %.4f\n", (ProcessCpuMicroseconds() - cpuBefore) / rounds);
        double writing = 0;
        for (int i = 0; i < rounds; ++i) {
            const Clock::time_point start = Clock::now();
            const auto message = HttpResponse(200U).buildMessage(request);
            http::write(writer, *message);
            writing += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            reader.read_some(boost::asio::buffer(drain));
        }
        std::printf("cost_write_us %.4f\n", writing / rounds);
        // What the listener asks for each accepted connection when the check is on.
        std::printf("cost_peer_check_us %.4f\n", MeanMicroseconds(rounds / 10, [&] {
                        if (!PeerSocketOwner(reader).known) {
                            std::exit(1);
                        }
                    }));
        const tcp::endpoint peerLocal = reader.remote_endpoint();
        const tcp::endpoint peerRemote = reader.local_endpoint();
        std::printf("cost_peer_check_proc_us %.4f\n", MeanMicroseconds(rounds / 100, [&] {
                        if (!LookUpSocketOwnerInProcNet(peerLocal, peerRemote).known) {
                            std::exit(1);
                        }
                    }));
    }
    return 0;
}
