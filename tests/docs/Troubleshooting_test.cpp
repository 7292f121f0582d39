// docs/troubleshooting.md must name every result code and every 'E' line that the helper's own
// sources can produce, and every operation name that the lines of the helper's layers carry. The
// sources are scanned, so a new code, line or name without a row in the document fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The folders that make up the helper (its runtime library included); tools, tests, fuzz targets
// and benchmarks are not the helper.
const std::vector<std::string> kHelperFolders = {"platform", "Common", "WebHelper",
                                                 "ExternalBrowserHelper"};
// The helper's own layers, above its runtime library and our base library.
const std::vector<std::string> kLayerFolders = {"Common/Network", "WebHelper",
                                                "ExternalBrowserHelper"};

std::vector<fs::path> SourcesIn(const std::vector<std::string>& folders,
                                const std::vector<std::string>& extensions) {
    std::vector<fs::path> files;
    for (const std::string& folder : folders) {
        const fs::path root = SourceRoot() / folder;
        EXPECT_TRUE(fs::is_directory(root)) << root;
        if (!fs::is_directory(root)) {
            continue;
        }
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const std::string ext = entry.path().extension().string();
            if (entry.is_regular_file() &&
                std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) {
                files.push_back(entry.path());
            }
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<fs::path> HelperSources(const std::vector<std::string>& extensions) {
    return SourcesIn(kHelperFolders, extensions);
}

std::string Upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Every value of "MakeResultCode(0x...)", as "0xXXXXXXXX".
std::set<std::string> ResultCodesInSources() {
    std::set<std::string> codes;
    const std::regex code(R"(MakeResultCode\(\s*0[xX]([0-9A-Fa-f]{1,8})[uU]?\s*\))");
    for (const fs::path& file : HelperSources({".h", ".cpp"})) {
        const std::string text = Read(file);
        for (std::sregex_iterator it(text.begin(), text.end(), code), end; it != end; ++it) {
            std::string hex = Upper((*it)[1].str());
            hex.insert(0, 8 - hex.size(), '0');
            codes.insert("0x" + hex);
        }
    }
    return codes;
}

// The text of the C++ string literal that starts at text[at] (a '"'), adjacent literals joined;
// `at` is left after it.
std::string StringLiteral(const std::string& text, std::size_t& at) {
    std::string value;
    while (at < text.size() && text[at] == '"') {
        for (++at; at < text.size() && text[at] != '"'; ++at) {
            if (text[at] == '\\' && at + 1 < text.size()) {
                ++at;
            }
            value.push_back(text[at]);
        }
        ++at;
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
            ++at;
        }
    }
    return value;
}

// The arguments of the call whose "(" is at text[open], split at its top-level commas and
// trimmed; `open` is left after its ")". Literals and nested brackets are skipped whole.
std::vector<std::string> CallArguments(const std::string& text, std::size_t& open) {
    std::vector<std::string> arguments(1);
    int depth = 0;
    for (std::size_t at = open + 1; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"' || c == '\'') {
            const std::size_t begin = at;
            for (++at; at < text.size() && text[at] != c; ++at) {
                if (text[at] == '\\') {
                    ++at;
                }
            }
            arguments.back() += text.substr(begin, at - begin + 1);
            continue;
        }
        if (depth == 0 && (c == ',' || c == ')')) {
            std::string& last = arguments.back();
            last.erase(0, last.find_first_not_of(" \t\n"));
            last.erase(last.find_last_not_of(" \t\n") + 1);
            if (c == ')') {
                open = at + 1;
                return arguments;
            }
            arguments.emplace_back();
            continue;
        }
        if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        }
        arguments.back() += c;
    }
    ADD_FAILURE() << "a call without its closing parenthesis";
    open = text.size();
    return {};
}

struct LogCall {
    std::string file;
    std::size_t line = 0;
    std::string macro;
    std::string function;  // the operation's name, as written (a literal, a constant)
    std::string format;    // the format's literal as written, empty when it is none or missing
};

// The argument positions of each way to write a log line: the function, and the format (kNone:
// the line has no format of its own, or one that is optional).
constexpr std::size_t kNone = ~std::size_t{0};
struct LogForm {
    const char* name;
    std::size_t function;
    std::size_t format;
};
constexpr LogForm kLogForms[] = {
    {"LOG_ERROR", 0, 1},
    {"LOG_INFO", 0, 1},
    {"LOG_VERBOSE", 0, 1},
    {"LOG_ERROR_LIMITED", 1, 2},
    {"LOG_RETURN_CODE", 0, kNone},
    {"LOG_RETURN_CODE_MSG", 0, 3},
    {"LOG_RETURN_CODE_LIMITED", 1, kNone},
    {"LOG_RETURN_CODE_MSG_LIMITED", 1, 4},
    {"CAppLog::LogDebugMessage", 0, 4},
    {"CAppLog::LogReturnCode", 0, 7},
    {"CAppLog::LogVerboseMessage", 0, 6},
    {"LogLastResortMessage", 0, 3},
};

// Every log call of the files: each name of kLogForms followed by "(", outside comments and macro
// definitions. A function declared under one of the names (LogLastResortMessage) is no call: its
// first parameter is a type, not a name.
std::vector<LogCall> LogCallsIn(const std::vector<fs::path>& files) {
    std::vector<LogCall> calls;
    const std::regex call(R"(\b(LOG_[A-Z_]+|CAppLog::Log[A-Za-z]+|LogLastResortMessage)\s*\()");
    for (const fs::path& file : files) {
        const std::string text = Read(file);
        for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
            const std::size_t at = static_cast<std::size_t>(it->position());
            const std::size_t lineStart = text.rfind('\n', at) + 1;
            const std::string before = text.substr(lineStart, at - lineStart);
            if (before.find("//") != std::string::npos || before.find('#') != std::string::npos) {
                continue;
            }
            const std::string name = (*it)[1].str();
            const auto form = std::find_if(std::begin(kLogForms), std::end(kLogForms),
                                           [&](const LogForm& f) { return name == f.name; });
            EXPECT_NE(form, std::end(kLogForms)) << name << " in " << file << ": a log call of a "
                                                 << "form this test does not know";
            std::size_t open = at + static_cast<std::size_t>(it->length()) - 1;
            const std::vector<std::string> arguments = CallArguments(text, open);
            if (form == std::end(kLogForms) || arguments.size() <= form->function ||
                arguments[form->function].rfind("const ", 0) == 0) {
                continue;
            }
            LogCall found{file.lexically_relative(SourceRoot()).generic_string(),
                          static_cast<std::size_t>(std::count(
                              text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n')) +
                              1,
                          name, arguments[form->function], ""};
            if (form->format != kNone && arguments.size() > form->format) {
                found.format = arguments[form->format];
            }
            calls.push_back(found);
        }
    }
    return calls;
}

bool IsLiteral(const std::string& argument) {
    return !argument.empty() && argument.front() == '"';
}

std::string LiteralText(const std::string& argument) {
    std::size_t at = 0;
    return StringLiteral(argument, at);
}

struct ErrorLine {
    std::string file;
    std::string format;
};

// The format of every LOG_ERROR, LOG_ERROR_LIMITED and LogLastResortMessage call.
std::vector<ErrorLine> ErrorLinesInSources() {
    std::vector<ErrorLine> lines;
    for (const LogCall& call : LogCallsIn(HelperSources({".cpp"}))) {
        if (call.macro != "LOG_ERROR" && call.macro != "LOG_ERROR_LIMITED" &&
            call.macro != "LogLastResortMessage") {
            continue;
        }
        EXPECT_TRUE(IsLiteral(call.format))
            << call.file << ":" << call.line << ": the format of an 'E' line is not a literal";
        if (IsLiteral(call.format)) {
            lines.push_back({fs::path(call.file).filename().string(), LiteralText(call.format)});
        }
    }
    return lines;
}

struct OperationName {
    std::string file;
    std::string constant;
    std::string text;
};

// The operation names of the helper's layers: the constants of their LogNames.h files.
std::vector<OperationName> OperationNamesOfTheLayers() {
    std::vector<OperationName> names;
    const std::regex constant(R"re(inline\s+constexpr\s+char\s+(k\w+)\[\]\s*=\s*"([^"]*)"\s*;)re");
    for (const fs::path& file : SourcesIn(kLayerFolders, {".h"})) {
        if (file.filename() != "LogNames.h") {
            continue;
        }
        const std::string text = Read(file);
        for (std::sregex_iterator it(text.begin(), text.end(), constant), end; it != end; ++it) {
            names.push_back({file.lexically_relative(SourceRoot()).generic_string(), (*it)[1].str(),
                             (*it)[2].str()});
        }
    }
    return names;
}

// The rows of the document's tables, each followed by a newline.
std::string TableRows(const std::string& doc, bool upper) {
    std::string rows;
    for (std::size_t at = 0; at < doc.size();) {
        const std::size_t end = std::min(doc.find('\n', at), doc.size());
        if (doc.compare(at, 2, "| ") == 0) {
            const std::string row = doc.substr(at, end - at);
            rows += (upper ? Upper(row) : row) + "\n";
        }
        at = end + 1;
    }
    return rows;
}

// The longest piece of a printf format between its conversions, without surrounding blanks.
std::string LongestFixedPart(const std::string& format) {
    const std::regex conversion(R"(%[-+ #0]*[0-9]*(\.[0-9]+)?(hh|h|ll|l|z|j|t)?[diouxXscpfeEgG%])");
    std::string longest;
    std::sregex_token_iterator it(format.begin(), format.end(), conversion, -1);
    for (std::sregex_token_iterator end; it != end; ++it) {
        std::string piece = it->str();
        const auto first = piece.find_first_not_of(" '");
        const auto last = piece.find_last_not_of(" '");
        piece = first == std::string::npos ? "" : piece.substr(first, last - first + 1);
        if (piece.size() > longest.size()) {
            longest = piece;
        }
    }
    return longest;
}

TEST(TroubleshootingDoc, EveryResultCodeOfTheSourcesHasARow) {
    const std::string doc = Read(SourceRoot() / "docs" / "troubleshooting.md");
    const std::set<std::string> codes = ResultCodesInSources();
    // The runtime library's, the server's, the IPC client's and the controller's ranges.
    EXPECT_GE(codes.size(), 20U) << "the scan found too few codes; did the sources move?";
    const std::string rows = TableRows(doc, true);
    for (const std::string& code : codes) {
        EXPECT_NE(rows.find("`" + Upper(code) + "`"), std::string::npos)
            << code << " has no row in docs/troubleshooting.md (write it as `" << code << "`)";
    }
}

TEST(TroubleshootingDoc, EveryErrorLineOfTheSourcesIsExplained) {
    const std::string doc = Read(SourceRoot() / "docs" / "troubleshooting.md");
    const std::vector<ErrorLine> lines = ErrorLinesInSources();
    EXPECT_GE(lines.size(), 25U) << "the scan found too few lines; did the sources move?";
    for (const ErrorLine& line : lines) {
        const std::string fixed = LongestFixedPart(line.format);
        if (fixed.size() < 3) {
            continue;  // nothing but conversions: the text comes from elsewhere
        }
        EXPECT_NE(doc.find(fixed), std::string::npos)
            << "'E' line \"" << line.format << "\" of " << line.file
            << " is not in docs/troubleshooting.md";
    }
}

// Log formats use %s, %i, %d and %u only (and %% for the sign itself): the runtime library the
// helper was designed for takes no other. The Windows crash line is the one exception: it gives
// the exception code and the address in hex, as the system's tools show them.
TEST(TroubleshootingDoc, LogFormatsUseOnlyTheFourConversions) {
    const std::regex conversion(R"(%[-+ #0]*[0-9]*(\.[0-9]+)?(hh|h|ll|l|z|j|t)?[A-Za-z%])");
    const std::set<std::string> allowed = {"%s", "%i", "%d", "%u", "%%"};
    const std::vector<LogCall> calls = LogCallsIn(HelperSources({".cpp"}));
    EXPECT_GE(calls.size(), 100U) << "the scan found too few log calls; did the sources move?";
    for (const LogCall& call : calls) {
        if (!IsLiteral(call.format) || call.file == "platform/ExceptionHandler-win32.cpp") {
            continue;
        }
        const std::string format = LiteralText(call.format);
        for (std::sregex_iterator it(format.begin(), format.end(), conversion), end; it != end;
             ++it) {
            EXPECT_EQ(allowed.count(it->str()), 1U)
                << call.file << ":" << call.line << ": " << it->str() << " in \"" << format << "\"";
        }
    }
}

// Each operation name of the helper's layers is written once, as a constant that every log call
// for that operation passes: a literal in a call, or a second copy of a name, would let the names
// drift from the ones the document quotes.
TEST(TroubleshootingDoc, LogCallsOfTheLayersNameTheirOperationByAConstant) {
    const std::vector<LogCall> calls = LogCallsIn(SourcesIn(kLayerFolders, {".h", ".cpp"}));
    EXPECT_GE(calls.size(), 90U) << "the scan found too few log calls; did the sources move?";
    for (const LogCall& call : calls) {
        EXPECT_FALSE(IsLiteral(call.function))
            << call.file << ":" << call.line << ": " << call.macro << " names its operation "
            << call.function << " as a literal; use the constant of the layer's LogNames.h";
    }
}

TEST(TroubleshootingDoc, EachOperationNameIsWrittenOnce) {
    const std::vector<OperationName> names = OperationNamesOfTheLayers();
    EXPECT_GE(names.size(), 40U) << "the scan found too few operation names; did LogNames.h move?";
    std::set<std::string> texts;
    for (const OperationName& name : names) {
        EXPECT_TRUE(texts.insert(name.text).second)
            << name.file << ": \"" << name.text << "\" has a second constant, " << name.constant;
    }
    // Nowhere else in the layers' sources, neither as a call's operation nor as an argument
    // passed on to a function that logs for it.
    for (const fs::path& file : SourcesIn(kLayerFolders, {".h", ".cpp"})) {
        if (file.filename() == "LogNames.h") {
            continue;
        }
        const std::string text = Read(file);
        for (const OperationName& name : names) {
            EXPECT_EQ(text.find("\"" + name.text + "\""), std::string::npos)
                << file << " writes \"" << name.text << "\" again; use " << name.constant;
        }
    }
}

TEST(TroubleshootingDoc, EveryOperationNameOfTheLayersHasARow) {
    const std::string rows = TableRows(Read(SourceRoot() / "docs" / "troubleshooting.md"), false);
    for (const OperationName& name : OperationNamesOfTheLayers()) {
        EXPECT_NE(rows.find("`" + name.text + "`"), std::string::npos)
            << name.text << " (" << name.file << ") has no row in docs/troubleshooting.md (write "
            << "it as `" << name.text << "`)";
    }
}

}  // namespace
