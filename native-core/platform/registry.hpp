// String values of the Windows registry, as the programs whose files we
// read (Steam) and our own installer keep them: one query by hive, view,
// key and value name.
//
// A value comes back as the system stores it: the UTF-16LE bytes of a
// plain string value, terminating U+0000 included. `decode_registry_string`
// turns such bytes into UTF-8 text strictly; callers that want text use
// `read_registry_string`.
//
// There is no registry on this system. `system_registry()` answers Steam's
// values from the Steam client's own folders, and the file "registry.json"
// in the companion's configuration folder overrides them (see
// registry_linux.cpp). Tests use tests/support/memory_registry.hpp.
//
// Queries do blocking file I/O: call them from the blocking pool. The
// system registry keeps no state between queries; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class RegistryHive { current_user, local_machine };

// Which view a 64-bit program asks for: the system's choice (no flag), the
// 64-bit or the 32-bit one.
enum class RegistryView { default_view, view_64, view_32 };

class Registry {
  public:
    virtual ~Registry() = default;
    // The bytes of the plain string value `name` under `key` (backslash
    // separated, without the hive). Nothing when the key or value is
    // missing, the value is not a plain string, or it holds more than
    // `max_bytes` bytes.
    virtual std::optional<std::string> query_string_bytes(RegistryHive hive, RegistryView view,
                                                          std::string_view key,
                                                          std::string_view name,
                                                          std::size_t max_bytes) = 0;
};

// The largest string value callers ask for, in bytes.
inline constexpr std::size_t max_registry_string_bytes = 4096;

// UTF-8 text of a string value's bytes: 2 to `max_bytes` bytes, an even
// number, strict UTF-16LE (an unpaired surrogate refuses the value), with
// trailing U+0000 removed. A U+0000 left inside the text refuses it too:
// the system would cut such a path short.
std::optional<std::string> decode_registry_string(
    std::string_view bytes, std::size_t max_bytes = max_registry_string_bytes);

// A string value as text, by the two functions above.
std::optional<std::string> read_registry_string(Registry& registry, RegistryHive hive,
                                                RegistryView view, std::string_view key,
                                                std::string_view name,
                                                std::size_t max_bytes = max_registry_string_bytes);

// The registry of this system.
Registry& system_registry();

}  // namespace platform
