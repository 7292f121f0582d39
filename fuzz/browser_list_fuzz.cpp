// Reads every input as a value of $BROWSER, together with a login URL, and checks the commands the
// browser launch would try (BrowserApiCommands) against a second reading of the list made here
// character by character:
//
//   ':' ends an entry, a blank (space or tab) ends a word, "%s" in a word is the URL and "%%" is
//   "%"; an entry without "%s" gets the URL as its last word; an entry without a program word,
//   or whose program word is spelt with "%s" in it ("%%s" included), is never run.
//
// Input: the URL, a NUL byte, then the list (no NUL: an environment value cannot hold one). With
// no NUL, the URL is a fixed one and the whole input is the list.
//
// Properties: the two readings give the same commands in the same order; no program comes from
// the URL; every command holds the URL; an unset or empty list gives no commands.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "platform/BrowserApiInternal.h"

namespace {

using Command = std::vector<std::string>;

std::vector<Command> Read(const std::string& list, const std::string& url) {
    std::vector<Command> commands;
    Command words;
    std::string word;
    bool inWord = false;
    bool hasUrl = false;
    bool programHasUrl = false;
    std::string raw;  // the word as the list spells it
    const auto endWord = [&]() {
        if (inWord) {
            // "%s" anywhere in the program's spelling, "%%s" too: such a program is never run.
            programHasUrl = programHasUrl || (words.empty() && raw.find("%s") != std::string::npos);
            words.push_back(word);
        }
        word.clear();
        raw.clear();
        inWord = false;
    };
    const auto endEntry = [&]() {
        endWord();
        if (!words.empty() && !words.front().empty() && !programHasUrl) {
            if (!hasUrl) {
                words.push_back(url);
            }
            commands.push_back(words);
        }
        words.clear();
        hasUrl = false;
        programHasUrl = false;
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        const char c = list[i];
        if (c == ':') {
            endEntry();
        } else if (c == ' ' || c == '\t') {
            endWord();
        } else if (c == '%' && i + 1 < list.size() && list[i + 1] == 's') {
            word += url;
            inWord = true;
            hasUrl = true;
            raw += "%s";
            ++i;
        } else if (c == '%' && i + 1 < list.size() && list[i + 1] == '%') {
            word += '%';
            raw += "%%";
            inWord = true;
            ++i;
        } else {
            word += c;
            raw += c;
            inWord = true;
        }
    }
    endEntry();
    return commands;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    std::string url = "https://idp.example/login?state=%s";
    std::string list = input;
    if (nul != std::string::npos) {
        url = input.substr(0, nul);
        list = input.substr(nul + 1);
        if (list.find('\0') != std::string::npos) {
            return -1;  // not a value the environment can hold
        }
    }
    Require(BrowserApiCommands(nullptr, url).empty(), "an unset list gives no commands");
    const std::vector<Command> commands = BrowserApiCommands(list.c_str(), url);
    if (list.empty()) {
        Require(commands.empty(), "an empty list gives no commands");
        return 0;
    }
    Require(commands == Read(list, url), "the commands are those of a plain reading of the list");
    for (const Command& command : commands) {
        Require(!command.empty() && !command.front().empty(), "every command names a program");
        bool holdsUrl = false;
        for (std::size_t i = 0; i < command.size(); ++i) {
            holdsUrl = holdsUrl || command[i].find(url) != std::string::npos;
        }
        Require(holdsUrl, "every command holds the URL");
    }
    return 0;
}
