// The user's language for the texts of the background host. The host and
// the services write their status texts in English; each copy of the view
// state handed to the window has them replaced by the locale texts of their
// keys (`localize_snapshot_texts`), while the host's own state keeps English.
// Texts are matched to keys exactly; a text with a variable part (a time, an
// update line, a rank) has its own rule. Localization never fails: a missing
// key, an unknown text or a malformed variable part leaves the English text.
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

#include "native-app/host/locale_tables.hpp"
#include "native-core/base/result.hpp"

namespace local_store {
class LocalStore;
}

namespace host {
struct HostViewState;
}

namespace localization {

using resources::Language;

// The locale key of a host text (the whole text, byte for byte), or nothing.
std::optional<std::string_view> host_text_key(std::string_view text);
// The locale key of a standings region name, or nothing.
std::optional<std::string_view> region_name_key(std::string_view name);

// The text to show for a host text in `language`.
std::string localize_host_text(Language language, std::string_view text);

// Rewrites the status texts of a snapshot in place, in its own language.
void localize_snapshot_texts(host::HostViewState& snapshot);

// Stores the language as the rows "native_language_pt" and
// "native_language_vi" in one transaction. Errors: the store's open error,
// "Local data is unavailable.", "Local data is busy or not writable; retry
// available." or "Local data could not be saved."; the rows are unchanged
// after any of them.
base::Status save_language(local_store::LocalStore& store, Language language);

}  // namespace localization
