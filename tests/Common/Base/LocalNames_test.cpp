#include "Common/Base/LocalNames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/ip/host_name.hpp>

#include "tests/support/LocalNamesFixture.h"

namespace {

TEST(LocalNames, NamesAndAddressesFromEverySource) {
    const LocalNames names(FixtureLocalNameSources());
    const char* own[] = {
        // the host name, with and without its domain, any case, one trailing dot
        "box.corp.example", "BOX.corp.Example.", "box", "Box.",
        // hosts-file names of loopback and unspecified addresses, IPv4-mapped ones included
        "localhost", "ip6-localhost", "ip6-loopback", "blocked.example", "dev.test", "mapped-loop",
        "nothing-here",
        // interface addresses, in the forms a URL's host takes
        "192.0.2.7", "[2001:db8::7]", "[2001:0db8:0:0::7]", "[fe80::1]", "[::ffff:192.0.2.7]",
        "[::ffff:c000:207]", "[::192.0.2.7]", "127.0.0.1"};
    for (const char* host : own) {
        EXPECT_TRUE(names.contains(host)) << host;
    }
    const char* other[] = {
        // multicast and link names, a name of another machine, comments, a bad address line
        "ip6-allnodes", "ip6-localnet", "fileserver", "fileserver.corp.example", "commented-out",
        "some-name", "not-an-address",
        // only the first label is the short name; a domain alone is not the machine
        "corp.example", "box.corp", "box.corp.example.other", "xbox", "box..",
        // other addresses
        "192.0.2.8", "192.0.2.50", "[2001:db8::8]", "[fe80::2]", "127.0.0.2", "",
        // a name that merely looks like an address of the list
        "192.0.2.7.example"};
    for (const char* host : other) {
        EXPECT_FALSE(names.contains(host)) << host;
    }
}

TEST(LocalNames, MissingOrFailingSourcesAddNothing) {
    LocalNameSources sources;
    sources.hostsFile = "/nonexistent/hosts";
    sources.hostName = [] { return std::string(); };
    sources.interfaceAddresses = [] { return std::vector<std::string>{"junk", "", "[::1"}; };
    const LocalNames names(sources);
    EXPECT_TRUE(names.getNames().empty());
    EXPECT_TRUE(names.getAddresses().empty());
    EXPECT_FALSE(names.contains("localhost"));

    const LocalNames none{LocalNameSources{}};
    EXPECT_TRUE(none.getNames().empty());
    EXPECT_TRUE(none.getAddresses().empty());
}

// The running system's host name is found (gethostname here, through Asio); the hosts file here
// is the fixture. On Windows the sources are GetComputerNameExW and the hosts file in the system
// folder.
TEST(LocalNames, SystemSourcesFindThisMachinesHostName) {
    const std::string host = boost::asio::ip::host_name();
    ASSERT_FALSE(host.empty());
    LocalNameSources sources = LocalNameSources::system();
#ifdef _WIN32
    const std::string suffix = "\\System32\\drivers\\etc\\hosts";
    ASSERT_GT(sources.hostsFile.size(), suffix.size());
    EXPECT_EQ(sources.hostsFile.substr(sources.hostsFile.size() - suffix.size()), suffix);
#else
    EXPECT_EQ(sources.hostsFile, "/etc/hosts");
#endif
    sources.hostsFile = FixtureLocalNameSources().hostsFile;
    const LocalNames names(sources);
    EXPECT_TRUE(names.contains(host)) << host;
    EXPECT_TRUE(names.contains("ip6-loopback"));
}

}  // namespace
