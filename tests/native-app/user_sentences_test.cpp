// Every sentence the program can show or write for its user: the string
// literals of the program's sources (adjacent literals joined, as the
// compiler joins them), the locale documents and the desktop entry. A
// sentence is a literal with a space between words; names, keys, paths and
// wire values have none. The program runs on a Linux desktop, so none of
// its sentences may send the user to a Windows tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native-app/host/preferences/launch_at_login.hpp"
#include "native-app/platform/installer_launcher.hpp"
#include "support/paths.hpp"

namespace {
namespace user_sentences_test {

namespace fs = std::filesystem;

struct Sentence {
    std::string text;
    std::string place;  // file:line
};

bool word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// The string literals of a C++ or JSON text, in order; literals with only
// white space and comments between them are one.
class LiteralReader {
  public:
    LiteralReader(std::string_view text, std::string file) : text_(text), file_(std::move(file)) {}

    std::vector<Sentence> read() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '\n') {
                ++line_;
                ++at_;
            } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
                ++at_;
            } else if (starts("//")) {
                while (at_ < text_.size() && text_[at_] != '\n') ++at_;
            } else if (starts("/*")) {
                const std::size_t end = text_.find("*/", at_ + 2);
                skip_to(end == std::string_view::npos ? text_.size() : end + 2);
            } else if (c == '"') {
                add(quoted('"'));
            } else if (c == '\'') {
                quoted('\'');
                joining_ = false;
            } else if (word_char(c)) {
                word();
            } else {
                ++at_;
                joining_ = false;
            }
        }
        return std::move(found_);
    }

  private:
    bool starts(std::string_view prefix) const { return text_.substr(at_).starts_with(prefix); }

    void skip_to(std::size_t end) {
        line_ +=
            static_cast<int>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(at_),
                                        text_.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
        at_ = end;
    }

    // A quoted literal from its opening quote, escapes kept as written.
    std::string quoted(char quote) {
        std::string out;
        ++at_;
        while (at_ < text_.size() && text_[at_] != quote && text_[at_] != '\n') {
            if (text_[at_] == '\\' && at_ + 1 < text_.size())
                out += text_[at_++];
            out += text_[at_++];
        }
        ++at_;
        return out;
    }

    // An identifier, a number (digit separators included) or a literal's
    // prefix: R"delimiter(…)delimiter", u8"…", L'…'.
    void word() {
        const std::size_t start = at_;
        const bool number = std::isdigit(static_cast<unsigned char>(text_[at_])) != 0;
        while (at_ < text_.size() &&
               (word_char(text_[at_]) || (number && (text_[at_] == '\'' || text_[at_] == '.'))))
            ++at_;
        const std::string_view name = text_.substr(start, at_ - start);
        const bool prefix = name == "u8" || name == "u" || name == "U" || name == "L";
        const bool raw_prefix =
            name == "R" || name == "u8R" || name == "uR" || name == "UR" || name == "LR";
        if (at_ < text_.size() && text_[at_] == '"' && raw_prefix) {
            const std::size_t open = text_.find('(', at_);
            const std::string close =
                ")" + std::string(text_.substr(at_ + 1, open - at_ - 1)) + "\"";
            const std::size_t end = text_.find(close, open);
            const std::string body(text_.substr(open + 1, end - open - 1));
            const int line = line_;
            skip_to(end + close.size());
            add(body, line);
        } else if (at_ < text_.size() && text_[at_] == '"' && prefix) {
            add(quoted('"'));
        } else if (at_ < text_.size() && text_[at_] == '\'' && prefix) {
            quoted('\'');
            joining_ = false;
        } else {
            joining_ = false;
        }
    }

    void add(const std::string& text) { add(text, line_); }

    void add(const std::string& text, int line) {
        if (joining_ && !found_.empty())
            found_.back().text += text;
        else
            found_.push_back({text, file_ + ":" + std::to_string(line)});
        joining_ = true;
    }

    std::string_view text_;
    std::string file_;
    std::size_t at_ = 0;
    int line_ = 1;
    bool joining_ = false;
    std::vector<Sentence> found_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool is_sentence(std::string_view text) {
    return text.find(' ') != std::string_view::npos &&
           std::any_of(text.begin(), text.end(),
                       [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
}

// Every sentence of the program, in the order of its files.
std::vector<Sentence> program_sentences() {
    const fs::path root = test_support::source_dir();
    std::vector<fs::path> files;
    for (const char* folder : {"native-core", "native-app", "native-ui"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const std::string extension = entry.path().extension().string();
            if (entry.is_regular_file() &&
                (extension == ".cpp" || extension == ".hpp" || extension == ".json" ||
                 entry.path().filename() == "entry.desktop.in"))
                files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<Sentence> sentences;
    for (const fs::path& file : files) {
        const std::string text = read_file(file);
        const std::string name = fs::relative(file, root).string();
        std::vector<Sentence> found;
        if (file.extension() == ".in") {
            // Desktop entry keys: the value after "=".
            std::istringstream lines(text);
            std::string line;
            for (int number = 1; std::getline(lines, line); ++number) {
                const std::size_t equals = line.find('=');
                if (equals != std::string::npos)
                    found.push_back({line.substr(equals + 1), name + ":" + std::to_string(number)});
            }
        } else {
            found = LiteralReader(text, name).read();
        }
        for (Sentence& sentence : found) {
            if (is_sentence(sentence.text))
                sentences.push_back(std::move(sentence));
        }
    }
    return sentences;
}

TEST(UserSentences, NoneSendsTheUserToAWindowsTool) {
    const std::vector<Sentence> sentences = program_sentences();

    // The list holds what the user reads: sentences of each kind, one of
    // them written over several lines, the desktop entry's comment and a
    // locale text.
    const auto listed = [&](std::string_view text) {
        return std::any_of(sentences.begin(), sentences.end(),
                           [&](const Sentence& s) { return s.text == text; });
    };
    for (const std::string_view known : {
             launch_at_login::kSettingUnreadable,
             launch_at_login::kCommandTooLong,
             platform::kInstallerNotStarted,
             std::string_view("The installer stopped before the handoff."),
             std::string_view("The update could not be verified for this installation."),
             std::string_view("The native host has stopped."),
             std::string_view("Walkora requires an interactive graphical desktop. This process has "
                              "no display (neither DISPLAY nor WAYLAND_DISPLAY names one); launch "
                              "it from the desktop or a terminal in the signed-in desktop "
                              "session, not a service or non-interactive runner."),
             std::string_view("Track game sessions and walking-pad steps"),
             std::string_view("Sign-in opens your browser. Your password and tokens stay in your "
                              "system's secure storage."),
         }) {
        EXPECT_TRUE(listed(known)) << known;
    }

    constexpr std::array<std::string_view, 4> kWindowsWords{"Windows", "Explorer", "PowerShell",
                                                            "session 0"};
    for (const Sentence& sentence : sentences) {
        for (const std::string_view word : kWindowsWords) {
            EXPECT_EQ(sentence.text.find(word), std::string::npos)
                << sentence.place << ": " << sentence.text;
        }
    }
}

}  // namespace user_sentences_test
}  // namespace
