// The preference commands: open at login, theme, language and the end of
// the introduction. The window has shown the new choice already; these
// make it durable (a settings row of the local store, or the start-at-login
// registration) and report the stored result or the failure. None depends
// on the signed-in account.
//
// Threads: the worker task; the writes run on the blocking pool, each with
// its own reference to the local store, released when the write ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "native-app/host/preferences/locale_tables.hpp"
#include "native-app/host/startup_record.hpp"
#include "native-app/host/view_state.hpp"
#include "native-core/base/result.hpp"
#include "native-core/base/sentence.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/services/services.hpp"

namespace host {

inline constexpr base::Sentence kStartupChangeRefused{
    "Startup changes require the explicitly selected installed identity.",
    "native.host.startupRequiresInstalledIdentity"};

using SharedStore = base::Result<std::shared_ptr<local_store::LocalStore>>;

// The installed identity's start-at-login context, or the refusal.
base::Result<launch_at_login::StartupRecord> startup_change_refused(
    const std::optional<launch_at_login::StartupRecord>& identity);

// System deletes the light-theme row, Light writes 1, Dark writes 0.
// A failed store handle is passed through.
base::Status save_theme_preference(SharedStore store, Theme choice);
base::Status save_onboarding_complete(SharedStore store);
base::Status save_language_preference(SharedStore store, resources::Language language);

}  // namespace host
