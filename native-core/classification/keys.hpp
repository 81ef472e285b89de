// The key under which recognition bars or holds an application for one
// signed-in account, or for nobody signed in. Pure; any thread.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace classification {

// A lookup barred for (optional account, identity): nobody signed in sorts
// before every account.
struct ScopedIdentityKey {
    std::optional<std::string> account;
    std::string identity;

    friend auto operator<=>(const ScopedIdentityKey&, const ScopedIdentityKey&) = default;
};

ScopedIdentityKey scoped_identity_key(std::optional<std::string_view> account,
                                      std::string_view identity);

}  // namespace classification
