// The test form of the signer: files that a test signs by their final path,
// with the names it chooses, and a count of verifications.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "native-core/platform/signer.hpp"

namespace test_support {

class FakeSigner final : public platform::Signer {
  public:
    void sign(const std::filesystem::path& path, platform::SignerNames names) {
        std::lock_guard lock(mutex_);
        signed_[path] = std::move(names);
    }
    // How often a signature was verified.
    int verifications() const { return verifications_.load(); }

    std::optional<platform::SignerNames> verified_signer(
        int, const std::filesystem::path& path) override {
        ++verifications_;
        std::lock_guard lock(mutex_);
        const auto found = signed_.find(path);
        if (found == signed_.end())
            return std::nullopt;
        return found->second;
    }

  private:
    std::mutex mutex_;
    std::map<std::filesystem::path, platform::SignerNames> signed_;
    std::atomic<int> verifications_{0};
};

}  // namespace test_support
