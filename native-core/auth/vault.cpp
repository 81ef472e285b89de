/*
 * Saves, reads and removes one sign-in session per profile in the operating system's credential
 * vault. A profile is first turned into names, open_entry opens the vault entry under those names,
 * and the blocking call then does one read, store or remove on it. No entry is kept between calls,
 * so each call opens its own. Failures come back as sentences for the user, while a session that
 * was never saved is a normal result of reading.
 */
#include "auth/vault.hpp"

namespace auth::vault {

// The user name passed to the vault is the same for every profile, so the differing service names
// are what keep a preview or local session apart from the installed one.
std::optional<ProfileNames> profile_names(VaultProfile profile) {
    switch (profile) {
    case VaultProfile::installed:
        return ProfileNames{"com.walkora.desktop.auth", "Walkora — Sign-in"};
    case VaultProfile::preview:
        return ProfileNames{"com.walkora.desktop.expoprototype.auth", "Walkora — Preview sign-in"};
    case VaultProfile::local:
        return ProfileNames{"Walkora — Local sign-in", "Walkora — Local sign-in"};
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer.
    return std::nullopt;
}

base::Result<std::unique_ptr<platform::CredentialEntry>> open_entry(
    platform::CredentialVault& store, VaultProfile profile) {
    const auto names = profile_names(profile);
    std::unique_ptr<platform::CredentialEntry> entry;
    // An unknown profile leaves the entry null, so it ends in the same sentence as a vault that
    // gives no entry.
    if (names) entry = store.open_entry({names->service, user_name, names->display_name});
    if (!entry) return base::fail("The OS credential vault is unavailable.");
    return entry;
}

base::Result<std::optional<SavedSession>> read_blocking(platform::CredentialVault& store,
                                                        VaultProfile profile) {
    auto entry = open_entry(store, profile);
    if (!entry) return base::fail(std::move(entry.error()));
    const platform::SecretRead read = (*entry)->read_secret();
    switch (read.status) {
    case platform::ReadStatus::missing:
        // Success with an empty optional, so a caller can tell "nothing saved" from a vault that
        // could not be read.
        return std::optional<SavedSession>();
    case platform::ReadStatus::failed:
        return base::fail("Cannot read the OS credential vault. Unlock it and retry.");
    case platform::ReadStatus::found:
        break;
    }
    // Tested before decoding, with the limit write_blocking uses: a secret of exactly
    // max_secret_bytes passes both ways.
    if (read.secret.size() > max_secret_bytes)
        return base::fail("The OS vault contains an oversized session. Sign out to remove it.");
    auto session = decode_saved_session(read.secret.view());
    if (!session)
        return base::fail("The OS vault contains an unreadable session. Sign out to remove it.");
    return session;
}

base::Status write_blocking(platform::CredentialVault& store, SavedSession session,
                            VaultProfile profile) {
    auto encoded = encode_saved_session(session);
    if (!encoded) return base::fail("Could not encode the vault session.");
    const platform::SecretText secret(std::move(*encoded));
    // Refused before the store is touched, so an oversized session never
    // replaces a good one.
    if (secret.size() > max_secret_bytes)
        return base::fail("The session exceeds the OS vault storage limit.");
    auto entry = open_entry(store, profile);
    if (!entry) return base::fail(std::move(entry.error()));
    // The entry's label is the profile's display name, written with the
    // secret in one step.
    if (!(*entry)->store_secret(secret.view()))
        return base::fail("Cannot save to the OS credential vault. No plaintext fallback is used.");
    return base::ok();
}

base::Status delete_blocking(platform::CredentialVault& store, VaultProfile profile) {
    auto entry = open_entry(store, profile);
    if (!entry) return base::fail(std::move(entry.error()));
    // Only `failed` is reported; any other status ends in ok.
    if ((*entry)->remove() == platform::RemoveStatus::failed)
        return base::fail(
            "Cannot remove the OS vault session. Unlock the vault and retry sign-out before closing "
            "the app.");
    return base::ok();
}

}  // namespace auth::vault
