/*
 * Moves the saved session between its typed form and one secret in the OS vault. Each
 * coroutine-returning function hands a closure over the shared store to the blocking pool, where
 * the matching blocking body opens the entry, does its one read, write or removal, and turns the
 * platform's status into a sentence for the user. A write encodes and measures the session before
 * it opens the entry, and a read measures the secret before decoding it. The closure holds its own
 * share of the store, so the store outlives the job even if the caller drops its reference.
 */
#include "native-core/auth/credentials/vault.hpp"

namespace vault {

using auth::SavedSession;
namespace platform = auth::platform;
namespace {

constexpr std::string_view task_failed = "The OS vault task failed.";

// A body's own result, kept apart from the pool's failure to run it.
template <class T>
struct BodyResult {
    base::Result<T> result;
};

// Runs `body` on the blocking pool. The wait is named before it is awaited:
// GCC 12 mishandles non-trivial temporaries inside an awaited expression.
template <class T, class Body>
rt::Task<base::Result<T>> run_body(rt::Handle runtime, Body body) {
    // The closure is mutable because a body may move out of its own captures, as the one in
    // `save_session` does; such a body can run only once.
    auto job = runtime.spawn_blocking(
        [body = std::move(body)]() mutable { return BodyResult<T>{body()}; });
    auto done = co_await std::move(job);
    // An empty `done` means the pool gave back no BodyResult. A failure reported by the body
    // itself arrives with `done` set and leaves through the last line with its own sentence
    // intact.
    if (!done)
        co_return base::fail(std::string(task_failed));
    co_return std::move(done->result);
}

}  // namespace

// The profiles differ in service and display name; the user name that `open_entry` adds is the
// same for all of them. The switch has no default, so a value cast from a byte such as 7 matches
// no case and reaches the final return.
std::optional<ProfileNames> profile_names(VaultProfile profile) {
    switch (profile) {
        case VaultProfile::installed:
            return ProfileNames{"com.walkora.desktop.auth", "Walkora — Sign-in"};
        case VaultProfile::preview:
            return ProfileNames{"com.walkora.desktop.expoprototype.auth",
                                "Walkora — Preview sign-in"};
        case VaultProfile::local:
            return ProfileNames{"Walkora — Local sign-in", "Walkora — Local sign-in"};
    }
    return std::nullopt;
}

// The entry stays null both when the profile has no names, in which case the store is never asked,
// and when the store returns none; both give the same sentence. A successful result therefore
// holds a non-null pointer, which the blocking bodies dereference without a further test.
base::Result<std::unique_ptr<platform::CredentialEntry>> open_entry(
    platform::CredentialVault& store, VaultProfile profile) {
    const auto names = profile_names(profile);
    std::unique_ptr<platform::CredentialEntry> entry;
    if (names)
        entry = store.open_entry({names->service, user_name, names->display_name});
    if (!entry)
        return base::fail("The OS credential vault is unavailable.");
    return entry;
}

base::Result<std::optional<SavedSession>> read_blocking(platform::CredentialVault& store,
                                                        VaultProfile profile) {
    auto entry = open_entry(store, profile);
    if (!entry)
        return base::fail(std::move(entry.error()));
    const platform::SecretRead read = (*entry)->read_secret();
    switch (read.status) {
        case platform::ReadStatus::missing:
            // A success holding an empty optional, not a failure: callers must test the result
            // first and the optional second.
            return std::optional<SavedSession>();
        case platform::ReadStatus::failed:
            return base::fail("Cannot read the OS credential vault. Unlock it and retry.");
        case platform::ReadStatus::found:
            break;
    }
    // The same limit that `write_blocking` applies: a secret of exactly 2500 bytes is read, one of
    // 2501 is refused before any decoding.
    if (read.secret.size() > max_secret_bytes)
        return base::fail("The OS vault contains an oversized session. Sign out to remove it.");
    auto session = auth::decode_saved_session(read.secret.view());
    if (!session)
        return base::fail("The OS vault contains an unreadable session. Sign out to remove it.");
    return session;
}

base::Status write_blocking(platform::CredentialVault& store, SavedSession session,
                            VaultProfile profile) {
    auto encoded = auth::encode_saved_session(session);
    if (!encoded)
        return base::fail("Could not encode the vault session.");
    const platform::SecretText secret(std::move(*encoded));
    // Refused before the store is touched, so an oversized session never
    // replaces a good one.
    if (secret.size() > max_secret_bytes)
        return base::fail("The session exceeds the OS vault storage limit.");
    auto entry = open_entry(store, profile);
    if (!entry)
        return base::fail(std::move(entry.error()));
    // The entry's label is the profile's display name, written with the
    // secret in one step.
    if (!(*entry)->store_secret(secret.view()))
        return base::fail("Cannot save to the OS credential vault. No plaintext fallback is used.");
    return base::ok();
}

base::Status delete_blocking(platform::CredentialVault& store, VaultProfile profile) {
    auto entry = open_entry(store, profile);
    if (!entry)
        return base::fail(std::move(entry.error()));
    // Only `failed` is an error; whatever else the platform reports ends in success.
    if ((*entry)->remove() == platform::RemoveStatus::failed)
        return base::fail(
            "Cannot remove the OS vault session. Unlock the vault and retry sign-out before "
            "closing "
            "the app.");
    return base::ok();
}

rt::Task<base::Result<std::optional<SavedSession>>> load_session(
    rt::Handle runtime, std::shared_ptr<platform::CredentialVault> store, VaultProfile profile) {
    // The closure owns the store pointer and the profile by value, so the returned task refers to
    // none of this call's parameters once the call has returned.
    return run_body<std::optional<SavedSession>>(
        std::move(runtime),
        [store = std::move(store), profile] { return read_blocking(*store, profile); });
}

rt::Task<base::Status> save_session(rt::Handle runtime,
                                    std::shared_ptr<platform::CredentialVault> store,
                                    SavedSession session, VaultProfile profile) {
    return run_body<void>(std::move(runtime), [store = std::move(store),
                                               session = std::move(session), profile]() mutable {
        return write_blocking(*store, std::move(session), profile);
    });
}

rt::Task<base::Status> delete_session(rt::Handle runtime,
                                      std::shared_ptr<platform::CredentialVault> store,
                                      VaultProfile profile) {
    return run_body<void>(std::move(runtime), [store = std::move(store), profile] {
        return delete_blocking(*store, profile);
    });
}

}  // namespace vault
