// The user's language for the texts of the background host. The host and
// the services write their status texts in English, each beside the locale
// key of its translation (`base::Text`); each copy of the view state handed
// to the window has them replaced by the locale texts of those keys
// (`localize_snapshot_texts`), while the host's own state keeps English. The
// standings lines and region names, which the host writes without keys,
// have their own rules. Localization never fails: a text without a key, a
// missing key or a malformed variable part leaves the English text.
//
// The chosen language is stored as two rows of the local settings table
// (`save_language`).
//
// Threads: the lookups run anywhere; `save_language` does database work and
// runs on the host's worker or the blocking pool, never the UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native-app/host/preferences/locale_tables.hpp"
#include "native-core/base/result.hpp"
#include "native-core/base/sentence.hpp"
#include "native-core/classification/queues.hpp"
#include "native-core/services/session_tracker.hpp"

namespace local_store {
class LocalStore;
}

namespace host {
struct HostViewState;

// Two core sentences the host shows with a locale row of its own (the
// recognition correction writes them; the core's failure texts are mapped
// onto them by `core_text`).
inline constexpr base::Sentence kShuttingDown{services::kShuttingDown,
                                              "native.host.recognitionShuttingDown"};
inline constexpr base::Sentence kDiscoveryUnavailable{classification::kDiscoveryUnavailable,
                                                      "native.host.recognitionDiscoveryFailed"};
}  // namespace host

namespace localization {

using resources::Language;

// The locale key of a standings region name, or nothing.
std::optional<std::string_view> region_name_key(std::string_view name);

// The text to show for a host text in `language`: the locale text of its id,
// or the sentence as it is when it has no id or the tables lack the key. The
// paused-identification sentence takes its clock time from the sentence, and
// stays as it is when that is no real "HH:MM".
std::string localize_host_text(Language language, const base::Text& text);

// A sentence of the core services as it enters the view state: the few
// core sentences that have a locale row get their key (the core writes them
// as plain failure texts, without keys); any other sentence has none.
base::Text core_text(std::string sentence);
std::optional<base::Text> core_text(std::optional<std::string> sentence);

// Rewrites the status texts of a snapshot in place, in its own language.
void localize_snapshot_texts(host::HostViewState& snapshot);

// Stores the language as the rows "native_language_pt" and
// "native_language_vi" in one transaction. Errors: the store's open error,
// "Local data is unavailable.", "Local data is busy or not writable; retry
// available." or "Local data could not be saved."; the rows are unchanged
// after any of them.
base::Status save_language(local_store::LocalStore& store, Language language);

}  // namespace localization
