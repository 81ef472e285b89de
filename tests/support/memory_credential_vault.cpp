/*
 * Keeps secrets in a map keyed by service and user, and hands out entries that work on that map.
 * open_entry copies the name's strings into an Entry, which otherwise holds just a reference to
 * the vault, so entries opened for the same service and user see each other's changes. The vault
 * must outlive its entries. Items, failure switches and the open count share one mutex, and a
 * switch is consulted when an operation runs, so it also affects entries that are already open.
 */
#include "support/memory_credential_vault.hpp"

#include <stdexcept>

namespace test_support {

using auth::platform::ReadStatus;
using auth::platform::RemoveStatus;
using auth::platform::SecretRead;
using auth::platform::SecretText;

class MemoryCredentialVault::Entry final : public auth::platform::CredentialEntry {
  public:
    Entry(MemoryCredentialVault& vault, Key key, std::string label)
        : vault_(vault), key_(std::move(key)), label_(std::move(label)) {}

    SecretRead read_secret() override {
        const std::lock_guard lock(vault_.mutex_);
        // Checked before the lookup, so a failing vault reports failed even for a key that holds
        // nothing.
        if (vault_.fail_reads_)
            return {ReadStatus::failed, {}};
        const auto found = vault_.items_.find(key_);
        if (found == vault_.items_.end())
            return {ReadStatus::missing, {}};
        return {ReadStatus::found, SecretText(found->second.secret)};
    }

    bool store_secret(std::string_view secret) override {
        const std::lock_guard lock(vault_.mutex_);
        if (vault_.fail_stores_)
            return false;
        // Replaces the whole item: a label planted by put() gives way to the label this entry was
        // opened with.
        vault_.items_[key_] = Item{label_, std::string(secret)};
        return true;
    }

    RemoveStatus remove() override {
        const std::lock_guard lock(vault_.mutex_);
        if (vault_.fail_removals_)
            return RemoveStatus::failed;
        // The map holds at most one item per key, so a second removal in a row reports missing.
        return vault_.items_.erase(key_) == 1 ? RemoveStatus::removed : RemoveStatus::missing;
    }

  private:
    MemoryCredentialVault& vault_;
    Key key_;
    std::string label_;
};

std::unique_ptr<auth::platform::CredentialEntry> MemoryCredentialVault::open_entry(
    const auth::platform::EntryName& name) {
    const std::lock_guard lock(mutex_);
    // Counted ahead of the failure checks, so attempts that throw or return null are included.
    ++opens_;
    if (throw_on_open_)
        throw std::runtime_error("credential store broke down");
    if (unavailable_)
        return nullptr;
    // Opening does not look for an item; an absent one shows up as missing on read or removal.
    return std::make_unique<Entry>(*this, Key{std::string(name.service), std::string(name.user)},
                                   std::string(name.label));
}

void MemoryCredentialVault::set_unavailable(bool on) {
    const std::lock_guard lock(mutex_);
    unavailable_ = on;
}

void MemoryCredentialVault::fail_reads(bool on) {
    const std::lock_guard lock(mutex_);
    fail_reads_ = on;
}

void MemoryCredentialVault::fail_stores(bool on) {
    const std::lock_guard lock(mutex_);
    fail_stores_ = on;
}

void MemoryCredentialVault::fail_removals(bool on) {
    const std::lock_guard lock(mutex_);
    fail_removals_ = on;
}

void MemoryCredentialVault::throw_on_open(bool on) {
    const std::lock_guard lock(mutex_);
    throw_on_open_ = on;
}

void MemoryCredentialVault::put(const std::string& service, const std::string& user, Item item) {
    const std::lock_guard lock(mutex_);
    items_[{service, user}] = std::move(item);
}

std::optional<MemoryCredentialVault::Item> MemoryCredentialVault::item(
    const std::string& service, const std::string& user) const {
    const std::lock_guard lock(mutex_);
    const auto found = items_.find({service, user});
    if (found == items_.end())
        return std::nullopt;
    return found->second;
}

std::size_t MemoryCredentialVault::item_count() const {
    const std::lock_guard lock(mutex_);
    return items_.size();
}

int MemoryCredentialVault::open_count() const {
    const std::lock_guard lock(mutex_);
    return opens_;
}

}  // namespace test_support
