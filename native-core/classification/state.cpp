/*
 * Loads the recognition snapshot into a `Classifier`, writes later changes back as a difference
 * from the last stored state, and keeps the messages that tell of a failure. `open_recognition`
 * makes the first read, `ensure_snapshot_loaded` repeats it while `loaded` is false, and
 * `save_decisions` goes through that check before it writes. Each snapshot read or written enters
 * through `take_snapshot`, so the current state and the baseline move together. Nothing here takes
 * a lock: the caller holds the cell's mutex once the classifier is shared.
 */
#include "native-core/classification/state.hpp"

#include <utility>

#include "native-core/auth/account_request.hpp"

namespace classification {

namespace {

using operations::Operation;
using operations::Outcome;

constexpr std::uint64_t kSecondsPerDay = 86'400;

// Reads the snapshot as one "recognition.load" operation.
base::Result<ClassificationSnapshot> measured_load(const std::filesystem::path& database) {
    auto measurement = operations::begin_operation(Operation::RecognitionLoad);
    auto snapshot = load_snapshot_in_transaction(database);
    operations::finish_operation(std::move(measurement),
                                 snapshot ? Outcome::Success : Outcome::Failure);
    return snapshot;
}

// Replaces the current counters, decisions and corrections as well as the baseline, so anything
// changed in them before a first load is lost.
void take_snapshot(Classifier& classifier, ClassificationSnapshot snapshot) {
    classifier.diagnostics = snapshot.diagnostics;
    classifier.decisions = snapshot.decisions;
    classifier.corrections = snapshot.corrections;
    // The move comes after the three copies, since it empties `snapshot`.
    classifier.persisted = std::move(snapshot);
    classifier.loaded = true;
}

// The same sentence goes into both fields, which is how `clear_error` later recognises the message
// as its own.
void set_error(Classifier& classifier, const std::string& sentence) {
    classifier.load_error = sentence;
    classifier.status_message = sentence;
    classifier.sign_in_required = false;
}

// A success ends what the last failure said, and only that: a message that
// another part of recognition set stays.
void clear_error(Classifier& classifier) {
    // Two unset optionals compare equal, hence the first test. If a lookup failure has replaced
    // the message since, the texts differ and that message stays with its sign-in flag.
    if (classifier.status_message && classifier.status_message == classifier.load_error) {
        classifier.status_message.reset();
        classifier.sign_in_required = false;
    }
    classifier.load_error.reset();
}

}  // namespace

// Without an account the key's `account` stays unset, which is a different key from one whose
// account is empty text.
ScopedIdentityKey scoped_identity_key(std::optional<std::string_view> account,
                                      std::string_view identity) {
    ScopedIdentityKey key;
    if (account)
        key.account.emplace(*account);
    key.identity = identity;
    return key;
}

CorrectionKey correction_key(std::string_view account, std::string_view identity) {
    return CorrectionKey{std::string(account), std::string(identity)};
}

base::Result<Category> category_from_stored_text(std::string text) {
    return parse_category_text(text);
}

std::filesystem::path Classifier::database_path() const {
    return data_directory / recognition_store::kFileName;
}

Recognition open_recognition(const std::filesystem::path& data_directory,
                             launcher_libraries::ScanSources scan_sources) {
    Classifier classifier;
    classifier.data_directory = data_directory;
    // `database_path` builds on `data_directory`, so the directory is set before this read.
    auto snapshot = measured_load(classifier.database_path());
    classifier.pauses =
        recognition_store::load_pauses(data_directory / recognition_store::kPauseFileName);
    if (snapshot)
        take_snapshot(classifier, std::move(*snapshot));
    else
        set_error(classifier, snapshot.error());
    return Recognition{
        .classifier = std::make_shared<ClassifierCell>(std::move(classifier)),
        .launcher_scan = launcher_libraries::make_shared_launcher_scan(scan_sources),
        .published = std::make_shared<PublishedApps>(),
    };
}

base::Status ensure_snapshot_loaded(Classifier& classifier) {
    if (classifier.loaded)
        return base::ok();
    auto snapshot = measured_load(classifier.database_path());
    if (!snapshot) {
        // The sentence is copied into the classifier before the next line moves it out.
        set_error(classifier, snapshot.error());
        return base::fail(std::move(snapshot).error());
    }
    take_snapshot(classifier, std::move(*snapshot));
    clear_error(classifier);
    return base::ok();
}

void save_decisions(Classifier& classifier) {
    if (!ensure_snapshot_loaded(classifier))
        return;
    ClassificationSnapshot working{.diagnostics = classifier.diagnostics,
                                   .decisions = classifier.decisions,
                                   .corrections = classifier.corrections};
    // Every recognition pass saves, and most change nothing. Opening the
    // database checks the whole file, so a save with no difference to write
    // (and no failed write to clear) leaves it closed.
    if (!classifier.load_error && working == classifier.persisted)
        return;
    auto measurement = operations::begin_operation(Operation::RecognitionPersist);
    // The baseline goes along so that only the difference is stored.
    auto stored = write_snapshot(classifier.database_path(), working, classifier.persisted);
    operations::finish_operation(std::move(measurement),
                                 stored ? Outcome::Success : Outcome::Failure);
    if (!stored) {
        // `persisted` is left alone, and the `load_error` set here keeps the next save from
        // returning early.
        set_error(classifier, stored.error() + std::string(kTrackingUnaffected));
        return;
    }
    take_snapshot(classifier, std::move(*stored));
    clear_error(classifier);
}

void show_lookup_failure(Classifier& classifier, const std::string& sentence) {
    classifier.status_message = sentence;
    // The flag depends on the exact wording, so any other sentence switches it off.
    classifier.sign_in_required = sentence == auth::request::kClassifySignIn;
}

// Whole days since 1970: second 86,399 is day 0 and 86,400 is day 1. Any different day resets the
// counters, an earlier one after a clock change included.
void roll_diagnostics_day(ClassificationDiagnostics& diagnostics, std::uint64_t now) {
    const std::uint64_t day = now / kSecondsPerDay;
    if (diagnostics.utc_day == day)
        return;
    diagnostics = ClassificationDiagnostics{.utc_day = day};
}

std::uint64_t unix_now_secs(const base::Clock& clock) {
    return clock.wall_ms() / 1000;
}

}  // namespace classification
