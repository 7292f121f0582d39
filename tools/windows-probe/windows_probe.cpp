// Checks, under Wine, that the statically linked libraries of the Windows build work: ICU's
// UTS #46 conversion, OpenSSL's digests and TLS context, Boost.JSON and Boost.URL from their
// header-only sources, and Asio's TCP over loopback to a Linux process (the port of a Linux echo
// server in the environment variable PROBE_ECHO_PORT). Prints the ANSI code page first.
#include <windows.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <unicode/uidna.h>
#include <unicode/uversion.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/json.hpp>
#include <boost/url.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Gives a failed conversion back as a text starting with "error:", so a test can expect a failure
// as well as a name.
std::string ToAscii(const char* name) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &err);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be
    // used in a function that returns a string.
    EXPECT_TRUE(U_SUCCESS(err)) << u_errorName(err);
    std::array<char, 256> out{};
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, name, -1, out.data(), static_cast<int32_t>(out.size()),
                                       &info, &err);
    uidna_close(idna);
    // Two kinds of failure: err reports a failed call, such as a result too long for the buffer,
    // while info.errors holds the reasons why the name itself is not valid.
    if (U_FAILURE(err) || info.errors != 0) {
        return "error:" + std::string(u_errorName(err)) + "/" + std::to_string(info.errors);
    }
    return std::string(out.data(), static_cast<size_t>(n));
}

TEST(Icu, Uts46ToAscii) {
    // The literal is split because "c" is a hex digit and would otherwise be read as part of the
    // escape before it. The upper-case name below must give the same result, since the mapping
    // also folds case.
    EXPECT_EQ(ToAscii("b\xC3\xBC"
                      "cher.example"),
              "xn--bcher-kva.example");
    EXPECT_EQ(ToAscii("B\xC3\x9C"
                      "CHER.example"),
              "xn--bcher-kva.example");
    EXPECT_EQ(ToAscii("fa\xC3\x9F.de"), "xn--fa-hia.de");  // nontransitional: sharp s stays
    // With start position 0, rfind can match only at the very beginning, so this tests for the
    // prefix and leaves the error bits open.
    EXPECT_EQ(ToAscii("xn--a.example").rfind("error:", 0), 0U);
}

TEST(OpenSsl, DigestAndTlsContext) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest("abc", 3, md, &len, EVP_sha256(), nullptr), 1);
    // Must hold before the last byte, md[31], is looked at: SHA-256 gives 256 bits, which is 32
    // bytes.
    ASSERT_EQ(len, 32U);
    EXPECT_EQ(md[0], 0xba);
    EXPECT_EQ(md[31], 0xad);
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
    ctx.set_options(boost::asio::ssl::context::no_tlsv1 | boost::asio::ssl::context::no_tlsv1_1);
    EXPECT_NE(ctx.native_handle(), nullptr);
}

TEST(Boost, JsonAndUrl) {
    auto v = boost::json::parse(R"({"port":29786,"url":"https://xn--bcher-kva.example/a?b=c"})");
    EXPECT_EQ(v.at("port").as_int64(), 29786);
    // The parsed URL is a view into the string held by v, so v has to stay alive and unchanged
    // while url is used.
    auto url = boost::urls::parse_uri(v.at("url").as_string().c_str());
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->encoded_path(), "/a");
    EXPECT_EQ(boost::json::serialize(boost::json::value{{"k", "v"}}), R"({"k":"v"})");
}

TEST(Asio, EchoWithLinuxProcess) {
    const char* port = std::getenv("PROBE_ECHO_PORT");
    if (port == nullptr) {
        GTEST_SKIP() << "PROBE_ECHO_PORT not set";
    }
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(std::atoi(port)));
    boost::system::error_code ec;
    for (int i = 0; i < 50; ++i) {  // the echo server may still be starting: 5 s at most
        sock.connect(ep, ec);
        if (!ec) {
            break;
        }
        // A socket whose connect failed is not reused as it is; connect() opens a closed one
        // again.
        sock.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(ec) << ec.message();
    const std::string msg = "ping from Windows\n";
    asio::write(sock, asio::buffer(msg));
    std::string reply;
    // May read past the newline, so the comparison below also fails if the server sends more than
    // the echo.
    asio::read_until(sock, asio::dynamic_buffer(reply), '\n', ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(reply, msg);
}

TEST(CodePage, AnsiCodePage) {
    // 1252 is Wine's default for an English locale; the manifest makes it 65001 (UTF-8).
    EXPECT_EQ(GetACP(), static_cast<UINT>(PROBE_EXPECT_ACP));
    if (GetACP() == CP_UTF8) {
        const char utf8[] =
            "b\xC3\xBC"
            "cher";
        wchar_t wide[16] = {};
        const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, utf8, -1, wide, 16);
        // Length -1 converts the terminator too: 8 bytes go in, the two-byte letter becomes one
        // unit, and 6 letters plus the NUL make 7.
        EXPECT_EQ(n, 7);
        EXPECT_EQ(wide[1], L'\u00FC');
    }
}

TEST(Threads, StdThreadRuns) {
    int value = 0;
    std::thread t([&] { value = 42; });
    // The join orders the thread's write before the read below, so value needs no lock or atomic.
    t.join();
    EXPECT_EQ(value, 42);
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("GetACP: %u\n", GetACP());
    std::printf("OpenSSL: %s\n", OpenSSL_version(OPENSSL_VERSION));
    std::printf("ICU: %s, Boost: %d\n", U_ICU_VERSION, BOOST_VERSION);
    // Puts these lines out ahead of the test output, even if a test crashes the process.
    std::fflush(stdout);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
