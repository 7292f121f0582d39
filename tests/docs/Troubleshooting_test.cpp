// docs/troubleshooting.md must name every result code and every 'E' line that the helper's own
// sources can produce. The sources are scanned, so a new code or line without a row in the
// document fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path SourceRoot() {
    const char* source = std::getenv("PROJECT_SOURCE_DIR");
    return fs::path(source ? source : ".");
}

std::string Read(const fs::path& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folders that make up the helper (its runtime library included); tools, tests, fuzz targets
// and benchmarks are not the helper.
std::vector<fs::path> HelperSources(const std::vector<std::string>& extensions) {
    std::vector<fs::path> files;
    for (const char* folder : {"platform", "Common", "WebHelper", "ExternalBrowserHelper"}) {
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

struct ErrorLine {
    std::string file;
    std::string format;
};

// The format of every LOG_ERROR, LOG_ERROR_LIMITED and LogLastResortMessage call: the second
// string literal of the call (the first is the function name).
std::vector<ErrorLine> ErrorLinesInSources() {
    std::vector<ErrorLine> lines;
    // A call of LogLastResortMessage starts with the function's literal (its definition does not).
    const std::regex call(R"(\b(LOG_ERROR(_LIMITED)?\s*\(|LogLastResortMessage\s*\(\s*(?=")))");
    for (const fs::path& file : HelperSources({".cpp"})) {
        const std::string text = Read(file);
        for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
            std::size_t at = static_cast<std::size_t>(it->position() + it->length());
            std::vector<std::string> literals;
            while (literals.size() < 2 && at < text.size() && text[at] != ';') {
                if (text[at] == '"') {
                    literals.push_back(StringLiteral(text, at));
                } else {
                    ++at;
                }
            }
            EXPECT_EQ(literals.size(), 2U) << file << " at " << it->position();
            if (literals.size() == 2) {
                lines.push_back({file.filename().string(), literals[1]});
            }
        }
    }
    return lines;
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
    std::string rows;
    for (std::size_t at = 0; at < doc.size();) {
        const std::size_t end = std::min(doc.find('\n', at), doc.size());
        if (doc.compare(at, 2, "| ") == 0) {
            rows += Upper(doc.substr(at, end - at)) + "\n";
        }
        at = end + 1;
    }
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

}  // namespace
