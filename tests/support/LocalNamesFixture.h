#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "Common/Base/LocalNames.h"

// A machine called "Box.Corp.Example" with the hosts file tests/data/local_names/hosts and three
// interface addresses, so that tests never depend on the machine they run on.
inline LocalNameSources FixtureLocalNameSources() {
    LocalNameSources sources;
    sources.hostName = [] { return std::string("Box.Corp.Example"); };
    const char* root = std::getenv("PROJECT_SOURCE_DIR");
    sources.hostsFile = std::string(root != nullptr ? root : ".") + "/tests/data/local_names/hosts";
    sources.interfaceAddresses = [] {
        return std::vector<std::string>{"192.0.2.7", "2001:db8::7", "fe80::1%eth0", "127.0.0.1"};
    };
    return sources;
}
