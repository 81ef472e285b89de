// The preferences' view-state writers: open at login, the theme, the
// language, the introduction and the onboarding row, and the window-side
// marks of their commands. Each follows the host's writer protocol
// (host_cells.hpp): one change under the view-state lock and a wake-up only
// when the record changed. None depends on the signed-in account.
//
// Threads: any; the window-side ones run on the UI thread, the others on
// the worker. Callers must not hold the view-state lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native-app/host/host_cells.hpp"
#include "native-app/host/preferences/locale_tables.hpp"
#include "native-app/host/view_state.hpp"
#include "native-core/base/result.hpp"
#include "native-core/base/sentence.hpp"

namespace host {

// ---------------------------------------------------------------- sentences

inline constexpr std::string_view kIntroductionNotQueued =
    "The introduction preference was not queued.";
inline constexpr std::string_view kThemeNotQueued =
    "The theme request was not queued. Retry when the native host is available.";
inline constexpr base::Sentence kPreferencesUnreadable{"Desktop preferences could not be read.",
                                                       "native.host.preferencesReadFailed"};

// ---------------------------------------------------------------- window side

void begin_introduction_save(HostCells& host);
void introduction_not_queued(HostCells& host);
// Only when `sequence` is not older than the stored theme sequence.
void theme_not_queued(HostCells& host, std::uint64_t sequence);

// ---------------------------------------------------------------- preferences

void begin_open_at_login_change(HostCells& host);
void finish_open_at_login_change(HostCells& host, const base::Result<bool>& outcome);
void load_open_at_login_state(HostCells& host, const base::Result<bool>& outcome);
// Success keeps the larger sequence but applies the choice even from an
// older request; a failure shows its text only when not older.
void apply_theme_result(HostCells& host, const std::optional<std::string>& failure, Theme theme,
                        std::uint64_t sequence);
void load_preferences(HostCells& host, Theme theme, bool portuguese, bool vietnamese);
void preferences_unreadable(HostCells& host);
void apply_language(HostCells& host, resources::Language language);
void language_not_saved(HostCells& host, std::string text);
void finish_introduction_save(HostCells& host, const std::optional<std::string>& failure);
// The onboarding row: its flag, absent, or a failed read (whose text is
// dropped: the introduction shows again).
void load_onboarding_state(HostCells& host, const base::Result<std::optional<bool>>& row);
void onboarding_state_unavailable(HostCells& host);

}  // namespace host
