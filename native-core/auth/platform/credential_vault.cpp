#include "native-core/auth/platform/credential_vault.hpp"

#include <string.h>

namespace auth::platform {

SecretText::SecretText(SecretText&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.wipe();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.wipe();
    }
    return *this;
}

SecretText::~SecretText() {
    wipe();
}

void SecretText::wipe() noexcept {
    // The whole capacity: a short string keeps its bytes inside the object.
    bytes_.resize(bytes_.capacity());
    ::explicit_bzero(bytes_.data(), bytes_.size());
    bytes_.clear();
}

}  // namespace auth::platform
