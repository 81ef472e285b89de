// The credential store that keeps the saved session between runs: on Linux
// the Secret Service of the user's desktop session (libsecret over D-Bus),
// in tests an in-memory store. The vault's blocking bodies are the only
// callers; they run on the blocking pool, open an entry, use it once and
// drop it. There is no file fallback: without a store nothing is kept.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace auth::platform {

// Secret bytes that are wiped when released.
class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(std::string bytes) : bytes_(std::move(bytes)) {}
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText();

    std::string_view view() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

  private:
    void wipe() noexcept;
    std::string bytes_;
};

// One entry is named by its service and user attributes; the label is what
// the desktop's password manager shows for it.
struct EntryName {
    std::string_view service;
    std::string_view user;
    std::string_view label;
};

enum class ReadStatus : unsigned char { found, missing, failed };

struct SecretRead {
    ReadStatus status = ReadStatus::failed;
    SecretText secret;  // only when found
};

enum class RemoveStatus : unsigned char { removed, missing, failed };

class CredentialEntry {
  public:
    virtual ~CredentialEntry() = default;
    virtual SecretRead read_secret() = 0;
    // Creates or replaces the secret, with the entry's label; false when the
    // store refused.
    virtual bool store_secret(std::string_view secret) = 0;
    virtual RemoveStatus remove() = 0;
};

class CredentialVault {
  public:
    virtual ~CredentialVault() = default;
    // Null when no credential store answers or it refuses the entry.
    virtual std::unique_ptr<CredentialEntry> open_entry(const EntryName& name) = 0;
};

// The Secret Service of the user's session bus.
std::shared_ptr<CredentialVault> secret_service_vault();

}  // namespace auth::platform
