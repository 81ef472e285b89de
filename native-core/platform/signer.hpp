// Who signed an executable: the names on the signing certificate of a
// trusted code signature embedded in the file. The Teamfight Tactics
// gameplay check asks it before it treats a file as the genuine game.
//
// Linux form (signer_linux.cpp): this system has no trust store for
// Windows code signatures, so it answers "not signed" for every file.
// Tests hand a fake signer (tests/support/fake_signer.hpp).
//
// Blocking (a real verifier reads the whole file); any thread. The signer
// is stateless or guards its own state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The common name and the organisation of the signing certificate.
struct SignerNames {
    std::string common_name;
    std::string organisation;

    friend bool operator==(const SignerNames&, const SignerNames&) = default;
};

class Signer {
  public:
    virtual ~Signer() = default;
    // The signer of the file open as `fd` (whose final path is `path`) when
    // its signature verifies without any network retrieval or revocation
    // check; nothing when it is unsigned, untrusted or cannot be read.
    virtual std::optional<SignerNames> verified_signer(int fd,
                                                       const std::filesystem::path& path) = 0;
};

// The signer of this system.
Signer& system_signer();

}  // namespace platform
