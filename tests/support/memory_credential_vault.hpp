// An in-memory credential vault with programmable failures, standing in
// for the Secret Service. Safe to use from the blocking pool while a test
// inspects it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "native-core/auth/platform/credential_vault.hpp"

namespace test_support {

class MemoryCredentialVault final : public auth::platform::CredentialVault {
  public:
    struct Item {
        std::string label;
        std::string secret;
    };

    std::unique_ptr<auth::platform::CredentialEntry> open_entry(
        const auth::platform::EntryName& name) override;

    // Failures, each until turned off again.
    void set_unavailable(bool on);
    void fail_reads(bool on);
    void fail_stores(bool on);
    void fail_removals(bool on);
    // Opening throws, as a store that breaks down inside the pool job would.
    void throw_on_open(bool on);

    void put(const std::string& service, const std::string& user, Item item);
    std::optional<Item> item(const std::string& service, const std::string& user) const;
    std::size_t item_count() const;
    int open_count() const;

  private:
    class Entry;
    using Key = std::pair<std::string, std::string>;

    mutable std::mutex mutex_;
    std::map<Key, Item> items_;
    bool unavailable_ = false;
    bool fail_reads_ = false;
    bool fail_stores_ = false;
    bool fail_removals_ = false;
    bool throw_on_open_ = false;
    int opens_ = 0;
};

}  // namespace test_support
