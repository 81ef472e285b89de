// A registry held in memory for tests: values are stored per hive, view,
// key and value name exactly as given (UTF-16LE bytes), so a test can plant
// odd-length, oversized or malformed values, and every view is separate.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "native-core/platform/registry.hpp"

namespace test_support {

class MemoryRegistry final : public platform::Registry {
  public:
    // Stores `text` as UTF-16LE with its terminating U+0000.
    void set_string(platform::RegistryHive hive, platform::RegistryView view, std::string_view key,
                    std::string_view name, std::u16string_view text);
    // Stores the bytes as they are.
    void set_bytes(platform::RegistryHive hive, platform::RegistryView view, std::string_view key,
                   std::string_view name, std::string bytes);

    std::optional<std::string> query_string_bytes(platform::RegistryHive hive,
                                                  platform::RegistryView view, std::string_view key,
                                                  std::string_view name,
                                                  std::size_t max_bytes) override;

    // Every query in order, as "key|name".
    const std::vector<std::string>& queries() const { return queries_; }

  private:
    using Address =
        std::tuple<platform::RegistryHive, platform::RegistryView, std::string, std::string>;
    std::map<Address, std::string> values_;
    std::vector<std::string> queries_;
};

// UTF-16LE bytes of `text`, with a terminating U+0000.
std::string utf16le(std::u16string_view text);

}  // namespace test_support
