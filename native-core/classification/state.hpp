// The recognition state: everything game recognition knows about
// applications, in one `Classifier` per process. It holds the service's
// cached decisions, the user's corrections and the counters of the current
// UTC day as loaded from "recognition.sqlite", with the snapshot last read
// from or written to it, and the in-memory cooldowns, holds and lookups in
// flight. Nothing survives a restart but the database and the pause file.
//
// The session services create it once with `open_recognition` and share it
// behind one asynchronous mutex (`ClassifierCell::mutex`): planning, lookup
// outcomes, corrections, the host's explanations and the classification
// pass all hold that mutex while they use the record. Lock order: this
// mutex, then the launcher scan's, then the signature cache's.
//
// `open_recognition`, `ensure_snapshot_loaded` and `save_decisions` read or
// write the database: run them on the blocking pool, the last two while the
// caller holds the mutex. The keys and `unix_now_secs` are pure.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/base/clock.hpp"
#include "native-core/base/result.hpp"
#include "native-core/classification/keys.hpp"
#include "native-core/classification/persistence.hpp"
#include "native-core/classification/queues.hpp"
#include "native-core/classification/records.hpp"
#include "native-core/launcher_libraries/scan.hpp"
#include "native-core/operations.hpp"
#include "native-core/process_evidence/evidence.hpp"
#include "native-core/recognition_store.hpp"
#include "native-core/runtime/channels.hpp"

namespace classification {

// a + b, held at the largest value instead of wrapping (times and token
// counts from the service can be anything).
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

CorrectionKey correction_key(std::string_view account, std::string_view identity);

// No remote lookup until `until` (Unix seconds). `state` is the service's
// reason when a retry request caused it.
struct Cooldown {
    std::uint64_t until = 0;
    std::optional<IdentificationState> state;
    bool background = false;  // the lookup that caused it ran in the background

    friend bool operator==(const Cooldown&, const Cooldown&) = default;
};

// One of the five category texts, exactly as stored; anything else is a
// conversion error of the database read.
base::Result<Category> category_from_stored_text(std::string text);

struct Classifier {
    // The snapshot below has been read from the database.
    bool loaded = false;
    // What the database held after the last successful load or write; the
    // next write stores the difference between it and the current state.
    ClassificationSnapshot persisted;
    // The running applications seen so far, kept and merged by the
    // classification pass.
    std::vector<process_evidence::ProcessEvidence> process_evidence;
    std::filesystem::path data_directory;
    // Identities waiting for a service lookup, and the classification
    // pass's own queue of evidence lookups.
    LookupQueue lookup_queue;
    LookupQueue pass_queue;
    // The last failure to read or write the snapshot.
    std::optional<std::string> load_error;
    // The message published with the recognition status.
    std::optional<std::string> status_message;
    // `status_message` asks the user to sign in (see
    // DiscoveredApps::sign_in_required); set and cleared with it.
    bool sign_in_required = false;
    recognition_store::RecognitionPauses pauses;

    ClassificationDiagnostics diagnostics;
    std::map<std::string, Decision> decisions;      // at most 512 after an insertion
    std::map<CorrectionKey, Category> corrections;  // game or other, at most 512
    std::map<ScopedIdentityKey, Cooldown> cooldowns;
    // No catalog evidence offered for the application until then.
    std::map<ScopedIdentityKey, std::uint64_t> evidence_holds;
    // When a cached "unknown" decision was last sent for a fresh lookup.
    std::map<std::string, std::uint64_t> rechecks;
    // Lookups planned and not yet answered, each measured since planning.
    std::map<std::string, operations::OperationMeasurement> in_flight;
    // The service's classifier said it is unavailable.
    bool service_unavailable = false;

    std::filesystem::path database_path() const;
};

// The record and the lock that guards it.
struct ClassifierCell {
    explicit ClassifierCell(Classifier record) : classifier(std::move(record)) {}

    rt::Mutex mutex;
    Classifier classifier;  // only touched while `mutex` is held
};

using SharedClassifier = std::shared_ptr<ClassifierCell>;

// What start-up hands to the session services.
struct Recognition {
    SharedClassifier classifier;
    launcher_libraries::SharedLauncherScan launcher_scan;
    std::shared_ptr<PublishedApps> published;
};

// Builds the recognition state for `data_directory`, reading the snapshot
// ("recognition.load") and the pause file. Never fails: when the database
// cannot be read the record stays unloaded, with the sentence as its
// `load_error` and `status_message`, and every later use retries the read.
Recognition open_recognition(
    const std::filesystem::path& data_directory,
    launcher_libraries::ScanSources scan_sources = launcher_libraries::ScanSources::system());

// Makes sure the snapshot is loaded (reading it when it is not, recorded as
// "recognition.load"). A failure's sentence is also kept as `load_error` and
// `status_message`; a success clears a status message that only told of
// the previous failure.
base::Status ensure_snapshot_loaded(Classifier& classifier);

// Shows the sentence of a failed lookup as the status message. The
// account's refusal for want of a session asks the user to sign in.
void show_lookup_failure(Classifier& classifier, const std::string& sentence);

// Writes the changed decisions, corrections and counters back
// ("recognition.persist") after loading the snapshot when needed. On
// success the stored snapshot becomes both the baseline and the current
// state. A failure leaves the state as it is, so the next save retries the
// same difference, and shows as "<sentence> Tracking is unaffected." in
// `load_error` and `status_message`; nothing is returned.
void save_decisions(Classifier& classifier);
inline constexpr std::string_view kTrackingUnaffected = " Tracking is unaffected.";

// The day counters advance to the UTC day of `now`: on a new day the day is
// stored and the five counters start again from zero.
void roll_diagnostics_day(ClassificationDiagnostics& diagnostics, std::uint64_t now);

// The wall clock in whole Unix seconds, 0 before 1970. Every current time
// of game recognition is this value.
std::uint64_t unix_now_secs(const base::Clock& clock = base::system_clock());

}  // namespace classification
