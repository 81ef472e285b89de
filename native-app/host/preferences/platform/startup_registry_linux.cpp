// The start-at-login registration kept in the user's XDG autostart entry.
//
// The entry holds what the two keys would: its `Exec=` line is the Run
// value (a string, handed out as UTF-16LE with its terminating NUL, as the
// rules above expect), and its `Hidden=` / `X-GNOME-Autostart-enabled=`
// keys are the approval value (12 bytes, 02 or 03 first). Every write reads
// the entry, changes one of the two, and writes the whole entry again from
// the desktop-entry template by an atomic replace. Deleting the Run value
// deletes the entry: a desktop entry without a command is not one.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "native-app/host/preferences/platform/startup_registry.hpp"
#include "native-core/base/files/private_folder.hpp"
#include "native-core/base/files/state_file.hpp"
#include "native-core/base/text.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The one value name of both keys.
constexpr std::string_view kValueName = "Walkora";
// A larger entry is not ours to read.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;
constexpr std::size_t kApprovalBytes = 12;
constexpr std::string_view kGroup = "[Desktop Entry]";

// What the entry says; each part may be absent.
struct AutostartEntry {
    std::optional<std::string> exec;  // the Exec= value as written
    // Stays unset when the entry carries neither switch; the approval value then reads as Missing,
    // not as enabled.
    std::optional<bool> approved;
};

// The carriage return is dropped at the end only, so lines of a CRLF file still compare equal to
// the group header and to `true` or `false`.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The keys of the main group; other groups, comments and localized keys
// are not ours to read.
AutostartEntry parse_entry(std::string_view text) {
    AutostartEntry entry;
    // The two switches are collected apart because the order of their lines must not matter:
    // either one that turns the entry off wins. `Hidden=false` with
    // `X-GNOME-Autostart-enabled=false` gives false, `Hidden=false` alone gives true, and neither
    // line leaves `approved` unset.
    std::optional<bool> hidden;
    std::optional<bool> gnome_enabled;
    bool in_group = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trim_blanks(text.substr(0, end));
        // The last line may lack its newline; `end` is then npos and the rest of the text is
        // consumed, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.starts_with('[')) {
            in_group = line == kGroup;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!in_group || line.starts_with('#') || equals == std::string_view::npos)
            continue;
        const std::string_view key = trim_blanks(line.substr(0, equals));
        // Only the first `=` splits the line, so `Exec=env A=1 app` keeps `env A=1 app` as its
        // value. A key given twice in the group keeps its last value.
        const std::string_view value = trim_blanks(line.substr(equals + 1));
        if (key == "Exec")
            entry.exec = std::string(value);
        else if (key == "Hidden")
            hidden = value == "true";
        else if (key == "X-GNOME-Autostart-enabled")
            gnome_enabled = value != "false";
    }
    // A hidden entry counts as deleted by every desktop; GNOME's own switch
    // turns it off too.
    if (hidden.value_or(false) || !gnome_enabled.value_or(true))
        entry.approved = false;
    else if (hidden || gnome_enabled)
        entry.approved = true;
    return entry;
}

// Builds the whole entry from the template and the two parts alone, so other lines found in an
// existing entry do not survive a rewrite. An unset approval writes no switch line, which
// `parse_entry` reads back as unset.
std::string render_entry(const AutostartEntry& entry) {
    std::string keys;
    if (entry.approved)
        keys = *entry.approved ? "X-GNOME-Autostart-enabled=true"
                               : "Hidden=true\nX-GNOME-Autostart-enabled=false";
    std::string text(desktop_entry_template());
    const auto replace = [&text](std::string_view place, const std::string& value) {
        const std::size_t at = text.find(place);
        if (at != std::string::npos)
            text.replace(at, place.size(), value);
    };
    replace("@WALKORA_EXEC@", entry.exec.value_or(""));
    replace("@WALKORA_EXTRA_KEYS@", keys);
    return text;
}

// Absent and Unreadable are kept apart for the writers: an absent entry may be created, while one
// that could not be read must not be overwritten.
enum class EntryState : std::uint8_t { Present, Absent, Unreadable };

// One of the two values, seen through the shared entry file. The object holds only the folder and
// which value it stands for; each call reads the file afresh, so a Run key and an approval key
// opened together see each other's writes.
class AutostartKey final : public StartupRegistryKey {
  public:
    AutostartKey(fs::path folder, StartupKey key) : folder_(std::move(folder)), key_(key) {}

    // Missing covers an unknown name, an absent file and an entry without the line asked for;
    // Failed means the content could not be read or turned into text. Since the file is read on
    // every call, a size asked for earlier can be outdated by the time the bytes are fetched.
    ValueQuery query_value(std::string_view name, std::span<std::uint8_t> buffer) override {
        if (name != kValueName)
            return {.answer = RegistryAnswer::Missing};
        AutostartEntry entry;
        switch (read(entry)) {
            case EntryState::Absent:
                return {.answer = RegistryAnswer::Missing};
            case EntryState::Unreadable:
                return {.answer = RegistryAnswer::Failed};
            case EntryState::Present:
                break;
        }
        std::vector<std::uint8_t> bytes;
        RegistryValueType type = RegistryValueType::String;
        if (key_ == StartupKey::Run) {
            if (!entry.exec)
                return {.answer = RegistryAnswer::Missing};
            const std::string command = command_for_exec_value(*entry.exec);
            // Checked before the conversion because `string_value_bytes` has no way to report text
            // that is not UTF-8.
            if (!base::is_valid_utf8(command))
                return {.answer = RegistryAnswer::Failed};
            bytes = string_value_bytes(command);
        } else {
            if (!entry.approved)
                return {.answer = RegistryAnswer::Missing};
            type = RegistryValueType::Binary;
            // Only the first byte carries information; the other eleven are always zero, whatever
            // was stored through `set_value`.
            bytes.assign(kApprovalBytes, 0);
            bytes[0] = *entry.approved ? 2 : 3;
        }
        // A buffer that is too small is left untouched and the answer is still Ok, so the caller
        // must compare `size` with its buffer before using the bytes.
        if (buffer.size() >= bytes.size())
            std::copy(bytes.begin(), bytes.end(), buffer.begin());
        return {.answer = RegistryAnswer::Ok, .type = type, .size = bytes.size()};
    }

    // Reads the entry first so that the part not being set is carried over: a new command keeps an
    // earlier disabled state, and a new approval keeps the command. False means that nothing was
    // accepted or that the write failed.
    bool set_value(std::string_view name, RegistryValueType type,
                   std::span<const std::uint8_t> bytes) override {
        if (name != kValueName)
            return false;
        AutostartEntry entry;
        // An absent entry passes and leaves `entry` empty, which is how the first Run value
        // creates the file.
        if (read(entry) == EntryState::Unreadable)
            return false;
        if (key_ == StartupKey::Run) {
            if (type != RegistryValueType::String)
                return false;
            const auto command = string_value_text(bytes);
            // A desktop entry cannot hold a NUL inside its command.
            if (!command || command->find('\0') != std::string::npos)
                return false;
            entry.exec = exec_value_for_command(*command);
        } else {
            // The approval lives in the entry: without a command there is
            // nowhere to keep it.
            if (type != RegistryValueType::Binary || bytes.size() != kApprovalBytes || !entry.exec)
                return false;
            // Four first bytes are accepted but only the on or off meaning is kept: 6 is stored
            // like 2 and 7 like 3, so a stored 6 reads back as 2.
            const std::uint8_t first = bytes[0];
            if (first != 2 && first != 3 && first != 6 && first != 7)
                return false;
            entry.approved = first == 2 || first == 6;
        }
        return write(entry);
    }

    // The two values are deleted differently: Run removes the file and with it the approval, while
    // the approval is taken out by rewriting the entry without its switch lines.
    RegistryAnswer delete_value(std::string_view name) override {
        if (name != kValueName)
            return RegistryAnswer::Missing;
        if (key_ == StartupKey::Run) {
            if (::unlink(path().c_str()) == 0)
                return RegistryAnswer::Ok;
            // ENOENT also covers a folder that has gone since the key was opened.
            return errno == ENOENT ? RegistryAnswer::Missing : RegistryAnswer::Failed;
        }
        AutostartEntry entry;
        switch (read(entry)) {
            case EntryState::Absent:
                return RegistryAnswer::Missing;
            case EntryState::Unreadable:
                return RegistryAnswer::Failed;
            case EntryState::Present:
                break;
        }
        if (!entry.approved)
            return RegistryAnswer::Missing;
        entry.approved.reset();
        return write(entry) ? RegistryAnswer::Ok : RegistryAnswer::Failed;
    }

  private:
    fs::path path() const { return folder_ / kAutostartEntryName; }

    // Fills `entry` only when the answer is Present; otherwise the caller's value stays as it was.
    EntryState read(AutostartEntry& entry) const {
        const base::StateFileRead file = base::read_state_file(path(), kMaxEntryBytes);
        if (file.outcome == base::StateFileRead::Outcome::missing)
            return EntryState::Absent;
        if (!file.ok())
            return EntryState::Unreadable;
        entry = parse_entry(file.bytes);
        return EntryState::Present;
    }

    bool write(const AutostartEntry& entry) const {
        return base::write_state_file(path(), render_entry(entry), base::TempName::sibling)
            .replaced();
    }

    fs::path folder_;
    StartupKey key_;
};

class AutostartRegistry final : public StartupRegistry {
  public:
    explicit AutostartRegistry(fs::path folder) : folder_(std::move(folder)) {}

    // Opens nothing: it only checks that the folder is there, following symbolic links. The
    // requested access is not tested, so a folder without write permission shows up only when
    // `set_value` or `delete_value` fails.
    OpenedKey open_key(StartupKey key, KeyAccess /*access*/) override {
        struct stat info {};
        if (::stat(folder_.c_str(), &info) != 0)
            return {.answer = errno == ENOENT ? RegistryAnswer::Missing : RegistryAnswer::Failed};
        if (!S_ISDIR(info.st_mode))
            return {.answer = RegistryAnswer::Failed};
        return {.answer = RegistryAnswer::Ok, .key = std::make_unique<AutostartKey>(folder_, key)};
    }

    std::unique_ptr<StartupRegistryKey> create_key(StartupKey key) override {
        // A result that tests true is the error here, not success.
        if (base::create_private_directories(folder_))
            return nullptr;
        return std::make_unique<AutostartKey>(folder_, key);
    }

  private:
    fs::path folder_;
};

// An empty or relative value counts as unset, so the caller moves on to its next choice.
std::optional<fs::path> absolute_variable(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): only read
    if (value == nullptr || !fs::path(value).is_absolute())
        return std::nullopt;
    return fs::path(value);
}

// `%` as `%%` and the desktop-entry string escapes, over the whole value.
void append_exec_text(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '%':
                out += "%%";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
}

// The desktop-entry string escapes undone.
std::string unescape_string(std::string_view value) {
    // A backslash at the very end and one before an unknown character are both kept. `\$`
    // therefore comes out unchanged and is left for the quote handling in
    // `command_for_exec_value`.
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
            case 's':
                out += ' ';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                out += '\\';
                out += value[i];
        }
    }
    return out;
}

// `%%` as `%`.
std::string unescape_percent(std::string_view text) {
    // Pairs are taken from the left, so `%%%` becomes `%%`; a single `%`, as in `%u`, stays as it
    // is.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%')
            ++i;
    }
    return out;
}

// The characters that take a backslash inside double quotes; writing and reading share this test
// so that they stay inverse to each other.
bool quote_escaped(char c) {
    return c == '"' || c == '`' || c == '$' || c == '\\';
}

}  // namespace

std::optional<fs::path> user_autostart_folder() {
    if (const auto config = absolute_variable("XDG_CONFIG_HOME"))
        return *config / "autostart";
    if (const auto home = absolute_variable("HOME"))
        return *home / ".config" / "autostart";
    return std::nullopt;
}

std::shared_ptr<StartupRegistry> desktop_startup_registry(fs::path folder) {
    return std::make_shared<AutostartRegistry>(std::move(folder));
}

// The quote escaping must come before the string escaping, which then doubles the backslashes it
// added. For `"/opt/a$b" --x` the first step gives `"/opt/a\$b" --x` and the second `"/opt/a\\$b"
// --x`.
std::string exec_value_for_command(std::string_view command) {
    std::string out;
    // Zero stands for a command without an opening quote; npos means the quote is never closed.
    // Both take the plain path below.
    const std::size_t close = command.starts_with('"') ? command.find('"', 1) : 0;
    if (close == 0 || close == std::string_view::npos) {
        append_exec_text(out, command);
        return out;
    }
    std::string quoted = "\"";
    for (const char c : command.substr(1, close - 1)) {
        if (quote_escaped(c))
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    append_exec_text(out, quoted);
    append_exec_text(out, command.substr(close + 1));
    return out;
}

// Undoes the layers in the reverse order of writing: string escapes, then the quotes, then `%%`.
// From `"/opt/a\\$b" --x` the first step leaves `\$`, and the loop drops that backslash, giving
// `"/opt/a$b" --x`.
std::string command_for_exec_value(std::string_view value) {
    const std::string text = unescape_string(value);
    if (!text.starts_with('"'))
        return unescape_percent(text);
    std::string path;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        // Must be tested before the closing quote, otherwise an escaped `"` inside the path would
        // end it early.
        if (c == '\\' && i + 1 < text.size() && quote_escaped(text[i + 1])) {
            path += text[++i];
            continue;
        }
        if (c == '"')
            return fmt::format("\"{}\"{}", unescape_percent(path),
                               unescape_percent(text.substr(i + 1)));
        path += c;
    }
    return text;  // no closing quote
}

// Low byte first: `ab` becomes 61 00 62 00 00 00, six bytes, and an empty text still gives the two
// bytes of the NUL unit.
std::vector<std::uint8_t> string_value_bytes(std::string_view text) {
    const std::u16string units = base::encode_utf16(text);
    std::vector<std::uint8_t> bytes;
    bytes.reserve((units.size() + 1) * 2);
    for (const char16_t unit : units) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

std::optional<std::string> string_value_text(std::span<const std::uint8_t> bytes) {
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    // Units are put together from bytes, low byte first, so the span needs no particular
    // alignment. NULs inside the text survive the trimming of the tail, which is why `set_value`
    // looks for them itself.
    std::vector<std::uint16_t> units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2)
        units.push_back(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
    while (!units.empty() && units.back() == 0) units.pop_back();
    const auto characters = base::decode_utf16(units);
    if (!characters)
        return std::nullopt;
    return base::encode_utf8(*characters);
}

}  // namespace platform
