// The README's layering rule, checked against the sources: the helper's layers use the runtime
// library (platform/) only through the interface the helper imports from it, so that they build
// against any other implementation of it. They include only its interface headers, and of the
// names those headers declare they use only the ones on the interface list below; everything else
// they need is ours, in Common/Base/.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/docs/SourceTree.h"

namespace {

namespace fs = std::filesystem;

using source_tree::Read;

fs::path SourceRoot() {
    return source_tree::Root();
}

const std::vector<std::string> kLayerFolders = {"Common/Log", "Common/Network", "WebHelper",
                                                "ExternalBrowserHelper"};

// The runtime library's interface headers (the README's map).
const std::set<std::string> kInterfaceHeaders = {
    "AppLog.h",      "JsonIpcClient.h",    "BrowserMessages.h", "BrowserApi.h",
    "URL.h",         "IPAddr.h",           "URIUtility.h",      "FileUtility.h",
    "StoragePath.h", "ExceptionHandler.h", "ResultCode.h"};

// The names of the interface the layers may use: the classes and functions the helper imports
// and the members it relies on, with the types and constants of their signatures.
const std::set<std::string> kInterfaceNames = {
    // Logging.
    "CAppLog", "LogDebugMessage", "LogReturnCode", "IsLogVerboseMessage", "LogVerboseMessage",
    "Logging", "DebugImportance", "kError", "kInfo", "ILogger", "CUST_LOG_COMPONENT",
    "CUST_LOG_LEVEL",
    // The IPC client base and the browser messages.
    "CJsonIpcClient", "SendMsg", "OnMsgReceived", "OnIpcSendComplete", "OnIpcSendError",
    "OnIpcReceiveError", "JSON_IPC_FROM_CLIENT_MSG", "IBrowserOperationV2", "CBrowserOperation",
    "Deserialize", "GetURL", "GetBrowserCmd", "CBrowserResult", "SetCookieValue", "SetResult",
    "Serialize", "WebHelperResult",
    // The other services.
    "BrowserApiLaunchDefault", "URL", "getHost", "CIPAddr", "IsLoopbackAddress", "CURIUtility",
    "URIEncodeFullPath", "URIDecode", "FileUtility", "readString", "CStoragePath",
    "CreateSingletonInstance", "releaseInstance", "CExceptionHandlerEx",
    // Result codes: the type of every signature above, and how a component writes its own.
    "ResultCode", "MakeResultCode"};

// What the layers use beyond that list, each for a reason of its own:
// - the channel's start and close, which keep callbacks away from a derived client that is not
//   yet built or already torn down (the IPC client calls them at the end of its constructor and
//   at the start of its destructor);
// - the names of the browser commands and results, whose values the agent's protocol fixes.
const std::set<std::string> kDeclaredAdditions = {"StartReceiving",
                                                  "Close",
                                                  "BrowserCommand",
                                                  "BROWSER_CMD_OPEN",
                                                  "BROWSER_CMD_START_SERVER_AND_OPEN",
                                                  "BROWSER_CMD_TERMINATE",
                                                  "BROWSER_CMD_REPORT_READY",
                                                  "WEB_HELPER_RESULT_READY",
                                                  "WEB_HELPER_RESULT_BROWSER_OPENED",
                                                  "WEB_HELPER_RESULT_SSO_TOKEN",
                                                  "WEB_HELPER_RESULT_FAILED",
                                                  "WEB_HELPER_RESULT_EMPTY_TOKEN"};

std::vector<fs::path> FilesIn(const std::string& folder, const std::set<std::string>& extensions) {
    std::vector<fs::path> files;
    const fs::path root = SourceRoot() / folder;
    EXPECT_TRUE(fs::is_directory(root)) << root;
    if (!fs::is_directory(root)) {
        return files;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && extensions.count(entry.path().extension().string()) != 0) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<fs::path> LayerSources() {
    std::vector<fs::path> files;
    for (const std::string& folder : kLayerFolders) {
        for (const fs::path& file : FilesIn(folder, {".h", ".cpp"})) {
            files.push_back(file);
        }
    }
    return files;
}

// The code without comments, string and character literals (each replaced by a blank), so that
// only what the compiler reads as names is left.
std::string CodeOnly(const std::string& text) {
    static const std::regex kNoise(
        R"(//[^\n]*|/\*[\s\S]*?\*/|"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*')");
    return std::regex_replace(text, kNoise, " ");
}

// The code without the bodies of macros: the name a #define gives stays, what it expands to goes.
std::string WithoutMacroBodies(const std::string& code) {
    static const std::regex kDefine(R"(#\s*define\s+(\w+)(?:\([^)]*\))?(?:[^\n]*\\\n)*[^\n]*)");
    return std::regex_replace(code, kDefine, "#define $1");
}

void Collect(const std::string& code, const std::regex& pattern, std::set<std::string>& names) {
    for (std::sregex_iterator it(code.begin(), code.end(), pattern), end; it != end; ++it) {
        names.insert((*it)[1].str());
    }
}

// The names a file declares: classes, enumerations and their enumerators, namespaces, constants,
// type aliases and macros, and in a header also functions and constructors (in a source file a
// name before "(" is as often a call).
std::set<std::string> DeclaredNames(const fs::path& file) {
    const std::string code = WithoutMacroBodies(CodeOnly(Read(file)));
    std::set<std::string> names;
    if (file.extension() == ".h") {
        Collect(code, std::regex(R"(\b([A-Za-z_]\w*)\s*\()"), names);
    }
    Collect(code, std::regex(R"(\b(?:class|struct|enum(?:\s+class)?|namespace|using)\s+(\w+))"),
            names);
    Collect(code, std::regex(R"(#define\s+(\w+))"), names);
    Collect(code, std::regex(R"(constexpr\s+[\w:<>]+\s+(\w+)\s*[={\[])"), names);
    static const std::regex kEnumBody(R"(\benum\b[^{;]*\{([^}]*)\})");
    for (std::sregex_iterator it(code.begin(), code.end(), kEnumBody), end; it != end; ++it) {
        const std::string body = (*it)[1].str();
        Collect(body, std::regex(R"((?:^|,)\s*(\w+))"), names);
    }
    static const std::set<std::string> kKeywords = {
        "if",         "for",      "while",       "switch",
        "return",     "sizeof",   "static_cast", "reinterpret_cast",
        "const_cast", "decltype", "alignof",     "noexcept",
        "operator",   "defined",  "once"};
    for (const std::string& keyword : kKeywords) {
        names.erase(keyword);
    }
    return names;
}

// The names the runtime library's interface headers declare that our own code declares too (the
// WHATWG reader's getKind, a session's kTimeout): a use of those in the layers may be ours, so
// the check leaves them out.
std::set<std::string> OwnNames() {
    std::set<std::string> names;
    std::vector<std::string> folders = kLayerFolders;
    folders.push_back("Common/Base");
    for (const std::string& folder : folders) {
        for (const fs::path& file : FilesIn(folder, {".h", ".cpp"})) {
            const std::set<std::string> declared = DeclaredNames(file);
            names.insert(declared.begin(), declared.end());
        }
    }
    return names;
}

TEST(Layering, LayersIncludeOnlyTheInterfaceHeadersOfTheRuntimeLibrary) {
    static const std::regex kInclude(R"(#\s*include\s*"platform/([^"]+)\")");
    for (const fs::path& file : LayerSources()) {
        const std::string text = Read(file);
        for (std::sregex_iterator it(text.begin(), text.end(), kInclude), end; it != end; ++it) {
            EXPECT_EQ(kInterfaceHeaders.count((*it)[1].str()), 1U)
                << fs::relative(file, SourceRoot()).string() << " includes platform/"
                << (*it)[1].str() << ", which is not part of the imported interface";
        }
    }
}

TEST(Layering, LayersUseOnlyTheNamesOfTheImportedInterface) {
    std::set<std::string> platformNames;
    for (const std::string& header : kInterfaceHeaders) {
        const std::set<std::string> declared = DeclaredNames(SourceRoot() / "platform" / header);
        platformNames.insert(declared.begin(), declared.end());
    }
    // The check must see the interface's own names, or it would pass on anything.
    for (const char* known : {"CAppLog", "BrowserApiLaunchDefault", "URIDecode", "kSuccess",
                              "WEB_HELPER_RESULT_READY", "StartReceiving"}) {
        EXPECT_EQ(platformNames.count(known), 1U) << known;
    }
    // The logging shorthands are ours (Common/Log/), not the interface's: another implementation
    // of the library would not have them, so its headers must not declare them either.
    for (const fs::path& file : FilesIn("Common/Log", {".h"})) {
        for (const std::string& name : DeclaredNames(file)) {
            EXPECT_EQ(platformNames.count(name), 0U) << name << " is declared in platform/ too";
        }
    }
    const std::set<std::string> own = OwnNames();
    static const std::regex kName(R"(\b[A-Za-z_]\w*\b)");
    std::map<std::string, std::set<std::string>> misused;  // name -> files
    for (const fs::path& file : LayerSources()) {
        const std::string code = CodeOnly(Read(file));
        for (std::sregex_iterator it(code.begin(), code.end(), kName), end; it != end; ++it) {
            const std::string name = it->str();
            if (platformNames.count(name) != 0 && own.count(name) == 0 &&
                kInterfaceNames.count(name) == 0 && kDeclaredAdditions.count(name) == 0) {
                misused[name].insert(fs::relative(file, SourceRoot()).string());
            }
        }
    }
    for (const auto& [name, files] : misused) {
        std::string where;
        for (const std::string& file : files) {
            where += " " + file;
        }
        ADD_FAILURE() << name << " is the runtime library's but not part of the interface the "
                      << "helper imports; used in" << where;
    }
}

}  // namespace
