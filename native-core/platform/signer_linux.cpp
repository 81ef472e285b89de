#include "native-core/platform/signer.hpp"

namespace platform {

namespace {

// No Windows code signature can be verified here: every file is unsigned.
class UnsignedEverywhere final : public Signer {
  public:
    std::optional<SignerNames> verified_signer(int, const std::filesystem::path&) override {
        return std::nullopt;
    }
};

}  // namespace

Signer& system_signer() {
    static UnsignedEverywhere signer;
    return signer;
}

}  // namespace platform
