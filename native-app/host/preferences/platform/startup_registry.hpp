// The current user's start-at-login registration, seen as the two keys that
// launch at login (launch_at_login.hpp) reads and writes: the Run key, whose
// string value is the command started at login, and the approval key beside
// it, whose 12-byte value says whether the user left that entry enabled.
// Values are typed and come back as the bytes stored, so the rules above
// check types, lengths and encodings themselves.
//
// The desktop form keeps both values in one XDG autostart entry,
// `$XDG_CONFIG_HOME/autostart/com.walkora.desktop.desktop` (`~/.config` when
// the variable is unset or not absolute): the command is its `Exec=` line,
// the approval its `Hidden=` and `X-GNOME-Autostart-enabled=` keys (02
// enabled, 03 disabled). Either key exists when the autostart folder does;
// a value exists when the entry holds its line. The entry is written from
// the program's desktop-entry template (native-app/desktop/entry.desktop.in),
// the same one the installed application entry comes from. Tests use the
// in-memory form of tests/support/memory_startup_registry.hpp.
//
// Blocking file I/O: call from the blocking pool only. No state is kept
// between calls and no locks are taken; a key is closed when its handle
// goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class StartupKey : std::uint8_t { Run, Approval };
enum class RegistryValueType : std::uint8_t { String, ExpandString, Binary, DWord };
enum class KeyAccess : std::uint8_t { QueryValue, SetValue };
// How a key or value operation went: done, nothing there, or failed.
enum class RegistryAnswer : std::uint8_t { Ok, Missing, Failed };

// What a query reports: with Ok, the stored type and size in bytes.
struct ValueQuery {
    RegistryAnswer answer = RegistryAnswer::Failed;
    RegistryValueType type = RegistryValueType::Binary;
    std::size_t size = 0;
};

// An open key.
class StartupRegistryKey {
  public:
    virtual ~StartupRegistryKey() = default;
    // The value's type and size; its bytes are copied into `buffer` only
    // when all of them fit (an empty buffer asks for the size alone).
    virtual ValueQuery query_value(std::string_view name, std::span<std::uint8_t> buffer) = 0;
    virtual bool set_value(std::string_view name, RegistryValueType type,
                           std::span<const std::uint8_t> bytes) = 0;
    // Ok when deleted, Missing when there was no such value.
    virtual RegistryAnswer delete_value(std::string_view name) = 0;
};

struct OpenedKey {
    RegistryAnswer answer = RegistryAnswer::Failed;
    std::unique_ptr<StartupRegistryKey> key;  // set with Ok
};

class StartupRegistry {
  public:
    virtual ~StartupRegistry() = default;
    virtual OpenedKey open_key(StartupKey key, KeyAccess access) = 0;
    // Opens the key, creating it first when it is missing; null on failure.
    virtual std::unique_ptr<StartupRegistryKey> create_key(StartupKey key) = 0;
};

// A string value's bytes: `text` as UTF-16LE units and one NUL unit.
std::vector<std::uint8_t> string_value_bytes(std::string_view text);
// The text of a string value's bytes: UTF-16LE units without their
// trailing NULs; nothing for an odd length or units that are not UTF-16.
std::optional<std::string> string_value_text(std::span<const std::uint8_t> bytes);

// ---- the desktop form

inline constexpr std::string_view kAutostartEntryName = "com.walkora.desktop.desktop";

// The folder of the user's autostart entries, from the environment; nothing
// when neither XDG_CONFIG_HOME nor HOME is an absolute path.
std::optional<std::filesystem::path> user_autostart_folder();

// The registry kept in the autostart entry of `folder`.
std::shared_ptr<StartupRegistry> desktop_startup_registry(std::filesystem::path folder);

// The value of an `Exec=` line for a command of the form `"path" arguments`:
// the path in double quotes with `"`, backquote, `$` and `\` escaped by a
// backslash, `%` written as `%%`, then escaped as a desktop-entry string
// (`\` doubled; tab, newline and carriage return as `\t`, `\n`, `\r`). A
// command that does not start with a quote is written as it is, with the
// same `%` and string escaping.
std::string exec_value_for_command(std::string_view command);
// The command an `Exec=` value stands for, undoing the escaping above; a
// value it cannot parse comes back unescaped as a desktop-entry string,
// which never equals a command this program registers.
std::string command_for_exec_value(std::string_view value);

// The program's desktop-entry template, with its `@WALKORA_EXEC@` and
// `@WALKORA_EXTRA_KEYS@` places.
std::string_view desktop_entry_template();

}  // namespace platform
