// The agent protocol as docs/agent-protocol.md states it, checked against the real helper: every
// "frames" block of the document is run as a script, and every row of its table of bad input is
// sent to a fresh helper and must get the documented answer and log line. A change of behaviour
// or of the document that makes them disagree fails here.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/HelperProcess.h"
#include "tools/agent-sim/AgentChannel.h"

namespace {

using namespace std::chrono_literals;
using helper_process::RunningHelper;
using Status = AgentChannel::Status;

std::string ReadDoc(const std::string& name) {
    const char* source = std::getenv("PROJECT_SOURCE_DIR");
    const std::string path = std::string(source ? source : ".") + "/docs/" + name;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string Trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return "";
    }
    const auto end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// The text between the outer backticks of a table cell, or empty when it is not a code span.
std::optional<std::string> CodeSpan(const std::string& cell) {
    const std::string text = Trim(cell);
    if (text.size() < 2 || text.front() != '`' || text.back() != '`') {
        return std::nullopt;
    }
    return text.substr(1, text.size() - 2);
}

std::optional<std::string> HexBytes(const std::string& hex) {
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const long value = std::strtol(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

std::uint32_t BigEndian(const std::string& four) {
    std::uint32_t value = 0;
    for (const char c : four) {
        value = (value << 8) | static_cast<unsigned char>(c);
    }
    return value;
}

// A frame as the document writes it: "IDHEX LENHEX PAYLOAD", the two words as the bytes on the
// wire, the payload as text in which "\xHH" stands for one byte.
struct DocFrame {
    std::string header;  // the bytes of the two hex words (8 when whole)
    std::string payload;
    std::uint32_t id() const { return BigEndian(header.substr(0, 4)); }
    std::uint32_t length() const { return BigEndian(header.substr(4, 4)); }
    bool wholeHeader() const { return header.size() == 8; }
};

std::optional<DocFrame> ParseFrame(const std::string& text) {
    std::istringstream in(text);
    std::string idWord;
    std::string lengthWord;
    in >> idWord >> lengthWord;
    const auto id = HexBytes(idWord);
    const auto length = HexBytes(lengthWord);
    if (!id || !length || id->size() != 4 || length->size() > 4) {
        return std::nullopt;
    }
    DocFrame frame;
    frame.header = *id + *length;
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest.front() == ' ') {
        rest.erase(0, 1);
    }
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest.compare(i, 2, "\\x") == 0 && i + 4 <= rest.size()) {
            if (const auto byte = HexBytes(rest.substr(i + 2, 2))) {
                frame.payload += *byte;
                i += 3;
                continue;
            }
        }
        frame.payload.push_back(rest[i]);
    }
    return frame;
}

bool SameJson(const std::string& a, const std::string& b) {
    boost::system::error_code ea;
    boost::system::error_code eb;
    const boost::json::value va = boost::json::parse(a, ea);
    const boost::json::value vb = boost::json::parse(b, eb);
    return !ea && !eb && va == vb;
}

// An operation whose answer is known and distinct from every other answer of the tables: a login
// URL the helper refuses, answered -5 at once.
const std::string kProbe = AgentChannel::encodeFrame(0, R"({"browserCmd":0,"url":"probe"})");

// True when the next frame is the answer to kProbe, i.e. nothing else was sent before it.
::testing::AssertionResult NothingBeforeProbe(AgentChannel& agent) {
    if (agent.writeRaw(kProbe, 2s) != Status::kOk) {
        return ::testing::AssertionFailure() << "probe not written";
    }
    AgentChannel::Frame frame;
    if (agent.readFrame(frame, 5s) != Status::kOk) {
        return ::testing::AssertionFailure() << "no answer to the probe";
    }
    if (frame.id != 0 || !SameJson(frame.payload, R"({"result":-5})")) {
        return ::testing::AssertionFailure() << "unexpected frame: " << frame.payload;
    }
    return ::testing::AssertionSuccess();
}

helper_process::HelperOptions BrowserThatOpens() {
    return helper_process::WithEnv({"BROWSER=/bin/true"});
}

// The fenced blocks marked "frames" of a document.
std::vector<std::vector<std::string>> FrameBlocks(const std::string& doc) {
    std::vector<std::vector<std::string>> blocks;
    bool inside = false;
    for (const std::string& line : Lines(doc)) {
        if (!inside && Trim(line) == "```frames") {
            inside = true;
            blocks.emplace_back();
        } else if (inside && Trim(line) == "```") {
            inside = false;
        } else if (inside) {
            blocks.back().push_back(line);
        }
    }
    EXPECT_FALSE(inside) << "unclosed frames block";
    return blocks;
}

void RunBlock(const std::vector<std::string>& block) {
    RunningHelper run(BrowserThatOpens());
    // The block's first line is the registration; the harness has already read it.
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    bool registrationSeen = false;
    std::string answer;  // the last browser request's answer
    for (const std::string& raw : block) {
        const std::string line = Trim(raw);
        SCOPED_TRACE(line);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        std::string rest;
        std::getline(in, rest);
        rest = Trim(rest);
        if (kind == "agent" || kind == "helper") {
            const auto frame = ParseFrame(rest);
            ASSERT_TRUE(frame && frame->wholeHeader());
            ASSERT_EQ(frame->length(), frame->payload.size()) << "length word of the document";
            if (kind == "agent") {
                ASSERT_EQ(run.agent.writeRaw(frame->header + frame->payload, 2s), Status::kOk);
                continue;
            }
            if (!registrationSeen) {
                registrationSeen = true;
                ASSERT_TRUE(SameJson(frame->payload, R"({"result":0})"))
                    << "a block starts with the registration";
                continue;
            }
            AgentChannel::Frame got;
            ASSERT_EQ(run.agent.readFrame(got, 5s), Status::kOk) << run.helper->log();
            EXPECT_EQ(got.id, frame->id());
            EXPECT_TRUE(SameJson(got.payload, frame->payload)) << got.payload;
        } else if (kind == "browser") {
            ASSERT_EQ(rest.rfind("GET ", 0), 0U);
            answer = helper_process::Fetch(rest.substr(4), 5s);
        } else if (kind == "http") {
            std::istringstream words(rest);
            std::string status;
            std::string location;
            words >> status >> location;
            if (status == "none") {
                EXPECT_EQ(answer, "") << "the connection should have been refused";
                continue;
            }
            EXPECT_EQ(answer.rfind("HTTP/1.1 " + status + " ", 0), 0U) << answer;
            const std::string field = "\r\nLocation: ";
            const auto at = answer.find(field);
            if (location.empty()) {
                EXPECT_EQ(at, std::string::npos) << answer;
            } else {
                ASSERT_NE(at, std::string::npos) << answer;
                const auto end = answer.find("\r\n", at + field.size());
                EXPECT_EQ(answer.substr(at + field.size(), end - at - field.size()), location);
            }
        } else if (kind == "exit") {
            EXPECT_EQ(run.helper->wait(5s), std::atoi(rest.c_str())) << run.helper->log();
        } else {
            ADD_FAILURE() << "unknown line kind in a frames block";
        }
    }
    EXPECT_TRUE(registrationSeen);
    EXPECT_TRUE(run.helper->wait(0ms)) << "every block ends with the helper's exit";
}

TEST(AgentProtocolDoc, EveryFramesBlockRunsAsWritten) {
    for (const char* name : {"agent-protocol.md", "identity-provider.md"}) {
        const auto blocks = FrameBlocks(ReadDoc(name));
        if (std::string(name) == "agent-protocol.md") {
            EXPECT_GE(blocks.size(), 4U) << "the document's examples were not found";
        }
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            SCOPED_TRACE(std::string(name) + " frames block " + std::to_string(i + 1));
            RunBlock(blocks[i]);
        }
    }
}

struct BadInputRow {
    std::string name;
    std::string bytes;
    std::string then;    // "-", "pad" or "close"
    std::string answer;  // "nothing", "exit 0" or a result's JSON
    std::string log;     // "-" for none
};

// The rows of the table under "## Bad input".
std::vector<BadInputRow> BadInputRows(const std::string& doc) {
    std::vector<BadInputRow> rows;
    bool inSection = false;
    for (const std::string& line : Lines(doc)) {
        if (line.rfind("## ", 0) == 0) {
            inSection = line == "## Bad input";
            continue;
        }
        if (!inSection || line.rfind("| ", 0) != 0) {
            continue;
        }
        std::vector<std::string> cells;
        std::size_t at = 1;
        // Cells are split at " | "; code spans in this table hold no such sequence.
        for (std::size_t next; (next = line.find(" |", at)) != std::string::npos; at = next + 2) {
            cells.push_back(Trim(line.substr(at, next - at)));
        }
        if (cells.size() != 5 || cells[0] == "Case" || cells[0].rfind("---", 0) == 0) {
            continue;
        }
        BadInputRow row;
        row.name = cells[0];
        const auto frame = CodeSpan(cells[1]);
        if (frame) {
            const auto parsed = ParseFrame(*frame);
            EXPECT_TRUE(parsed) << row.name;
            if (!parsed) {
                continue;
            }
            row.bytes = parsed->header + parsed->payload;
            // A length that differs from the payload is the point of the rows that pad, cut or
            // overflow a frame; everywhere else it is a slip of the document.
            if (parsed->wholeHeader() && cells[2] == "-" && cells[3] != "`exit 0`") {
                EXPECT_EQ(parsed->length(), parsed->payload.size())
                    << row.name << ": length word of the document";
            }
            if (cells[2] == "pad") {
                EXPECT_TRUE(parsed->wholeHeader()) << row.name;
                row.bytes.resize(8 + parsed->length(), ' ');
            }
        } else {
            EXPECT_EQ(cells[1], "(nothing)") << row.name;
        }
        row.then = cells[2];
        const auto answer = CodeSpan(cells[3]);
        EXPECT_TRUE(answer) << row.name;
        row.answer = answer.value_or("");
        row.log = CodeSpan(cells[4]).value_or(cells[4]);
        rows.push_back(row);
    }
    return rows;
}

TEST(AgentProtocolDoc, EveryBadInputRowGetsItsDocumentedAnswer) {
    const auto rows = BadInputRows(ReadDoc("agent-protocol.md"));
    EXPECT_GE(rows.size(), 20U) << "the table of bad input was not found";
    for (const BadInputRow& row : rows) {
        SCOPED_TRACE(row.name);
        RunningHelper run(BrowserThatOpens());
        ASSERT_TRUE(run.isReady()) << run.helper->log();
        if (!row.bytes.empty()) {
            ASSERT_EQ(run.agent.writeRaw(row.bytes, 10s), Status::kOk);
        }
        if (row.then == "close") {
            run.agent.closeClient();
        } else {
            EXPECT_TRUE(row.then == "-" || row.then == "pad") << row.then;
        }

        if (row.answer == "exit 0") {
            EXPECT_EQ(run.helper->wait(5s), 0) << run.helper->log();
            if (row.then != "close") {
                AgentChannel::Frame frame;
                EXPECT_EQ(run.agent.readFrame(frame, 2s), Status::kClosed) << frame.payload;
            }
        } else if (row.answer == "nothing") {
            EXPECT_TRUE(NothingBeforeProbe(run.agent)) << run.helper->log();
        } else {
            AgentChannel::Frame frame;
            ASSERT_EQ(run.agent.readFrame(frame, 10s), Status::kOk) << run.helper->log();
            EXPECT_EQ(frame.id, 0U);
            EXPECT_TRUE(SameJson(frame.payload, row.answer)) << frame.payload;
            EXPECT_TRUE(NothingBeforeProbe(run.agent)) << "one answer only";
        }
        if (row.log != "-") {
            // The line is written before the answer is sent or the helper exits.
            EXPECT_NE(run.helper->log().find(row.log), std::string::npos) << run.helper->log();
        }
        if (!run.helper->wait(0ms)) {
            ASSERT_EQ(run.agent.writeRaw(helper_process::Operation(-2), 2s), Status::kOk);
            EXPECT_EQ(run.helper->wait(5s), 0);
        }
    }
}

}  // namespace
